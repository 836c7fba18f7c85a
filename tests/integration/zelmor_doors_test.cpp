// zelmor run as a program on bad input at every door: read, record-info, fix, watch, record,
// sample and the flags. Each case checks the exit code, a message on standard error, that
// standard output holds only JSON lines, and that the program neither crashes nor hangs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "record/RecordFile.h"
#include "support/LiveSupport.h"
#include "support/Subprocess.h"

using namespace record_file;

namespace {

void Write(const std::string& path, const std::string& bytes) {
    // Binary mode and an explicit length keep zero bytes and line ends as given, which the record
    // files and pictures below depend on.
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A minute with an audio block and three records; without the block, its header still says
// hasAudio 1.
std::vector<uint8_t> Minute(bool audioBlock) {
    FileRecordHeader h;
    // The header's seconds 0 to 2 agree with the three records written below, whose sec runs 0, 1,
    // 2. Change the record count and the header together.
    h.beginSec = 0;
    h.endSec = 2;
    h.videoCodecPar.codec_id = 28;
    h.videoCodecPar.width = 320;
    h.videoCodecPar.height = 240;
    h.hasAudio = 1;
    h.iFrameAdd[0] = 0;
    CodecParImage audio;
    audio.codec_type = 1;
    audio.codec_id = 0x10007;
    audio.channels = 1;
    audio.sample_rate = 8000;
    // A null audio pointer leaves the block out while hasAudio stays 1. That contradiction is what
    // record-info reports as not whole and what fix has to mend.
    std::vector<uint8_t> out = BuildHeaderPart(h, {}, {}, audioBlock ? &audio : nullptr, {});
    for (int i = 0; i < 3; ++i) {
        RecordHeader r;
        r.sec = i;
        r.frameIndex = i;
        r.deltaMs = 40;
        r.isLast = i == 2;
        r.recordType = kRecordTypeVideo;
        // The packet size in the record header must equal the payload bytes appended after it, 20
        // in both places; otherwise the reader would look for the next record at the wrong offset.
        r.packet.size = 20;
        r.packet.flags = i == 0;
        uint8_t img[kRecordHeaderSize];
        EncodeRecordHeader(r, img);
        out.insert(out.end(), img, img + kRecordHeaderSize);
        out.insert(out.end(), 20, static_cast<uint8_t>(i));
    }
    return out;
}

// The files of the cases, made once per test program.
struct Fixtures {
    zt::TempDir dir;
    std::string bin = std::string(ZELMOR_TEST_BIN_DIR) + "/zelmor";
    std::map<std::string, std::string> names;

    Fixtures() {
        // Files a path under its placeholder and returns it, so a fixture is named and written in
        // one statement.
        auto f = [&](const char* key, const std::string& name) { return names[key] = dir.file(name); };
        Write(f("{MINUTE}", "vid_1.zlm"), Bytes(Minute(true)));
        std::vector<uint8_t> cut = Minute(true);
        // The last record ends in a 20-byte payload, so dropping 5 bytes leaves 15 of them: the
        // headers are intact and only the final packet is cut.
        cut.resize(cut.size() - 5);
        Write(f("{CUT}", "vid_2.zlm"), Bytes(cut));
        Write(f("{NOAUDIO}", "vid_3.zlm"), Bytes(Minute(false)));
        // Long enough to pass the length check that the 100-byte file fails, but its first four
        // bytes read as a signed 32-bit number are -1. The case expects the complaint to be about
        // beginSec, with exit code 5 instead of 4.
        std::string nokey(504, '\0');
        for (int k = 0; k < 4; ++k) nokey[k] = '\xff';
        Write(f("{NOKEY}", "vid_4.zlm"), nokey);
        Write(f("{SHORT}", "short.zlm"), std::string(100, 'x'));
        Write(f("{EMPTY}", "empty"), "");
        // Plain text under a picture's name: the program has to judge the content, not the
        // extension.
        Write(f("{TEXT}", "notes.png"), "licence plates are read here\n");
        std::string garbage;
        for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 7919) ^ (i >> 3)));
        Write(f("{GARBAGE}", "garbage.jpg"), garbage);
        // A fixed seed gives the same bytes on every run, so a failure on this file can be
        // repeated.
        std::mt19937 g(7);
        std::string random;
        for (int i = 0; i < 200000; ++i) random.push_back(static_cast<char>(g()));
        Write(f("{RANDOM}", "random.mp4"), random);
        // Nobody writes to this pipe, so a program that simply opened it for reading would block
        // for good. The cases using it check that the file type is looked at first.
        mkfifo(f("{FIFO}", "pipe").c_str(), 0644);
        Write(f("{NODIRECTION}", "nodirection.json"), "{\"vehicles\": [{\"text\": \"51F-123.45\"}]}");
        // A hundred thousand nested arrays would exhaust the stack of a parser that recurses
        // without a limit. The case expects a message about the nesting instead of a crash.
        Write(f("{DEEP}", "deep.json"), std::string(100000, '[') + std::string(100000, ']'));
        Write(f("{MANIFEST}", "gate.mp4.json"),
              "{\"vehicles\": [{\"text\": \"51F-123.45\", \"direction\": \"in\", \"start\": 1.0}]}");
        std::filesystem::create_directory(f("{FOLDER}", "folder"));
        // Written empty and then grown to 8 << 30 = 8589934592 bytes by truncate, which adds a
        // hole instead of data where the file system allows it. The file looks huge but takes
        // hardly any disk space.
        const std::string sparse = f("{SPARSE}", "sparse.zlm");
        Write(sparse, "");
        (void)!truncate(sparse.c_str(), 8LL << 30);
        names["{MISSING}"] = dir.file("missing");
        names["{ZELMOR}"] = bin;

