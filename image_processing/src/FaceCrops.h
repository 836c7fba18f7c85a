// The crops that detect_face cuts around faces, and the texts it writes for them. All crop
// arithmetic is unsigned, as the callers' records expect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Backends.h"

namespace zelmor_image_processing {

struct CropBox {
    unsigned x = 0, y = 0, width = 0, height = 0;
};

// One accepted face, kept for the length of a call.
struct FaceCropRecord {
    CropBox crop;
    unsigned serial = 0;
    cv::Point2f landmarks[5];
};

// The crop around a face of an image of cols x rows: 20 pixels beyond the face to the left, right
// and top and 30 below it (less at the left and top edges, shortened at the right and bottom
// ones), or nothing for an invalid face or a crop under min_width x min_height.
std::optional<CropBox> face_crop(const FaceBox& face, unsigned cols, unsigned rows, int32_t min_width,
                                 int32_t min_height);

// Whether a crop stays clear of the image's right and bottom edges, as the written crops must.
bool crop_writable(const CropBox& crop, unsigned cols, unsigned rows);

// "%d-%d-%d-%d-%d-%d_%d-%d": the first three landmarks relative to the crop, then its size.
std::string landmark_text(const FaceCropRecord& record);

// Faces are numbered across all cameras from 0 to 10,000,000, then from 0 again.
constexpr int32_t kLastFaceSerial = 10000000;
inline int32_t next_face_serial(int32_t serial) { return serial + 1 > kLastFaceSerial ? 0 : serial + 1; }

}  // namespace zelmor_image_processing
