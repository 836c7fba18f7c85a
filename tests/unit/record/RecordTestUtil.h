// Helpers of the record tests: packets, codec parameters, temporary folders, little-endian bytes.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/packet.h>
#include <libavutil/mem.h>
}

namespace rectest {

// A packet whose payload is n bytes: the 4-byte little-endian number seq, then seq's low byte.
inline AVPacket* MakePacket(uint32_t seq, bool key, int n = 8, int64_t pts = -1) {
    // The caller owns the packet and releases it with av_packet_free.
    AVPacket* p = av_packet_alloc();
    av_new_packet(p, n);
    // With seq 0x0102 and n 8 the bytes are 02 01 00 00 02 02 02 02; an n below 4 cuts the number
    // short.
    for (int i = 0; i < n; ++i) p->data[i] = static_cast<uint8_t>(i < 4 ? (seq >> (8 * i)) : seq);
    p->flags = key ? AV_PKT_FLAG_KEY : 0;
    // A negative pts asks for one derived from seq, a packet's duration apart: seq 2 gives 7200.
    p->pts = pts < 0 ? seq * 3600 : pts;
    p->dts = p->pts;
    p->duration = 3600;
    p->pos = 1000 + seq;
    p->stream_index = 0;
    return p;
}

// Reads back the number MakePacket stored, so d needs at least 4 bytes. The top byte is widened to
// unsigned first, because a byte of 0x80 or more shifted by 24 would reach an int's sign bit.
inline uint32_t PayloadSeq(const uint8_t* d) {
    return d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<uint32_t>(d[3]) << 24);
}

// Owns one set of parameters for its scope; freeing it also frees the extradata that FillVideo
// attaches.
struct Par {
    AVCodecParameters* p = avcodec_parameters_alloc();
    ~Par() { avcodec_parameters_free(&p); }
};

// Expects fresh parameters: an extradata pointer already there would be overwritten, not freed. A
// size of 0 leaves them without extradata.
inline void FillVideo(AVCodecParameters* p, int extradataSize = 30) {
    p->codec_type = AVMEDIA_TYPE_VIDEO;
    p->codec_id = AV_CODEC_ID_H264;
    p->codec_tag = 0x31637661;
    p->width = 1280;
    p->height = 720;
    p->format = AV_PIX_FMT_YUV420P;
    p->profile = 100;
    p->level = 31;
    p->bit_rate = 2000000;
    p->sample_aspect_ratio = AVRational{1, 1};
    p->field_order = AV_FIELD_PROGRESSIVE;
    p->color_range = AVCOL_RANGE_MPEG;
    p->chroma_location = AVCHROMA_LOC_LEFT;
    p->video_delay = 0;
    if (extradataSize > 0) {
        // FFmpeg frees this buffer itself, so it must come from its own allocator. The zeroed
        // padding is required after the data and is not counted in extradata_size.
        p->extradata = static_cast<uint8_t*>(av_mallocz(extradataSize + AV_INPUT_BUFFER_PADDING_SIZE));
        // Rising values show up a shifted or cut copy: the default 30 bytes run from 0xE0 to 0xFD.
        for (int i = 0; i < extradataSize; ++i) p->extradata[i] = static_cast<uint8_t>(0xE0 + i);
        p->extradata_size = extradataSize;
    }
}

inline void FillAudio(AVCodecParameters* p) {
    p->codec_type = AVMEDIA_TYPE_AUDIO;
    p->codec_id = AV_CODEC_ID_PCM_ALAW;
    p->format = AV_SAMPLE_FMT_S16;
    p->sample_rate = 8000;
    av_channel_layout_default(&p->ch_layout, 1);
    // 8000 samples a second of 8 bits each, on one channel.
    p->bit_rate = 64000;
}

struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/zelmor_record_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        // Gives the owner access to the folder again in case a test took it away, or it could not
        // be emptied. Errors go to ec, since a destructor must not throw.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// A file that cannot be opened gives an empty vector, the same as an empty file.
inline std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// With ZELMOR_RECORD_SEED_DIR set, copies a written record file there (seeds for the reader's
// fuzz target, see fuzz/record_reader_fuzz.cpp); name is made unique by a running number.
inline void KeepAsSeed(const std::string& path, const std::string& name) {
    const char* dir = std::getenv("ZELMOR_RECORD_SEED_DIR");
    if (!dir || !*dir) return;
    // The counter separates the copies of one process and the pid those of test processes running
    // side by side.
    static int n = 0;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::filesystem::copy_file(path, std::string(dir) + "/" + name + "_" + std::to_string(getpid()) + "_" +
                                         std::to_string(n++) + ".zlm",
                               std::filesystem::copy_options::overwrite_existing, ec);
}

// Runs f while a file of this process cannot grow beyond bytes: a write past that fails (EFBIG)
// instead of raising SIGXFSZ. Answers f's result.
template <class F>
auto WithFileSizeLimit(rlim_t bytes, F f) -> decltype(f()) {
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    // The signal's default action ends the process; once ignored, the write returns an error that
    // the tested code can handle.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered: an unprivileged process could not raise the hard one again.
    small.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &small);
    // Undoes both changes after f has returned or thrown. The limit goes first, so the signal
    // stays ignored for as long as the small limit holds.
    struct Restore {
        struct rlimit old;
        decltype(oldHandler) handler;
        ~Restore() {
            setrlimit(RLIMIT_FSIZE, &old);
            std::signal(SIGXFSZ, handler);
        }
    } restore{old, oldHandler};
    return f();
}

// Little-endian stores at explicit offsets, written here independently of the format code.
inline void Put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    // Overwrites in place and never grows b, so off + 4 must lie within it.
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put64(std::vector<uint8_t>& b, size_t off, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t Get32(const std::vector<uint8_t>& b, size_t off) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[off + i]) << (8 * i);
    return v;
}
// Reads fields where a negative value has a meaning: FF FF FF FF gives -1.
inline int32_t GetI32(const std::vector<uint8_t>& b, size_t off) { return static_cast<int32_t>(Get32(b, off)); }

}  // namespace rectest
