// Floor 3, record/ (includes platform, base).
#include "record/ExportVideo.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "base/Callback.h"
#include "base/ClientObject.h"
#include "base/Log.h"
#include "record/CodecIdMap.h"
#include "record/RecordAV.h"

using namespace record_file;

namespace {

constexpr int kThreads = 5;
constexpr int kGopSize = 12;
constexpr const char* kNoPicture = "No video frame in the export range";
// Doubles as a signal: open_input_stream returns this text when the output failed, and export_file
// compares against it to tell that from a failure of the file. No other message of
// open_input_stream may read the same.
constexpr const char* kSaveFailed = "Save export video file fail!";

// Text beyond kErrorTextSize - 1 bytes is cut off, and the result is always terminated. Arguments
// go through C varargs, so pass a std::string as c_str().
template <class... A>
std::string Format(const char* fmt, A... args) {
    char buf[ExportVideo::kErrorTextSize];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

// The result of handing pictures on: the output failed (the export ends), or the file's own data
// did (the file fails, the export goes on).
enum class Flow { Ok, NoPicture, FileFailed, OutputFailed };

// Runs the steps of one export on the state in ExportParams. It owns nothing itself: contexts,
// frames and the output hang on p_, whose destructor frees them, so a step may return at any point
// without cleaning up. Both references must outlive the object.
class Exporter {
public:
    Exporter(ExportParams& p, const ExportVideo::ExportingQuery& isExporting) : p_(p), isExporting_(isExporting) {}

    bool exporting() const { return isExporting_(p_.exportInfo.ExportId); }

    // open_output_stream: "" or the failure.
    std::string open_output(const char* outputFilePath);

    // One path: its event text in fileError. OutputFailed ends the export.
    enum class FileResult { Done, Failed, Cancelled, OutputFailed };
    FileResult export_file(const std::string& path, std::string& fileError);

    // save_file: drains the decoder and the encoder, writes the trailer, closes the output.
    std::string save();

    // Closes the output (no trailer) and removes the file when it was opened.
    void discard_output();

private:
    // Answers "" when a decoder is ready for the open file, kSaveFailed when draining the old
    // decoder broke the output, and otherwise the text of this file's failure.
    std::string open_input_stream();
    Flow write_frame(const Record& r);
    Flow receive_pictures();
    Flow drain_decoder();
    Flow encode(AVFrame* picture);  // nullptr: drain the encoder
    bool write_packet(AVPacket* pkt);
    void close_decoder();

    ExportParams& p_;
    const ExportVideo::ExportingQuery& isExporting_;
};

std::string Exporter::open_output(const char* outputFilePath) {
    const ExportVideoInfo& info = p_.exportInfo;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!codec) return "encoder MP4 not support";
    p_.encoder = avcodec_alloc_context3(codec);
    if (!p_.encoder) return Format("Alloc context error, codec = %s", codec->name);
    AVCodecContext* enc = p_.encoder;
    enc->codec_id = codec->id;
    enc->codec_type = AVMEDIA_TYPE_VIDEO;
    enc->width = info.Width;
    enc->height = info.Height;
    // One tick is one picture, so pts is simply the picture's number: at 25 FPS picture 50 is
    // shown at 2 seconds. The output therefore runs at a constant rate, whatever the distances
    // between the records were.
    enc->time_base = AVRational{1, info.FPS};
    if (info.FPS > 0) enc->framerate = AVRational{info.FPS, 1};
    enc->gop_size = kGopSize;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    enc->bit_rate = info.BitRate;
    enc->thread_count = kThreads;

    const AVOutputFormat* format = av_guess_format("mp4", nullptr, nullptr);
    if (!format) return Format("Find output format error, codec = %s", codec->name);
    p_.outputPath = outputFilePath ? outputFilePath : "";
    // The format is passed explicitly, so the extension of the output name plays no part in
    // choosing the container.
    int ret = avformat_alloc_output_context2(&p_.output, format, nullptr, p_.outputPath.c_str());
    if (ret < 0 || !p_.output) return Format("Open output context error, codec = %s, ret = %d", codec->name, ret);
    if (p_.output->oformat->video_codec != AV_CODEC_ID_NONE) {
        p_.stream = avformat_new_stream(p_.output, nullptr);
        if (!p_.stream)
            return Format("Open output context error, codec = %s, ret = %d", codec->name, AVERROR(ENOMEM));
        p_.stream->time_base = enc->time_base;
    }
    // MP4 keeps the decoder configuration in its sample description, not in the stream.
    if (p_.output->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Must follow the global header flag, because the encoder produces its configuration while
    // opening. The parameters are copied to the stream only afterwards, so that they include it.
    ret = avcodec_open2(enc, codec, nullptr);
    if (ret < 0) return Format("Open output codec error, codec = %s, ret = %d", codec->name, ret);
    if (p_.stream) {
        ret = avcodec_parameters_from_context(p_.stream->codecpar, enc);
        if (ret < 0) return Format("Open output codec error, codec = %s, ret = %d", codec->name, ret);
    }

    p_.encoderFrame = av_frame_alloc();
    if (!p_.encoderFrame) return Format("Alloc frame error, codec = %s, ret = 6,", codec->name);
    // Format and size have to be set before av_frame_get_buffer, which computes the planes from
    // them.
    p_.encoderFrame->format = enc->pix_fmt;
    p_.encoderFrame->width = enc->width;
    p_.encoderFrame->height = enc->height;
    ret = av_frame_get_buffer(p_.encoderFrame, 32);
    if (ret < 0) return Format("Alloc image error, codec = %s, ret = %d", codec->name, ret);
    p_.encoderFrame->pts = 0;
    p_.decoded = av_frame_alloc();
    p_.packet = av_packet_alloc();
    if (!p_.decoded || !p_.packet) return Format("Alloc frame error, codec = %s, ret = 6,", codec->name);

    // Only a regular file: a device or a pipe is never opened, written or removed; and only the
    // file protocol, whatever the name looks like.
    struct stat st {};
    // A path that does not exist passes, since the open below creates the file. A folder passes as
    // well and is left to fail in avio_open2 with the system's own error.
    if (::stat(p_.outputPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        ZLOG("export: the output " + p_.outputPath + " is not a regular file");
        return Format("Open avio error, codec = %s, ret = %d", codec->name, AVERROR(EINVAL));
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const std::string url = "file:" + p_.outputPath;
    ret = avio_open2(&p_.output->pb, url.c_str(), AVIO_FLAG_WRITE, nullptr, &options);
    av_dict_free(&options);
    if (ret < 0) return Format("Open avio error, codec = %s, ret = %d", codec->name, ret);
    // From here on discard_output may remove the file. It is set before the header is written, so
    // a failed header leaves no stub behind, while a failure further up leaves a file already at
    // that path alone.
    p_.outputOpened = true;
    av_dict_set(&p_.output->metadata, "title", "ZELMOR", 0);
    // The muxer may replace the stream's time base here, which is why write_packet rescales every
    // packet instead of relying on the value set above.
    ret = avformat_write_header(p_.output, nullptr);
    if (ret < 0) return Format("Write file header error, codec = %s, ret = %d", codec->name, ret);
    return {};
}

void Exporter::close_decoder() {
    avcodec_free_context(&p_.decoder);
    sws_freeContext(p_.scaler);
    // Unlike avcodec_free_context, sws_freeContext does not clear the pointer. Left as it was,
    // sws_getCachedContext in encode would work on freed memory.
    p_.scaler = nullptr;
}

std::string Exporter::open_input_stream() {
    // Files with the same parameters share one decoder, so its reference pictures carry over and
    // the next file need not start at a key frame.
    if (!p_.files.needs_new_decoder() && p_.decoder) return {};
    // The old decoder still holds pictures of the file before (frame threads keep several).
    if (p_.decoder && drain_decoder() == Flow::OutputFailed) return kSaveFailed;
    close_decoder();

    const RecordFileReader& reader = p_.files.reader();
    const CodecParImage& image = reader.header().videoCodecPar;
    // A codec id without a counterpart in the linked FFmpeg becomes AV_CODEC_ID_NONE, for which no
    // decoder is found, so the file fails with the id as stored in it.
    const AVCodec* codec = avcodec_find_decoder(static_cast<AVCodecID>(CodecIdFromFile(image.codec_id)));
    if (!codec) return Format("OPEN_VIDEO_FILE: Find decoder error, codec = %d, ret = %d", image.codec_id, 0);
    p_.decoder = avcodec_alloc_context3(codec);
    if (!p_.decoder) return Format("OPEN_VIDEO_FILE: Open input stream error, codec = %s, ret = 2", codec->name);
    AVCodecParameters* par = avcodec_parameters_alloc();
    // A failed allocation and an image that cannot be converted both end as EINVAL. The call after
    // it runs only when par was filled, and par is freed on either way.
    int ret = par && CodecParametersFromImage(image, reader.video_extradata(), par) ? 0 : AVERROR(EINVAL);
    if (ret == 0) ret = avcodec_parameters_to_context(p_.decoder, par);
    avcodec_parameters_free(&par);
    if (ret < 0) return Format("OPEN_VIDEO_FILE: Parameters error, codec = %s, ret = %d", codec->name, ret);
    p_.decoder->workaround_bugs = 1;
    p_.decoder->debug = 0;
    p_.decoder->thread_count = kThreads;
    p_.decoder->flags2 |= AV_CODEC_FLAG2_FAST;
    ret = avcodec_open2(p_.decoder, codec, nullptr);
    if (ret < 0) return Format("OPEN_VIDEO_FILE: Open codec error, codec = %s, ret = %d", codec->name, ret);
    // The scaler follows each picture's own size and format (see encode); it is made here when
    // the file already names them.
    if (p_.decoder->width > 0 && p_.decoder->height > 0 && p_.decoder->pix_fmt != AV_PIX_FMT_NONE) {
        p_.scaler = sws_getContext(p_.decoder->width, p_.decoder->height, p_.decoder->pix_fmt, p_.encoder->width,
                                   p_.encoder->height, p_.encoder->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (!p_.scaler) return Format("OPEN_VIDEO_FILE: Get context error, codec = %s, ret = 3", codec->name);
    }
    // Reached only when every step succeeded. After an earlier return the request for a new
    // decoder stays set, so the next file tries again instead of using a half-built one.
    p_.files.decoder_built();
    return {};
}

bool Exporter::write_packet(AVPacket* pkt) {
    pkt->stream_index = 0;
    // The duration is set before rescaling, while 1 still means one picture.
    if (pkt->duration <= 0) pkt->duration = 1;
    // With 25 FPS and a stream time base of 1/12800, pts 50 becomes 50 * 12800 / 25 = 25600.
    av_packet_rescale_ts(pkt, p_.encoder->time_base, p_.stream->time_base);
    // This call takes over the packet's data and leaves pkt blank, even on failure, so the caller
    // may reuse or free the packet but must not read it.
    const int ret = av_interleaved_write_frame(p_.output, pkt);
    if (ret < 0) {
        char e[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(ret, e, sizeof e);
        ZLOG("export: writing " + p_.outputPath + " failed: " + e);
        return false;
    }
    return true;
}

// Scales one picture into the shared encoder frame, sends it and writes out every packet the
// encoder has ready. With nullptr it puts the encoder into draining, and the same loop then
// collects the packets held back.
Flow Exporter::encode(AVFrame* picture) {
    AVCodecContext* enc = p_.encoder;
    if (picture) {
        // Keeps the scaler while size and format stay the same and replaces it when a picture
        // differs, so a change in the middle of a file is handled. On failure the old scaler is
        // already freed and p_.scaler is null.
        p_.scaler = sws_getCachedContext(p_.scaler, picture->width, picture->height,
                                         static_cast<AVPixelFormat>(picture->format), enc->width, enc->height,
                                         enc->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (!p_.scaler) return Flow::FileFailed;
        // The encoder may still hold a reference to the buffer of the picture before. This gives
        // the frame a buffer of its own in that case, so that scaling does not overwrite a picture
        // still waiting to be encoded.
        if (av_frame_make_writable(p_.encoderFrame) < 0) return Flow::OutputFailed;
        sws_scale(p_.scaler, picture->data, picture->linesize, 0, picture->height, p_.encoderFrame->data,
                  p_.encoderFrame->linesize);
    }
    if (avcodec_send_frame(enc, picture ? p_.encoderFrame : nullptr) < 0) return picture ? Flow::OutputFailed : Flow::Ok;
    if (picture) {
        // Both counters move only after the encoder accepted the picture, so the output's pts have
        // no gaps and save() can tell from pictures whether anything was exported.
        ++p_.encoderFrame->pts;
        ++p_.pictures;
    }
    AVPacket* out = av_packet_alloc();
    if (!out) return Flow::OutputFailed;
    Flow flow = Flow::Ok;
    for (;;) {
        const int ret = avcodec_receive_packet(enc, out);
        // EAGAIN means that the encoder wants another picture first, EOF that draining is
        // complete. Both are the normal end of this loop.
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) break;
        if (ret < 0 || !write_packet(out)) {
            flow = Flow::OutputFailed;
            break;
        }
        av_packet_unref(out);
    }
    av_packet_free(&out);
    return flow;
}

// Takes pictures until the decoder wants more input. NoPicture is no failure: a decoder with frame
// threads delays its output, so the first packets often yield nothing, and export_file just
// carries on with the next record.
Flow Exporter::receive_pictures() {
    Flow flow = Flow::NoPicture;
    for (;;) {
        const int ret = avcodec_receive_frame(p_.decoder, p_.decoded);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return flow;
        if (ret < 0) return Flow::FileFailed;
        const Flow f = encode(p_.decoded);
        av_frame_unref(p_.decoded);
        if (f != Flow::Ok) return f;
        flow = Flow::Ok;
    }
}

Flow Exporter::write_frame(const Record& r) {
    PacketFromImage(r.header.packet, const_cast<uint8_t*>(r.payload.data()), p_.packet);
    const int ret = avcodec_send_packet(p_.decoder, p_.packet);
    // Every picture is taken after each packet, so the decoder never refuses one as full.
    if (ret < 0) return Flow::FileFailed;
    return receive_pictures();
}

Flow Exporter::drain_decoder() {
    if (!p_.decoder) return Flow::Ok;
    // The null packet starts draining. A decoder that refuses it, for instance one whose opening
    // failed, has no pictures to give, so that counts as done.
    if (avcodec_send_packet(p_.decoder, nullptr) < 0) return Flow::Ok;
    const Flow f = receive_pictures();
    // Leaves the draining state; without this the decoder would refuse every further packet.
    avcodec_flush_buffers(p_.decoder);
    // Bad data among the last pictures does not matter to the export, only a failed output does.
    return f == Flow::OutputFailed ? f : Flow::Ok;
}

Exporter::FileResult Exporter::export_file(const std::string& path, std::string& fileError) {
    ExportFiles& files = p_.files;
    // Comes before parsing, so a path of the wrong form does not leave the previous file open.
    files.release();
    if (!files.parse_path(path)) {
        fileError = ExportPathFormatText(path);
        return FileResult::Failed;
    }
    // The client's wish to stop is checked again after each slow step and before each record, so a
    // cancel takes effect within about one record's work.
    if (!exporting()) return FileResult::Cancelled;
    fileError = files.open_file(path);
    if (!fileError.empty()) return FileResult::Failed;
    if (!exporting()) return FileResult::Cancelled;
    const std::string writeError = Format("OPEN_VIDEO_FILE: Write video frame error, file[%s]", path.c_str());
    fileError = open_input_stream();
    if (fileError == kSaveFailed) {
        fileError = writeError;
        return FileResult::OutputFailed;
    }
    if (!fileError.empty()) return FileResult::Failed;
    if (!exporting()) return FileResult::Cancelled;

    Record r;
    for (;;) {
        if (!exporting()) return FileResult::Cancelled;
        switch (files.next(r)) {
            case ExportFiles::Step::Skip: continue;
            case ExportFiles::Step::FileFailed: fileError = ExportFiles::ReadErrorText(path); return FileResult::Failed;
            case ExportFiles::Step::FileEnd:
                if (files.damage() != ReadCode::Ok)
                    ZLOG("export: record file " + path + " ends early (" + ReadCodeText(files.damage()) + ")");
                return FileResult::Done;
            // Leaves only the switch, so the record goes on to write_frame below; the continue for
            // a skipped record goes back to the loop and its cancel check.
            case ExportFiles::Step::Decode: break;
        }
        const Flow f = write_frame(r);
        if (f == Flow::FileFailed) {
            fileError = writeError;
            return FileResult::Failed;
        }
        if (f == Flow::OutputFailed) {
            fileError = writeError;
            return FileResult::OutputFailed;
        }
    }
}

std::string Exporter::save() {
    // The order matters: pictures left in the decoder feed the encoder, the encoder's last packets
    // must be in the file before the trailer, and the trailer needs the output still open.
    if (drain_decoder() == Flow::OutputFailed) return kSaveFailed;
    if (p_.pictures == 0) return kNoPicture;
    if (encode(nullptr) == Flow::OutputFailed) return kSaveFailed;
    int ret = av_write_trailer(p_.output);
    // Writing is buffered, so an earlier write error may show only in pb->error although the
    // trailer call itself succeeded.
    if (ret >= 0 && p_.output->pb && p_.output->pb->error < 0) ret = p_.output->pb->error;
    // Flushes what is still buffered, hence its result counts too. It also sets pb to null, which
    // keeps discard_output and the destructor from closing it again.
    const int closed = avio_closep(&p_.output->pb);
    if (ret < 0 || closed < 0) {
        ZLOG("export: finishing " + p_.outputPath + " failed (" + std::to_string(ret < 0 ? ret : closed) + ")");
        return kSaveFailed;
    }
    return {};
}

void Exporter::discard_output() {
    if (p_.output && p_.output->pb) avio_closep(&p_.output->pb);
    if (!p_.outputOpened) return;
    // Only the regular file this export wrote; never what another process put in its place.
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link at this path is not followed and stays.
    if (::lstat(p_.outputPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(p_.outputPath.c_str());
}

// Without an error the first argument is an empty ClientObject. Hour and minute are those parsed
// last, so for a path of the wrong form they may still be an earlier file's.
void RaiseExportProcess(const std::string& error, const ExportParams& p) {
    RaiseClientEvent(EXPORT_PROCESS, error.empty() ? ClientObject{} : ClientObject::Text(error),
                     ClientObject::Text(p.exportInfo.ExportId), p.files.time().hour, p.files.time().minute);
}

ExportRange RangeOf(const ExportVideoInfo& info) {
    return {info.TimeStartSeconds, info.TimeEndSeconds, info.TimeEndDay};
}

// export_video's steps: the output, each path with its event, the end of the file.
std::string RunSteps(Exporter& exporter, ExportParams& params, char** exportPaths, int size,
                     const char* outputFilePath) {
    std::string error = exporter.open_output(outputFilePath);
    if (!error.empty()) {
        ZLOG("export " + std::string(params.exportInfo.ExportId) + ": " + error);
        exporter.discard_output();
        return error;
    }
    bool cancelled = !exporter.exporting();
    for (int i = 0; i < size && !cancelled && error.empty(); ++i) {
        // A missing array or entry becomes an empty path, which ParseExportPath rejects as too
        // short, so the client gets a failure event for it and the loop goes on.
        const std::string path = exportPaths && exportPaths[i] ? exportPaths[i] : "";
        std::string fileError;
        switch (exporter.export_file(path, fileError)) {
            // This continue belongs to the for loop: it skips the log line and the event, so a
            // file interrupted by a cancel is not reported, and the loop condition then ends the
            // run.
            case Exporter::FileResult::Cancelled: cancelled = true; continue;
            case Exporter::FileResult::Done: break;
            // One bad file does not end the export. Pictures are missing after it, so the next
            // file has to start at a key frame.
            case Exporter::FileResult::Failed: params.files.file_failed(); break;
            case Exporter::FileResult::OutputFailed: error = kSaveFailed; break;
        }
        if (!fileError.empty()) ZLOG("export " + std::string(params.exportInfo.ExportId) + ": " + fileError);
        RaiseExportProcess(fileError, params);
        // Asked again after the event, since the client may have cancelled while handling it.
        cancelled = !exporter.exporting();
    }
    // Also reached with no paths at all; save() then answers kNoPicture and the empty output is
    // removed.
    if (!cancelled && error.empty()) error = exporter.save();
    // A cancel outranks an error, so the caller gets "" both for a finished export and for a
    // cancelled one; only the cancelled one has its file removed.
    if (cancelled) error.clear();
    if (cancelled || !error.empty()) exporter.discard_output();
    if (!error.empty()) ZLOG("export " + std::string(params.exportInfo.ExportId) + ": " + error);
    return error;
}

}  // namespace

ExportParams::ExportParams(const ExportVideoInfo& info) : exportInfo(info), files(RangeOf(info)) {
    // The id is read as C text from here on. Terminating this copy bounds those reads even when
    // the client filled the whole array.
    exportInfo.ExportId[sizeof exportInfo.ExportId - 1] = '\0';
}

ExportParams::~ExportParams() {
    files.release();
    avcodec_free_context(&decoder);
    sws_freeContext(scaler);
    avcodec_free_context(&encoder);
    av_frame_free(&encoderFrame);
    av_frame_free(&decoded);
    av_packet_free(&packet);
    if (output) {
        // avformat_free_context does not close pb, so an output still open is closed first. The
        // other free calls here accept null, which covers an export that stopped before creating
        // everything.
        if (output->pb) avio_closep(&output->pb);
        avformat_free_context(output);
    }
}

ExportVideo::ExportVideo(ExportingQuery isExporting) : isExporting_(std::move(isExporting)) {}

std::string ExportVideo::run(char** exportPaths, int size, const ExportVideoInfo& exportInfo,
                             const char* outputFilePath) const {
    ExportParams params(exportInfo);
    Exporter exporter(params, isExporting_);
    try {
        return RunSteps(exporter, params, exportPaths, size, outputFilePath);
    } catch (...) {
        // params is still alive in this handler, so the partial file can be removed before the
        // exception travels on to export_video.
        exporter.discard_output();
        throw;
    }
}

// Exceptions from run() stop here and become the error text. errMsg may be null, otherwise it must
// have room for kErrorTextSize bytes; longer text is cut and still terminated.
void ExportVideo::export_video(int, char** exportPaths, int size, const ExportVideoInfo& exportInfo,
                               const char* outputFilePath, char* errMsg) const {
    std::string error;
    try {
        error = run(exportPaths, size, exportInfo, outputFilePath);
    } catch (...) {
        error = GlobalVedi::ExceptionText(std::current_exception());
        ZLOG_EXCEPTION(std::current_exception());
    }
    if (errMsg) std::snprintf(errMsg, kErrorTextSize, "%s", error.c_str());
}
