// Floor 3, record/ (includes platform, base).
// The record file: one minute of one camera's compressed packets in the system's own container.
//
// Little-endian throughout, no magic number, no version. A file is a header part (a 504-byte file
// header, then the video extradata, the payload of the previous file's last key frame and, when
// hasAudio is 1, a 144-byte audio codec-parameters image and the audio extradata) followed by the
// records part: records of a 112-byte record header and its payload, up to the end of the file.
// Key-frame offsets count from the start of the records part.
//
// The packet and codec-parameters images keep the byte layout that the first writers of this
// format used (an 88-byte packet, a 144-byte codec-parameters structure, 64-bit, pointers stored
// as 0). They are written and read field by field; codec ids and pixel formats are stored in that
// old numbering (see CodecIdMap.h).
//
// This header has no FFmpeg dependency so that the reader can be fuzzed on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace record_file {

constexpr size_t kCodecParImageSize = 144;
constexpr size_t kPacketImageSize = 88;
constexpr size_t kRecordHeaderSize = 112;
constexpr size_t kFileHeaderSize = 504;
constexpr int kSecondsPerMinute = 60;

constexpr int32_t kRecordTypeAudio = 1;
constexpr int32_t kRecordTypeVideo = 2;

// Playback takes an audio block with these words at offsets 120, 124 and 136 as absent.
constexpr uint32_t kAbsentAudioWord1 = 0x1C0256BE;
constexpr uint32_t kAbsentAudioWord2 = 0xE8FC12D2;
constexpr uint32_t kAbsentAudioWord3 = 0x0C3759FE;

// Limits a reader applies before it allocates: nothing in a sound file comes near them.
constexpr int64_t kMaxPayloadSize = 64LL * 1024 * 1024;
constexpr int64_t kMaxExtradataSize = 8LL * 1024 * 1024;
// A minute's file holds at most one ring of packets (7000 slots) and a few hundred megabytes even
// from a fast camera; a reader refuses larger files, and stops at this many records, before it
// spends time on them.
constexpr int64_t kMaxFileSize = 2LL * 1024 * 1024 * 1024;
constexpr int64_t kMaxRecords = 65536;
// Readers pad every payload and extradata buffer with at least this many zero bytes (FFmpeg's
// input padding of the current library, which is larger than the old 32).
constexpr size_t kInputPadding = 64;

// The packet image (88 bytes). Pointer fields (buf @0, data @24, side_data @48) are not kept.
struct PacketImage {
    int64_t pts = 0;                   // @8
    int64_t dts = 0;                   // @16
    int32_t size = 0;                  // @32 payload length
    int32_t stream_index = 0;          // @36
    int32_t flags = 0;                 // @40 key frame when exactly 1
    int32_t side_data_elems = 0;       // @56
    int64_t duration = 0;              // @64
    int64_t pos = 0;                   // @72
    int64_t convergence_duration = 0;  // @80

    bool operator==(const PacketImage&) const = default;
};

// The codec-parameters image (144 bytes). The extradata pointer (@16) is not kept.
struct CodecParImage {
    int32_t codec_type = 0;             // @0
    int32_t codec_id = 0;               // @4 old numbering
    uint32_t codec_tag = 0;             // @8
    int32_t extradata_size = 0;         // @24
    int32_t format = 0;                 // @28 pixel format (old numbering) or sample format
    int64_t bit_rate = 0;               // @32
    int32_t bits_per_coded_sample = 0;  // @40
    int32_t bits_per_raw_sample = 0;    // @44
    int32_t profile = 0;                // @48
    int32_t level = 0;                  // @52
    int32_t width = 0;                  // @56
    int32_t height = 0;                 // @60
    int32_t sample_aspect_num = 0;      // @64
    int32_t sample_aspect_den = 0;      // @68
    int32_t field_order = 0;            // @72
    int32_t color_range = 0;            // @76
    int32_t color_primaries = 0;        // @80
    int32_t color_trc = 0;              // @84
    int32_t color_space = 0;            // @88
    int32_t chroma_location = 0;        // @92
    int32_t video_delay = 0;            // @96
    uint64_t channel_layout = 0;        // @104
    int32_t channels = 0;               // @112
    int32_t sample_rate = 0;            // @116
    int32_t block_align = 0;            // @120
    int32_t frame_size = 0;             // @124
    int32_t initial_padding = 0;        // @128
    int32_t trailing_padding = 0;       // @132
    int32_t seek_preroll = 0;           // @136