        // A sound picture with lettering but no plate: read must answer it with exit code 0 and
        // one JSON line, which separates finding nothing from failing.
        cv::Mat grey(240, 320, CV_8UC3, cv::Scalar(90, 90, 90));
        cv::putText(grey, "no plate", {40, 120}, cv::FONT_HERSHEY_SIMPLEX, 1.0, {240, 240, 240}, 2);
        cv::imwrite(f("{PNG}", "street.png"), grey);
        std::ifstream in(names["{PNG}"], std::ios::binary);
        std::string png((std::istreambuf_iterator<char>(in)), {});
        // A PNG's signature and header chunk take 8 + 25 = 33 bytes, so 80 bytes keep a valid
        // header and lose the picture data.
        Write(f("{CUTPNG}", "cut.png"), png.substr(0, 80));
        // The bytes ff and fe cannot occur in UTF-8. The picture itself is good, so the case tests
        // whether the program's JSON stays valid when the file name is not.
        Write(dir.file("pl\xff\xfe.png"), png);
        names["{BADNAME}"] = dir.file("pl\xff\xfe.png");
        // A 30000 x 30000 picture's header, refused before anything is decoded.
        std::string bomb = png.substr(0, 33);
        // Width and height are big-endian 32-bit numbers at offsets 16 and 20 of a PNG. 30000 is
        // 0x7530, so each becomes the bytes 00 00 75 30. Decoded at three bytes a pixel, the
        // picture would need 2.7 GB.
        const uint32_t side = 30000;
        for (int k = 0; k < 2; ++k)
            for (int b = 0; b < 4; ++b) bomb[16 + 4 * k + b] = static_cast<char>((side >> (24 - 8 * b)) & 0xFF);
        Write(f("{BOMB}", "bomb.png"), bomb + png.substr(33));
        names["{MP4}"] = zt::MakeVideo("libx264", 320, 240, 1.0);
        names["{D}"] = dir.path();
    }
    std::string expand(std::string s) const {
        // Replaces each placeholder until none is left. The closing brace belongs to the key, so
        // {D} does not match inside {DEEP}. A value must not contain its own key, or the inner
        // loop would not end.
        for (const auto& [k, v] : names)
            for (size_t p; (p = s.find(k)) != std::string::npos;) s.replace(p, k.size(), v);
        return s;
    }
};

