#include "FaceCrops.h"

#include <cstdio>

namespace zelmor_image_processing {

std::optional<CropBox> face_crop(const FaceBox& f, unsigned cols, unsigned rows, int32_t min_width,
                                 int32_t min_height) {
    if (!f.flag || !(f.x1 < f.x2) || !(f.y1 < f.y2) || f.x1 < 0 || f.y1 < 0 || f.x2 < 0 || f.y2 < 0) return std::nullopt;
    CropBox c;
    c.x = f.x1 < 20 ? 0u : static_cast<unsigned>(f.x1 - 20.0f);
    c.y = f.y1 < 20 ? 0u : static_cast<unsigned>(f.y1 - 20.0f);
    c.width = static_cast<unsigned>(f.x2 - f.x1 + 40.0f);
    c.height = static_cast<unsigned>(f.y2 - f.y1 + 50.0f);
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
    std::snprintf(text, sizeof text, "%d-%d-%d-%d-%d-%d_%d-%d", static_cast<int>(r.landmarks[0].x) - x,
                  static_cast<int>(r.landmarks[0].y) - y, static_cast<int>(r.landmarks[1].x) - x,
                  static_cast<int>(r.landmarks[1].y) - y, static_cast<int>(r.landmarks[2].x) - x,
                  static_cast<int>(r.landmarks[2].y) - y, static_cast<int>(r.crop.width),
                  static_cast<int>(r.crop.height));
    return text;
}

}  // namespace zelmor_image_processing
