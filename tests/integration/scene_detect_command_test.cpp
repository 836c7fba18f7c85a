// `zelmor detect` end to end: the image-processing module, loaded through the core, with the
// scene detectors on a street sample. Objects: each object whose body is whole in the picture is
// found at every sampled frame, of its class, centred within a grid cell of its centre; tracked,
// it keeps one track id along its path. Parking: each whole object is found with vehicle status 0
// for a car, bus or truck and 3 for anything else.
//
// Skips while the build has no `zelmor detect` or no module.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/LiveSupport.h"
#include "support/StreetManifest.h"

namespace {

const std::string kModels = ZELMOR_SCENE_MODEL_DIR;
const std::string kBin = ZELMOR_TEST_BIN_DIR;
constexpr int kEveryMs = 250;

struct OutBox {
    double x = 0, y = 0, width = 0, height = 0;
    int classId = -1, trackId = 0, vehicleStatus = -1;
    double cx() const { return x + width / 2; }
    double cy() const { return y + height / 2; }
};

struct OutLine {
    std::string exportName;
    double time = 0;  // media seconds
    int count = 0;
    std::vector<OutBox> boxes;
};

double Field(const std::string& text, const std::string& key, double otherwise) {
    std::smatch m;
    if (std::regex_search(text, m, std::regex("\"" + key + "\":\\s*(-?[0-9.]+)"))) return std::stod(m[1]);
    return otherwise;
}

// One JSON line per sampled frame and export: {"source", "frame", "time", "export", "count",
// "boxes": [{"x", "y", "width", "height", "score_milli", "class_id", "track_id"}]}, parking boxes
// with "vehicle_status". Keys are looked up by name, so their order does not matter.
std::vector<OutLine> ParseDetectOutput(const std::string& text) {
    std::vector<OutLine> lines;
    std::istringstream in(text);
    std::string line;
    const std::regex exportName("\"export\":\\s*\"([a-z_]+)\"");
    const std::regex box("\\{[^{}]*\\}");
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, exportName)) continue;
        OutLine l;
        l.exportName = m[1];
        l.time = Field(line, "time", -1);
        l.count = static_cast<int>(Field(line, "count", -1));
        size_t at = line.find("\"boxes\"");
        if (at != std::string::npos) {
            std::string boxes = line.substr(at);
            for (std::sregex_iterator i(boxes.begin(), boxes.end(), box), end; i != end; ++i) {
                const std::string b = i->str();
                OutBox o;
                o.x = Field(b, "x", 0);
                o.y = Field(b, "y", 0);
                o.width = Field(b, "width", 0);
                o.height = Field(b, "height", 0);
                o.classId = static_cast<int>(Field(b, "class_id", -1));
                o.trackId = static_cast<int>(Field(b, "track_id", 0));
                o.vehicleStatus = static_cast<int>(Field(b, "vehicle_status", -1));
                l.boxes.push_back(o);
            }
        }
        lines.push_back(l);
    }
    return lines;
}

class DetectCommand : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "zelmor detect decodes video through OpenCV, whose FFmpeg threads are not built with the thread sanitizer";
#endif
        for (const char* f : {"cfg/yolov4-tiny.cfg", "yolov4-tiny.weights", "parking_lot.onnx"})
            if (!std::filesystem::exists(kModels + f)) GTEST_SKIP() << "no scene detectors in " << kModels;
        if (!std::filesystem::exists(kBin + "/libZelmor.Image.Processing.so")) GTEST_SKIP() << "no image-processing module built";
        std::string probe = tmp_.file("probe.txt");
        zt::Run(kBin + "/zelmor detect >/dev/null 2>" + probe);
        if (zt::ReadText(probe).find("unknown command") != std::string::npos) GTEST_SKIP() << "no `zelmor detect` in this build";

        video_ = tmp_.file("street.mp4");
        ASSERT_EQ(zt::WriteStreet(video_, "--seed 7 --fps 8"), 0);
        ASSERT_TRUE(zt::ParseStreetManifest(zt::ReadText(video_ + ".json"), m_));
    }

    // Runs `zelmor detect` with the scene detectors; its output lines of `exportName`.
    std::vector<OutLine> Detect(const std::string& flags, const std::string& exportName) {
        const std::string out = tmp_.file("detect.jsonl"), err = tmp_.file("detect.err");
        int rc = zt::Run(kBin + "/zelmor detect --models " + kModels + " " + flags + " --every " + std::to_string(kEveryMs) +
                         " " + video_ + " >" + out + " 2>" + err);
        EXPECT_EQ(rc, 0) << zt::ReadText(err);
        std::vector<OutLine> lines;
        for (auto& l : ParseDetectOutput(zt::ReadText(out)))
            if (l.exportName == exportName) lines.push_back(l);
        EXPECT_FALSE(lines.empty()) << "no " << exportName << " lines";
        return lines;
    }

    bool Near(const OutBox& b, const zt::StreetTrack& o, double t) const {
        return std::abs(b.cx() - o.xAt(t)) <= m_.cell && std::abs(b.cy() - o.yAt(t)) <= m_.cell;
    }

    zt::TempDir tmp_;
    std::string video_;
    zt::StreetManifest m_;
};

