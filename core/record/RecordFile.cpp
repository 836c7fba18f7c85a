// Floor 3, record/ (includes platform, base).
#include "record/RecordFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace record_file {
namespace {

// Little-endian stores and loads, independent of the host's byte order.
void Put32(uint8_t* p, uint32_t v) {
    // The lowest byte goes first: 0x11223344 is stored as 44 33 22 11. Shifting the value rather
    // than copying its memory is what makes the result the same on every host.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
    uint32_t v = 0;
    // Each byte is widened to 32 bits before the shift. A plain uint8_t would be promoted to a
    // signed int, and a byte of 0x80 or more shifted by 24 would reach its sign bit.
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}
uint64_t Get64(const uint8_t* p) {
    uint64_t v = 0;
    // The widening to 64 bits is required here: from i = 4 on, the shift is 32 or more, which is
    // undefined for a 32-bit operand.
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}
// Signed values travel as their two's complement bits, so the index marker -1 is stored as FF FF
// FF FF and GetI32 gives -1 back.
void PutI32(uint8_t* p, int32_t v) { Put32(p, static_cast<uint32_t>(v)); }
void PutI64(uint8_t* p, int64_t v) { Put64(p, static_cast<uint64_t>(v)); }
int32_t GetI32(const uint8_t* p) { return static_cast<int32_t>(Get32(p)); }
int64_t GetI64(const uint8_t* p) { return static_cast<int64_t>(Get64(p)); }

}  // namespace

// iFrameAdd has no initializer of its own, so the constructor must fill it. Zero would not do as
// the empty value, because offset 0 is a real position: the first record.
FileRecordHeader::FileRecordHeader() { reset_index(); }

void FileRecordHeader::reset_index() {
    for (int32_t& v : iFrameAdd) v = -1;
}

void EncodePacketImage(const PacketImage& p, uint8_t out[kPacketImageSize]) {
    // Clearing first covers the bytes no field is stored in (0-7, 24-31, 44-55 and 60-63). Without
    // it an uninitialized caller buffer would put stray memory into the file, and equal images
    // could differ in their bytes.
    std::memset(out, 0, kPacketImageSize);
    PutI64(out + 8, p.pts);
    PutI64(out + 16, p.dts);
    PutI32(out + 32, p.size);
    PutI32(out + 36, p.stream_index);
    PutI32(out + 40, p.flags);
    PutI32(out + 56, p.side_data_elems);
    PutI64(out + 64, p.duration);
    PutI64(out + 72, p.pos);
    PutI64(out + 80, p.convergence_duration);
}

// Must mirror EncodePacketImage offset for offset. Nothing is validated here: size may come out
// negative or huge, so the reader checks it before using it as a length.
PacketImage DecodePacketImage(const uint8_t in[kPacketImageSize]) {
    PacketImage p;
    p.pts = GetI64(in + 8);
    p.dts = GetI64(in + 16);
    p.size = GetI32(in + 32);
    p.stream_index = GetI32(in + 36);
    p.flags = GetI32(in + 40);
    p.side_data_elems = GetI32(in + 56);
    p.duration = GetI64(in + 64);
    p.pos = GetI64(in + 72);
    p.convergence_duration = GetI64(in + 80);
    return p;
}

void EncodeCodecParImage(const CodecParImage& c, uint8_t out[kCodecParImageSize]) {
    // The bytes without a field here are 12-23, 100-103 and 140-143. The last field ends at 140,
    // and the image is still 144 bytes long.
    std::memset(out, 0, kCodecParImageSize);
    PutI32(out + 0, c.codec_type);
    PutI32(out + 4, c.codec_id);
    Put32(out + 8, c.codec_tag);
    PutI32(out + 24, c.extradata_size);
    PutI32(out + 28, c.format);
    PutI64(out + 32, c.bit_rate);
    PutI32(out + 40, c.bits_per_coded_sample);
    PutI32(out + 44, c.bits_per_raw_sample);
    PutI32(out + 48, c.profile);
    PutI32(out + 52, c.level);
    PutI32(out + 56, c.width);
    PutI32(out + 60, c.height);
    PutI32(out + 64, c.sample_aspect_num);
    PutI32(out + 68, c.sample_aspect_den);
    PutI32(out + 72, c.field_order);
    PutI32(out + 76, c.color_range);
    PutI32(out + 80, c.color_primaries);
    PutI32(out + 84, c.color_trc);
    PutI32(out + 88, c.color_space);
    PutI32(out + 92, c.chroma_location);
    PutI32(out + 96, c.video_delay);
    Put64(out + 104, c.channel_layout);
    PutI32(out + 112, c.channels);
    PutI32(out + 116, c.sample_rate);
    PutI32(out + 120, c.block_align);
    PutI32(out + 124, c.frame_size);
    PutI32(out + 128, c.initial_padding);
    PutI32(out + 132, c.trailing_padding);
    PutI32(out + 136, c.seek_preroll);
}

