// The RTSP media of an MP4 file (H.264, and its AAC sound when it has one), played in real time
// from its start for each client: shared by the test RTSP server and its stand-alone program.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include <string>

namespace zt {

// A new factory (owned by the caller until it is added to a mount point).
GstRTSPMediaFactory* FileMediaFactory(const std::string& mp4Path);

}  // namespace zt
