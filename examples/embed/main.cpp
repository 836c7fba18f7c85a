// Embedding the Zelmor core: install the event callback, set the options, start the library, play
// one camera with plate detection for a few seconds, shut down.
//
//   zelmor_embed <video file or stream address> [seconds, default 10]
//
// The library writes its daily log under its base folder: $ZELMOR_BASE_DIR when set, otherwise
// the folder of the program.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "alpr/LicensePlateRecognitionResult.h"
#include "analytics/VASetting.h"
#include "base/Callback.h"
#include "store/CameraProvider.h"
#include "client/CameraWrapper.h"
#include "base/GlobalProvider.h"

using Zelmor_ALPR_Core::CameraWrapper;
using Zelmor_ALPR_Core::CSharpWrapper;

namespace {

std::atomic<int> openPlateSessions{0};  // vehicles being read (CAMERA_MOTIONING 0 opens, 1 closes)

// Every event of the library arrives here, on the library's thread that raised it: keep it short.
// value1 is as a rule the camera id, value2 a sub-code.
void OnEvent(uint32_t msg, const ClientObject& data1, const ClientObject& data2, int32_t value1, int32_t value2) {
    // A question: the library reads the answer back from the record in data1.
    if (msg == GET_ENABLE_PLATE_DETECT) {
        if (auto* answer = data1.get<CSWrapperReturnResult>()) answer->boolValue = true;
        return;
    }

    // A vehicle passed: its plate, the reading's confidence, its direction and the snapshot.
    if (auto* plate = data1.get<LicensePlateRecognitionResult>(); plate && msg == NEW_LICENSE_PLATE_DETECTED) {
        std::printf("PLATE camera=%d text=%s confidence=%.2f direction=%s snapshot=%s\n", plate->cameraId,
                    plate->licensePlateNumber.value_or("-").c_str(), plate->confidence,
                    plate->inDirection ? "in" : "out", plate->fullImgPath.value_or("-").c_str());
        std::fflush(stdout);
        return;
    }

    if (msg == CAMERA_MOTIONING) openPlateSessions += value2 == 0 ? 1 : -1;

    // Every other event, by name.
    const char* name = CsMsgName(msg);
    std::printf("%s camera=%d value=%d", name ? name : "UNKNOWN", value1, value2);
    if (auto* text = data1.get<std::string>()) std::printf(" text=\"%s\"", text->c_str());
    else if (data1) std::printf(" payload=%s", data1.type().name());
    if (data2) std::printf(" payload2=%s", data2.type().name());
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <video file or stream address> [seconds]\n", argv[0]);
        return 2;
    }
    const std::string source = argv[1];
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    const int cameraId = 1;

    // 1. The callback first, so that no start-up event is missed.
    SetCSWrapperFuntion(&OnEvent);

    // 2. Options, before start-up.
    GlobalProvider::IsVietnamCountryCode = true;  // plate formats to read
    GlobalProvider::CSF = 0.9f;                   // lowest confidence of a plate reading
    GlobalVedi::VediFunctions::UseGPU = false;    // decode on the processor

    // The camera's plate-recognition settings: plate detection on recognition slot 0, vehicles
    //    driving down the picture count as coming in.
    VASetting setting;
    setting.EnablePlateDetect = true;
    setting.VAIndex = 0;
    setting.InMotionDirection = true;
    GlobalProvider::cameraProvider->SetVASetting(cameraId, setting);
    GlobalProvider::cameraProvider->SetIsPlaying(cameraId, true);

    // 3. Start the library with plate recognition, without the analytics module.
    CSharpWrapper::InitAll(true, false);

    // 4. Play blocks while the camera plays, so it gets a thread of its own. No window (handle 0),
    //    no recording, plate detection on, no audio, frames handed on.
    auto playing = std::async(std::launch::async, [&] {
        CameraWrapper::Play(cameraId, "gate", source, false, true, false, true, 0, 1);
    });
    // A video file ends by itself; a live camera plays until it is stopped.
    if (playing.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) CameraWrapper::Stop(cameraId);
    playing.wait();
    // The last vehicle's result comes once its reading closes: wait for it, a few seconds at most.
    for (int i = 0; i < 100 && openPlateSessions > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // 5. Shut down, then remove the callback.
    CSharpWrapper::Exit();
    SetCSWrapperFuntion(nullptr);
    std::printf("done\n");
    return 0;
}