// The counterpart of EncodeCodecParImage; a change to an offset in one must be made in the other,
// and files already written would then decode wrongly. extradata_size is returned as found, and
// read_header_part applies the limits to it.
CodecParImage DecodeCodecParImage(const uint8_t in[kCodecParImageSize]) {
    CodecParImage c;
    c.codec_type = GetI32(in + 0);
    c.codec_id = GetI32(in + 4);
    c.codec_tag = Get32(in + 8);
    c.extradata_size = GetI32(in + 24);
    c.format = GetI32(in + 28);
    c.bit_rate = GetI64(in + 32);
    c.bits_per_coded_sample = GetI32(in + 40);
    c.bits_per_raw_sample = GetI32(in + 44);
    c.profile = GetI32(in + 48);
    c.level = GetI32(in + 52);
    c.width = GetI32(in + 56);
    c.height = GetI32(in + 60);
    c.sample_aspect_num = GetI32(in + 64);
    c.sample_aspect_den = GetI32(in + 68);
    c.field_order = GetI32(in + 72);
    c.color_range = GetI32(in + 76);
    c.color_primaries = GetI32(in + 80);
    c.color_trc = GetI32(in + 84);
    c.color_space = GetI32(in + 88);
    c.chroma_location = GetI32(in + 92);
    c.video_delay = GetI32(in + 96);
    c.channel_layout = Get64(in + 104);
    c.channels = GetI32(in + 112);
    c.sample_rate = GetI32(in + 116);
    c.block_align = GetI32(in + 120);
    c.frame_size = GetI32(in + 124);
    c.initial_padding = GetI32(in + 128);
    c.trailing_padding = GetI32(in + 132);
    c.seek_preroll = GetI32(in + 136);
    return c;
}

void EncodeFileHeader(const FileRecordHeader& h, uint8_t out[kFileHeaderSize]) {
    std::memset(out, 0, kFileHeaderSize);
    PutI32(out + 0, h.beginSec);
    PutI32(out + 4, h.endSec);
    PutI32(out + 8, h.reserved1);
    PutI32(out + 12, h.reserved2);
    // Second s has its entry at 16 + 4 * s: second 0 at 16, second 59 at 252. The table therefore
    // ends at 256, exactly where hasAudio begins.
    for (int s = 0; s < kSecondsPerMinute; ++s) PutI32(out + 16 + 4 * s, h.iFrameAdd[s]);
    PutI32(out + 256, h.hasAudio);
    PutI32(out + 260, h.reserved3);
    PutI32(out + 264, h.reserved4);
    EncodeCodecParImage(h.videoCodecPar, out + 272);
    // With no last key frame the 88 bytes stay zero even if other fields of lastIFrame are set.
    // The stored size of 0 then tells the reader that no payload follows. With one, the image
    // fills 416 to 504, the end of the header.
    if (h.lastIFrame.size > 0) EncodePacketImage(h.lastIFrame, out + 416);
}

FileRecordHeader DecodeFileHeader(const uint8_t in[kFileHeaderSize]) {
    FileRecordHeader h;
    h.beginSec = GetI32(in + 0);
    h.endSec = GetI32(in + 4);
    h.reserved1 = GetI32(in + 8);
    h.reserved2 = GetI32(in + 12);
    for (int s = 0; s < kSecondsPerMinute; ++s) h.iFrameAdd[s] = GetI32(in + 16 + 4 * s);
    h.hasAudio = GetI32(in + 256);
    h.reserved3 = GetI32(in + 260);
    h.reserved4 = GetI32(in + 264);
    h.videoCodecPar = DecodeCodecParImage(in + 272);
    // Decoded without a condition: an all-zero image simply yields a default PacketImage.
    h.lastIFrame = DecodePacketImage(in + 416);
    return h;
}

