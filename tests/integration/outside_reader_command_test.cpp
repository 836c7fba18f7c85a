// `zelmor watch --lpr` with an outside reader command: the plate images go to `zelmor outside-reader`
// as JSON lines and its answers come back, so the results match the sample's manifest, from a
// file and over the local RTSP server. A reader that ends at once or writes garbage is reported and
// makes watch exit 1.
#include <gtest/gtest.h>

#include <string>

#include "support/LiveSupport.h"

namespace {

const std::string kBin = ZELMOR_TEST_BIN_DIR;

struct ReaderCase {
    const char* name;
    const char* country;      // of the sample
    const char* flags;        // watch's flags besides --lpr, --base and the reader
    const char* reader;       // the reader command; empty: zelmor outside-reader
    bool rtsp;
    bool expect;              // compare with the manifest
    int exitCode;
    const char* report;       // expected on standard error, "" for none
};

std::ostream& operator<<(std::ostream& os, const ReaderCase& c) { return os << c.name; }

class OutsideReaderCommand : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(OutsideReaderCommand, WatchAnswersThroughTheReader) {
#if defined(__SANITIZE_THREAD__)
    // The sample plays in real time; under this sanitizer the engine reads too slowly for the
    // sessions to end in step with the vehicles.
    GTEST_SKIP() << "real-time play: not run under the thread sanitizer";
#endif
    const ReaderCase& c = GetParam();
    zt::TempDir tmp;
    const std::string video = tmp.file("gate.mp4");
    ASSERT_EQ(zt::Run(kBin + "/zelmor sample " + video + " --country " + c.country +
                      " --vehicles 2 --seed 5 --no-audio >/dev/null 2>&1"),
              0);
    zt::RtspServer rtsp;
    std::string source = video;
    std::string seconds;
    if (c.rtsp) {
        ASSERT_TRUE(rtsp.ok());
        ASSERT_TRUE(rtsp.serveFile("/gate", video));
        source = rtsp.url("/gate");
        seconds = " --seconds 15";  // the stream's end is not always seen: the sample lasts 12 s
    }
    const std::string reader = *c.reader ? c.reader : kBin + "/zelmor outside-reader";
    const std::string err = tmp.file("stderr.txt");
    const int rc = zt::Run(kBin + "/zelmor watch --lpr --base " + tmp.file("base") + " " + c.flags + seconds +
                           " --outside-reader '" + reader + "'" + (c.expect ? " --expect " + video + ".json" : "") +
                           " '" + source + "' > " +
                           tmp.file("out.jsonl") + " 2> " + err);
    const std::string stderrText = zt::ReadText(err);
    EXPECT_EQ(rc, c.exitCode) << stderrText;
    if (*c.report) {
        EXPECT_NE(stderrText.find(c.report), std::string::npos) << stderrText;
    }
    const std::string out = zt::ReadText(tmp.file("out.jsonl"));
    const bool japan = std::string(c.flags).find("--japan") != std::string::npos;
    EXPECT_NE(out.find(japan ? "\"code\": 104" : "\"code\": 5,"), std::string::npos);
}

const ReaderCase kCases[] = {
    {"JapanFile", "jp", "--japan", "", false, true, 0, ""},
    {"JapanRtsp", "jp", "--japan", "", true, true, 0, ""},
    {"VietnamServiceFile", "vn", "--outside-service 192.0.2.1:8080", "", false, true, 0, ""},
    // Without a manifest, only the reader decides the exit code.
    {"ReaderEndsAtOnce", "jp", "--japan --seconds 5", "true", false, false, 1, "the outside reader ended early"},
    {"ReaderWritesGarbage", "jp", "--japan --seconds 5", "echo garbage; cat >/dev/null", false, false, 1,
     "watch: outside reader line 1: "},
    {"ReaderThatNeverAnswers", "jp", "--japan --seconds 5", "cat >/dev/null", false, false, 0, ""},
};

INSTANTIATE_TEST_SUITE_P(Watch, OutsideReaderCommand, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ReaderCase>& i) { return std::string(i.param.name); });

}  // namespace