std::string Where(double t, const zt::StreetTrack& o) {
    std::ostringstream s;
    s << "t " << t << ": object " << o.id << " (class " << o.classId << ")";
    return s.str();
}

void ExpectNoFailures(const std::vector<std::string>& failures) {
    std::string first;
    for (size_t i = 0; i < failures.size() && i < 12; ++i) first += failures[i] + "\n";
    EXPECT_TRUE(failures.empty()) << failures.size() << " mismatches, the first:\n" << first;
}

TEST_F(DetectCommand, TrackedObjectsAreFoundWholeWithTheirClassAndOneTrackIdAlongTheirPath) {
    auto lines = Detect("--objects --track", "detect");
    std::vector<std::string> failures;
    std::map<int, std::set<int>> tracksOf;  // object id -> track ids its boxes carried
    std::set<int> seenBefore;               // objects whose marker was in an earlier sampled frame
    for (const auto& l : lines) {
        std::set<int> markedNow;
        for (const auto& o : m_.objects) {
            if (!o.markedAt(l.time, m_.width, m_.height)) continue;
            markedNow.insert(o.id);
            std::vector<const OutBox*> found;
            for (const auto& b : l.boxes)
                if (b.classId == o.classId && Near(b, o, l.time)) found.push_back(&b);
            for (const OutBox* b : found) tracksOf[o.id].insert(b->trackId);
            // A new object's first tracked call gives no box.
            bool first = !seenBefore.count(o.id);
            if (o.wholeAt(l.time, m_.width, m_.height) && !first && found.size() != 1)
                failures.push_back(Where(l.time, o) + ": " + std::to_string(found.size()) + " boxes");
        }
        seenBefore.insert(markedNow.begin(), markedNow.end());
    }
    std::map<int, int> objectOfTrack;
    for (const auto& [object, tracks] : tracksOf) {
        if (tracks.size() != 1 || *tracks.begin() <= 0)
            failures.push_back("object " + std::to_string(object) + ": " + std::to_string(tracks.size()) + " track ids");
        for (int t : tracks)
            if (!objectOfTrack.emplace(t, object).second)
                failures.push_back("track " + std::to_string(t) + " on objects " + std::to_string(objectOfTrack[t]) + " and " +
                                   std::to_string(object));
    }
    ExpectNoFailures(failures);
}

TEST_F(DetectCommand, ObjectsWithoutTrackingAreFoundWholeWithTheirClassAndNoStrayBox) {
    auto lines = Detect("--objects", "detect");
    std::vector<std::string> failures;
    for (const auto& l : lines) {
        for (const auto& o : m_.objects) {
            if (!o.wholeAt(l.time, m_.width, m_.height)) continue;
            int found = 0;
            for (const auto& b : l.boxes) found += b.classId == o.classId && Near(b, o, l.time);
            if (found != 1) failures.push_back(Where(l.time, o) + ": " + std::to_string(found) + " boxes");
        }
        // A box needs an object of its class whose marker is in the picture, in its row; boxes
        // of objects partly out of the picture are clamped to it, so only an overlap with the body
        // is asked for.
        for (const auto& b : l.boxes) {
            bool explained = false;
            for (const auto& o : m_.objects) {
                double x = o.xAt(l.time);
                explained |= o.markedAt(l.time, m_.width, m_.height) && b.classId == o.classId &&
                             std::abs(b.cy() - o.yAt(l.time)) <= m_.cell && b.x < x + o.width / 2.0 && b.x + b.width > x - o.width / 2.0;
            }
            if (!explained) failures.push_back("t " + std::to_string(l.time) + ": stray box of class " + std::to_string(b.classId));
        }
    }
    ExpectNoFailures(failures);
}

TEST_F(DetectCommand, ParkedVehiclesHaveStatusZeroAndOtherObjectsThree) {
    auto lines = Detect("--parking", "detect_parking_lot");
    std::vector<std::string> failures;
    for (const auto& l : lines) {
        // At most ten blocks are written: in a fuller frame only the boxes written are checked.
        bool capped = l.boxes.size() >= 10;
        for (const auto& o : m_.objects) {
            if (!o.wholeAt(l.time, m_.width, m_.height)) continue;
            int status = o.classId == 2 || o.classId == 5 || o.classId == 7 ? 0 : 3;
            int found = 0;
            for (const auto& b : l.boxes)
                if (Near(b, o, l.time)) {
                    ++found;
                    if (b.vehicleStatus != status)
                        failures.push_back(Where(l.time, o) + ": status " + std::to_string(b.vehicleStatus));
                }
            if (found > 1 || (found == 0 && !capped)) failures.push_back(Where(l.time, o) + ": " + std::to_string(found) + " boxes");
        }
    }
    ExpectNoFailures(failures);
}

}  // namespace