Fixtures& Files() {
    // Built on the first call and shared by the tests of this program, so a test that changes a
    // file should work on a copy of its own, as the ZelmorFix test does.
    static Fixtures f;
    return f;
}

struct DoorCase {
    const char* name;
    std::vector<std::string> args;  // after the program; {KEY}s are fixture paths
    int exitCode;
    const char* message;  // on standard error; "" when none is needed
    int jsonLines = -1;   // lines on standard output, when it matters
};

// Shows the case by name in GoogleTest's output in place of a dump of the struct's bytes.
void PrintTo(const DoorCase& c, std::ostream* os) { *os << c.name; }

class ZelmorDoors : public ::testing::TestWithParam<DoorCase> {};

TEST_P(ZelmorDoors, ExitCodeMessageJsonAndNoHang) {
    const DoorCase& c = GetParam();
    Fixtures& fx = Files();
    std::vector<std::string> argv = {fx.bin};
    for (const auto& a : c.args) argv.push_back(fx.expand(a));
    // The base folder lies inside the fixtures' temporary directory, so the runs leave no logs in
    // a real one. The limit is two minutes, well above the 20 seconds that some watch cases ask
    // for.
    const zt::ProcessResult r = zt::RunProcess(argv, 120000, {"ZELMOR_BASE_DIR=" + fx.dir.file("base")});
    // These two come first and end the test, because an exit code says nothing about a program
    // that was stopped for hanging or died from a signal.
    ASSERT_FALSE(r.timedOut) << "still running after 120 s";
    ASSERT_EQ(r.signal, 0) << "ended by signal " << r.signal << "\n" << r.err;
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    if (*c.message) EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // A failing run must say something on standard error even when its case names no particular
    // message.
    if (c.exitCode != 0) EXPECT_FALSE(r.err.empty());
    // The word occurs as the password in the refused-port case, whose expected message shows the
    // address with *** in its place. The check runs for all cases, so a new case must not use the
    // word for anything else.
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << "an address reached standard error unmasked";
    std::string why;
    EXPECT_TRUE(zt::AllLinesAreJsonObjects(r.out, &why)) << why;
    // Counts line ends, so a last line without one is not counted. Cases that leave the number out
    // keep -1 and have only the form of their lines checked.
    if (c.jsonLines >= 0) EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), c.jsonLines) << r.out;
}