    bool operator==(const CodecParImage&) const = default;
};

// The file header (504 bytes).
struct FileRecordHeader {
    int32_t beginSec = -1;  // @0 first second of the last run of video seconds; -1: no video
    int32_t endSec = 0;     // @4 second of the last video record; 0 when none
    int32_t reserved1 = 0;  // @8
    int32_t reserved2 = 0;  // @12
    int32_t iFrameAdd[kSecondsPerMinute];  // @16 per second: offset of a key frame's record, or -1
    int32_t hasAudio = 0;   // @256 1: the audio block follows
    int32_t reserved3 = 0;  // @260
    int32_t reserved4 = 0;  // @264
    CodecParImage videoCodecPar;  // @272
    PacketImage lastIFrame;       // @416 last key frame of the previous file; all 0 when none

    FileRecordHeader();
    void reset_index();  // every iFrameAdd entry -1
    bool operator==(const FileRecordHeader&) const = default;
};

// The record header (112 bytes); the payload follows it at once.
struct RecordHeader {
    int32_t sec = 0;         // @0 video: local second 0..59; audio: sec of the last video before it, or -1
    int32_t frameIndex = 0;  // @4 number of the record in the file, from 0
    int32_t deltaMs = 0;     // @8 push-tick distance to the record before; 40 for the first
    uint8_t isLast = 0;      // @12 1 on the last record of the file
    int32_t recordType = 0;  // @16 2 video, 1 audio
    PacketImage packet;      // @24

    bool operator==(const RecordHeader&) const = default;
};

// Byte images, field by field. The encoders write every pointer and padding byte as 0.
void EncodePacketImage(const PacketImage& p, uint8_t out[kPacketImageSize]);
PacketImage DecodePacketImage(const uint8_t in[kPacketImageSize]);
void EncodeCodecParImage(const CodecParImage& c, uint8_t out[kCodecParImageSize]);
CodecParImage DecodeCodecParImage(const uint8_t in[kCodecParImageSize]);
void EncodeFileHeader(const FileRecordHeader& h, uint8_t out[kFileHeaderSize]);
FileRecordHeader DecodeFileHeader(const uint8_t in[kFileHeaderSize]);
void EncodeRecordHeader(const RecordHeader& r, uint8_t out[kRecordHeaderSize]);
RecordHeader DecodeRecordHeader(const uint8_t in[kRecordHeaderSize]);

// The audio image words that mark the audio block as absent for playback.
bool IsAbsentAudioMark(const uint8_t image[kCodecParImageSize]);

// Builds the header part: the file header, the video extradata (its length must equal
// videoCodecPar.extradata_size), the last key frame's payload (length lastIFrame.size), and with
// hasAudio 1 the audio image and its extradata.
std::vector<uint8_t> BuildHeaderPart(const FileRecordHeader& h, const std::vector<uint8_t>& videoExtradata,
                                     const std::vector<uint8_t>& lastIFramePayload, const CodecParImage* audioPar,
                                     const std::vector<uint8_t>& audioExtradata);

