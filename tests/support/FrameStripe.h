// Test helper: videos whose pictures carry their own frame number, drawn as a stripe of 16 black
// and white cells across the top (bit k of the number in cell k), so a test can tell which source
// frame a decoded picture is, after any cutting, copying or reordering. Below the stripe moves the
// usual test picture, so the packets have the sizes of a real scene.
#pragma once

#include <string>

#include "support/LiveSupport.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace zt {

constexpr int kStripeWidth = 320;
constexpr int kStripeHeight = 240;
constexpr int kStripeCell = kStripeWidth / 16;
constexpr int kStripeRows = 32;

// A kStripeWidth x kStripeHeight video at 25 fps with key frames every 25 pictures, made with the
// encoder (libx264, libx265, mjpeg...) into the container; extra are more output options.
// Cached like MakeVideo; the path, empty when the ffmpeg command cannot make it.
inline std::string MakeStripeVideo(const std::string& encoder, double seconds, const std::string& container,
                                   const std::string& extra = "") {
    const std::string c = std::to_string(kStripeCell), rows = std::to_string(kStripeRows);
    const std::string filter = "geq=lum='if(lt(Y," + rows + "),if(bitand(floor(N/pow(2,floor(X/" + c +
                               "))),1),235,16),lum(X,Y))':cb='cb(X,Y)':cr='cr(X,Y)'";
    return MakeVideo(encoder, kStripeWidth, kStripeHeight, seconds, "testsrc2", container,
                     extra + " -vf \"" + filter + "\"");
}

// The frame number a decoded picture of such a video shows.
inline int StripeNumber(const AVFrame* f) {
    int n = 0;
    for (int bit = 0; bit < 16; ++bit) {
        const uint8_t y = f->data[0][(kStripeRows / 2) * f->linesize[0] + bit * kStripeCell + kStripeCell / 2];
        if (y > 128) n |= 1 << bit;
    }
    return n;
}

}  // namespace zt
