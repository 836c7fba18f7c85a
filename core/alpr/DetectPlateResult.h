// Floor 5, alpr/ (includes nothing of ours: the advanced detector module includes it too).
// The record the core allocates and the advanced plate-detector module fills. The module is
// built on its own, so the layout is fixed: 24 bytes on the 64-bit natural alignment.
#pragma once

#include <cstddef>
#include <cstdint>

class __attribute__((visibility("default"))) DetectPlateResult {
public:
    static constexpr int maxPlates = 10;

    // The number of plates found (0 at construction).
    int16_t count;
    // maxPlates pointers, each to four values: x, y, width, height (pixels of the module's image).
    int16_t** boxes;
    // maxPlates scores (0 at construction).
    float* confidences;

    // Allocates the table, the ten boxes and the ten scores.
    DetectPlateResult();
    // Copies and assignments share the buffers: exactly one of the records that refer to them
    // may be released. Nothing is freed on destruction.
    DetectPlateResult(const DetectPlateResult&) = default;
    DetectPlateResult& operator=(const DetectPlateResult&) = default;
    DetectPlateResult& operator=(DetectPlateResult&&) = default;
    // Frees the boxes, the table and the scores and empties both pointers.
    void release();
};

static_assert(sizeof(DetectPlateResult) == 24);
static_assert(offsetof(DetectPlateResult, count) == 0);
static_assert(offsetof(DetectPlateResult, boxes) == 8);
static_assert(offsetof(DetectPlateResult, confidences) == 16);
