// The declared shape of an ONNX model's input, read from the file itself (OpenCV's importer does
// not tell it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelmor_image_processing {

// Dimensions of the first graph input that is not an initializer; -1 for a dimension without a
// fixed value. Throws std::runtime_error naming the file when it cannot be read or parsed.
std::vector<int64_t> onnx_input_shape(const std::string& path);

// The same for a model already in memory: the dimensions of the graph input called `name`, or of
// the first input that is not an initializer when `name` is empty. Throws std::runtime_error when
// the bytes are not a model or it has no such input.
std::vector<int64_t> onnx_model_input_shape(std::string_view model, std::string_view name = {});

}  // namespace zelmor_image_processing
