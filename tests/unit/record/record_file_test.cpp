// The record file reader against damaged files, the codec-id translation, and the file checks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>

#include "ExportWalkCheck.h"
#include "RecordTestUtil.h"
#include "record/CodecIdMap.h"
#include "record/RecordFile.h"
#include "record/RecordFileCheck.h"
#include "support/DamagedRecordFiles.h"
#include "fuzz/PlaybackDrive.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

using namespace rectest;
using namespace record_file;

namespace {

// A small sound file: video extradata, a last key frame, an audio block, three records.
std::vector<uint8_t> SmallFile(int beginSec = 25, int endSec = 59) {
    // The header announces what follows it: 5 bytes of video extradata, a 7 byte last key frame
    // and an audio block. These sizes must equal the vectors given to BuildHeaderPart below, since
    // the reader finds each part by adding up the sizes before it.
    FileRecordHeader h;
    h.beginSec = beginSec;
    h.endSec = endSec;
    h.videoCodecPar.codec_id = 28;
    h.videoCodecPar.width = 640;
    h.videoCodecPar.height = 360;
    h.videoCodecPar.extradata_size = 5;
    h.lastIFrame.size = 7;
    h.lastIFrame.flags = 1;
    h.hasAudio = 1;
    // Key-frame entries count from the first record, not from the start of the file, so 0 is a
    // real position. It names the record of second 25 that the loop below writes first.
    h.iFrameAdd[25] = 0;
    CodecParImage audio;
    audio.codec_type = 1;
    audio.codec_id = 0x10007;
    audio.channels = 1;
    audio.sample_rate = 8000;
    audio.extradata_size = 2;
    std::vector<uint8_t> out = BuildHeaderPart(h, {1, 2, 3, 4, 5}, {9, 9, 9, 9, 9, 9, 9}, &audio, {7, 7});
    // The payloads are 10, 11 and 12 bytes behind 112 byte record headers, so the records start at
    // 0, 122 and 245 and end at 369. Each payload byte is i * 16 + k, which tells the records
    // apart in a dump.
    for (int i = 0; i < 3; ++i) {
        RecordHeader r;
        r.sec = 25 + i;
        r.frameIndex = i;
        r.deltaMs = i == 0 ? 40 : 40;
        r.isLast = i == 2;
        r.recordType = i == 1 ? 1 : 2;
        r.packet.size = 10 + i;
        r.packet.flags = i == 0 ? 1 : 0;
        uint8_t img[kRecordHeaderSize];
        EncodeRecordHeader(r, img);
        out.insert(out.end(), img, img + kRecordHeaderSize);
        for (int k = 0; k < r.packet.size; ++k) out.push_back(static_cast<uint8_t>(i * 16 + k));
    }
    return out;
}

// 662 bytes: the fixed header, video extradata, last key frame, audio image and audio extradata of
// SmallFile. It has to change together with the sizes set there.
constexpr size_t kHeaderLen = 504 + 5 + 7 + 144 + 2;

// A refused file keeps 0 records and NotOpen, so records and end say something only when open is
// Ok.
struct Outcome {
    ReadCode open;
    int records = 0;
    ReadCode end = ReadCode::NotOpen;
};

// Reads a heap copy of exactly the given bytes, so that any read past them is caught by the
// address sanitizer; checks what every accepted record promises.
Outcome ReadAllOf(const std::vector<uint8_t>& bytes) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() + 1]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    RecordFileReader r;
    Outcome o;
    o.open = r.open_memory(copy.get(), bytes.size());
    if (o.open != ReadCode::Ok) return o;
    EXPECT_LE(r.header_length(), r.file_size());
    // An entry is either -1 or leaves room for a whole 112 byte record header behind it. With
    // SmallFile's 369 bytes of records the last offset that can pass is 257.
    for (int s = 0; s < 60; ++s) {
        int64_t k = r.key_frame_offset(s);
        EXPECT_TRUE(k == -1 || (k >= 0 && k + 112 <= r.records_length()));
    }
    Record rec;
    // The loop stops at the first code other than Ok and keeps it: End after the last whole
    // record, an error code where the records break off or make no sense.
    while ((o.end = r.next(rec)) == ReadCode::Ok) {
        EXPECT_GE(rec.header.packet.size, 0);
        // The payload buffer is at least 32 bytes longer than the packet, so its size() is not the
        // packet's length; packet.size is.
        EXPECT_GE(rec.payload.size(), static_cast<size_t>(rec.header.packet.size) + 32);
        EXPECT_LE(rec.offset + 112 + rec.header.packet.size, r.records_length());
        ++o.records;
    }
    return o;
}

}  // namespace

