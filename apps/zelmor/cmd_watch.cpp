// zelmor watch SOURCE...: plays each source as a camera, as a client does, and prints every event
// as one JSON line on standard output. Logs go to standard error.
// Before Xlib, whose Bool macro would rename a member of the JSON reader's kinds.
#include "JsonReader.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <fstream>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "AdvancedInstall.h"
#include "AreasFile.h"
#include "Commands.h"
#include "AnalyticsRecordJson.h"
#include "EventJson.h"
#include "Options.h"
#include "PlateResultJson.h"
#include "WatchOutside.h"
#include "WatchClips.h"
#include "WatchParking.h"
#include "SampleManifest.h"
#include "StopSignals.h"
#include "alpr/LicensePlateRecognitionResult.h"
#include "analytics/ImageProcessing_API.h"
#include "analytics/VASetting.h"
#include "store/CameraProvider.h"
#include "client/CameraWrapper.h"
#include "base/Callback.h"
#include "base/GlobalProvider.h"
#include "base/WrapperFunctions.h"
#include "platform/Platform.h"
#include "base/Console.h"
#include "live/DXVA2_Decoder.h"

using Zelmor_ALPR_Core::CameraWrapper;

namespace {


void Usage() {
    std::fprintf(stderr,
                 "usage: zelmor watch [--window] [--seconds N] [--reconnect] [--gpu] [--areas FILE.json] [--audio | --audio-file OUT.wav] SOURCE...\n"
                 "  SOURCE       rtsp://, http://, https:// address or a video file; camera ids from 0\n"
                 "  --window     draw each camera into an X11 window of its own\n"
                 "  --seconds N  stop every camera after N seconds\n"
                 "  --reconnect  play a camera again a moment after its play ended\n"
                 "  --gpu        leave hardware decoding on; a camera whose play ends before it connects plays once more\n"
                 "  --lpr        read plates on the first 12 cameras and print each plate result\n"
                 "  --rect X,Y,W,H          plate-recognition rectangle in percent of the picture (default: whole picture)\n"
                 "  --camera-position N     camera position code, 157 straight ahead (default 157)\n"
                 "  --in-direction down|up  which way across the picture counts as driving in (default down)\n"
                 "  --audio      play each camera's sound on the default output (SDL_AUDIODRIVER picks another)\n"
                 "  --audio-file OUT.wav    one source only: write the sound it plays to a WAV file (44100 Hz, 16-bit stereo)\n"
                 "  --verbose    also print the players' and the plate reader's progress lines\n"
                 "  --expect FILE.json      compare the plate results with a sample's manifest; exit 1 on a mismatch\n"
                 "  --advanced-detector     find plates with the advanced detector (with --japan or --outside-service);\n"
                 "                          asked for its files, installs them into the base folder: it takes over\n"
                 "                          at the next connection\n"
                 "  --clips DIR             with --lpr: write one MP4 clip per plate session into DIR and print a clip line\n"
                 "  --clip-before S, --clip-after S  seconds of video before and after a session (default 2 and 2)\n"
                 "  --areas FILE.json       image processing on, each camera's analytics areas from FILE (with\n"
                 "                          --expect: compare the area events and line counts instead)\n"
                 "  --models DIR            the image-processing module's model folder\n"
                 "  --save-images DIR       write the face and parking events' images as JPEG files into DIR\n"
                 "  --checkout CAM:AREA_ID@SECONDS  the client checks the vehicle of that parking area out at\n"
                 "                          that second of the play (repeatable)\n"
                 "  --parking-answer accept|ignore|gone  the answer to each parking entry: take the reading\n"
                 "                          (default), say nothing, or say the vehicle is gone\n"
                 "%s"
                 "  global options: %s\n", OutsideUsage(), GlobalOptionsUsage());
}

// The shared end-of-run flag. The signal callback, the --seconds timer and the end of RunWatch set
// it; the camera threads and the checkout thread read it. It is written under g_waitMutex although
// it is atomic: otherwise a thread that has just tested it and is about to sleep on g_wait could
// miss the notification.
std::atomic<bool> g_stopping{false};
// CAMERA_CONNECTED events per camera id (ids below 64).
std::atomic<int> g_connects[64];
std::mutex g_waitMutex;
std::condition_variable g_wait;

// Set from --lpr before the library starts, because OnEvent answers the library's question about
// plate detection from it.
std::atomic<bool> g_lpr{false};
std::mutex g_resultsMutex;
// In order of arrival, under g_resultsMutex. The order matters, since CompareWithManifest pairs
// results with vehicles by position. A result with no readable text is kept as an empty string, so
// it still takes its place.
std::vector<std::pair<std::string, bool>> g_results;  // text and direction (in) of each plate result
// Plate sessions begun and not yet ended, over the whole run. RunWatch waits for this to fall to
// zero after the plays, so a result still being worked on is not lost.
std::atomic<int> g_openSessions{0};
std::atomic<int> g_plateResults{0};
// NowMs time of the last session change or plate result; the wait at the end of RunWatch measures
// its three quiet seconds from here.
std::atomic<uint64_t> g_lastPlateActivity{0};
std::atomic<bool> g_advanced{false};

// The client's answer to the core's request for the advanced detector's files.
void InstallAdvancedOnRequest() {
    std::string error;
    if (!InstallAdvanced(platform::BaseFolder(), AdvancedInstallOptions{}, error)) {
        std::fprintf(stderr, "watch: cannot install the advanced detector: %s\n", error.c_str());
        return;
    }
    std::fprintf(stderr, "watch: advanced detector installed in %s; it takes over at the next connection\n",
                 platform::BaseFolder().c_str());
    // Reached only after an install that succeeded. A failed one has returned above, so the
    // library is not told about files that are not there.
    CameraWrapper::DownloadAdvancedImageProcessingLibSucces();
}
// Borrowed from the unique_ptr in RunWatch, null without --clips. RunWatch clears it after
// finish(), and the object itself lives until RunWatch returns, so OnEvent loads the pointer once
// per use and tests it.
std::atomic<WatchClips*> g_clips{nullptr};
std::map<std::pair<int, int64_t>, int> g_areaEvents;  // (camera, area id) -> events, under g_resultsMutex

// Steady clock, so a change of the system time neither shortens nor stretches the waits. The value
// has no calendar meaning; only differences between two calls do.
uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Per camera: whether it ever connected, and what the log last said about it (the reason a camera
// that never connected gives on standard error).
std::mutex g_cameraMutex;
// Indexed by camera id. The size of 100 matches the largest number of sources RunWatch accepts,
// and the final report reads one entry per source.
bool g_connected[100] = {};
std::string g_lastLine[100], g_lastFailure[100];

// Log tap that remembers, per camera, the newest line and the newest line that sounds like a
// failure. For "camera12: cannot open" the colon is at index 8, the digits at 6 and 7 give 1 * 10
// + 2 = 12, and the text kept starts at index 10. Lines of another shape are ignored.
void KeepCameraLogLine(const std::string& msg) {
    // The players' lines start with the camera's name, "camera<id>: ".
    if (msg.rfind("camera", 0) != 0) return;
    const size_t colon = msg.find(": ");
    // The digits start at index 6, so a colon at 7 or 8 means an id of one or two digits, which
    // keeps it inside the arrays of 100.
    if (colon == std::string::npos || colon <= 6 || colon > 8) return;
    int id = 0;
    for (size_t k = 6; k < colon; ++k) {
        if (msg[k] < '0' || msg[k] > '9') return;
        id = id * 10 + (msg[k] - '0');
    }
    if (id >= 100) return;
    const std::string text = msg.substr(colon + 2, 300);
    std::lock_guard<std::mutex> g(g_cameraMutex);
    g_lastLine[id] = text;
    // The match is by plain, case-sensitive substring. A later ordinary line replaces g_lastLine
    // but leaves g_lastFailure alone, so the cause survives the chatter that follows it.
    for (const char* w : {"error", "fail", "refused", "invalid", "cannot", "timed out", "timeout", "not "})
        if (text.find(w) != std::string::npos) g_lastFailure[id] = text;
}

// Receives the library's events: it first updates the counters and answers that the rest of the
// command relies on, then hands the event to the parking, printing and outside-service handlers.
// Cameras run on threads of their own, so what it shares is atomic or held under a mutex, and each
// lock is released before those handlers run.
void OnEvent(uint32_t msg, const ClientObject& d1, const ClientObject& d2, int32_t v1, int32_t v2) {
    if (msg == CAMERA_CONNECTED && v1 >= 0 && v1 < 100) {
        std::lock_guard<std::mutex> g(g_cameraMutex);
        g_connected[v1] = true;
    }
    // The only question a live camera asks: plate detection is on exactly with --lpr.
    if (msg == GET_ENABLE_PLATE_DETECT)
        if (auto* r = d1.get<CSWrapperReturnResult>()) r->boolValue = g_lpr.load() && v1 >= 0 && v1 < 12;
    if (msg == CAMERA_CONNECTED) {
        // The play loop compares this count before and after a play to learn whether that play
        // connected. Ids from 64 up are not counted, and the loop leaves them out of its replay
        // rule too.
        if (v1 >= 0 && v1 < 64) ++g_connects[v1];
        if (WatchClips* c = g_clips.load()) c->on_connected(v1);
    }
    if (msg == CAMERA_MOTIONING) {
        if (WatchClips* c = g_clips.load()) c->on_motion(v1, v2);
        // A v2 of 0 opens a session and another value closes one, so two cameras in session make 2
        // and the count is back at 0 when both have ended.
        g_openSessions += v2 == 0 ? 1 : -1;
        g_lastPlateActivity = NowMs();
    }
    if (msg == NEW_LICENSE_PLATE_DETECTED) {
        ++g_plateResults;
        g_lastPlateActivity = NowMs();
        if (auto* r = d1.get<LicensePlateRecognitionResult>()) {
            std::string snapshot = r->fullImgPath.value_or("(none)");
            // A path that does not start with a slash is relative to the base folder; it is
            // completed here so the printed path can be opened from elsewhere.
            if (r->fullImgPath && !snapshot.empty() && snapshot[0] != '/') snapshot = platform::BaseFolder() + snapshot;
            float confidence = 0;
            const std::optional<std::string> text = PlateResultText(*r, nullptr, &confidence);
            std::fprintf(stderr, "watch: camera %d plate %s (confidence %.2f, %s) snapshot %s\n", r->cameraId,
                         text.value_or("?").c_str(), confidence, r->inDirection ? "in" : "out", snapshot.c_str());
            // Taken only after the text is built and printed, so the lock covers nothing but the
            // append.
            std::lock_guard<std::mutex> g(g_resultsMutex);
            g_results.emplace_back(text.value_or(""), r->inDirection);
        }
    }
    if (msg == IMAGE_PROCESSING_DETECT_RESULT)
        if (auto* area = d1.get<int64_t>()) {
            std::lock_guard<std::mutex> g(g_resultsMutex);
            // The key pairs camera and area because one area may apply to several cameras: area 7
            // seen by cameras 0 and 1 keeps two separate counts. A first event creates the entry
            // at 0 and raises it to 1.
            ++g_areaEvents[{v1, *area}];
        }
    // Without --advanced-detector the request is printed like other events but not answered, so
    // nothing is written into the base folder unasked.
    if (msg == DOWNLOAD_ADVANCE_IMAGE_PROCESSING_LIB && g_advanced.load()) InstallAdvancedOnRequest();
    if (msg == RESTART_APP)
        std::fprintf(stderr, "watch: the library asks for a restart: %s\n",
                     d1.get<std::string>() ? d1.get<std::string>()->c_str() : "");
    // Debug text of the plate worker stays out of the event stream unless a debug option asks for it.
    if (msg == LOG_D && !GlobalProvider::DebugCamera.load()) return;
    // The event reaches these three after the bookkeeping above, so a question asked through d1
    // already has its answer when the event is printed.
    ParkingOnEvent(msg, d1, d2, v1, v2);
    PrintEventJson(msg, d1, d2, v1, v2);
    OutsideOnEvent(msg, d1);
}

// The vehicles a generated sample shows (its manifest, written by `zelmor sample`).
std::vector<std::pair<std::string, bool>> ReadManifest(const std::string& path) {
    std::vector<ManifestVehicle> vehicles;
    std::string error;
    // The return value is not needed here: RunWatch has read the same manifest before playing and
    // ended with 2 if it did not parse.
    ReadSampleManifest(path, vehicles, error);
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& v : vehicles) out.emplace_back(v.text, v.in);
    return out;
}

// Compares the results with the expected vehicles in order; answers how many were read right.
int CompareWithManifest(const std::vector<std::pair<std::string, bool>>& expected) {
    std::lock_guard<std::mutex> g(g_resultsMutex);
    int right = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        bool ok = i < g_results.size() && g_results[i] == expected[i];
        right += ok;
        std::fprintf(stderr, "watch: vehicle %zu expected %s %s, got %s\n", i + 1, expected[i].first.c_str(),
                     expected[i].second ? "in" : "out",
                     i < g_results.size() ? (g_results[i].first + (g_results[i].second ? " in" : " out")).c_str() : "nothing");
    }
    return right;
}