// The cases share one set of files and are listed in running order: the record-info cases on {CUT}
// stand before fix_cut, as fix works on the file in place. Exit code 2 stands for wrong usage and,
// in record-info and fix, also for a missing file; the JSON line count tells them apart, 0 for
// usage and 1 for the file. For read, a refused picture still gets its line, so four inputs with
// two bad ones give four lines and exit code 1.
const DoorCase kDoorCases[] = {
    // read
    {"read_folder", {"read", "{FOLDER}"}, 1, "not a regular file", 1},
    {"read_dev_zero", {"read", "/dev/zero"}, 1, "not a regular file", 1},
    {"read_fifo", {"read", "{FIFO}"}, 1, "not a regular file", 1},
    {"read_dev_null", {"read", "/dev/null"}, 1, "not a regular file", 1},
    {"read_missing", {"read", "{MISSING}"}, 1, "cannot open", 1},
    {"read_empty", {"read", "{EMPTY}"}, 1, "not an image", 1},
    {"read_text", {"read", "{TEXT}"}, 1, "not an image", 1},
    {"read_garbage", {"read", "{GARBAGE}"}, 1, "not an image", 1},
    {"read_program", {"read", "{ZELMOR}"}, 1, "not an image", 1},
    {"read_mp4", {"read", "{MP4}"}, 1, "not an image", 1},
    {"read_cut_png", {"read", "{CUTPNG}"}, 1, "not an image", 1},
    {"read_bomb", {"read", "{BOMB}"}, 1, "image too large", 1},
    {"read_over_byte_limit", {"read", "--max-bytes", "100", "{PNG}"}, 1, "file too large", 1},
    {"read_photo_without_plate", {"read", "{PNG}"}, 0, "", 1},
    {"read_name_not_utf8", {"read", "{BADNAME}"}, 0, "", 1},
    {"read_bad_among_good", {"read", "{PNG}", "{FOLDER}", "{TEXT}", "{PNG}"}, 1, "not an image", 4},
    {"read_nothing", {"read"}, 2, "no image given", 0},
    {"read_max_bytes_abc", {"read", "--max-bytes", "abc", "{PNG}"}, 2, "--max-bytes needs", 0},
    {"read_unknown_flag", {"read", "--bogus", "{PNG}"}, 2, "unknown option", 0},
    // record-info
    {"info_whole", {"record-info", "{MINUTE}"}, 0, "", 1},
    {"info_cut", {"record-info", "{CUT}"}, 1, "not whole", 1},
    {"info_audio_block_missing", {"record-info", "{NOAUDIO}"}, 1, "not whole", 1},
    {"info_missing", {"record-info", "{MISSING}"}, 2, "no such file", 1},
    {"info_folder", {"record-info", "{FOLDER}"}, 3, "cannot be opened", 1},
    {"info_fifo", {"record-info", "{FIFO}"}, 3, "cannot be opened", 1},
    {"info_dev_zero", {"record-info", "/dev/zero"}, 3, "cannot be opened", 1},
    {"info_empty", {"record-info", "{EMPTY}"}, 4, "shorter than a file header", 1},
    {"info_short", {"record-info", "{SHORT}"}, 4, "shorter than a file header", 1},
    {"info_no_key_frame", {"record-info", "{NOKEY}"}, 5, "beginSec", 1},
    {"info_sparse_8_gib", {"record-info", "{SPARSE}"}, 1, "too large", 1},
    {"info_no_file", {"record-info"}, 2, "usage", 0},
    {"info_two_files", {"record-info", "{MINUTE}", "{CUT}"}, 2, "usage", 0},
    // fix
    {"fix_whole", {"fix", "{MINUTE}"}, 0, "", 1},
    {"fix_cut", {"fix", "{CUT}"}, 0, "", 1},
    {"fix_missing", {"fix", "{MISSING}"}, 2, "no such file", 1},
    {"fix_folder", {"fix", "{FOLDER}"}, 3, "cannot be opened", 1},
    {"fix_fifo", {"fix", "{FIFO}"}, 3, "cannot be opened", 1},
    {"fix_dev_zero", {"fix", "/dev/zero"}, 3, "cannot be opened", 1},
    {"fix_short", {"fix", "{SHORT}"}, 4, "shorter than a file header", 1},
    {"fix_no_file", {"fix"}, 2, "usage", 0},
    // watch
    {"watch_no_source", {"watch"}, 2, "usage", 0},
    {"watch_seconds_negative", {"watch", "--seconds", "-1", "{MP4}"}, 2, "--seconds needs", 0},
    {"watch_seconds_zero", {"watch", "--seconds", "0", "{MP4}"}, 2, "--seconds needs", 0},
    {"watch_seconds_abc", {"watch", "--seconds", "abc", "{MP4}"}, 2, "--seconds needs", 0},
    {"watch_seconds_nan", {"watch", "--seconds", "nan", "{MP4}"}, 2, "--seconds needs", 0},
    {"watch_seconds_huge", {"watch", "--seconds", "1e18", "{MP4}"}, 2, "--seconds needs", 0},
    {"watch_seconds_hex", {"watch", "--seconds", "0x10", "{MP4}"}, 2, "--seconds needs", 0},
    {"watch_camera_position_abc", {"watch", "--lpr", "--camera-position", "abc", "{MP4}"}, 2, "--camera-position needs", 0},
    {"watch_rect_nan", {"watch", "--lpr", "--rect", "nan,0,10,10", "{MP4}"}, 2, "--rect", 0},
    {"watch_rect_negative", {"watch", "--lpr", "--rect", "0,0,-5,10", "{MP4}"}, 2, "--rect", 0},
    {"watch_rect_off_picture", {"watch", "--lpr", "--rect", "90,0,20,10", "{MP4}"}, 2, "--rect", 0},
    {"watch_rect_three_numbers", {"watch", "--lpr", "--rect", "1,2,3", "{MP4}"}, 2, "--rect", 0},
    {"watch_rect_inf", {"watch", "--lpr", "--rect", "0,0,inf,10", "{MP4}"}, 2, "--rect", 0},
    {"watch_csf_nan", {"watch", "--csf", "nan", "{MP4}"}, 2, "--csf needs", 0},
    {"watch_debug_camera_list", {"watch", "--debug-camera", "999,-1,abc", "{MP4}"}, 2, "--debug-camera needs", 0},
    {"watch_log_level_negative", {"watch", "--log-level", "-3", "{MP4}"}, 2, "--log-level needs", 0},
    {"watch_view_width_fraction", {"watch", "--view-width", "1.5", "{MP4}"}, 2, "--view-width needs", 0},
    {"watch_expect_missing", {"watch", "--lpr", "--expect", "{MISSING}", "{MP4}"}, 2, "no sample manifest"},
    {"watch_expect_folder", {"watch", "--lpr", "--expect", "{FOLDER}", "{MP4}"}, 2, "no sample manifest"},
    {"watch_expect_no_direction", {"watch", "--lpr", "--expect", "{NODIRECTION}", "{MP4}"}, 2, "no sample manifest"},
    {"watch_expect_deep_nesting", {"watch", "--lpr", "--expect", "{DEEP}", "{MP4}"}, 2, "nested too deep"},
    {"watch_expect_nothing_read", {"watch", "--lpr", "--expect", "{MANIFEST}", "{MISSING}"}, 1, "0 of 1 vehicles"},
    {"watch_parking_answer_other", {"watch", "--parking-answer", "maybe", "{MP4}"}, 2, "--parking-answer is", 0},
    {"watch_local_reader_with_lpr", {"watch", "--lpr", "--outside-reader", "local", "{MP4}"}, 2, "goes with --areas", 0},
    {"watch_local_reader_without_areas", {"watch", "--outside-reader", "local", "{MP4}"}, 2, "goes with --areas", 0},
    {"watch_outside_extra_without_local", {"watch", "--lpr", "--outside-extra", "VIP", "{MP4}"}, 2, "--outside-extra goes with", 0},
    {"watch_unknown_flag", {"watch", "--bogus", "{MP4}"}, 2, "unknown option"},
    {"watch_only_missing_file", {"watch", "--seconds", "20", "{MISSING}"}, 1, "did not connect"},
    {"watch_only_random_bytes", {"watch", "--seconds", "20", "{RANDOM}"}, 1, "did not connect"},
    {"watch_folder_and_missing", {"watch", "--seconds", "20", "{FOLDER}", "{MISSING}"}, 1, "camera 1"},
    {"watch_address_with_crlf", {"watch", "--seconds", "20", "rtsp://127.0.0.1:1/x\r\nX-Injected: 1"}, 1,
     "did not connect"},
    {"watch_refused_port", {"watch", "--seconds", "20", "rtsp://user%3Asecret@127.0.0.1:1/x"}, 1, "rtsp://***@127.0.0.1"},
    // record
    {"record_minutes_zero", {"record", "{MP4}", "--minutes", "0", "--out", "{D}/rec"}, 2, "--minutes needs"},
    {"record_minutes_abc", {"record", "{MP4}", "--minutes", "abc", "--out", "{D}/rec"}, 2, "--minutes needs"},
    {"record_minutes_huge", {"record", "{MP4}", "--minutes", "1e18", "--out", "{D}/rec"}, 2, "--minutes needs"},
    {"record_with_base", {"record", "--base", "{D}/site", "{MISSING}", "--minutes", "1", "--out", "{D}/rec"}, 1,
     "the source ended"},
    // sample and the rest
    {"sample_vehicles_abc", {"sample", "{D}/s.mp4", "--vehicles", "abc"}, 2, "--vehicles needs"},
    {"sample_seed_negative", {"sample", "{D}/s.mp4", "--seed", "-1"}, 2, "--seed needs"},
    {"sample_size_text", {"sample", "{D}/s.mp4", "--size", "bigxsmall"}, 2, "--size needs"},
    {"sample_parking_slots_abc", {"sample", "{D}/s.mp4", "--scene", "parking", "--slots", "abc"}, 2, "--slots needs"},
    {"unknown_command", {"frobnicate"}, 2, "unknown command"},
};

