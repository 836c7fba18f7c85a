// `zelmor watch --lpr --clips`: a generated gate video with two vehicles gives one clip per plate
// session, each a whole MP4 that spans its session and the margins around it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/LiveSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Line {
    double at;  // seconds since the command started
    std::string text;
};

// Runs the command and answers its output lines with the moment each arrived.
std::vector<Line> RunTimed(const std::string& cmd) {
    std::vector<Line> lines;
    const auto t0 = Clock::now();
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return lines;
    char buf[8192];
    while (std::fgets(buf, sizeof buf, f)) {
        const double at = std::chrono::duration<double>(Clock::now() - t0).count();
        lines.push_back({at, buf});
    }
    pclose(f);
    return lines;
}

double Duration(const std::string& path) {
    FILE* f = popen(("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "'").c_str(), "r");
    double d = -1;
    if (f) {
        if (std::fscanf(f, "%lf", &d) != 1) d = -1;
        pclose(f);
    }
    return d;
}

TEST(WatchClips, OneWholeClipPerPlateSession) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "real-time stream: not run under the thread sanitizer";
#endif
    zt::TempDir tmp;
    const std::string bin = ZELMOR_TEST_BIN_DIR;
    const std::string video = tmp.file("gate.mp4");
    // Room after the last vehicle for its margin: the camera's packets go with the end of the file.
    ASSERT_EQ(zt::Run("TSAN_OPTIONS=exitcode=0 " + bin + "/zelmor sample " + video +
                      " --vehicles 2 --tail 4 --seed 5 >/dev/null 2>&1"), 0);
    const std::string clips = tmp.file("clips");
    const std::vector<Line> lines = RunTimed(bin + "/zelmor watch --lpr --vietnam --base " + tmp.path() + " --clips " +
                                             clips + " " + video + " 2>" + tmp.file("stderr.txt"));

    double connected = -1, lost = -1;
    std::vector<double> opened, closed;
    struct ClipLine {
        std::string path;
        bool ok;
        double spanSeconds;
    };
    std::vector<ClipLine> clipLines;
    const std::regex clipRe(R"re(^\{"clip": "([^"]+)", "camera": 0, "ok": (true|false), "startTick": (\d+), "endTick": (\d+)\})re");
    for (const Line& l : lines) {
        std::smatch m;
        if (std::regex_search(l.text, m, clipRe)) {
            clipLines.push_back({m[1], m[2] == "true", (std::stod(m[4]) - std::stod(m[3])) / 1000.0});
        } else if (l.text.find("\"CAMERA_CONNECTED\"") != std::string::npos && connected < 0) {
            connected = l.at;
        } else if (l.text.find("\"CAMERA_LOST_CONNECTION\"") != std::string::npos) {
            lost = l.at;
        } else if (l.text.find("\"CAMERA_MOTIONING\"") != std::string::npos) {
            (l.text.find("\"value2\": 0") != std::string::npos ? opened : closed).push_back(l.at);
        }
    }
    ASSERT_EQ(opened.size(), 2u) << zt::ReadText(tmp.file("stderr.txt"));
    ASSERT_EQ(closed.size(), 2u);
    ASSERT_EQ(clipLines.size(), 2u);
    ASSERT_GT(lost, connected);
    std::smatch d;
    const std::string manifest = zt::ReadText(video + ".json");
    ASSERT_TRUE(std::regex_search(manifest, d, std::regex(R"("start": ([0-9.]+), "end": ([0-9.]+))")));
    const double pass = std::stod(d[2]) - std::stod(d[1]);  // how long a vehicle is in the picture
    for (size_t i = 0; i < clipLines.size(); ++i) {
        const ClipLine& c = clipLines[i];
        SCOPED_TRACE(c.path);
        EXPECT_TRUE(c.ok);
        EXPECT_EQ(std::filesystem::path(c.path).parent_path(), std::filesystem::path(clips));
        EXPECT_TRUE(std::regex_match(std::filesystem::path(c.path).filename().string(),
                                     std::regex(R"(cam0_\d{8}_\d{6}\.mp4)")));
        EXPECT_EQ(zt::Run("ffmpeg -nostdin -v error -i '" + c.path + "' -f null - 2>'" + tmp.file("err.txt") + "'"), 0);
        EXPECT_EQ(zt::ReadText(tmp.file("err.txt")), "");
        const double session = closed[i] - opened[i];
        // The span asked for is the session and both margins (the first one cut to the start of
        // the stream), on the clock of the camera's packets.
        EXPECT_GE(c.spanSeconds, session + 2.0 - 0.5);
        // The clip holds the packets of that span from a key frame on. The file plays at whatever
        // pace the machine manages, so the span's length in the video's own seconds is not known
        // here; the vehicle's pass is: the clip shows at least that, less one key-frame interval
        // (a second in this video).
        EXPECT_GE(Duration(c.path), pass - 1.0);
    }
}

// Clips need plate sessions.
TEST(WatchClips, ClipsWithoutPlateReadingIsAUsageError) {
    const std::string bin = ZELMOR_TEST_BIN_DIR;
    zt::TempDir tmp;
    EXPECT_EQ(zt::Run(bin + "/zelmor watch --clips " + tmp.path() + " x.mp4 >/dev/null 2>&1"), 2);
}

}  // namespace
