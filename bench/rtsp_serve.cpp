// A local RTSP server for live_scale: serves an MP4 file (H.264) at "/cam0" ... "/cam<K-1>", each
// client getting its own play of the file in real time from its start. Prints "port N" on standard
// output once it listens and runs until it is stopped (SIGTERM or SIGINT).
//
//   rtsp_serve --file FILE.mp4 --mounts K
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
GMainLoop* g_loop = nullptr;
gboolean Quit(gpointer) {
    g_main_loop_quit(g_loop);
    return G_SOURCE_REMOVE;
}
}  // namespace

int main(int argc, char** argv) {
    std::string file;
    int mounts = 4;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--file") file = argv[++i];
        else if (a == "--mounts") mounts = std::max(1, std::atoi(argv[++i]));
    }
    if (file.empty() || file.find_first_of("\"() !") != std::string::npos) {
        std::fprintf(stderr, "usage: rtsp_serve --file FILE.mp4 (a path without spaces) --mounts K\n");
        return 2;
    }
    gst_init(nullptr, nullptr);
    g_loop = g_main_loop_new(nullptr, FALSE);
    GstRTSPServer* server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server, "127.0.0.1");
    gst_rtsp_server_set_service(server, "0");
    GstRTSPMountPoints* points = gst_rtsp_server_get_mount_points(server);
    const std::string launch = "( filesrc location=" + file + " ! qtdemux ! h264parse ! rtph264pay name=pay0 pt=96 )";
    for (int i = 0; i < mounts; ++i) {
        GstRTSPMediaFactory* f = gst_rtsp_media_factory_new();
        gst_rtsp_media_factory_set_launch(f, launch.c_str());
        gst_rtsp_media_factory_set_shared(f, FALSE);
        gst_rtsp_mount_points_add_factory(points, ("/cam" + std::to_string(i)).c_str(), f);
    }
    g_object_unref(points);
    if (gst_rtsp_server_attach(server, nullptr) == 0) {
        std::fprintf(stderr, "rtsp_serve: cannot listen\n");
        return 1;
    }
    std::printf("port %d\n", gst_rtsp_server_get_bound_port(server));
    std::fflush(stdout);
    g_unix_signal_add(SIGTERM, Quit, nullptr);
    g_unix_signal_add(SIGINT, Quit, nullptr);
    g_main_loop_run(g_loop);
    g_object_unref(server);
    g_main_loop_unref(g_loop);
    return 0;
}