// The plate options as the command line gives them, gathered so SetUpPlateCameras can turn them
// into one VASetting per camera. The default rectangle is the whole picture and is not written
// into a setting unless haveRect is true.
struct LprFlags {
    bool on = false;
    bool haveRect = false;
    double rect[4] = {0, 0, 100, 100};
    int cameraPosition = 157;
    bool inIsDown = true;
    bool advanced = false;
    bool motionRecord = false;  // clips: the plate cameras keep their recent packets
};

// Each plate camera gets plate detection on its own recognition slot.
void SetUpPlateCameras(const LprFlags& f, const OutsideOptions& outside, size_t cameras) {
    // The same limit of 12 appears in OnEvent's answer to GET_ENABLE_PLATE_DETECT and in the Play
    // call; the three have to change together, or a camera would be told to read plates without a
    // setting for it.
    for (size_t i = 0; i < cameras && i < 12; ++i) {
        VASetting s;
        s.EnablePlateDetect = true;
        s.VAIndex = static_cast<int32_t>(i);
        s.InMotionDirection = f.inIsDown;
        s.CameraPosition = static_cast<int16_t>(f.cameraPosition);
        ApplyOutsideSettings(outside, s);
        // Written after ApplyOutsideSettings, so the command-line choice of detector is the value
        // that stays.
        s.anotherServerVASetting->EnableAdvancedDetectPlate = f.advanced;
        s.EnableMotionRecord = f.motionRecord;
        if (f.haveRect) {
            auto shape = std::make_shared<VAShape>();
            shape->ShapeType = VA_SHAPE_TYPE_ENUM::RECTANGLE;
            shape->ActiveArea = false;
            shape->XPercent = f.rect[0];
            shape->YPercent = f.rect[1];
            shape->WidthPercent = f.rect[2];
            shape->HeightPercent = f.rect[3];
            // The editor's pixels too (a shape of no pixel size is taken as unset): a 1000 x 1000
            // editor, at least one pixel each way.
            shape->X = static_cast<int32_t>(f.rect[0] * 10);
            shape->Y = static_cast<int32_t>(f.rect[1] * 10);
            // The cast cuts off the fraction: a width of 12.5 percent becomes 125 pixels, while
            // 0.05 percent becomes 0 and is raised to 1 so the shape does not count as unset.
            shape->Width = std::max(1, static_cast<int32_t>(f.rect[2] * 10));
            shape->Height = std::max(1, static_cast<int32_t>(f.rect[3] * 10));
            s.VaShapes = std::make_shared<std::vector<VAShapeRef>>(1, shape);
        }
        GlobalProvider::cameraProvider->SetVASetting(static_cast<int>(i), s);
        GlobalProvider::cameraProvider->SetIsPlaying(static_cast<int>(i), true);
    }
}

