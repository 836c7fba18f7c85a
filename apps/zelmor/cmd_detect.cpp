// zelmor detect [--objects] [--track] [--parking] [--faces [--min W,H] [--save DIR]] [--every MS]
// [--models DIR] MEDIA...: runs the image-processing module, loaded through the core as a camera's
// analytics do, on still images and on video frames every MS milliseconds of media time, and prints
// one JSON line per frame and export on standard output. --track tracks the faces when --faces is
// given, else the objects. With --save, each face crop is written as a JPEG under DIR. A model
// that cannot be loaded: its reason on standard error, exit 1.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "Commands.h"
#include "EventJson.h"
#include "Options.h"
#include "analytics/ImageProcessing_API.h"
#include "base/Base64.h"

namespace {

namespace ip = zelmor_image_processing;

// The command line as ParseDetect leaves it. Runner keeps a reference to this object and RunVideo
// reads every_ms from it, so it must outlive both and stay unchanged once the first file is under
// way.
struct DetectOptions {
    bool objects = false, track = false, parking = false, faces = false;
    int min_width = 1, min_height = 1;
    double every_ms = 250;
    std::string models, save;
    std::vector<std::string> media;
};

// Reads the flags in one pass and settles the combinations afterwards, so the order of the flags
// doesn't matter. Success is judged by err being empty at the end, so the caller must pass in an
// empty err. If both closing checks fail, the later message replaces the earlier one.
bool ParseDetect(std::vector<std::string> args, DetectOptions& o, std::string& err) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--objects") o.objects = true;
        else if (a == "--track") o.track = true;
        else if (a == "--parking") o.parking = true;
        else if (a == "--faces") o.faces = true;
        else if (a == "--every" || a == "--models" || a == "--min" || a == "--save") {
            if (i + 1 == args.size()) {
                err = a + " needs a value";
                return false;
            }
            // a refers to the element holding the flag, so it still names the flag after i moves
            // on to the value. args must not grow or shrink inside the loop for that to hold.
            const std::string v = args[++i];
            if (a == "--models" || a == "--save") {
                (a == "--models" ? o.models : o.save) = v;
                continue;
            }
            if (a == "--min") {
                char rest = 0;
                // The trailing %c catches leftovers: "640,480" converts two items and passes,
                // "640,480x" converts three and is refused, and so is "640", which converts one.
                // Zero is accepted for either side.
                if (std::sscanf(v.c_str(), "%d,%d%c", &o.min_width, &o.min_height, &rest) != 2 || o.min_width < 0 ||
                    o.min_height < 0) {
                    err = "--min needs W,H (pixels)";
                    return false;
                }
                continue;
            }
            // The limits passed are 0.001 ms and 86400000 ms, which is one day. The step has to be
            // above zero, because RunVideo adds it in a loop until the next due time lies past the
            // current frame.
            if (!ParseNumber(a, v, 0.001, 86400000, false, o.every_ms, err)) return false;
        } else if (a.rfind("--", 0) == 0) {
            // Only a double dash marks an unknown flag; any other word, even one with a single
            // dash, is taken as a media path.
            err = "unknown flag " + a;
            return false;
        } else {
            o.media.push_back(a);
        }
    }
    // These two lines must stay in this order. --track alone turns objects on, --track --parking
    // gives objects and parking, and --track --faces leaves objects off because the faces are
    // tracked instead. The next line then covers a command without any detector flag.
    if (o.track && !o.faces) o.objects = true;
    if (!o.objects && !o.parking && !o.faces) o.objects = true;
    if (!o.save.empty() && !o.faces) err = "--save goes with --faces";
    if (o.media.empty()) err = "no image or video given";
    return err.empty();
}