void EncodeRecordHeader(const RecordHeader& r, uint8_t out[kRecordHeaderSize]) {
    std::memset(out, 0, kRecordHeaderSize);
    PutI32(out + 0, r.sec);
    PutI32(out + 4, r.frameIndex);
    PutI32(out + 8, r.deltaMs);
    // A single byte; 13-15 remain zero, so recordType starts on a 4-byte boundary at 16. The
    // packet image then runs from 24 to 112, the end of the record header.
    out[12] = r.isLast;
    PutI32(out + 16, r.recordType);
    EncodePacketImage(r.packet, out + 24);
}

RecordHeader DecodeRecordHeader(const uint8_t in[kRecordHeaderSize]) {
    RecordHeader r;
    r.sec = GetI32(in + 0);
    r.frameIndex = GetI32(in + 4);
    r.deltaMs = GetI32(in + 8);
    r.isLast = in[12];
    r.recordType = GetI32(in + 16);
    r.packet = DecodePacketImage(in + 24);
    return r;
}

// Tests the raw image, before decoding. The words lie where block_align, frame_size and
// seek_preroll are stored, and all three must match, so one coinciding value does not hide a real
// audio block. The comparison is unsigned because the second word has its top bit set.
bool IsAbsentAudioMark(const uint8_t image[kCodecParImageSize]) {
    return Get32(image + 120) == kAbsentAudioWord1 && Get32(image + 124) == kAbsentAudioWord2 &&
           Get32(image + 136) == kAbsentAudioWord3;
}

// The order of the pieces is the contract with read_header_part, which finds each one only by
// adding up the lengths before it. With 40 bytes of video extradata, a 30000-byte key frame and 2
// bytes of audio extradata, the records start at 504 + 40 + 30000 + 144 + 2 = 30690. The vectors
// are appended whole, so a length that differs from its size field would shift everything after
// it.
std::vector<uint8_t> BuildHeaderPart(const FileRecordHeader& h, const std::vector<uint8_t>& videoExtradata,
                                     const std::vector<uint8_t>& lastIFramePayload, const CodecParImage* audioPar,
                                     const std::vector<uint8_t>& audioExtradata) {
    std::vector<uint8_t> out(kFileHeaderSize);
    EncodeFileHeader(h, out.data());
    if (h.videoCodecPar.extradata_size > 0) out.insert(out.end(), videoExtradata.begin(), videoExtradata.end());
    if (h.lastIFrame.size > 0) out.insert(out.end(), lastIFramePayload.begin(), lastIFramePayload.end());
    if (h.hasAudio == 1 && audioPar) {
        uint8_t img[kCodecParImageSize];
        EncodeCodecParImage(*audioPar, img);
        out.insert(out.end(), img, img + kCodecParImageSize);
        if (audioPar->extradata_size > 0) out.insert(out.end(), audioExtradata.begin(), audioExtradata.end());
    }
    return out;
}

// Takes the larger of two paddings. For n = 100 the old rule gives (132 / 8 + 1) * 8 = 136 and the
// current one 164, so 164 bytes are allocated.
size_t PaddedSize(size_t n) {
    size_t old = ((n + 32) / 8 + 1) * 8;  // what the first readers allocated
    size_t now = n + kInputPadding;
    return old > now ? old : now;
}

const char* ReadCodeText(ReadCode c) {
    // There is no default case, so compilers that check enum switches can report a new code
    // without a text. A value outside the enum reaches the return below.
    switch (c) {
        case ReadCode::Ok: return "ok";
        case ReadCode::End: return "end of records";
        case ReadCode::NotFound: return "file does not exist";
        case ReadCode::OpenFailed: return "file cannot be opened for reading";
        case ReadCode::ShortHeader: return "file header incomplete";
        case ReadCode::BadVideoExtradata: return "video extradata size invalid";
        case ReadCode::BadLastIFrame: return "last key frame size invalid";
        case ReadCode::BadAudioBlock: return "audio block missing";
        case ReadCode::BadAudioExtradata: return "audio extradata size invalid";
        case ReadCode::TruncatedRecord: return "record truncated";
        case ReadCode::BadRecordSize: return "record size invalid";
        case ReadCode::BadOffset: return "offset outside the records";
        case ReadCode::IoError: return "read error";
        case ReadCode::NotOpen: return "not open";
        case ReadCode::TooLarge: return "file too large for a record file";
        case ReadCode::TooManyRecords: return "more records than a record file holds";
    }
    return "unknown";
}

RecordFileReader::RecordFileReader() = default;
RecordFileReader::~RecordFileReader() { close(); }

