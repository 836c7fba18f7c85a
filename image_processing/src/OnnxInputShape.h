// The declared shape of an ONNX model's first input, read from the file itself (OpenCV's importer
// does not tell it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelmor_image_processing {

// Dimensions of the first graph input that is not an initializer; -1 for a dimension without a
// fixed value. Throws std::runtime_error naming the file when it cannot be read or parsed.
std::vector<int64_t> onnx_input_shape(const std::string& path);

}  // namespace zelmor_image_processing