// Decides by the file name alone whether cv::imread or RunVideo gets the file; whatever isn't in
// the list counts as video.
bool IsStillImage(const std::string& path) {
    // For a path without a dot, find_last_of gives npos, and npos + 1 wraps to 0, so the whole
    // path is compared as the extension.
    std::string ext = path.substr(path.find_last_of('.') + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    for (const char* e : {"jpg", "jpeg", "png", "bmp", "tif", "tiff", "webp", "ppm", "pgm"})
        if (ext == e) return true;
    return false;
}

// Binds the module's three exports to buffers it owns, calls the chosen ones for a frame and turns
// the filled rows into JSON lines. The pointer tables point into the object's own arrays, so a
// copied or moved Runner would still hand out the addresses of the first one. Results stay valid
// only until the next call of the same export.
class Runner {
public:
    // The lookups need a module that is already loaded, so RunDetect calls initialize() first. All
    // three exports are looked up whatever the options ask for, and ready() insists on all three.
    Runner(const DetectOptions& o, ImageProcessing_API& api) : o_(o) {
        detect_ = api.find_function<ip::detect_fn>("detect");
        parking_ = api.find_function<ip::detect_parking_lot_fn>("detect_parking_lot");
        face_ = api.find_function<ip::detect_face_fn>("detect_face");
        // The exports take a table of row pointers rather than one block, so each row's address is
        // entered once here and reused for each frame.
        for (int i = 0; i < ip::kMaxObjectRecords; ++i) object_ptrs_[i] = objects_[i].data();
        for (int i = 0; i < ip::kMaxParkingRecords; ++i) parking_ptrs_[i] = parking_blocks_[i].data();
        if (o.faces) {
            // The caller's face buffers, as the core allocates them.
            face_images_.assign(ip::kFaceSlots, std::vector<char>(ip::kFaceImageBytes));
            // The outer vectors get their full size here and are never resized later, which keeps
            // the pointers taken in the loop below valid. Without --faces nothing is allocated and
            // the face pointers stay null; frame() then never calls detect_face.
            face_texts_.assign(ip::kFaceSlots, std::vector<char>(ip::kFaceTextBytes));
            for (int i = 0; i < ip::kFaceSlots; ++i) {
                face_image_ptrs_[i] = face_images_[i].data();
                face_text_ptrs_[i] = face_texts_[i].data();
            }
        }
    }
    bool ready() const { return detect_ && parking_ && face_; }

    // Runs the wanted exports on one frame; false when one of them failed.
    bool frame(const std::string& source, int cam, long index, double seconds, const cv::Mat& image) {
        // Each ok &= below evaluates its right side whatever ok holds, so a failed export doesn't
        // keep the later ones from running on the same frame.
        bool ok = true;
        char head[96];
        std::snprintf(head, sizeof head, ", \"frame\": %ld, \"time\": %.3f, \"export\": ", index, seconds);
        // The source is joined as a string and not through the fixed buffer, so a long path can't
        // be cut off.
        const std::string start = "{\"source\": " + JsonString(source) + head;
        if (o_.objects) ok &= run(start, "detect", [&] { return detect_(image, cam, object_ptrs_.data()); }, [&](int i) {
            const auto& b = objects_[i];
            // Seven 32-bit numbers of at most 11 characters and 82 characters of fixed text make
            // 159, which fits.
            char t[200];
            std::snprintf(t, sizeof t,
                          "{\"x\": %d, \"y\": %d, \"width\": %d, \"height\": %d, \"score_milli\": %d, \"class_id\": %d, \"track_id\": %d}",
                          b[0], b[1], b[2], b[3], b[4], b[5], b[6]);
            return std::string(t);
        });
        if (o_.parking) ok &= run(start, "detect_parking_lot", [&] { return parking_(image, cam, parking_ptrs_.data()); }, [&](int i) {
            // A parking row has ten numbers, of which the first five are printed.
            const auto& b = parking_blocks_[i];
            char t[160];
            std::snprintf(t, sizeof t, "{\"x\": %d, \"y\": %d, \"width\": %d, \"height\": %d, \"vehicle_status\": %d}", b[0], b[1], b[2],
                          b[3], b[4]);
            return std::string(t);
        });
        // The callback for each face gets ok by reference and may clear it while run() still
        // returns true. That survives, since C++17 evaluates the right side of &= before it reads
        // ok.
        if (o_.faces) ok &= run(start, "detect_face", [&] {
            return face_(image, cam, o_.min_width, o_.min_height, o_.track, face_image_ptrs_.data(), face_text_ptrs_.data(),
                         face_ids_.data());
        }, [&](int i) { return face(source, cam, index, i, ok); }, "faces");
        return ok;
    }

private:
    // One face of the last detect_face as JSON; with --save, its crop written as a file.
    std::string face(const std::string& source, int cam, long index, int i, bool& ok) {
        // strnlen stops at the end of the slot, so a text that fills its slot without a closing
        // zero isn't read past it. The image slot below is read the same way.
        const std::string text(face_texts_[i].data(), strnlen(face_texts_[i].data(), ip::kFaceTextBytes));
        const auto jpeg = base64_decode(std::string_view(face_images_[i].data(), strnlen(face_images_[i].data(), ip::kFaceImageBytes)));
        std::string file = "null";
        if (!jpeg) {
            std::fprintf(stderr, "zelmor detect: face %d of %s is no base64 text\n", i, source.c_str());
            ok = false;
        } else if (!o_.save.empty()) {
            // The name is media number, file stem, frame and face: face 0 in frame 50 of the
            // second file, gate.mp4, becomes 1_gate_50_0.jpg. The leading number keeps files with
            // the same stem in different folders from overwriting each other's crops.
            const std::string path = (std::filesystem::path(o_.save) / (std::to_string(cam) + "_" +
                                      std::filesystem::path(source).stem().string() + "_" + std::to_string(index) + "_" +
                                      std::to_string(i) + ".jpg")).string();
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(jpeg->data()), std::streamsize(jpeg->size()));
            // Flushing first brings out errors that buffering would hide until the stream closes.
            // A file that could not be opened ends up in the failure branch too.
            if (out.flush()) {
                file = JsonString(path);
            } else {
                std::fprintf(stderr, "zelmor detect: cannot write %s\n", path.c_str());
                ok = false;
            }
        }
        return "{\"track_id\": " + std::to_string(face_ids_[i]) + ", \"text\": " + JsonString(text) +
               ", \"jpeg_bytes\": " + std::to_string(jpeg ? jpeg->size() : 0) + ", \"file\": " + file + "}";
    }

    template <class Call, class Box>
    bool run(const std::string& start, const char* name, Call call, Box box, const char* list = "boxes") {
        int n = 0;
        try {
            n = call();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zelmor detect: %s: %s\n", name, e.what());
            return false;
        }
        std::string line = start + JsonString(name) + ", \"count\": " + std::to_string(n) + ", \"" + list + "\": [";
        for (int i = 0; i < n; ++i) line += (i ? ", " : "") + box(i);
        PrintJsonLine(line + "]}");
        return true;
    }

    const DetectOptions& o_;
    ip::detect_fn detect_ = nullptr;
    ip::detect_parking_lot_fn parking_ = nullptr;
    ip::detect_face_fn face_ = nullptr;
    std::vector<std::vector<char>> face_images_, face_texts_;
    std::array<char*, ip::kFaceSlots> face_image_ptrs_{}, face_text_ptrs_{};
    std::array<int32_t, ip::kFaceSlots> face_ids_{};
    std::array<std::array<int32_t, 7>, ip::kMaxObjectRecords> objects_{};
    std::array<int32_t*, ip::kMaxObjectRecords> object_ptrs_{};
    std::array<std::array<int32_t, 10>, ip::kMaxParkingRecords> parking_blocks_{};
    std::array<int32_t*, ip::kMaxParkingRecords> parking_ptrs_{};
};

