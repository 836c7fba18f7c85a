// Ways a record file gets damaged (cut short, sizes overwritten, its audio flag cleared), placed by
// the layout of the file at hand, each with what the reader must answer for it. The reader's own
// tests apply them to a small hand-built file; the tests of the file's users to real minutes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "record/RecordFile.h"

namespace zt {

// Where the parts of a file lie, read from its bytes (not through the reader under test).
struct RecordFileLayout {
    size_t videoExtradata = 0;
    size_t lastIFrame = 0;
    bool audio = false;  // hasAudio 1 (the audio block follows)
    size_t audioExtradata = 0;
    size_t size = 0;
    size_t audioBlock() const { return record_file::kFileHeaderSize + videoExtradata + lastIFrame; }
    size_t headerLength() const {
        return audioBlock() + (audio ? record_file::kCodecParImageSize + audioExtradata : 0);
    }
};

inline uint32_t LittleEndian32(const std::vector<uint8_t>& b, size_t off) {
    uint32_t v = 0;
    for (int i = 0; i < 4 && off + i < b.size(); ++i) v |= static_cast<uint32_t>(b[off + i]) << (8 * i);
    return v;
}

inline RecordFileLayout LayoutOf(const std::vector<uint8_t>& b) {
    RecordFileLayout l;
    l.size = b.size();
    l.videoExtradata = LittleEndian32(b, 272 + 24);
    l.lastIFrame = LittleEndian32(b, 416 + 32);
    l.audio = LittleEndian32(b, 256) == 1;
    if (l.audio) l.audioExtradata = LittleEndian32(b, l.audioBlock() + 24);
    return l;
}

struct DamageCase {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    record_file::ReadCode open;  // what opening answers
    // With open Ok: the records read before the reader stops (kAllRecords: every record of the
    // file, kAllButLast: all but the last, kUnchecked: depends on the bytes), and how it stops.
    int records;
    record_file::ReadCode end;
};
constexpr int kAllRecords = -1;
constexpr int kAllButLast = -2;
constexpr int kUnchecked = -3;

// The cases that apply to a file of this layout (the audio cases need an audio block, the cut into
// the extradata needs some). The file must have at least one record with a payload over 4 bytes.
inline std::vector<DamageCase> DamageCasesFor(const RecordFileLayout& l) {
    using record_file::ReadCode;
    auto cut = [](size_t n) { return [n](std::vector<uint8_t>& b) { b.resize(n); }; };
    auto put = [](size_t off, uint32_t v) {
        return [off, v](std::vector<uint8_t>& b) {
            for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
        };
    };
    const size_t rec0 = l.headerLength();
    const size_t fh = record_file::kFileHeaderSize;
    std::vector<DamageCase> cases = {
        {"empty", cut(0), ReadCode::ShortHeader, 0, ReadCode::NotOpen},
        {"503 bytes", cut(fh - 1), ReadCode::ShortHeader, 0, ReadCode::NotOpen},
        {"no records", cut(rec0), ReadCode::Ok, 0, ReadCode::End},
        {"inside a record header", cut(rec0 + 50), ReadCode::Ok, 0, ReadCode::TruncatedRecord},
        {"inside a payload", cut(rec0 + 112 + 4), ReadCode::Ok, 0, ReadCode::TruncatedRecord},
        {"inside the last payload", cut(l.size - 1), ReadCode::Ok, kAllButLast, ReadCode::TruncatedRecord},
        {"video extradata -1", put(272 + 24, 0xFFFFFFFF), ReadCode::BadVideoExtradata, 0, ReadCode::NotOpen},
        {"video extradata huge", put(272 + 24, 0x7FFFFFFF), ReadCode::BadVideoExtradata, 0, ReadCode::NotOpen},
        {"last key frame -5", put(416 + 32, static_cast<uint32_t>(-5)), ReadCode::BadLastIFrame, 0, ReadCode::NotOpen},
        {"record size -1", put(rec0 + 24 + 32, 0xFFFFFFFF), ReadCode::Ok, 0, ReadCode::BadRecordSize},
        {"record size past the end", put(rec0 + 24 + 32, static_cast<uint32_t>(l.size)), ReadCode::Ok, 0,
         ReadCode::TruncatedRecord},
        {"record size huge", put(rec0 + 24 + 32, 0x7FFFFFFF), ReadCode::Ok, 0, ReadCode::BadRecordSize},
        {"key frame entry outside", put(16 + 4 * 30, 0x7FFFFFF0), ReadCode::Ok, kAllRecords, ReadCode::End},
    };
    if (l.videoExtradata > 0) cases.push_back({"header only", cut(fh), ReadCode::BadVideoExtradata, 0, ReadCode::NotOpen});
    if (l.lastIFrame > 3)
        cases.push_back({"inside the last key frame", cut(fh + l.videoExtradata + 3), ReadCode::BadLastIFrame, 0,
                         ReadCode::NotOpen});
    if (l.audio) {
        cases.push_back({"inside the audio image", cut(l.audioBlock() + 100), ReadCode::BadAudioBlock, 0, ReadCode::NotOpen});
        cases.push_back({"audio extradata -1", put(l.audioBlock() + 24, 0xFFFFFFFF), ReadCode::BadAudioExtradata, 0,
                         ReadCode::NotOpen});
        // the audio image and its extradata are then taken as the first records
        cases.push_back({"no audio block claimed", put(256, 0), ReadCode::Ok, kUnchecked, ReadCode::NotOpen});
        if (l.audioExtradata > 0)
            cases.push_back({"inside the audio extradata", cut(rec0 - 1), ReadCode::BadAudioExtradata, 0, ReadCode::NotOpen});
    }
    return cases;
}

}  // namespace zt