TEST(RecordFileFormat, ImagesHaveTheirSizesAndOffsets) {
    PacketImage p;
    p.pts = 0x0102030405060708;
    p.size = 0x11223344;
    p.flags = 1;
    p.pos = -1;
    uint8_t img[kPacketImageSize];
    EncodePacketImage(p, img);
    std::vector<uint8_t> v(img, img + kPacketImageSize);
    // Numbers are stored low byte first: pts fills bytes 8 to 15, so its lowest byte, 08, comes at
    // 8 and its highest, 01, at 15.
    EXPECT_EQ(v[8], 0x08);
    EXPECT_EQ(v[15], 0x01);
    EXPECT_EQ(Get32(v, 32), 0x11223344u);
    EXPECT_EQ(Get32(v, 40), 1u);
    EXPECT_EQ(Get32(v, 72), 0xFFFFFFFFu);
    EXPECT_EQ(DecodePacketImage(img), p);
    // The image has 8 byte pointer slots at 0, 24 and 48. They are written as zeros, because an
    // address means nothing outside the process that wrote it.
    for (size_t pointer : {0u, 24u, 48u})
        for (size_t k = 0; k < 8; ++k) EXPECT_EQ(v[pointer + k], 0);

    FileRecordHeader h;
    h.beginSec = 3;
    h.hasAudio = 1;
    h.videoCodecPar.seek_preroll = 77;
    h.lastIFrame.size = 5;
    uint8_t fh[kFileHeaderSize];
    EncodeFileHeader(h, fh);
    std::vector<uint8_t> f(fh, fh + kFileHeaderSize);
    EXPECT_EQ(GetI32(f, 16), -1);
    EXPECT_EQ(GetI32(f, 256), 1);
    // The codec image starts at 272 and takes 144 bytes, which puts the last key frame's packet
    // image at 416; its 88 bytes end the fixed header at 504. A field added or resized in either
    // image would shift what follows and make existing files unreadable.
    EXPECT_EQ(GetI32(f, 272 + 136), 77);
    EXPECT_EQ(GetI32(f, 416 + 32), 5);
    EXPECT_EQ(DecodeFileHeader(fh), h);
}

