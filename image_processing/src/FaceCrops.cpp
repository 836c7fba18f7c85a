/*
 * Turns a detected face into a padded crop, tests whether that crop keeps clear of the image's far
 * edges, and writes its landmarks as text. The functions keep no state, and landmark_text expects
 * the crop already stored in its record.
 */
#include "FaceCrops.h"

#include <cstdio>
#include <limits>

namespace zelmor_image_processing {

namespace {

// Truncation toward zero that saturates instead of overflowing, for coordinates of any detector.
template <class T>
T truncated(float v) {
    // NaN fails both range comparisons below, so it must be caught before the cast, which is
    // undefined for it.
    if (!(v == v)) return 0;
    if (v <= float(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    // The int maximum rounds up to 2147483648 as a float, so >= is needed to keep that value from
    // the cast.
    if (v >= float(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

}  // namespace

std::optional<CropBox> face_crop(const FaceBox& f, unsigned cols, unsigned rows, int32_t min_width,
                                 int32_t min_height) {
    if (!f.flag || !(f.x1 < f.x2) || !(f.y1 < f.y2) || f.x1 < 0 || f.y1 < 0 || f.x2 < 0 || f.y2 < 0) return std::nullopt;
    CropBox c;
    c.x = f.x1 < 20 ? 0u : truncated<unsigned>(f.x1 - 20.0f);
    c.y = f.y1 < 20 ? 0u : truncated<unsigned>(f.y1 - 20.0f);
    c.width = truncated<unsigned>(f.x2 - f.x1 + 40.0f);
    c.height = truncated<unsigned>(f.y2 - f.y1 + 50.0f);
    // Shortens the width by at most 25 pixels. With cols 640 and a face from 600 to 630, x is 580
    // and the width goes 70, 65, 60, 55, ending at 635. The width starts at 40 or more, so it
    // can't wrap below zero.
    for (int i = 0; i < 5; ++i)
        if (c.x + c.width >= cols) c.width -= 5;
    for (int i = 0; i < 6; ++i)
        if (c.y + c.height >= rows) c.height -= 5;
    if (c.x <= cols && c.y <= rows && c.width <= cols && c.height <= rows && c.width >= static_cast<unsigned>(min_width) &&
        c.height >= static_cast<unsigned>(min_height))
        return c;
    return std::nullopt;
}

bool crop_writable(const CropBox& c, unsigned cols, unsigned rows) {
    return c.x < cols && c.y < rows && c.x + c.width < cols - 2 && c.y + c.height < rows - 2;
}

std::string landmark_text(const FaceCropRecord& r) {
    const int x = static_cast<int>(r.crop.x), y = static_cast<int>(r.crop.y);
    char text[128];
    // Subtracts in long long because a saturated coordinate minus the origin can leave the range
    // of int.
    auto rel = [](float v, int origin) { return static_cast<long long>(truncated<int>(v)) - origin; };
    std::snprintf(text, sizeof text, "%lld-%lld-%lld-%lld-%lld-%lld_%u-%u", rel(r.landmarks[0].x, x), rel(r.landmarks[0].y, y),
                  rel(r.landmarks[1].x, x), rel(r.landmarks[1].y, y), rel(r.landmarks[2].x, x), rel(r.landmarks[2].y, y),
                  r.crop.width, r.crop.height);
    return text;
}

}  // namespace zelmor_image_processing
