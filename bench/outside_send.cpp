// outside_send: what sending a plate image to the outside recognition service costs the plate
// reading worker (the crop, the JPEG at quality 100, base64 and the client callback), per image,
// against the plate engine's read of the same frames in the same run. Frames come from a gate
// sample; every plate the engine reads in a frame is sent once as a crop and once as the whole
// stored image.
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchCommon.h"
#include "alpr/ALPRCore.h"
#include "alpr/AlprStore.h"
#include "alpr/SimpleLPR_API.h"
#include "base/Callback.h"
#include "base/ClientRecords.h"
#include "base/GlobalProvider.h"
#include "base/Log.h"
#include "client/CameraWrapper.h"
#include "platform/Platform.h"

namespace {

// Sum of the image text sizes over crops and whole images alike, added to by Client and divided by
// the number of timed sends at the end.
std::atomic<size_t> g_bytes{0};

// A client that takes the image and does nothing with it.
void Client(uint32_t msg, const ClientObject& d1, const ClientObject&, int32_t, int32_t) {
    if (msg != DETECT_LICENSE_PLATE_BY_OTHER_SERVER_VA) return;
    if (const auto* p = d1.get<Zelmor_ALPR_Core::DetectOtherServerVAParams>()) g_bytes += p->imageData.size();
}

double Ms(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    // The double duration keeps fractions of a millisecond, so 250 microseconds give 0.25 and not
    // 0.
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Takes its own copy, so sorting leaves the caller's order alone. An even count gives the upper of
// the two middle values: 1, 2, 3, 4 gives 3. An empty list gives 0.
double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::string video = bench::Arg(argc, argv, "--video");
    const std::string base = bench::Arg(argc, argv, "--base", "/tmp/zelmor-bench-outside");
    const int maxFrames = std::atoi(bench::Arg(argc, argv, "--frames", "400").c_str());
    if (video.empty()) {
        std::fprintf(stderr, "usage: outside_send --video GATE.mp4 [--frames N] [--base DIR]\n");
        return 2;
    }
    cv::VideoCapture cap(video);
    if (!cap.isOpened()) {
        std::fprintf(stderr, "outside_send: cannot open %s\n", video.c_str());
        return 1;
    }
    platform::MakeDirectories(base);
    platform::SetBaseFolder(base);
    GlobalVedi::VediFunctions::ResetLogPath();
    GlobalProvider::IsVietnamCountryCode = true;
    Zelmor_ALPR_Core::CSharpWrapper::InitAll(true, false);
    if (simpleLPR->IsError()) {
        std::fprintf(stderr, "outside_send: the plate engine did not start: %s\n", simpleLPR->GetLastError());
        return 1;
    }
    // The client must be in place before the first send, since the byte total grows only through
    // it.
    SetCSWrapperFuntion(&Client);

    ALPRCore core;
    core.create_slots();
    ALPRCoreData* slot = core.slot(0);
    std::vector<double> reads, crops, wholes;
    cv::Mat frame;
    int frames = 0;
    cv::Size size;
    // The count is tested before the read, so no frame beyond the limit is decoded. A --frames
    // text that is not a number becomes 0 and ends in the failed row below.
    while (frames < maxFrames && cap.read(frame)) {
        ++frames;
        size = frame.size();
        slot->cameraId = 0;
        slot->vaRectWidth = frame.cols;
        slot->vaRectHeight = frame.rows;
        slot->useOtherServerVA = true;
        const auto t0 = std::chrono::steady_clock::now();
        // Stays empty when the engine's analysis fails, so such a frame sends nothing and its time
        // is left out of the reference.
        PlateReadings readings;
        if (simpleLPR->AnalyzeFromMat(frame)) readings = simpleLPR->GetResult();
        const double readMs = Ms(t0, std::chrono::steady_clock::now());
        bool sent = false;
        for (const AnalyzeResult& r : readings) {
            // The negated comparison also drops a confidence that is not a number; exactly 0.4f is
            // dropped too.
            if (!(r.confidence > 0.4f) || r.width <= 0 || r.height <= 0) continue;
            MatData m(frame);
            // Stored once per plate, outside the timed part. Both sends find the image through
            // matIndex, so it is cleaned only after the second.
            DetectMatData* stored = core.push_detect_mat(&m);
            for (bool whole : {false, true}) {
                AnalyzeResult e = r;
                e.plateIndex = 0;
                e.matIndex = stored->matIndex;
                slot->sendOriginalImageSize = whole;
                // The clock starts before the lock is taken, so waiting for it counts as part of
                // the send. The lock is released at the end of each turn, before the stored image
                // is cleaned.
                const auto s0 = std::chrono::steady_clock::now();
                SmartLocker g(AlprStore::setDetectResultLock());
                const bool ok = core.send_plate_image(e, slot, false);
                const double ms = Ms(s0, std::chrono::steady_clock::now());
                if (ok) (whole ? wholes : crops).push_back(ms);
                sent = sent || ok;
            }
            core.clean_detect_mat(stored->matIndex);
        }
        // One entry per frame, however many plates were sent: a frame with two plates adds one
        // read and up to two crops and two whole images.
        if (sent) reads.push_back(readMs);
    }
    SetCSWrapperFuntion(nullptr);
    Zelmor_ALPR_Core::CSharpWrapper::Exit();

    // Leaving here keeps the ratio below from being worked out on medians of empty lists.
    if (crops.empty() || reads.empty()) {
        bench::Print({"outside_send.crop_per_image", "failed", "-", "-", "<=0.25x", "no",
                      "no plate read in " + std::to_string(frames) + " frames of " + video});
        return 1;
    }
    const double read = Median(reads), crop = Median(crops), whole = Median(wholes);
    // A 2 ms crop against a 10 ms read gives 0.2 and meets the target; 3 ms gives 0.3 and misses
    // it.
    const double ratio = crop / read;
    const std::string common = std::to_string(crops.size()) + " plates in " + std::to_string(reads.size()) + " of " +
                               std::to_string(frames) + " frames of " + std::to_string(size.width) + "x" +
                               std::to_string(size.height) + "; medians; reference: the engine's read of the frames whose plates were sent";
    bench::Print({"outside_send.crop_per_image", bench::Num(crop, 3), "ms", bench::Num(read, 2), "<=0.25x",
                  ratio <= 0.25 ? "yes" : "no",
                  "crop (five plate sizes), JPEG quality 100, base64 and the client callback; ratio " +
                      bench::Num(ratio, 3) + "; " + common});
    bench::Print({"outside_send.whole_image_per_image", bench::Num(whole, 2), "ms", bench::Num(read, 2), "stated", "-",
                  "the whole stored image instead of the crop (--send-original); ratio " + bench::Num(whole / read, 2) +
                      "; " + std::to_string(g_bytes.load() / std::max<size_t>(1, crops.size() + wholes.size())) +
                      " base64 bytes an image on average over both kinds"});
    // A missed target shows only in the printed row; the exit code is still 0.
    return 0;
}
