// Helpers of the image-processing tests: the built module opened by dlopen, standard error
// captured around a call, result blocks with canaries, and Darknet networks of known output.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ImageProcessingModule.h"

namespace ipt {

using namespace zelmor_image_processing;

// The six exports of one built module (asserts when a name is missing).
struct Module {
    void* handle = nullptr;
    initialize_fn initialize = nullptr;
    initcam_fn initcam = nullptr;
    updatecam_fn updatecam = nullptr;
    detect_fn detect = nullptr;
    detect_face_fn detect_face = nullptr;
    detect_parking_lot_fn detect_parking_lot = nullptr;
};
std::string module_path(const std::string& file_name);
// Opened once per process and never closed, as the core does.
const Module& open_module(const std::string& file_name = kModuleFileName);

// Runs f with file descriptor 2 sent to a file and returns what was written there.
std::string capture_stderr(const std::function<void()>& f);
std::vector<std::string> lines_of(const std::string& text);
int count_lines_starting(const std::string& text, const std::string& prefix);

constexpr int32_t kCanary = -123456;

// Caller-side result blocks as the core allocates them: `blocks` of `ints` int32 each, all filled
// with kCanary, plus one spare block after them that must never be written.
struct Blocks {
    Blocks(int blocks, int ints);
    int32_t** pointers() { return ptrs.data(); }
    const int32_t* block(int i) const { return data.data() + std::size_t(i) * ints; }
    bool untouched(int from_block) const;  // every int of blocks from_block.. (spare included) is kCanary
    bool tail_untouched(int from_int) const;  // ints from_int.. of every block are kCanary
    int ints;
    std::vector<int32_t> data;
    std::vector<int32_t*> ptrs;
};

// The caller's ten face outputs of detect_face, each followed by guard bytes that must never be
// written; unwritten bytes are 'g', unwritten ids kCanary.
struct FaceOutputs {
    static constexpr int kGuard = 64;
    FaceOutputs();
    char** images_out() { return image_ptrs.data(); }
    char** texts_out() { return text_ptrs.data(); }
    int32_t* ids_out() { return ids.data(); }
    bool guards_intact() const;
    bool untouched_from(int slot) const;  // the outputs from slot on were never written
    std::string text(int i) const;
    cv::Mat image(int i) const;  // the JPEG of slot i decoded from its base64; empty when it is none
    std::vector<std::vector<char>> images, texts;
    std::vector<char*> image_ptrs, text_ptrs;
    std::vector<int32_t> ids;
};

// The reference count of a matrix's pixel buffer.
int refcount(const cv::Mat& m);

// A Darknet pair written into `folder` as cfg/yolov4-tiny.cfg and yolov4-tiny.weights.
//  - constant: 32 x 32 input, one cell per input pixel, every cell the same box 1/32 of the
//    picture wide of class 2 (over 300 boxes, none overlapping);
//  - colour: 64 x 64 input in 8 x 8 cells; a cell painted red holds a person, one painted
//    green a car, centred on the cell and anchor_cells cells wide and high.
void write_constant_darknet(const std::string& folder);
void write_colour_darknet(const std::string& folder, int anchor_cells);
// A picture of cols x rows split into 8 x 8 cells, black but for the cells given (column, row).
cv::Mat colour_cells(int cols, int rows, const std::vector<cv::Point>& red, const std::vector<cv::Point>& green);

}  // namespace ipt