// Frames of a video every o.every_ms of media time, from its first frame on.
bool RunVideo(Runner& runner, const DetectOptions& o, const std::string& path, int cam) {
    cv::VideoCapture video(path, cv::CAP_FFMPEG);
    if (!video.isOpened()) {
        std::fprintf(stderr, "zelmor detect: cannot open %s\n", path.c_str());
        return false;
    }
    bool ok = true;
    double next_ms = 0, last_ms = -1;
    const double fps = video.get(cv::CAP_PROP_FPS);
    cv::Mat frame;
    for (long index = 0; video.read(frame); ++index) {
        // Some files give no frame times: then the frame rate tells them.
        double ms = video.get(cv::CAP_PROP_POS_MSEC);
        // With all times reported as 0 at 25 fps, frame 1 becomes 40 ms and frame 2 becomes 80 ms.
        // If the frame rate is unknown as well, the time stands still and only the first frame is
        // analysed.
        if (index > 0 && ms <= last_ms) ms = fps > 0 ? double(index) * 1000.0 / fps : last_ms;
        last_ms = ms;
        // Due times stay on multiples of the step and don't drift with the frames. At 25 fps and
        // 250 ms the frames at 0, 280, 520, 760 and 1000 ms are taken. The loop below skips due
        // times already passed, so a long gap yields one frame and not a burst. The 1e-6 absorbs
        // rounding in the times.
        if (ms + 1e-6 < next_ms) continue;
        while (next_ms <= ms + 1e-6) next_ms += o.every_ms;
        ok &= runner.frame(path, cam, index, ms / 1000.0, frame);
    }
    return ok;
}