// Each camera's shapes from the areas file, beside any plate rectangle already set; with the local
// reader, the camera uses the outside service.
void SetUpAreaCameras(const std::vector<WatchArea>& areas, const OutsideOptions& outside, size_t cameras) {
    for (size_t i = 0; i < cameras; ++i) {
        const int id = static_cast<int>(i);
        VASetting s;
        // Starts from the camera's current setting, not from a blank one, so what
        // SetUpPlateCameras stored earlier is kept. That is why the plate cameras must be set up
        // before the area cameras.
        s.CopyFrom(*GlobalProvider::cameraProvider->GetVASetting(id));
        auto shapes = AreasOfCamera(areas, id);
        // The earlier shapes are appended to the new list before it replaces the old one;
        // assigning first would drop the plate rectangle.
        if (s.VaShapes)
            for (const auto& old : *s.VaShapes) shapes->push_back(old);
        s.VaShapes = shapes;
        if (outside.local()) ApplyOutsideSettings(outside, s);
        GlobalProvider::cameraProvider->SetVASetting(id, s);
    }
}

// What a sample's manifest says should happen, keyed by area id. It holds no camera, so
// ReportAreas applies the same numbers to every camera an area belongs to.
struct AreaExpectation {
    std::map<int64_t, int> events;  // per area
    std::map<int64_t, int> counts;  // per line
};