TEST(RecordFileReader, ReadsTheHeaderPartAndRecords) {
    std::vector<uint8_t> b = SmallFile();
    RecordFileReader r;
    ASSERT_EQ(r.open_memory(b.data(), b.size()), ReadCode::Ok);
    EXPECT_EQ(r.header_length(), static_cast<int64_t>(kHeaderLen));
    EXPECT_EQ(r.video_extradata(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(r.last_iframe_payload().size(), 7u);
    EXPECT_TRUE(r.has_audio());
    EXPECT_EQ(r.audio_extradata(), (std::vector<uint8_t>{7, 7}));
    // Only second 25 has an entry. Second 40 falls back to it and gets offset 0, while second 10
    // has no entry at or before it and gets -1.
    EXPECT_EQ(r.seek_offset_for_second(40), 0);
    EXPECT_EQ(r.seek_offset_for_second(10), -1);
    Record rec;
    ASSERT_EQ(r.next(rec), ReadCode::Ok);
    EXPECT_EQ(rec.header.packet.size, 10);
    ASSERT_EQ(r.next(rec), ReadCode::Ok);
    EXPECT_EQ(rec.header.recordType, 1);
    ASSERT_EQ(r.next(rec), ReadCode::Ok);
    EXPECT_EQ(rec.header.isLast, 1);
    EXPECT_EQ(r.next(rec), ReadCode::End);
    // Reaching End does not use up the reader: a seek makes next deliver records again.
    EXPECT_EQ(r.seek(0), ReadCode::Ok);
    EXPECT_EQ(r.next(rec), ReadCode::Ok);
    // Offsets are checked against the length of the records, not of the file: here 370 is refused,
    // though the file itself has 1031 bytes.
    EXPECT_EQ(r.seek(r.records_length() + 1), ReadCode::BadOffset);
    EXPECT_EQ(r.seek(-1), ReadCode::BadOffset);
}

TEST(RecordFileReader, AbsentAudioMarkIsHonouredOnRequest) {
    std::vector<uint8_t> b = SmallFile();
    size_t audio = 504 + 5 + 7;
    // The mark is three words inside the audio codec image. The header's hasAudio stays 1, so the
    // mark alone decides the outcome here.
    Put32(b, audio + 120, kAbsentAudioWord1);
    Put32(b, audio + 124, kAbsentAudioWord2);
    Put32(b, audio + 136, kAbsentAudioWord3);
    RecordFileReader r;
    ASSERT_EQ(r.open_memory(b.data(), b.size(), ReadOptions{true}), ReadCode::Ok);
    EXPECT_FALSE(r.has_audio());
    // With the mark honoured, the header part ends where the audio block would begin, at 516, and
    // the records are taken to start there.
    EXPECT_EQ(r.header_length(), static_cast<int64_t>(audio));
    // The same reader is opened a second time, so open_memory must replace all it kept from the
    // first file. Without the option the marked block counts as ordinary audio.
    ASSERT_EQ(r.open_memory(b.data(), b.size(), ReadOptions{false}), ReadCode::Ok);
    EXPECT_TRUE(r.has_audio());
}

TEST(RecordFileReader, DamagedFilesGiveTheirCodes) {
    const std::vector<uint8_t> good = SmallFile();
    const zt::RecordFileLayout layout = zt::LayoutOf(good);
    // The damage cases place their edits by this layout, so it has to agree with the length worked
    // out by hand above.
    ASSERT_EQ(layout.headerLength(), kHeaderLen);
    constexpr int kRecords = 3;
    for (const zt::DamageCase& c : zt::DamageCasesFor(layout)) {
        std::vector<uint8_t> b = good;
        c.damage(b);
        Outcome o = ReadAllOf(b);
        EXPECT_EQ(o.open, c.open) << c.what;
        if (o.open != ReadCode::Ok) continue;
        // This case must be handled before the count is worked out below, where kUnchecked would
        // be taken for a plain number of records.
        if (c.records == zt::kUnchecked) {
            // the audio image and its extradata then read as records: three here, the last cut short
            EXPECT_EQ(o.records, kRecords) << c.what;
            EXPECT_EQ(o.end, ReadCode::TruncatedRecord) << c.what;
            continue;
        }
        // The table serves files of differing length, so it gives some counts by symbol:
        // kAllRecords becomes 3 here, kAllButLast 2, and other values are the count itself.
        const int want = c.records == zt::kAllRecords ? kRecords : c.records == zt::kAllButLast ? kRecords - 1 : c.records;
        EXPECT_EQ(o.records, want) << c.what;
        EXPECT_EQ(o.end, c.end) << c.what;
    }
}

// Thousands of damaged files with a fixed seed: the reader never crashes, never reads outside
// the bytes it was given, and answers one of its codes for each; nor does the playback side.
TEST(RecordFileReader, MutatedFilesAreReadSafely) {
    const std::vector<uint8_t> good = SmallFile();
    // NotOpen and BadOffset are not in the set. The first is what Outcome starts with, and the
    // second belongs to seek, which ReadAllOf does not call, so either one fails the test.
    const std::set<ReadCode> known = {ReadCode::Ok, ReadCode::End, ReadCode::ShortHeader, ReadCode::BadVideoExtradata,
                                      ReadCode::BadLastIFrame, ReadCode::BadAudioBlock, ReadCode::BadAudioExtradata,
                                      ReadCode::TruncatedRecord, ReadCode::BadRecordSize};
    // Values at the limits of the checks: -1, the largest and smallest 32 bit integers, both sides
    // of the 504 byte header, the record header's size, the first second past a minute, and -256.
    // A size of 0x7FFFFFFF, for one, overflows if 112 is added to it in 32 bits.
    const uint32_t special[] = {0, 1, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 503, 504, 112, 60, 0xFFFFFF00};
    // The standard fixes the output of mt19937, so an iteration number from a failure leads to the
    // same bytes again. One more or one less draw anywhere in the loop changes the cases that come
    // after it.
    std::mt19937 rng(20261218);
    for (int iter = 0; iter < 5000; ++iter) {
        std::vector<uint8_t> b = good;
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 4) {
                case 0: b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
                case 1: b[rng() % b.size()] = static_cast<uint8_t>(rng()); break;
                case 2: {
                    // Below four bytes b.size() / 4 is 0 and the modulo on the next line would
                    // divide by zero.
                    if (b.size() < 4) break;
                    // Offsets are multiples of 4, so within the fixed header a special value
                    // replaces a whole field, such as hasAudio at 256 or the last key frame's size
                    // at 448.
                    size_t off = (rng() % (b.size() / 4)) * 4;
                    if (off + 4 <= b.size()) Put32(b, off, special[rng() % std::size(special)]);
                    break;
                }
                // Cuts the file to a length between 0 and its present one; it never grows.
                case 3: b.resize(rng() % (b.size() + 1)); break;
            }
            // The other edits take a modulo by b.size(), so editing stops at an empty file. That
            // file still goes through the checks below.
            if (b.empty()) break;
        }
        ASSERT_TRUE(ExportWalksSafely(b)) << "iteration " << iter;
        Outcome o = ReadAllOf(b);
        ASSERT_TRUE(known.count(o.open)) << "iteration " << iter;
        if (o.open == ReadCode::Ok) {
            ASSERT_TRUE(known.count(o.end)) << "iteration " << iter;
        }
        // the playback side over the damaged bytes as this minute, and as the minute before a
        // sound one (heap copies of exactly those bytes, for the address sanitizer)
        std::unique_ptr<uint8_t[]> damaged(new uint8_t[b.size() + 1]);
        std::unique_ptr<uint8_t[]> sound(new uint8_t[good.size()]);
        std::copy(b.begin(), b.end(), damaged.get());
        std::copy(good.begin(), good.end(), sound.get());
        int broken = 0;
        // Counts failures instead of asserting on the spot, so one assertion after both runs can
        // name the iteration.
        auto check = [&broken](bool ok) { broken += ok ? 0 : 1; };
        // The second pair of arguments is the minute before. In this first run the damaged bytes
        // play both parts.
        playback_drive::Drive(damaged.get(), b.size(), damaged.get(), b.size(), check);
        playback_drive::Drive(sound.get(), good.size(), damaged.get(), b.size(), check);
        ASSERT_EQ(broken, 0) << "iteration " << iter;
    }
}