// Returns the reader to its freshly constructed state and may be called repeatedly, since fd_
// becomes -1 after the descriptor is released. Memory given to open_memory is only forgotten,
// because the caller owns it.
void RecordFileReader::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    mem_ = nullptr;
    fileSize_ = pos_ = headerLength_ = recordsRead_ = 0;
    open_ = false;
    header_ = FileRecordHeader();
    videoExtradata_.clear();
    lastIFramePayload_.clear();
    audioExtradata_.clear();
    audioPar_ = CodecParImage();
    hasAudioBlock_ = false;
}

bool RecordFileReader::is_open() const { return open_; }

bool RecordFileReader::read_at(int64_t offset, void* dst, size_t n) {
    // Written as a subtraction so that no sum can overflow. The test of n comes first and keeps
    // fileSize_ - n from going negative. For a 1000-byte file and n = 112, the last accepted
    // offset is 888.
    if (offset < 0 || n > static_cast<uint64_t>(fileSize_) || offset > fileSize_ - static_cast<int64_t>(n))
        return false;
    if (n == 0) return true;
    if (mem_) {
        std::memcpy(dst, mem_ + offset, n);
        return true;
    }
    uint8_t* p = static_cast<uint8_t*>(dst);
    size_t done = 0;
    while (done < n) {
        // pread leaves the descriptor's own position alone, so pos_ is the only read position. It
        // may deliver fewer bytes than asked, hence the loop; an interrupted call is simply
        // repeated.
        ssize_t r = ::pread(fd_, p + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;  // error, or the file shrank since it was opened
        done += static_cast<size_t>(r);
    }
    return true;
}

ReadCode RecordFileReader::open(const std::string& path, const ReadOptions& options) {
    close();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return ReadCode::NotFound;
    if (!S_ISREG(st.st_mode)) return ReadCode::OpenFailed;  // opening a pipe would wait for a writer
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return ReadCode::OpenFailed;
    // The path may have come to name something else between stat and open, so the type is checked
    // again on the descriptor itself. The size used from here on also comes from this call.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return ReadCode::OpenFailed;
    }
    if (st.st_size > kMaxFileSize) {
        ::close(fd);
        return ReadCode::TooLarge;
    }
    // From here close() owns the descriptor; the failures above had to release it themselves.
    fd_ = fd;
    fileSize_ = st.st_size;
    ReadCode c = read_header_part(options);
    if (c != ReadCode::Ok) close();
    return c;
}

ReadCode RecordFileReader::open_memory(const uint8_t* data, size_t size, const ReadOptions& options) {
    close();
    mem_ = data;
    fileSize_ = static_cast<int64_t>(size);
    if (!data && size > 0) return ReadCode::NotOpen;
    if (fileSize_ > kMaxFileSize) {
        close();
        return ReadCode::TooLarge;
    }
    ReadCode c = read_header_part(options);
    if (c != ReadCode::Ok) close();
    return c;
}

// Walks the variable parts in file order, with pos at the start of the next one. On failure some
// members are already filled while open_ is still false; both callers then call close() to discard
// them.
ReadCode RecordFileReader::read_header_part(const ReadOptions& options) {
    uint8_t fh[kFileHeaderSize];
    if (!read_at(0, fh, kFileHeaderSize)) return ReadCode::ShortHeader;
    header_ = DecodeFileHeader(fh);
    int64_t pos = kFileHeaderSize;

    int32_t v = header_.videoCodecPar.extradata_size;
    // Every length is checked against its limit and the bytes left before the resize, so a damaged
    // size field cannot cause a huge allocation. The same pattern repeats for the key frame and
    // the audio extradata.
    if (v < 0 || v > kMaxExtradataSize || v > fileSize_ - pos) return ReadCode::BadVideoExtradata;
    if (v > 0) {
        videoExtradata_.resize(static_cast<size_t>(v));
        if (!read_at(pos, videoExtradata_.data(), static_cast<size_t>(v))) return ReadCode::IoError;
        pos += v;
    }

    int32_t k = header_.lastIFrame.size;
    if (k < 0 || k > kMaxPayloadSize || k > fileSize_ - pos) return ReadCode::BadLastIFrame;
    if (k > 0) {
        lastIFramePayload_.resize(static_cast<size_t>(k));
        if (!read_at(pos, lastIFramePayload_.data(), static_cast<size_t>(k))) return ReadCode::IoError;
        pos += k;
    }

    if (header_.hasAudio == 1 && !options.ignoreAudioFlag) {
        uint8_t img[kCodecParImageSize];
        if (!read_at(pos, img, kCodecParImageSize)) return ReadCode::BadAudioBlock;
        // The flag in header_ stays 1 in this case, so users must ask has_audio() and not
        // header().hasAudio. pos is not advanced either, which makes the image's own bytes the
        // start of the records part.
        if (options.honourAbsentAudioMark && IsAbsentAudioMark(img)) {
            hasAudioBlock_ = false;  // the records start right after the last key frame's payload
        } else {
            audioPar_ = DecodeCodecParImage(img);
            pos += kCodecParImageSize;
            int32_t a = audioPar_.extradata_size;
            if (a < 0 || a > kMaxExtradataSize || a > fileSize_ - pos) return ReadCode::BadAudioExtradata;
            if (a > 0) {
                audioExtradata_.resize(static_cast<size_t>(a));
                if (!read_at(pos, audioExtradata_.data(), static_cast<size_t>(a))) return ReadCode::IoError;
                pos += a;
            }
            hasAudioBlock_ = true;
        }
    }
    headerLength_ = pos;
    pos_ = pos;
    open_ = true;
    return ReadCode::Ok;
}

