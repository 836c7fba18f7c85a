/*
 * Builds a GStreamer RTSP factory that serves an MP4 file without re-encoding it. The file is
 * probed once for sound to choose the pipeline, and its path is handed to the source element
 * later, when a client's media is configured.
 */
#include "support/RtspFileMedia.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace zt {

namespace {

// The file's path is set on the source element when each client's media is made, so it never
// goes through the pipeline description's parser.
void SetFileLocation(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer path) {
    GstElement* bin = gst_rtsp_media_get_element(media);
    if (!bin) return;
    // gst_bin_get_by_name returns a new reference, as does the element getter above, so both are
    // dropped here.
    if (GstElement* src = gst_bin_get_by_name(GST_BIN(bin), "file")) {
        g_object_set(src, "location", static_cast<const char*>(path), nullptr);
        gst_object_unref(src);
    }
    gst_object_unref(bin);
}

void FreePath(gpointer path, GClosure*) { g_free(path); }

bool HasAudioStream(const std::string& path) {
    AVFormatContext* fc = nullptr;
    // A file that cannot be opened counts as one without sound.
    if (avformat_open_input(&fc, path.c_str(), nullptr, nullptr) < 0) return false;
    bool audio = avformat_find_stream_info(fc, nullptr) >= 0 &&
                 av_find_best_stream(fc, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) >= 0;
    avformat_close_input(&fc);
    return audio;
}

}  // namespace

GstRTSPMediaFactory* FileMediaFactory(const std::string& mp4Path) {
    GstRTSPMediaFactory* f = gst_rtsp_media_factory_new();
    // The server finds the streams by the names pay0 and pay1, and SetFileLocation finds the
    // source by the name file.
    gst_rtsp_media_factory_set_launch(f, HasAudioStream(mp4Path)
        ? "( filesrc name=file ! qtdemux name=demux demux.video_0 ! queue ! h264parse ! rtph264pay name=pay0 pt=96"
          " demux.audio_0 ! queue ! aacparse ! rtpmp4gpay name=pay1 pt=97 )"
        : "( filesrc name=file ! qtdemux ! h264parse ! rtph264pay name=pay0 pt=96 )");
    gst_rtsp_media_factory_set_shared(f, FALSE);
    // The signal connection owns the copied path and releases it through FreePath when the handler
    // goes away.
    g_signal_connect_data(f, "media-configure", G_CALLBACK(SetFileLocation), g_strdup(mp4Path.c_str()), FreePath,
                          GConnectFlags(0));
    return f;
}

}  // namespace zt