TEST(CodecIdMap, TranslatesBothWays) {
    struct Case {
        int av;
        int32_t file;
    };
    // The file's numbering is fixed by existing recordings and does not follow libavcodec's enum,
    // where an id can move when another is removed. The file still counts 3 and 0x15020, for
    // example, so H261 stays at 4 and APE at 0x15021.
    const Case cases[] = {
        {AV_CODEC_ID_MPEG1VIDEO, 1},  {AV_CODEC_ID_MPEG2VIDEO, 2},  {AV_CODEC_ID_H261, 4},
        {AV_CODEC_ID_H263, 5},        {AV_CODEC_ID_MJPEG, 8},       {AV_CODEC_ID_MPEG4, 13},
        {AV_CODEC_ID_H264, 28},       {AV_CODEC_ID_VP8, 140},       {AV_CODEC_ID_VP9, 168},
        {AV_CODEC_ID_HEVC, 174},      {AV_CODEC_ID_RSCC, 192},      {AV_CODEC_ID_Y41P, 0x8000},
        {AV_CODEC_ID_AV1, 0x801D},    {AV_CODEC_ID_PCM_S16LE, 0x10000}, {AV_CODEC_ID_PCM_MULAW, 0x10006},
        {AV_CODEC_ID_PCM_ALAW, 0x10007}, {AV_CODEC_ID_PCM_S64LE, 0x10800}, {AV_CODEC_ID_ADPCM_G726, 0x1100B},
        {AV_CODEC_ID_ADPCM_G722, 0x1101C}, {AV_CODEC_ID_ADPCM_G726LE, 0x11804}, {AV_CODEC_ID_AMR_NB, 0x12000},
        {AV_CODEC_ID_MP2, 0x15000},   {AV_CODEC_ID_MP3, 0x15001},   {AV_CODEC_ID_AAC, 0x15002},
        {AV_CODEC_ID_ATRAC3, 0x1501F}, {AV_CODEC_ID_APE, 0x15021},  {AV_CODEC_ID_AAC_LATM, 0x15032},
        {AV_CODEC_ID_OPUS, 0x1503D},  {AV_CODEC_ID_FFWAVESYNTH, 0x15800},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CodecIdToFile(c.av), c.file) << avcodec_get_name(static_cast<AVCodecID>(c.av));
        EXPECT_EQ(CodecIdFromFile(c.file), c.av) << avcodec_get_name(static_cast<AVCodecID>(c.av));
    }
    // Ids one numbering has and the other has not.
    EXPECT_EQ(CodecIdFromFile(3), AV_CODEC_ID_NONE);        // the old MPEG-2 XvMC id
    EXPECT_EQ(CodecIdFromFile(0x15020), AV_CODEC_ID_NONE);  // the old Voxware id
    EXPECT_EQ(CodecIdFromFile(193), AV_CODEC_ID_NONE);
    EXPECT_EQ(CodecIdFromFile(-7), AV_CODEC_ID_NONE);
    // A codec without a number in the file gives 0, the value of AV_CODEC_ID_NONE.
    EXPECT_EQ(CodecIdToFile(AV_CODEC_ID_VVC), 0);

    EXPECT_EQ(PixelFormatToFile(AV_PIX_FMT_YUV420P), 0);
    EXPECT_EQ(PixelFormatToFile(AV_PIX_FMT_YUVJ420P), 12);
    EXPECT_EQ(PixelFormatToFile(AV_PIX_FMT_NV12), 25);
    EXPECT_EQ(PixelFormatFromFile(25), AV_PIX_FMT_NV12);
    EXPECT_EQ(PixelFormatFromFile(15), AV_PIX_FMT_NONE);
    // For pixel formats 0 is taken by YUV420P, so "none" is -1 here, unlike the 0 of the codec
    // ids. A format the file cannot express gives the same -1.
    EXPECT_EQ(PixelFormatToFile(AV_PIX_FMT_NONE), -1);
    EXPECT_EQ(PixelFormatToFile(AV_PIX_FMT_P010LE), -1);
}