// GoogleTest builds the test names from the case names, so these must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ZelmorDoors, ::testing::ValuesIn(kDoorCases),
                         [](const auto& i) { return std::string(i.param.name); });

// fix never changes a file that reads whole, and mends one whose audio block is missing.
TEST(ZelmorFix, LeavesAWholeFileAsItIsAndMendsAMissingAudioBlock) {
    Fixtures& fx = Files();
    // Fresh files, not the shared {MINUTE} and {NOAUDIO}, so that mending them cannot disturb the
    // cases of the table.
    const std::string whole = fx.dir.file("whole.zlm"), missing = fx.dir.file("missing_audio.zlm");
    Write(whole, Bytes(Minute(true)));
    Write(missing, Bytes(Minute(false)));
    for (const std::string& f : {whole, missing}) {
        EXPECT_EQ(zt::RunProcess({fx.bin, "fix", f}, 60000).exitCode, 0) << f;
        // The exit code of fix is not taken as proof: record-info reads the file anew and must
        // find the three records and call it complete.
        const zt::ProcessResult info = zt::RunProcess({fx.bin, "record-info", f}, 60000);
        EXPECT_EQ(info.exitCode, 0) << info.out;
        EXPECT_NE(info.out.find("\"records\":3,"), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("\"complete\":true"), std::string::npos) << info.out;
    }
    // Minute builds the same bytes each time, so a fresh one serves as the untouched original.
    // Only the whole file is compared; the other one has to change.
    EXPECT_EQ(zt::ReadText(whole), Bytes(Minute(true)));
}

