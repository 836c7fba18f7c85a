// Floor 7, client/ (includes platform, base, record, analytics, store, alpr, live, plate_engine).
#include "client/CameraWrapper.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <typeinfo>

#include "alpr/ALPRCore.h"
#include "alpr/COMMON_COST.h"
#include "alpr/SimpleLPR_API.h"
#include "analytics/ImageProcessing_API.h"
#include "base/GlobalProvider.h"
#include "base/Log.h"
#include "base/WrapperFunctions.h"
#include "live/Camera.h"

namespace Zelmor_ALPR_Core {

// Goes true as soon as InitializeLib begins and false again on a failed step or in Exit, so a
// failed start-up can be tried again.
bool CameraWrapper::isInit = false;

namespace {

// Guards g_hook. It is held only while the hook is copied or replaced, not while a hook runs.
std::mutex g_hookMutex;
StartupStepHook g_hook;

// Runs one step of start-up or shut-down, letting the test hook stand in for it.
std::optional<bool> Step(std::string_view name) {
    // The hook is copied under the lock and called after it is released. Called under the lock, a
    // hook that itself used SetStartupStepHook would block on this non-recursive mutex.
    StartupStepHook hook;
    {
        std::lock_guard<std::mutex> g(g_hookMutex);
        hook = g_hook;
    }
    // An empty answer means that nothing stood in for the step and the caller must run the real
    // one. Callers that write !Step(...) test whether there is an answer, not its value: a hook
    // answering false for "Camera::exit" still replaces that step.
    if (!hook) return std::nullopt;
    return hook(name);
}

// The window id only travels inside the pointer type and is not an address to read from. Id 0
// becomes nullptr, the native form of "no window".
void* WindowOf(uint64_t handle) { return handle == 0 ? nullptr : reinterpret_cast<void*>(static_cast<uintptr_t>(handle)); }

// rfind with position 0 can match only at the very start of the text. Play passes the negated
// answer as isFileStream, so an address with none of these three prefixes is played as a file.
bool IsNetworkAddress(const std::string& url) {
    return url.rfind("rtsp://", 0) == 0 || url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

// The path copy cuts silently at the size of the native field, so callers must have
// PlaybackPathFits accept the record first.
PlaybackCameraInfo ToNative(const PlaybackCameraInfoCS& cs) {
    PlaybackCameraInfo info;
    info.playbackTimeSeconds = cs.playbackTimeSeconds;
    info.speed = cs.speed;
    info.isNeedSeekgFrame = cs.isNeedSeekgFrame;
    WrapperFuntions::WrapperStringCopy(info.recordPath, cs.recordPath);
    return info;
}

// A record path that does not fit the native 260 bytes is refused rather than cut to another folder.
bool PlaybackPathFits(const PlaybackCameraInfoCS& cs, const char* who) {
    // Fits leaves room for the terminating zero: with the 260-byte field a path of 259 bytes
    // passes and one of 260 is refused.
    if (WrapperFuntions::Fits(cs.recordPath, sizeof(PlaybackCameraInfo::recordPath))) return true;
    ZLOG(std::string(who) + ": record path of " + std::to_string(cs.recordPath.size()) + " bytes does not fit " +
         std::to_string(sizeof(PlaybackCameraInfo::recordPath) - 1) + ", refused");
    return false;
}

}  // namespace

// An empty hook brings the real steps back, since Step then answers nothing for every name.
void SetStartupStepHook(StartupStepHook hook) {
    std::lock_guard<std::mutex> g(g_hookMutex);
    g_hook = std::move(hook);
}

bool CameraWrapper::IsInitialized() { return isInit; }

bool CameraWrapper::InitializeLib(bool isSupportLPR, bool isSupportImgProcessing) {
    // A repeated call runs no step and ignores its arguments: after a start without plate reading,
    // asking for it here has no effect until Exit has cleared the flag.
    if (isInit) return true;
    isInit = true;

    if (!Step("Camera::initialize")) camera->initialize();

    if (isSupportImgProcessing) {
        std::optional<bool> r = Step("ImageProcessing_API::initialize");
        // A hook's answer replaces the result of the real call, so a test can force either outcome
        // without loading the library.
        bool ok = r ? *r : imageProcessing->initialize();
        if (!ok) {
            // A failure here does not end start-up: plate reading below is still set up, but
            // nothing sets the flag back to true, so the final answer stays false.
            isInit = false;
            ZLOG("Initialize image processing failed " + imageProcessing->last_load_error());
        }
    }

    if (isSupportLPR) {
        // The switches are copied into the engine object before its initialize step. This is the
        // only place here that copies them, so a later change in GlobalProvider is not passed on
        // by a repeated call that returns early.
        simpleLPR->isVietnamCountryCode = GlobalProvider::IsVietnamCountryCode.load();
        simpleLPR->isPhilipinCountryCode = GlobalProvider::IsPhilipinCountryCode.load();
        simpleLPR->isJapaneseCountryCode = GlobalProvider::IsJapaneseCountryCode.load();
        simpleLPR->isDetectForceIsPlate = GlobalProvider::IsDetectForceIsPlate.load();
        std::optional<bool> engineOk = Step("SimpleLPR_API::initialize");
        if (!engineOk) simpleLPR->initialize(GlobalProvider::CSF.load());
        // The two sources have opposite senses: a hook answers true for success, while IsError
        // answers true for failure. Without a hook the engine is asked afterwards, because its
        // initialize call gives no result that is used here.
        bool engineFailed = engineOk ? !*engineOk : simpleLPR->IsError();

        // The threads start whatever the engine's set-up gave. A thread that cannot be started
        // fails start-up instead of throwing into the client.
        if (!Step("ALPRCore::start_thread")) {
            try {
                alprCore->start_thread();
            } catch (...) {
                ZLOG_EXCEPTION(std::current_exception());
                isInit = false;
            }
        }
        if (engineFailed) {
            ZLOG(std::string("Setup SimpeLPR fail: ") + simpleLPR->GetLastError());
            isInit = false;
        } else {
            ZLOG(simpleLPR->GetInfo());
        }
    }
    // Still true only when no requested step has cleared it.
    return isInit;
}

// Does not look at isInit, so the parts that a failed InitializeLib did start are released as
// well. The call can block for a while, because Camera::exit waits up to 12 seconds for each live
// player to end its calls.
void CameraWrapper::Exit() {
    if (!Step("ImageProcessing_API::release")) imageProcessing->release();
    if (!Step("Camera::exit")) camera->exit();
    // The plate-reading threads are stopped and joined here, before the engine goes away.
    if (!Step("ALPRCore::release")) alprCore->release();
    if (!Step("SimpleLPR_API::release")) simpleLPR->release();
    // A later InitializeLib starts the system again.
    isInit = false;
}

void CameraWrapper::Play(int32_t cameraId, const std::string& cameraName, const std::string& rtspStreamUrl,
                         bool enableRecordCamera, bool enableDetectPlace, bool isEnableAudio, bool isRenderFrame,
                         uint64_t handle, int16_t viewMode) {
    // Only the upper bound is tested here. A negative id passes on to Camera::play, which ignores
    // it, and the refusal below raises no event for it.
    if (cameraId >= 100) return;
    char name[256], url[256];
    // A long name is merely shortened to 255 bytes or slightly fewer, whereas the address below
    // must arrive whole because it decides what is opened.
    WrapperFuntions::WrapperStringCopy(name, cameraName);
    if (!WrapperFuntions::Fits(rtspStreamUrl, sizeof url)) {
        // A cut address could reach another host or path: refuse it, and end the play as any
        // failed open does.
        ZLOG(std::string(name) + ": stream address longer than 255 bytes refused: " + MaskStreamAddress(rtspStreamUrl));
        if (cameraId >= 0) RaiseClientEvent(CAMERA_LOST_CONNECTION, {}, {}, cameraId, 1);
        return;
    }
    WrapperFuntions::WrapperStringCopy(url, rtspStreamUrl);
    camera->play(name, cameraId, url, !IsNetworkAddress(rtspStreamUrl), enableRecordCamera, enableDetectPlace,
                 isEnableAudio, isRenderFrame, WindowOf(handle), static_cast<int8_t>(viewMode));
}

// Needs no range check: Camera looks the id up and does nothing when it is out of range or has no
// player yet.
void CameraWrapper::Stop(int32_t cameraId) { camera->stop(cameraId); }

// Changes a player that already exists. For a camera that was never played the call has no effect
// and creates nothing.
void CameraWrapper::UpdateHandle(int32_t cameraId, bool enableRecordCamera, bool enableDetectPlace, bool isRenderFrame,
                                 uint64_t handle, int16_t viewMode) {
    camera->update_handle(cameraId, enableRecordCamera, enableDetectPlace, isRenderFrame, WindowOf(handle),
                          static_cast<int8_t>(viewMode));
}

bool CameraWrapper::MotionRecord(int32_t camId, const std::string& recordFileName, uint64_t startTimeSeconds,
                                 uint64_t endTimeSeconds) {
    char path[256];
    // A shortened name would put the clip in a different file, so it is refused before the camera
    // is asked.
    if (!WrapperFuntions::Fits(recordFileName, sizeof path)) {
        ZLOG("Record file name longer than 255 bytes refused: " + recordFileName);
        return false;
    }
    WrapperFuntions::WrapperStringCopy(path, recordFileName);
    return camera->motion_record(camId, path, startTimeSeconds, endTimeSeconds);
}

std::optional<RecordCameraResult> CameraWrapper::RecordCamera(int32_t camId, const std::string& recordFileName) {
    char path[256];
    if (!WrapperFuntions::Fits(recordFileName, sizeof path)) {
        ZLOG("Record file name longer than 255 bytes refused: " + recordFileName);
        return std::nullopt;
    }
    WrapperFuntions::WrapperStringCopy(path, recordFileName);
    RecordCamInfoResult r = camera->record_camera(camId, path);
    // Takes ownership of the array at once, so it is freed on every way out, including the early
    // return below and an exception while the result is being filled.
    std::unique_ptr<RecordListTime[]> runs(r.listTime);
    // A total size of zero counts as no recording, whatever the other fields hold.
    if (r.totalFileSize == 0) return std::nullopt;
    RecordCameraResult out;
    out.startSec = r.startSec;
    out.endSec = r.endSec;
    out.totalFileSize = r.totalFileSize;
    // The optional list stays unset when there are no runs, so a client gets either no list or one
    // with at least one pair of start and end seconds.
    if (r.listTimeCount > 0 && r.listTime) {
        out.listTime.emplace();
        for (int i = 0; i < r.listTimeCount; ++i) out.listTime->emplace_back(r.listTime[i].fromSec, r.listTime[i].toSec);
    }
    return out;
}

void CameraWrapper::SetRecognitionResultFromOtherServer(const ClientObject& obj) {
    // Tested before the type, so that a missing object and an object of the wrong type reach the
    // caller as different exceptions.
    if (obj.empty()) throw std::invalid_argument("SetRecognitionResultFromOtherServer: missing result");
    const auto* r = obj.get<RecognitionResultFromOtherServer>();
    if (!r) throw std::bad_cast();
    // A plate text longer than 63 bytes is shortened. The cut falls between whole UTF-8
    // characters, so with three-byte characters 21 of them fit exactly.
    char plate[64];
    WrapperFuntions::WrapperStringCopy(plate, r->licensePlateNumber);
    alprCore->set_recognition_result_from_other_server(r->vaIndex, plate, r->confidence, r->detectionIndex,
                                                       r->plateIndex, r->detectedSessionId, r->score3, r->isLowConf,
                                                       r->notFoundPlate, r->px, r->py);
}

bool CameraWrapper::CheckAllowMergeJPPlateResult(int32_t vaIndex, int32_t detectionSessionId) {
    return alprCore->allow_merge_jp_plate_result(vaIndex, detectionSessionId);
}

// Camera answers true for an id without a player, so true does not prove that the camera exists.
bool CameraWrapper::UpdateIsRender(int32_t camId, bool isRender) { return camera->update_is_render(camId, isRender); }

// Image processing and plate reading are paused or resumed together, one after the other.
void CameraWrapper::UpdateIsPauseThread(bool isPause) {
    imageProcessing->set_is_pause(isPause);
    alprCore->set_is_pause(isPause);
}

bool CameraWrapper::IsCameraHangs(int32_t camId) { return camera->is_camera_hangs(camId); }

bool CameraWrapper::CheckIsCameraWaitDetecting(int32_t camId, bool isSet) {
    if (camId < 0 || camId > 99) return false;
    return camera->is_wait_detecting(camId, isSet);
}

void CameraWrapper::StartPlayback(int32_t camId, const PlaybackCameraInfoCS& info, uint64_t handle) {
    if (camId >= 100) return;
    // Must come before ToNative, which would otherwise cut the path and start playback from
    // another folder.
    if (!PlaybackPathFits(info, "StartPlayback")) return;
    camera->start_playback(camId, ToNative(info), WindowOf(handle));
}

void CameraWrapper::StopPlayback(int32_t camId) { camera->stop_playback(camId); }

void CameraWrapper::UpdatePlayback(int32_t camId, const PlaybackCameraInfoCS& info, uint64_t handl) {
    // A refused update returns before the camera is called, so a running playback keeps its
    // earlier settings.
    if (!PlaybackPathFits(info, "UpdatePlayback")) return;
    camera->update_playback(camId, ToNative(info), WindowOf(handl));
}

void CameraWrapper::UpdatePlaybackSpeed(int32_t camId, float speed) { camera->update_playback_speed(camId, speed); }

void CameraWrapper::ParkingLotCheckoutArea(int32_t cameraId, int64_t areaId) {
    imageProcessing->parking_lot_checkout_area(cameraId, areaId);
}

void CameraWrapper::DownloadAdvancedImageProcessingLibSucces() { alprCore->isNeedDownloadAdvancedLib.store(false); }

ExportVideoResult CameraWrapper::ExportVideo(int32_t camId, const ExportVideoInfoCS& exportInfo) {
    ExportVideoResult result;
    // A cut output name or id would name another file or another export: refuse them whole.
    const char* refused = nullptr;
    // The limits 512 and 48 repeat the sizes of output and exportId further down. They must change
    // together, or a text accepted here could be cut there.
    if (!WrapperFuntions::Fits(exportInfo.OutputVideoPath, 512))
        refused = "Output video path longer than 511 bytes";
    else if (!WrapperFuntions::Fits(exportInfo.ExportId, 48))
        refused = "Export id longer than 47 bytes";
    if (refused) {
        ZLOG(std::string("export: ") + refused);
        result.ErrMessage = refused;
        return result;
    }
    // Each path in a buffer of 512 bytes, or of its own length when longer, so that a long path
    // reaches the export whole (and gets its incorrect-format event) rather than cut.
    const size_t count = exportInfo.ExportPathList.size();
    // buffers owns the memory and paths holds plain pointers into it for the native char**
    // parameter, so buffers must live until export_video has returned.
    std::vector<std::unique_ptr<char[]>> buffers;
    std::vector<char*> paths;
    buffers.reserve(count);
    for (const auto& p : exportInfo.ExportPathList) {
        // A path of 20 bytes gets 512 bytes of room and one of 600 gets 601, the extra byte being
        // the terminating zero.
        const size_t n = std::max<size_t>(512, p.size() + 1);
        buffers.emplace_back(new char[n]);
        WrapperFuntions::WrapperStringCopy(buffers.back().get(), n, p);
        paths.push_back(buffers.back().get());
    }
    char output[512], exportId[48];
    // The trailing parentheses fill the buffer with zeros. An export that writes no message
    // therefore leaves an empty text, which is read as success below.
    std::unique_ptr<char[]> err(new char[2048]());
    WrapperFuntions::WrapperStringCopy(output, exportInfo.OutputVideoPath);
    WrapperFuntions::WrapperStringCopy(exportId, exportInfo.ExportId);
    camera->export_video(camId, exportId, paths.empty() ? nullptr : paths.data(), static_cast<int>(count),
                         exportInfo.Width, exportInfo.Height, exportInfo.FPS, exportInfo.BitRate,
                         exportInfo.TimeStartSeconds, exportInfo.TimeEndSeconds, exportInfo.TimeEndDay, output,
                         err.get());
    // Guarantees an end to the text inside the buffer before it is copied as a zero-terminated
    // string.
    err[2047] = 0;
    std::string text;
    WrapperFuntions::WrapperStringCopy(text, err.get());
    // The message alone decides the outcome: a text of zero or one byte means success, and a
    // longer one, such as "Unknown exception" from Camera::export_video, means failure and is
    // handed on.
    if (text.size() < 2) {
        result.IsSuccess = true;
    } else {
        result.IsSuccess = false;
        result.ErrMessage = text;
    }
    return result;
}

// The pair has two meanings: begin and end on success, or -1 followed by an error code. A path of
// 256 bytes or more gives {-1, 1} without the file being touched.
std::pair<int32_t, int32_t> CameraWrapper::ReadRecordFile(const std::string& recordFile) {
    char path[256];
    if (!WrapperFuntions::Fits(recordFile, sizeof path)) return {-1, 1};
    WrapperFuntions::WrapperStringCopy(path, recordFile);
    int32_t begin = -1, end = -1;
    int32_t code = camera->read_record_file(path, &begin, &end);
    if (code == 0) return {begin, end};
    return {-1, code};
}

int32_t CameraWrapper::FixRecordFile(const std::string& recordFile) {
    char path[256];
    // Uses the same code 1 for an over-long path as ReadRecordFile does.
    if (!WrapperFuntions::Fits(recordFile, sizeof path)) return 1;
    WrapperFuntions::WrapperStringCopy(path, recordFile);
    return camera->fix_record_file(path);
}

void CSharpWrapper::InitAll(bool isSupportLPR, bool isSupportImgProcessing) {
    COMMON_COST::sizeOfInt = 4;
    COMMON_COST::sizeOfUInt16 = 2;
    COMMON_COST::sizeOfUInt64 = 8;
    // The outcome is kept in a shared flag because this function returns nothing to its caller.
    GlobalVedi::VediFunctions::IsInitLibSuccessful = CameraWrapper::InitializeLib(isSupportLPR, isSupportImgProcessing);
}

void CSharpWrapper::Exit() { CameraWrapper::Exit(); }

std::optional<std::vector<LicensePlateRecognitionResult2>> CSharpWrapper::Recognition(const std::vector<uint8_t>* byteData) {
    cv::Mat image = SimpleLPR_API::ConvertByteArrayToMat(byteData);
    SimpleLPR_API::AnalyzeReadings readings = simpleLPR->Analyze(image);
    // No readings at all gives no list, whereas readings that all fall below the threshold give an
    // empty list.
    if (!readings) return std::nullopt;
    std::vector<LicensePlateRecognitionResult2> list;
    // Only the first five readings are looked at.
    for (int i = 0; i < 5; ++i) {
        const AnalyzeResult& a = readings[i];
        // Exactly 0.4 is dropped and 0.41 is kept. Written as a negated comparison, the test also
        // drops a confidence that is not a number.
        if (!(a.confidence > 0.4f)) continue;
        LicensePlateRecognitionResult2 r;
        WrapperFuntions::WrapperStringCopy(r.licensePlateNumber, a.licensePlate);
        WrapperFuntions::WrapperStringCopy(r.countryCode, a.countryCode);
        r.confidence = a.confidence;
        r.x = a.x;
        r.y = a.y;
        r.width = a.width;
        r.height = a.height;
        list.push_back(std::move(r));
    }
    return list;
}

}  // namespace Zelmor_ALPR_Core