namespace {

// Runs f in a child process without root's rights, where the caller is root; its exit code.
int AsNobody(std::function<int()> f) {
    // Root passes over permission bits, so a refused open can only be seen from another user. The
    // fork keeps the test process itself root.
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first, since after setuid the process no longer has the right to change
        // it. Exit code 99 marks a failed change and lies apart from the codes the tests expect.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
        // _exit skips the exit handlers and stream buffers inherited from the parent, which would
        // otherwise run and be flushed twice. Only the low 8 bits of the result survive, enough
        // for the small codes used here.
        _exit(f());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(RecordFileCheck, ReadCodes) {
    TempDir dir;
    // The child of AsNobody must be able to pass through the directory, so that the result hangs
    // on the file's own mode.
    chmod(dir.path.c_str(), 0755);
    auto make = [&](const std::string& name, const std::vector<uint8_t>& b) {
        WriteBytes(dir.file(name), b);
        return dir.file(name);
    };
    std::vector<uint8_t> header = SmallFile();
    // Exactly the fixed header, with the extradata and records it announces cut away. The check
    // still accepts it, as it goes by the header alone.
    header.resize(504);
    std::vector<uint8_t> emptyMinute(504, 0);
    // A beginSec of -1 in an otherwise zero header is a minute without a key frame, code 5.
    Put32(emptyMinute, 0, 0xFFFFFFFF);
    std::vector<uint8_t> badEnd = header;
    // endSec may be 59 at most, so 60 gives code 6.
    Put32(badEnd, 4, 60);
    std::string unreadable = make("unreadable.zlm", SmallFile());
    chmod(unreadable.c_str(), 0);
    struct Case {
        std::string path;
        int32_t code, begin, end;
    };
    // Code 2 is a path that cannot be found, which includes a name of 300 characters, longer than
    // common file systems allow. Code 3 is a path that exists but cannot be read, such as a
    // directory, and 4 a file shorter than 504 bytes.
    const Case cases[] = {
        {make("good.zlm", SmallFile()), 0, 25, 59},
        {make("exact504.zlm", header), 0, 25, 59},
        {make("empty.zlm", {}), 4, 0, 0},
        {make("503.zlm", std::vector<uint8_t>(503, 0)), 4, 0, 0},
        {make("nokey.zlm", emptyMinute), 5, 0, 0},
        {make("badend.zlm", badEnd), 6, 0, 0},
        {dir.file("missing.zlm"), 2, 0, 0},
        {dir.path, 3, 0, 0},
        {dir.path + "/" + std::string(300, 'x'), 2, 0, 0},
    };
    for (const Case& c : cases) {
        // No case expects -100, so finding it afterwards shows that read left the outputs alone.
        int32_t b = -100, e = -100;
        EXPECT_EQ(ReadRecordFile::read(c.path.c_str(), &b, &e), c.code) << c.path;
        if (c.code == 0) {
            EXPECT_EQ(b, c.begin);
            EXPECT_EQ(e, c.end);
        } else {
            EXPECT_EQ(b, -100);  // written only on success
        }
    }
    EXPECT_EQ(AsNobody([&] { int32_t b, e; return ReadRecordFile::read(unreadable.c_str(), &b, &e); }), 3);
}

TEST(RecordFileCheck, FixCodes) {
    TempDir dir;
    chmod(dir.path.c_str(), 0755);
    std::vector<uint8_t> withAudio = SmallFile();
    std::string a = dir.file("audio.zlm");
    WriteBytes(a, withAudio);
    EXPECT_EQ(FixRecordFile::fix(a.c_str()), 0);
    std::vector<uint8_t> fixed = ReadBytes(a);
    ASSERT_EQ(fixed.size(), withAudio.size());
    EXPECT_EQ(GetI32(fixed, 256), 0);
    // The same edit is made to the bytes in memory, so comparing whole files shows that fix
    // changes this one word. The audio block itself stays in place and the length is kept.
    Put32(withAudio, 256, 0);
    EXPECT_EQ(fixed, withAudio);  // nothing else changed

    // hasAudio 0: nothing is written (the file's time stays as it was).
    struct stat before {}, after {};
    stat(a.c_str(), &before);
    EXPECT_EQ(FixRecordFile::fix(a.c_str()), 0);
    stat(a.c_str(), &after);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);

    std::string shortFile = dir.file("short.zlm");
    WriteBytes(shortFile, std::vector<uint8_t>(503, 0));
    EXPECT_EQ(FixRecordFile::fix(shortFile.c_str()), 4);
    EXPECT_EQ(FixRecordFile::fix(dir.file("missing.zlm").c_str()), 2);
    EXPECT_EQ(FixRecordFile::fix(dir.path.c_str()), 3);

    std::string ro = dir.file("readonly.zlm");
    WriteBytes(ro, SmallFile());
    chmod(ro.c_str(), 0444);
    chown(ro.c_str(), 0, 0);
    // The file may be read but not written. As fix has to write the flag back, it answers 3, the
    // code for denied access.
    EXPECT_EQ(AsNobody([&] { return FixRecordFile::fix(ro.c_str()); }), 3);
    // The flag is still 1: a refused fix leaves the file as it was.
    EXPECT_EQ(GetI32(ReadBytes(ro), 256), 1);
}