// A base folder that does not exist yet is made for the daily log, as --base makes it; the base
// folder is not printed on a line of its own.
TEST(ZelmorBaseFolder, AMissingBaseFolderIsCreatedForTheLog) {
    Fixtures& fx = Files();
    // Three levels are missing, so making just the last folder would not be enough.
    const std::string base = fx.dir.file("not/there/yet");
    const zt::ProcessResult r = zt::RunProcess({fx.bin, "start"}, 60000, {"ZELMOR_BASE_DIR=" + base});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const size_t at = r.err.find("log: ");
    ASSERT_NE(at, std::string::npos) << r.err;
    // Takes the rest of the line after the 5 characters of the label. With the label at 10 and the
    // line end at 40, that is 25 characters from position 15. Without a line end the count is huge
    // and substr stops at the end of the text.
    const std::string log = r.err.substr(at + 5, r.err.find('\n', at) - at - 5);
    // rfind with position 0 can match only at the start, so this asks whether the log's path
    // begins with the base folder.
    EXPECT_EQ(log.rfind(base, 0), 0u) << log;
    EXPECT_TRUE(std::filesystem::is_regular_file(log)) << log;
    // Two checks are needed to cover any line: this one finds the folder on a line after the
    // first, and the next one finds it on the very first line, which has no line end before it.
    EXPECT_EQ(r.err.find("\n" + base + "/\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.rfind(base + "/\n", 0), 0u) << r.err;
}

// --rect limits where plates are read: the sample's plates pass through the middle of the
// picture, so a corner rectangle reads none of them and the whole picture reads them.
TEST(ZelmorWatchRect, TheRectangleLimitsPlateReading) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a real-time plate run: left to the build without sanitizers";
#endif
    Fixtures& fx = Files();
    const std::string video = fx.dir.file("gate.mp4");
    ASSERT_EQ(zt::RunProcess({fx.bin, "sample", video, "--vehicles", "1", "--seed", "3", "--no-audio"}, 300000).exitCode, 0);
    struct Case {
        std::vector<std::string> rect;
        bool reads;
    };
    // The run without a rectangle has to read a plate, or the empty result of the corner rectangle
    // would prove nothing about --rect.
    const Case cases[] = {{{}, true}, {{"--rect", "0,0,8,8"}, false}};
    for (const Case& c : cases) {
        std::vector<std::string> argv = {fx.bin, "watch", "--lpr", "--vietnam"};
        argv.insert(argv.end(), c.rect.begin(), c.rect.end());
        argv.push_back(video);
        const zt::ProcessResult r = zt::RunProcess(argv, 300000, {"ZELMOR_BASE_DIR=" + fx.dir.file("base")});
        ASSERT_FALSE(r.timedOut);
        const bool read = r.out.find("NEW_LICENSE_PLATE_DETECTED") != std::string::npos;
        EXPECT_EQ(read, c.reads) << (c.rect.empty() ? "whole picture" : c.rect[1]) << "\n" << r.err;
    }
}

// Ctrl-C and SIGTERM end a watch with plate reading and a recording in order: the exit code says
// which signal came, and no minute's name holds part of a minute.
struct SignalCase {
    const char* name;
    bool record;
    int sig;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class ZelmorSignals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(ZelmorSignals, StopInOrderWithTheSignalsExitCode) {
    const SignalCase& c = GetParam();
    Fixtures& fx = Files();
    zt::RtspServer rtsp;
    ASSERT_TRUE(rtsp.ok());
    // Each case records into a folder of its own, so the files checked at the end come from this
    // run alone.
    const std::string out = fx.dir.file(std::string("rec_") + c.name);
    std::vector<std::string> argv = {fx.bin};
    if (c.record) {
        // Five minutes is far longer than the test waits before its signal, so the recording
        // cannot end by itself first and hide what the signal does.
        argv.insert(argv.end(), {"record", rtsp.url("/h264"), "--minutes", "5", "--out", out});
    } else {
        argv.insert(argv.end(), {"watch", "--lpr", rtsp.url("/h264")});
    }
    zt::Subprocess p(argv, {"ZELMOR_BASE_DIR=" + fx.dir.file("base")});
    // Waiting for this text makes sure that the program is past its start and has the stream. A
    // signal sent earlier would test the start-up, not the orderly stop.
    ASSERT_TRUE(p.wait_for_text(c.record ? "record: camera 0 plays" : "CAMERA_CONNECTED", 120000));
    if (c.record) std::this_thread::sleep_for(std::chrono::seconds(2));  // packets in the ring
    p.signal(c.sig);
    const zt::ProcessResult r = p.finish(60000);
    ASSERT_FALSE(r.timedOut) << "did not stop within 60 s of the signal";
    // Zero here means that the program ended by its own exit and was not killed. The code follows
    // the shell's convention: 128 + 2 = 130 for SIGINT and 128 + 15 = 143 for SIGTERM.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 128 + c.sig) << r.err;
    std::string why;
    EXPECT_TRUE(zt::AllLinesAreJsonObjects(r.out, &why)) << why;
    RecordProperty("seconds_to_exit", std::to_string(r.seconds));
    std::error_code ec;
    // A recording stopped this early may have left no folder at all, which is accepted. The
    // error_code form keeps a failed lookup from throwing.
    if (c.record && std::filesystem::exists(out, ec))
        for (const auto& e : std::filesystem::recursive_directory_iterator(out)) {
            if (!e.is_regular_file()) continue;
            RecordFileReader reader;
            ASSERT_EQ(reader.open(e.path().string()), ReadCode::Ok) << e.path();
            Record rec;
            ReadCode end;
            // The loop's work is in its condition: records are read until the reader answers
            // something other than Ok. Only End is accepted after that, so a file that breaks off
            // inside a record fails the test.
            while ((end = reader.next(rec)) == ReadCode::Ok) {
            }
            EXPECT_EQ(end, ReadCode::End) << e.path();
        }
}

// Both signals are tried on both commands, since watching and recording have different work to
// finish before they exit.
INSTANTIATE_TEST_SUITE_P(Signals, ZelmorSignals,
                         ::testing::Values(SignalCase{"watch_lpr_sigint", false, SIGINT},
                                           SignalCase{"watch_lpr_sigterm", false, SIGTERM},
                                           SignalCase{"record_sigint", true, SIGINT},
                                           SignalCase{"record_sigterm", true, SIGTERM}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
