// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
// One plate reading: the text and box of one plate found in one frame, with the bookkeeping that
// tracks, the outside recognition service and the analysis add to it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

class AnalyzeResult {
public:
    AnalyzeResult() = default;
    AnalyzeResult(const AnalyzeResult&) = default;
    // Both assignments copy the whole record; the source is left as it was.
    AnalyzeResult& operator=(const AnalyzeResult&) = default;
    AnalyzeResult& operator=(AnalyzeResult&& other) noexcept {
        *this = static_cast<const AnalyzeResult&>(other);
        return *this;
    }

    // Every field back to its construction value except trackDistance.
    void reset();
    // Every field of res except licensePlate, countryCode, ny and trackDistance.
    void copy(AnalyzeResult res);

    char licensePlate[64] = {};
    char countryCode[5] = {};
    float confidence = 0;
    int16_t plateIndex = -1;
    bool isWaitingServer = false;
    int16_t plateWidth = -1;
    int16_t ny = -1;
    int32_t matIndex = 0;
    float trackDistance = 0;
    int16_t x = 0, y = 0;
    int16_t originalX = -1, originalY = -1;
    int16_t width = 0, height = 0;
    int32_t detectionIndex = -1;
    int32_t score3 = 0;
    bool isHandFormat = false;
    bool isVN = false;
    bool isLowConf = false;
};

// The readings of one read: N places, one per candidate in the order the reader gave them, the
// unused ones with construction values (confidence 0). A read gives all N places or none (an
// empty array); the holder owns them, and they are freed together.
template <int N>
class ReadingArray {
public:
    static constexpr int kCount = N;

    ReadingArray() = default;
    // N places with construction values.
    static ReadingArray Make() {
        ReadingArray r;
        r.places_ = std::make_unique<std::array<AnalyzeResult, N>>();
        return r;
    }

    explicit operator bool() const { return places_ != nullptr; }
    friend bool operator==(const ReadingArray& r, std::nullptr_t) { return !r.places_; }
    static constexpr int size() { return N; }
    void reset() { places_.reset(); }

    AnalyzeResult& operator[](int i) { return (*places_)[static_cast<size_t>(i)]; }
    const AnalyzeResult& operator[](int i) const { return (*places_)[static_cast<size_t>(i)]; }
    // No places when empty.
    AnalyzeResult* begin() { return places_ ? places_->data() : nullptr; }
    AnalyzeResult* end() { return places_ ? places_->data() + N : nullptr; }
    const AnalyzeResult* begin() const { return places_ ? places_->data() : nullptr; }
    const AnalyzeResult* end() const { return places_ ? places_->data() + N : nullptr; }

private:
    std::unique_ptr<std::array<AnalyzeResult, N>> places_;
};

// The readings of one frame that the plate-reading worker gets from the plate engine or the
// advanced detector, and that the tracks take over.
using PlateReadings = ReadingArray<6>;