// Result codes of the reader.
enum class ReadCode : int {
    Ok = 0,
    End = 1,                // no further record: the records part ends here exactly
    NotFound = 2,           // the file does not exist
    OpenFailed = 3,         // it exists but cannot be opened as a file for reading
    ShortHeader = 4,        // fewer than 504 bytes
    BadVideoExtradata = 10, // extradata_size of the video image negative, too large or past the end
    BadLastIFrame = 11,     // lastIFrame.size negative, too large or past the end
    BadAudioBlock = 12,     // hasAudio 1 but no 144-byte audio image before the end
    BadAudioExtradata = 13, // audio extradata_size negative, too large or past the end
    TruncatedRecord = 20,   // a record header or its payload runs past the end of the file
    BadRecordSize = 21,     // a record's packet size is negative or above the limit
    BadOffset = 22,         // a seek outside the records part
    IoError = 23,           // the system failed a read within the file's size
    NotOpen = 24,
    TooLarge = 25,          // the file is larger than any minute (kMaxFileSize)
    TooManyRecords = 26,    // more records than any minute holds (kMaxRecords)
};
const char* ReadCodeText(ReadCode c);

struct ReadOptions {
    // Take an audio block carrying the absent-audio words as absent (playback does, the exporter
    // does not): the records then start right after the last key frame's payload.
    bool honourAbsentAudioMark = false;
    // Read the file as if its header's hasAudio were 0 (what clearing the flag would give).
    bool ignoreAudioFlag = false;
};

// One record as read: its header and its payload, followed in the buffer by at least
// kInputPadding zero bytes (payload.size() - kInputPadding >= header.packet.size).
struct Record {
    RecordHeader header;
    std::vector<uint8_t> payload;
    int64_t offset = 0;  // offset of the record header from the start of the records part
};

// The one reader of record files. It checks every length against the file's size as it was when
// opened and never reads outside it; every failure is a ReadCode.
class RecordFileReader {
public:
    RecordFileReader();
    ~RecordFileReader();
    RecordFileReader(const RecordFileReader&) = delete;
    RecordFileReader& operator=(const RecordFileReader&) = delete;

    // Opens a regular file (never waits on a pipe or a device) and reads its header part.
    ReadCode open(const std::string& path, const ReadOptions& options = {});
    // Reads the header part from bytes held by the caller (which must outlive the reader).
    ReadCode open_memory(const uint8_t* data, size_t size, const ReadOptions& options = {});
    void close();
    bool is_open() const;

    const FileRecordHeader& header() const { return header_; }
    const std::vector<uint8_t>& video_extradata() const { return videoExtradata_; }  // unpadded
    const std::vector<uint8_t>& last_iframe_payload() const { return lastIFramePayload_; }
    bool has_audio() const { return hasAudioBlock_; }  // the audio block is present and used
    const CodecParImage& audio_par() const { return audioPar_; }
    const std::vector<uint8_t>& audio_extradata() const { return audioExtradata_; }
    int64_t header_length() const { return headerLength_; }
    int64_t file_size() const { return fileSize_; }
    int64_t records_length() const { return fileSize_ - headerLength_; }

    // The next record, or End when the records part ends exactly here; any other code is damage
    // (callers treat it as the end of the records part).
    ReadCode next(Record& out);
    // Moves to a record offset (from the start of the records part).
    ReadCode seek(int64_t recordOffset);
    int64_t position() const { return pos_ - headerLength_; }

    // The usable iFrameAdd entry of second s, or -1: an entry outside the records part counts as none.
    int64_t key_frame_offset(int s) const;
    // Where to start for second s: its entry, else the nearest earlier second's, else -1.
    int64_t seek_offset_for_second(int s) const;

private:
    ReadCode read_header_part(const ReadOptions& options);
    bool read_at(int64_t offset, void* dst, size_t n);

    int fd_ = -1;
    const uint8_t* mem_ = nullptr;
    int64_t fileSize_ = 0;
    int64_t pos_ = 0;
    int64_t headerLength_ = 0;
    int64_t recordsRead_ = 0;  // since the open or the last seek
    bool open_ = false;
    FileRecordHeader header_;
    std::vector<uint8_t> videoExtradata_;
    std::vector<uint8_t> lastIFramePayload_;
    bool hasAudioBlock_ = false;
    CodecParImage audioPar_;
    std::vector<uint8_t> audioExtradata_;
};

// Size of the padded buffer that readers allocate for n payload bytes.
size_t PaddedSize(size_t n);

}  // namespace record_file