AreaExpectation ReadAreaExpectation(const std::string& path) {
    AreaExpectation e;
    const std::string text = [&] {
        std::ifstream f(path);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }();
    // A manifest that does not parse expects nothing, so every area shows as a mismatch.
    JsonValue root;
    std::string error;
    if (!ParseJson(text, root, error)) return e;
    // Hands back the number's text rather than a double, so a 64-bit area id is converted without
    // rounding. A missing member or one of another kind gives null, and the item is skipped.
    auto number = [](const JsonValue& item, const char* name) -> const std::string* {
        const JsonValue* v = item.member(name);
        return v && v->kind == JsonValue::Number ? &v->text : nullptr;
    };
    if (const JsonValue* events = root.member("area_events"))
        for (const JsonValue& item : events->items)
            if (const std::string* area = number(item, "area")) ++e.events[std::stoll(*area)];
    if (const JsonValue* counts = root.member("line_counts"))
        for (const JsonValue& item : counts->items) {
            const std::string* area = number(item, "area");
            const std::string* count = number(item, "count");
            // Line counts are totals already, so the value is stored, not added up; an item
            // lacking either number is left out.
            if (area && count) e.counts[std::stoll(*area)] = std::stoi(*count);
        }
    return e;
}

// Prints each counting line's count; with an expectation, compares every camera's events and
// counts with it and answers whether all matched.
bool ReportAreas(const std::vector<WatchArea>& areas, size_t cameras, const AreaExpectation* expected) {
    bool ok = true;
    for (size_t i = 0; i < cameras; ++i) {
        const int cam = static_cast<int>(i);
        auto snap = imageProcessing->snapshot(cam);
        std::map<int64_t, int> counts;
        if (snap)
            for (const auto& a : snap->areas) {
                if (a.shape_type != int8_t(VA_SHAPE_TYPE_ENUM::CROSS_LINE)) continue;
                counts[a.id] = a.crossing_count;
                std::fprintf(stderr, "watch: camera %d line \"%s\" (%lld) counted %d\n", cam, a.name.c_str(),
                             static_cast<long long>(a.id), a.crossing_count);
            }
        // The comparison walks the areas from the file, not the snapshot. An area the analytics
        // did not report therefore still appears, with 0 got, and fails if something was expected
        // of it.
        if (!expected) continue;
        for (const auto& a : areas) {
            // An area with no camera of its own applies to each camera, so it is compared once per
            // camera.
            if (a.camera && *a.camera != cam) continue;
            const int64_t id = a.shape->Id;
            const bool line = a.shape->ShapeType == VA_SHAPE_TYPE_ENUM::CROSS_LINE;
            int got = 0, want = 0;
            if (line) {
                // The count test comes before the lookup so a missing id reads as 0 without adding
                // an entry to the map.
                got = counts.count(id) ? counts[id] : 0;
                want = expected->counts.count(id) ? expected->counts.at(id) : 0;
            } else {
                std::lock_guard<std::mutex> g(g_resultsMutex);
                got = g_areaEvents.count({cam, id}) ? g_areaEvents[{cam, id}] : 0;
                want = expected->events.count(id) ? expected->events.at(id) : 0;
            }
            std::fprintf(stderr, "watch: camera %d %s \"%s\" expected %d %s, got %d%s\n", cam, line ? "line" : "area",
                         a.shape->Name.c_str(), want, line ? "crossings" : "events", got, got == want ? "" : "  MISMATCH");
            // The loop goes on after a mismatch, so one run lists every difference.
            ok = ok && got == want;
        }
    }
    return ok;
}

// Sound output: said once when no output device opens (the cameras play on without sound).
std::atomic<bool> g_noAudioDeviceSaid{false};
void OnAudioDeviceFailure(const char* error) {
    // exchange returns the earlier value, so when several cameras fail at the same moment just one
    // of them sees false and prints.
    if (!g_noAudioDeviceSaid.exchange(true))
        std::fprintf(stderr, "watch: no audio output device opens (%s); playing without sound\n", error ? error : "");
}

// Appends the low byte first, as WAV files need, whatever the processor's own byte order: 44100 is
// 0xAC44 and goes out in four bytes as 44 AC 00 00. At most four bytes may be asked for, since v
// has 32 bits.
void PutLE(std::string& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The sound SDL's disk driver wrote (raw 44100 Hz 16-bit stereo) as a WAV file; false when either
// file fails.
bool WriteWav(const std::string& rawPath, const std::string& wavPath) {
    std::ifstream in(rawPath, std::ios::binary);
    std::string pcm((std::istreambuf_iterator<char>(in)), {});
    // One stereo frame is two samples of 2 bytes. A recording cut off in mid-frame is shortened to
    // whole frames: 10 bytes become 8.
    pcm.resize(pcm.size() / 4 * 4);
    const uint32_t rate = DXVA2_Decoder::kAudioRate, channels = DXVA2_Decoder::kAudioChannels;
    std::string h = "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the format chunk and 8
    // for the data chunk's head make 36, plus the samples.
    PutLE(h, static_cast<uint32_t>(36 + pcm.size()), 4);
    h += "WAVEfmt ";
    PutLE(h, 16, 4);
    PutLE(h, 1, 2);  // integer samples
    PutLE(h, channels, 2);
    PutLE(h, rate, 4);
    // Bytes per second, then bytes per frame. At 44100 Hz stereo these are 44100 * 2 * 2 = 176400
    // and 4.
    PutLE(h, rate * channels * 2, 4);
    PutLE(h, channels * 2, 2);
    PutLE(h, 16, 2);
    h += "data";
    PutLE(h, static_cast<uint32_t>(pcm.size()), 4);
    std::ofstream out(wavPath, std::ios::binary | std::ios::trunc);
    out << h << pcm;
    // Closing flushes what is still buffered, so a disk that fills up at the very end shows in the
    // stream state tested next.
    out.close();
    return static_cast<bool>(out);
}

}  // namespace