// Advances only on success: any other result leaves pos_ and recordsRead_ as they were, so the
// next call starts at the same record again.
ReadCode RecordFileReader::next(Record& out) {
    if (!open_) return ReadCode::NotOpen;
    // Tested before the record count, so a file of exactly kMaxRecords records still finishes with
    // End.
    if (pos_ == fileSize_) return ReadCode::End;
    if (recordsRead_ >= kMaxRecords) return ReadCode::TooManyRecords;
    uint8_t rh[kRecordHeaderSize];
    if (fileSize_ - pos_ < static_cast<int64_t>(kRecordHeaderSize)) return ReadCode::TruncatedRecord;
    if (!read_at(pos_, rh, kRecordHeaderSize)) return ReadCode::IoError;
    RecordHeader h = DecodeRecordHeader(rh);
    int32_t size = h.packet.size;
    if (size < 0 || size > kMaxPayloadSize) return ReadCode::BadRecordSize;
    int64_t payloadPos = pos_ + static_cast<int64_t>(kRecordHeaderSize);
    if (size > fileSize_ - payloadPos) return ReadCode::TruncatedRecord;
    // The buffer is zeroed over its full padded length and the payload is read over its front,
    // which leaves the padding zero. Its size is therefore not the payload length; that is
    // header.packet.size.
    out.payload.assign(PaddedSize(static_cast<size_t>(size)), 0);
    if (!read_at(payloadPos, out.payload.data(), static_cast<size_t>(size))) return ReadCode::IoError;
    out.header = h;
    out.offset = pos_ - headerLength_;
    pos_ = payloadPos + size;
    ++recordsRead_;
    return ReadCode::Ok;
}

// Checks the range only, not that a record begins there; the offset should come from
// Record::offset or the key-frame index, or next() would decode payload bytes as a header. The
// very end is allowed and makes next() return End.
ReadCode RecordFileReader::seek(int64_t recordOffset) {
    if (!open_) return ReadCode::NotOpen;
    if (recordOffset < 0 || recordOffset > records_length()) return ReadCode::BadOffset;
    pos_ = headerLength_ + recordOffset;
    // The record limit applies to one run of reads, so repeated seeking during playback does not
    // use it up.
    recordsRead_ = 0;
    return ReadCode::Ok;
}

int64_t RecordFileReader::key_frame_offset(int s) const {
    if (!open_ || s < 0 || s >= kSecondsPerMinute) return -1;
    int64_t v = header_.iFrameAdd[s];
    // The entry must leave room for a whole record header: with a records part of 1000 bytes, 888
    // is the highest usable offset. If the part is shorter than a header the bound is negative and
    // every entry is refused.
    if (v < 0 || v > records_length() - static_cast<int64_t>(kRecordHeaderSize)) return -1;
    return v;
}

// With entries only for seconds 2 and 10, second 9 starts at the entry of second 2, and second 1
// gives -1. Seconds past 59 count as 59; a negative one skips the loop and gives -1.
int64_t RecordFileReader::seek_offset_for_second(int s) const {
    if (s >= kSecondsPerMinute) s = kSecondsPerMinute - 1;
    for (int t = s; t >= 0; --t) {
        int64_t v = key_frame_offset(t);
        if (v >= 0) return v;
    }
    return -1;
}

}  // namespace record_file