// Returns 2 for bad arguments. Setup and model failures end the run with 1 at once, while an
// unreadable file or a failed frame only marks the result and lets the other files be processed.
int RunDetect(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string err;
    DetectOptions o;
    if (!ApplyGlobalOptions(args, err) || !ParseDetect(args, o, err)) {
        std::fprintf(stderr, "zelmor detect: %s\n", err.c_str());
        return 2;
    }
    ImageProcessing_API& api = *imageProcessing;
    if (!api.initialize()) {
        std::fprintf(stderr, "zelmor detect: %s\n", api.last_load_error().c_str());
        return 1;
    }
    // Has to come before the first updatecam, which is where the models are loaded.
    if (!o.models.empty()) api.set_model_folder(o.models);
    Runner runner(o, api);
    if (!runner.ready()) {
        std::fprintf(stderr, "zelmor detect: the module lacks detect, detect_face or detect_parking_lot\n");
        return 1;
    }
    if (!o.save.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(o.save, ec);
        // The folder's presence decides, not ec, so a folder that existed before is fine and a
        // plain file of that name is refused.
        if (!std::filesystem::is_directory(o.save)) {
            std::fprintf(stderr, "zelmor detect: cannot make the folder %s\n", o.save.c_str());
            return 1;
        }
    }
    bool ok = true;
    for (std::size_t i = 0; i < o.media.size(); ++i) {
        // Each file gets its position in the list as camera number, so the module is told of a new
        // camera for each one.
        const int cam = static_cast<int>(i);
        // The module says on standard error which model failed and why.
        if (api.updatecam(cam, o.objects, o.track, o.faces, o.parking) != 1) {
            std::fprintf(stderr, "zelmor detect: the models in %s could not be loaded\n", api.model_folder().c_str());
            return 1;
        }
        api.initcam(cam, true);
        const std::string& path = o.media[i];
        if (IsStillImage(path)) {
            const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
            if (image.empty()) {
                std::fprintf(stderr, "zelmor detect: cannot read %s\n", path.c_str());
                ok = false;
                continue;
            }
            // A still image counts as frame 0 at time 0, which gives its JSON lines the same shape
            // as those of a video.
            ok &= runner.frame(path, cam, 0, 0.0, image);
        } else {
            ok &= RunVideo(runner, o, path, cam);
        }
    }
    return ok ? 0 : 1;
}

}  // namespace

ZELMOR_COMMAND(detect, "detect",
               "[--objects] [--track] [--parking] [--faces [--min W,H] [--save DIR]] [--every MS] [--models DIR] MEDIA...",
               "objects (with tracks), parked vehicles and face crops in images or video frames, one JSON line per frame and export",
               RunDetect);