// Runs in phases whose order matters: read and check the options, install the hooks and camera
// settings, start the library, play each source on its own thread, wait for late plate results,
// then compare, shut down and choose the exit code. Bad usage answers 2 before the library starts;
// a failed run or a mismatch answers 1. The worker threads refer to locals of this function, so
// they are joined before those go out of scope.
int RunWatch(int argc, char** argv) {
    bool window = false, reconnect = false;
    double seconds = 0;
    LprFlags lpr;
    OutsideOptions outside;
    std::string outsideErr;
    std::string expectPath, areasPath, modelsPath, imagesPath;
    // One --checkout request; at counts seconds from the start of the checkout thread, which
    // begins right after the camera threads are launched.
    struct Checkout {
        int camera;
        int64_t area;
        double at;
    };
    std::vector<Checkout> checkouts;
    bool verbose = false;
    ParkingAnswer parkingAnswer = ParkingAnswer::Accept;
    bool gpu = false;
    bool audio = false;
    std::string audioFile;
    std::string clipFolder;
    double clipBefore = 2, clipAfter = 2;
    std::vector<std::string> sources;
    std::vector<std::string> args(argv, argv + argc);
    std::string optErr;
    if (!ApplyGlobalOptions(args, optErr)) {
        std::fprintf(stderr, "watch: %s\n", optErr.c_str());
        return 2;
    }
    argc = static_cast<int>(args.size());
    std::vector<char*> rest;
    // rest points into the strings of args, so args must not be changed while argv is in use.
    for (auto& a : args) rest.push_back(a.data());
    argv = rest.data();
    // An option that takes a value is recognised only if another word follows, and ++i then
    // consumes that word. When the value is missing the option matches none of those branches and
    // ends up as an unknown option.
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        // The command's own name is skipped in first place only; later on the same word is taken
        // as a source.
        if (a == "watch" && i == 0) continue;
        if (a == "--window") window = true;
        else if (a == "--reconnect") reconnect = true;
        else if (a == "--gpu") gpu = true;
        else if (a == "--seconds" && i + 1 < argc) {
            if (!ParseNumber(a, argv[++i], 0.001, 1e7, false, seconds, optErr)) { std::fprintf(stderr, "watch: %s\n", optErr.c_str()); return 2; }
        }
        else if (a == "--lpr") lpr.on = true;
        else if (a == "--verbose") verbose = true;
        else if (a == "--advanced-detector") lpr.advanced = true;
        else if (a == "--audio") audio = true;
        else if (a == "--audio-file" && i + 1 < argc) { audioFile = argv[++i]; audio = true; }
        else if (a == "--expect" && i + 1 < argc) expectPath = argv[++i];
        else if (a == "--clips" && i + 1 < argc) clipFolder = argv[++i];
        else if ((a == "--clip-before" || a == "--clip-after") && i + 1 < argc) {
            char* end = nullptr;
            double v = std::strtod(argv[++i], &end);
            // The whole word has to be a number: for "2s" strtod stops at the s, *end is not zero,
            // and the value is refused.
            if (!end || *end || v < 0 || v > 3600) { std::fprintf(stderr, "watch: %s needs seconds from 0 to 3600\n", a.c_str()); return 2; }
            (a == "--clip-before" ? clipBefore : clipAfter) = v;
        }
        else if (a == "--areas" && i + 1 < argc) areasPath = argv[++i];
        else if (a == "--models" && i + 1 < argc) modelsPath = argv[++i];
        else if (a == "--save-images" && i + 1 < argc) imagesPath = argv[++i];
        else if (a == "--parking-answer" && i + 1 < argc) {
            if (!ParseParkingAnswer(argv[++i], parkingAnswer)) { std::fprintf(stderr, "watch: --parking-answer is accept, ignore or gone\n"); return 2; }
        }
        else if (a == "--checkout" && i + 1 < argc) {
            Checkout c{};
            char tail = 0;
            if (std::sscanf(argv[++i], "%d:%" SCNd64 "@%lf%c", &c.camera, &c.area, &c.at, &tail) != 3 || c.at < 0) {
                std::fprintf(stderr, "watch: --checkout needs CAM:AREA_ID@SECONDS\n");
                return 2;
            }
            checkouts.push_back(c);
        }
        else if (a == "--rect" && i + 1 < argc) {
            std::vector<double> r;
            // The size test comes before the indexing. The rectangle must have an area and stay
            // inside the picture: 50,0,60,100 fails because 50 + 60 is 110.
            lpr.haveRect = ParseNumberList(a, argv[++i], 0, 100, false, r, optErr) && r.size() == 4 && r[2] > 0 &&
                           r[3] > 0 && r[0] + r[2] <= 100 && r[1] + r[3] <= 100;
            if (!lpr.haveRect) { std::fprintf(stderr, "watch: --rect needs X,Y,W,H in percent, inside the picture\n"); return 2; }
            std::copy(r.begin(), r.end(), lpr.rect);
        } else if (a == "--camera-position" && i + 1 < argc) {
            double n = 0;
            if (!ParseNumber(a, argv[++i], 0, 320, true, n, optErr)) { std::fprintf(stderr, "watch: %s\n", optErr.c_str()); return 2; }
            lpr.cameraPosition = static_cast<int>(n);
        }
        else if (a == "--in-direction" && i + 1 < argc) {
            std::string d = argv[++i];
            if (d != "down" && d != "up") { std::fprintf(stderr, "watch: --in-direction is down or up\n"); return 2; }
            lpr.inIsDown = d == "down";
        }
        else if (TakeOutsideFlag(argc, argv, i, outside, outsideErr)) {
            if (!outsideErr.empty()) { std::fprintf(stderr, "watch: %s\n", outsideErr.c_str()); return 2; }
        }
        else if (a == "-h" || a == "--help") { Usage(); return 0; }
        else if (!a.empty() && a[0] == '-' && a != "-") { std::fprintf(stderr, "watch: unknown option %s\n", a.c_str()); Usage(); return 2; }
        else sources.push_back(a);
    }
    if (outside.any() && !lpr.on && !outside.local()) {
        std::fprintf(stderr, "watch: the outside recognition flags go with --lpr (the local reader with --areas)\n");
        return 2;
    }
    if (outside.local() && (lpr.on || areasPath.empty())) {
        std::fprintf(stderr, "watch: --outside-reader local answers the parking cameras' plate requests: it goes with --areas, not --lpr\n");
        return 2;
    }
    if (!outside.extra.empty() && !outside.local()) {
        std::fprintf(stderr, "watch: --outside-extra goes with --outside-reader local\n");
        return 2;
    }
    // The upper bound of 100 is the size of the per-camera log and connection arrays, which the
    // final report indexes by source number.
    if (sources.empty() || sources.size() > 100) {
        Usage();
        return 2;
    }
    g_advanced = lpr.advanced;
    if (lpr.advanced && !lpr.on) {
        std::fprintf(stderr, "watch: --advanced-detector needs --lpr\n");
        return 2;
    }
    if (!audioFile.empty() && sources.size() > 1) {
        std::fprintf(stderr, "watch: --audio-file takes one source (SDL's disk output serves one device)\n");
        return 2;
    }
    // The disk driver writes what the device plays, raw, into a file of its own beside the WAV.
    const std::string rawAudio = audioFile.empty() ? "" : audioFile + ".raw";
    if (!audioFile.empty()) {
        // SDL reads these variables when it opens its audio, so they are set before a camera
        // plays. The last argument replaces a value the user already has, because the WAV can only
        // come from the disk driver.
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", rawAudio.c_str(), 1);
        // If no device opens in this run, a raw file left from an earlier one would otherwise be
        // turned into this run's WAV.
        std::remove(rawAudio.c_str());
    }
    if (audio) DXVA2_Decoder::audioDeviceFailure = &OnAudioDeviceFailure;
    // Plate sessions are the only motion that starts a clip.
    if (!clipFolder.empty() && !lpr.on) {
        std::fprintf(stderr, "watch: --clips needs --lpr\n");
        Usage();
        return 2;
    }
    if (!imagesPath.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(imagesPath, ec);
        // The error from create_directories is not looked at: what counts is that the folder is
        // there afterwards, made now or earlier.
        if (areasPath.empty() || !std::filesystem::is_directory(imagesPath, ec)) {
            std::fprintf(stderr, "watch: --save-images needs --areas and a folder it can make\n");
            return 2;
        }
    }
    std::unique_ptr<WatchClips> clips;
    if (!clipFolder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(clipFolder, ec);
        if (!std::filesystem::is_directory(clipFolder, ec)) {
            std::fprintf(stderr, "watch: cannot make the clip folder %s\n", clipFolder.c_str());
            return 2;
        }
        // Must be set before SetUpPlateCameras copies it into the camera settings, since clips
        // include video from before a session began.
        lpr.motionRecord = true;
        // WatchClips takes milliseconds, so the default of 2 seconds becomes 2000 on either side.
        clips = std::make_unique<WatchClips>(clipFolder, static_cast<uint64_t>(clipBefore * 1000),
                                             static_cast<uint64_t>(clipAfter * 1000));
        g_clips = clips.get();
    }
    std::vector<WatchArea> areas;
    if (!areasPath.empty()) {
        std::string err;
        if (!ReadAreasFile(areasPath, areas, err)) {
            std::fprintf(stderr, "watch: %s\n", err.c_str());
            return 2;
        }
    }
    // With --areas the expected file can be of two kinds; this remembers which, as the two are
    // compared by different functions at the end.
    const bool parkingExpect = !expectPath.empty() && !areasPath.empty() && IsParkingManifest(expectPath);
    // Parsed here just to refuse a bad manifest before a long play; the vehicles are read again
    // for the comparison.
    if (!expectPath.empty() && areasPath.empty()) {  // an areas run compares with a street or parking manifest
        std::vector<ManifestVehicle> vehicles;
        std::string error;
        if (!ReadSampleManifest(expectPath, vehicles, error)) {
            std::fprintf(stderr, "watch: %s is no sample manifest: %s\n", expectPath.c_str(), error.c_str());
            return 2;
        }
    }

    // The cameras' progress lines go to the log stream; standard output carries only the events.
    // The players' and the plate reader's progress lines are many: on standard error with
    // --verbose, otherwise only in the daily log's company (dropped here).
    FILE* quiet = verbose ? nullptr : std::fopen("/dev/null", "w");
    // FFmpeg's description of every opened stream, likewise.
    if (!verbose) av_log_set_level(AV_LOG_ERROR);
    console::SetConsoleStream(verbose ? stderr : quiet);

    // No adapter on Linux decodes for us: decode on the processor from the first play, unless
    // --gpu asks to see the hardware path refuse and the camera fall back.
    GlobalVedi::VediFunctions::UseGPU = gpu;
    GlobalProvider::IsSupportLPR = lpr.on;
    g_lpr = lpr.on;
    StartParkingEvents(parkingAnswer);
    SetLocalPlateReader(outside.local(), outside.extra);
    // The hook goes in before InitAll and the first play, so events raised while the library
    // starts reach OnEvent as well.
    SetCSWrapperFuntion(&OnEvent);
    GlobalVedi::VediFunctions::SetLogTap(&KeepCameraLogLine);
    if (lpr.on) {
        RegisterPlateResultJson();
        SetUpPlateCameras(lpr, outside, sources.size());
        if (!StartOutside(outside)) return 1;
        // Plate reading needs a country. If none of the three flags is set by now, Vietnam is the
        // default; the parking branch below applies the same rule when plates are read without
        // --lpr.
        if (!GlobalProvider::IsVietnamCountryCode && !GlobalProvider::IsPhilipinCountryCode &&
            !GlobalProvider::IsJapaneseCountryCode)
            GlobalProvider::IsVietnamCountryCode = true;
    }
    // Ctrl-C and SIGTERM stop every camera; the cameras' threads then end as after --seconds.
    std::atomic<int> playing{static_cast<int>(sources.size())};
    StopSignals stopSignals([&](int) {
        {
            std::lock_guard<std::mutex> g(g_waitMutex);
            g_stopping = true;
        }
        g_wait.notify_all();
        // A camera that was still opening when the first stop came is stopped once it plays.
        for (int tries = 0; playing.load() > 0 && tries < 100; ++tries) {
            for (size_t i = 0; i < sources.size(); ++i) CameraWrapper::Stop(static_cast<int>(i));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    const bool analytics = !areasPath.empty();
    if (analytics) {
        GlobalProvider::IsSupportImageProcessing = true;
        if (!modelsPath.empty()) imageProcessing->set_model_folder(modelsPath);
        SetUpAreaCameras(areas, outside, sources.size());
        RegisterAnalyticsRecordJson(imagesPath);
        // With --lpr the outside service was started above; this covers an areas run without it,
        // so it is started once in either case.
        if (!lpr.on && !StartOutside(outside)) return 1;
    }
    // Parking slots read the plates of what stands in them: the plate engine starts for them too.
    const bool parking = analytics && HasParkingArea(areas);
    if (parking && !GlobalProvider::IsVietnamCountryCode && !GlobalProvider::IsPhilipinCountryCode &&
        !GlobalProvider::IsJapaneseCountryCode)
        GlobalProvider::IsVietnamCountryCode = true;
    // Comes after the settings, hooks and country flag, which the library may ask for as it
    // starts. A failed start is reported but does not end the run: the cameras are still played.
    Zelmor_ALPR_Core::CSharpWrapper::InitAll(lpr.on || parking, analytics);
    if (!GlobalVedi::VediFunctions::IsInitLibSuccessful)
        std::fprintf(stderr, "watch: the library started with failures (see the log: %s)\n",
                     GlobalVedi::VediFunctions::CurrentLogPath().c_str());

    Display* display = nullptr;
    // A 0 means no window. It stays 0 without --window or without a display, and is what Play then
    // receives.
    std::vector<unsigned long> windows(sources.size(), 0);
    if (window) {
        // Xlib wants this before its other calls when more than one thread uses it, and the
        // cameras play on threads of their own.
        XInitThreads();
        display = XOpenDisplay(nullptr);
        if (!display) {
            std::fprintf(stderr, "watch: no X display, playing without drawing\n");
        } else {
            int s = DefaultScreen(display);
            for (size_t i = 0; i < sources.size(); ++i) {
                // Each window is moved 40 right and 30 down from the one before, so they do not
                // cover each other fully: camera 2 opens at 100, 80.
                windows[i] = XCreateSimpleWindow(display, RootWindow(display, s), 20 + 40 * int(i), 20 + 30 * int(i),
                                                 640, 360, 0, BlackPixel(display, s), BlackPixel(display, s));
                std::string title = "zelmor camera " + std::to_string(i);
                XStoreName(display, windows[i], title.c_str());
                XMapWindow(display, windows[i]);
            }
            // Waits until the server has handled the requests, so the windows exist before their
            // ids are handed to the players.
            XSync(display, False);
        }
    }

    std::vector<std::thread> threads;
    for (size_t i = 0; i < sources.size(); ++i) {
        // i is captured by value because the loop variable moves on while the thread runs; the
        // rest is by reference and stays alive until the joins below.
        threads.emplace_back([&, i] {
            try {
                const int id = static_cast<int>(i);
                bool replayed = false;
                while (!g_stopping.load()) {
                    std::fprintf(stderr, "watch: camera %d plays %s\n", id, MaskStreamAddress(sources[i]).c_str());
                    // Remembered before the play. If the count is the same afterwards, this play
                    // ended without connecting.
                    const int connects = id < 64 ? g_connects[id].load() : 0;
                    CameraWrapper::Play(id, "camera" + std::to_string(id), sources[i], false, lpr.on && id < 12,
                                        audio, true, windows[i], 1);
                    // A play that ended before the camera connected fell back to the processor: a
                    // client plays such a camera again at once.
                    if (gpu && !replayed && id < 64 && g_connects[id].load() == connects && !g_stopping.load()) {
                        replayed = true;
                        continue;
                    }
                    if (!reconnect || g_stopping.load()) break;
                    std::unique_lock<std::mutex> g(g_waitMutex);
                    // A pause between plays that a stop cuts short; the loop condition then ends
                    // the thread.
                    g_wait.wait_for(g, std::chrono::seconds(1), [] { return g_stopping.load(); });
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "watch: %s\n", e.what());
            }
            // Outside the try block, so a camera that ended with an exception is counted as
            // finished too and the signal callback does not wait for it.
            --playing;
        });
    }

    std::thread checkoutTimer;
    if (!checkouts.empty()) {
        // The thread below handles the list one by one, so it must be in time order: with 5 s
        // before 2 s, the second would be carried out 3 seconds late.
        std::sort(checkouts.begin(), checkouts.end(), [](const Checkout& a, const Checkout& b) { return a.at < b.at; });
        checkoutTimer = std::thread([&] {
            const auto start = std::chrono::steady_clock::now();
            for (const Checkout& c : checkouts) {
                std::unique_lock<std::mutex> g(g_waitMutex);
                // The deadline is counted from the common start, not from the previous checkout,
                // so time spent in one call does not push back the next. A true answer means the
                // run is stopping, and the remaining checkouts are dropped.
                if (g_wait.wait_until(g, start + std::chrono::milliseconds(static_cast<int64_t>(c.at * 1000)),
                                      [] { return g_stopping.load(); }))
                    return;
                // Released before the call into the library, so a stop can take the mutex while a
                // checkout is in progress.
                g.unlock();
                std::fprintf(stderr, "watch: camera %d checks out area %lld\n", c.camera, static_cast<long long>(c.area));
                CameraWrapper::ParkingLotCheckoutArea(c.camera, c.area);
            }
        });
    }

    std::thread timer;
    if (seconds > 0) {
        timer = std::thread([&] {
            std::unique_lock<std::mutex> g(g_waitMutex);
            // False means the time ran out with nobody having stopped the run, and the timer then
            // stops it. If the run is ending for another reason it has nothing left to do.
            if (!g_wait.wait_for(g, std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)),
                                 [] { return g_stopping.load(); })) {
                g_stopping = true;
                // The lock is given up before the threads are woken and the cameras stopped, since
                // the woken threads need the same mutex.
                g.unlock();
                g_wait.notify_all();
                for (size_t i = 0; i < sources.size(); ++i) CameraWrapper::Stop(static_cast<int>(i));
            }
        });
    }
    // Without --seconds or --reconnect this returns when the sources have played to their end.
    for (auto& t : threads) t.join();
    // Skipped after a signal: whoever interrupts the command wants it to end, not to wait for
    // results.
    if (lpr.on && !stopSignals.received()) {
        // The last vehicle's result is still on its way: wait until every plate session has closed
        // and the analysis has been quiet for a moment (bounded).
        const uint64_t until = NowMs() + 20000;
        // Ends once no session is open and 3 seconds have passed since the last plate activity, or
        // after 20 seconds in any case. With the last result at 10000 ms and no open session, it
        // ends at about 13000 ms.
        while (NowMs() < until && (g_openSessions.load() > 0 || NowMs() < g_lastPlateActivity.load() + 3000))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    {
        std::lock_guard<std::mutex> g(g_waitMutex);
        // The plays may have ended by themselves well before --seconds or the last checkout.
        // Setting the flag and notifying wakes those two threads; otherwise the joins below would
        // wait out their full time.
        g_stopping = true;
    }
    g_wait.notify_all();
    if (timer.joinable()) timer.join();
    if (checkoutTimer.joinable()) checkoutTimer.join();
    // Its answer is kept for the exit code of the plate comparison and of a plain run.
    const bool outsideOk = FinishOutside();
    if (clips) {
        clips->finish();  // the clips still due, before the cameras go
        g_clips = nullptr;
    }
    bool areasMatch = true;
    if (analytics) {
        // Three cases: an expected file for area events and counts is compared in ReportAreas, a
        // parking manifest in CompareParkingEvents, and without --expect only the line counts are
        // printed.
        const bool compare = !expectPath.empty() && !parkingExpect;
        const AreaExpectation expected = compare ? ReadAreaExpectation(expectPath) : AreaExpectation{};
        areasMatch = ReportAreas(areas, sources.size(), compare ? &expected : nullptr);
        if (parkingExpect) areasMatch = CompareParkingEvents(expectPath, sources.size());
    }
    CameraWrapper::Exit();
    // Taken out after Exit, so events raised while the cameras shut down are still handled.
    SetCSWrapperFuntion(nullptr);
    DXVA2_Decoder::audioDeviceFailure = nullptr;
    // Done after the plays and Exit, when the sound is complete. The raw file is removed whether
    // or not the WAV could be written.
    if (!audioFile.empty()) {
        bool written = WriteWav(rawAudio, audioFile);
        std::remove(rawAudio.c_str());
        if (!written) {
            std::fprintf(stderr, "watch: cannot write %s\n", audioFile.c_str());
            return 1;
        }
    }
    GlobalVedi::VediFunctions::SetLogTap(nullptr);
    // A camera that never connected says why; when none did, the command fails.
    bool anyConnected = false;
    for (size_t i = 0; i < sources.size(); ++i) {
        std::lock_guard<std::mutex> g(g_cameraMutex);
        anyConnected = anyConnected || g_connected[i];
        if (g_connected[i] || stopSignals.received()) continue;
        // A line that sounded like a failure is preferred to the newest one, which may be plain
        // progress text.
        const std::string& why = !g_lastFailure[i].empty() ? g_lastFailure[i] : g_lastLine[i];
        std::fprintf(stderr, "watch: camera %zu (%s) did not connect: %s\n", i, MaskStreamAddress(sources[i]).c_str(),
                     why.empty() ? "no reason was logged" : why.c_str());
    }
    if (lpr.on) std::fprintf(stderr, "watch: %d plate result(s) from %zu camera(s)\n", g_plateResults.load(), sources.size());
    // For an areas run the comparison alone decides the result; whether a camera connected is not
    // weighed separately.
    if (analytics && !expectPath.empty()) return stopSignals.exit_code(areasMatch ? 0 : 1);
    if (!expectPath.empty()) {
        auto expected = ReadManifest(expectPath);
        int right = CompareWithManifest(expected);
        std::fprintf(stderr, "watch: %d of %zu vehicles read right (%d result(s) in all)\n", right, expected.size(),
                     g_plateResults.load());
        // Passing needs every vehicle right and no surplus result: five expected and five right,
        // but six results in all, gives 1. A failed outside service gives 1 as well.
        return stopSignals.exit_code(right == static_cast<int>(expected.size()) && g_plateResults.load() == right && outsideOk ? 0 : 1);
    }
    // The library's console is taken off the quiet stream before that stream is closed, so a late
    // line is not written to a closed file.
    console::SetConsoleStream(nullptr);
    if (quiet) std::fclose(quiet);
    if (display) {
        for (unsigned long w : windows)
            if (w) XDestroyWindow(display, w);
        XCloseDisplay(display);
    }
    // One connected camera is enough for success in a plain run; the others have been reported one
    // by one above.
    return stopSignals.exit_code(anyConnected && outsideOk ? 0 : 1);
}

ZELMOR_COMMAND(watch, "watch", "[--window] [--seconds N] [--reconnect] [--gpu] [--areas FILE.json] [--audio | --audio-file OUT.wav] SOURCE...",
               "plays each source as a camera (ids from 0) and prints every event", RunWatch);
