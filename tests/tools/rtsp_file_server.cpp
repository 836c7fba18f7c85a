// rtsp_file_server PORT MOUNT FILE.mp4: serves the file at rtsp://127.0.0.1:PORT/MOUNT, in real
// time from its start for each client, until it is killed. Tests run it as a child process; it is
// built without the sanitizers, so that it streams at the file's own pace in every build.
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/RtspFileMedia.h"

int main(int argc, char** argv) {
    if (argc != 4 || argv[2][0] != '/') {
        std::fprintf(stderr, "usage: rtsp_file_server PORT /MOUNT FILE.mp4\n");
        return 2;
    }
    gst_init(nullptr, nullptr);
    GstRTSPServer* server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server, "127.0.0.1");
    gst_rtsp_server_set_service(server, argv[1]);
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
    gst_rtsp_mount_points_add_factory(mounts, argv[2], zt::FileMediaFactory(argv[3]));
    g_object_unref(mounts);
    if (gst_rtsp_server_attach(server, nullptr) == 0) {
        std::fprintf(stderr, "rtsp_file_server: cannot listen on port %s\n", argv[1]);
        return 1;
    }
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    return 0;
}
