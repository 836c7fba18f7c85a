/*
 * Builds what a test of the loaded module needs around a call and reads back what the call did.
 * Result buffers start out filled with known values, so a check after the call can tell written
 * places from unwritten ones. The library is opened through a process-wide cache, while standard
 * error is redirected to a temporary file for the length of one call. The network writers pair a
 * small cfg with hand-computed biases and weights, so the detections follow by arithmetic, and the
 * painted pictures supply matching input for the colour network.
 */
#include "ModuleTestSupport.h"

#include "support/LiveSupport.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "base/Base64.h"

namespace ipt {

// The pointer lists aim into this object's own buffers, so a copy of the object would still hand
// out the original's memory. The id list has one extra entry that serves as its guard.
FaceOutputs::FaceOutputs()
    : images(kFaceSlots, std::vector<char>(kFaceImageBytes + kGuard, 'g')),
      texts(kFaceSlots, std::vector<char>(kFaceTextBytes + kGuard, 'g')), ids(kFaceSlots + 1, kCanary) {
    for (auto& b : images) image_ptrs.push_back(b.data());
    for (auto& b : texts) text_ptrs.push_back(b.data());
}

bool FaceOutputs::guards_intact() const {
    for (int i = 0; i < kFaceSlots; ++i)
        for (int k = 0; k < kGuard; ++k)
            if (images[i][kFaceImageBytes + k] != 'g' || texts[i][kFaceTextBytes + k] != 'g') return false;
    return ids[kFaceSlots] == kCanary;
}

// The first byte of a buffer is enough: even an empty string puts its terminator over the 'g'.
bool FaceOutputs::untouched_from(int slot) const {
    for (int i = slot; i < kFaceSlots; ++i)
        if (images[i][0] != 'g' || texts[i][0] != 'g' || ids[i] != kCanary) return false;
    return true;
}

// The length is bounded by the slot size, so an unterminated output is not read into the guard
// bytes.
std::string FaceOutputs::text(int i) const { return std::string(texts[i].data(), strnlen(texts[i].data(), kFaceTextBytes)); }

cv::Mat FaceOutputs::image(int i) const {
    const auto bytes = base64_decode(std::string_view(images[i].data(), strnlen(images[i].data(), kFaceImageBytes)));
    return bytes ? cv::imdecode(*bytes, cv::IMREAD_COLOR) : cv::Mat();
}

std::string module_path(const std::string& file_name) { return std::string(ZELMOR_TEST_BIN_DIR) + "/" + file_name; }

const Module& open_module(const std::string& file_name) {
    // Held during dlopen too, so two threads asking for the same name cannot both open it.
    static std::mutex lock;
    static std::map<std::string, Module> opened;
    std::lock_guard<std::mutex> guard(lock);
    auto it = opened.find(file_name);
    // References into a std::map survive later insertions, so callers may keep the one returned
    // here.
    if (it != opened.end()) return it->second;
    Module m;
    // RTLD_NOW makes unresolved symbols fail here and not at the first call; RTLD_LOCAL keeps the
    // module's symbols from resolving those of libraries loaded later.
    m.handle = dlopen(module_path(file_name).c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(m.handle, nullptr) << dlerror();
    if (m.handle) {
        m.initialize = reinterpret_cast<initialize_fn>(dlsym(m.handle, "initialize"));
        m.initcam = reinterpret_cast<initcam_fn>(dlsym(m.handle, "initcam"));
        m.updatecam = reinterpret_cast<updatecam_fn>(dlsym(m.handle, "updatecam"));
        m.detect = reinterpret_cast<detect_fn>(dlsym(m.handle, "detect"));
        m.detect_face = reinterpret_cast<detect_face_fn>(dlsym(m.handle, "detect_face"));
        m.detect_parking_lot = reinterpret_cast<detect_parking_lot_fn>(dlsym(m.handle, "detect_parking_lot"));
    }
    // A failed open is cached as well, with all its pointers null.
    return opened.emplace(file_name, m).first->second;
}

// The lock is not recursive, so f must not capture again. Whatever other threads write to
// descriptor 2 meanwhile lands in the text too.
std::string capture_stderr(const std::function<void()>& f) {
    static std::mutex lock;  // one capture at a time: file descriptor 2 belongs to the process
    std::lock_guard<std::mutex> guard(lock);
    char name[] = "/tmp/zelmor_stderr_XXXXXX";
    const int fd = mkstemp(name);
    // Text buffered before the call has to leave now, or it would end up in the capture.
    std::fflush(stderr);
    std::cerr.flush();
    const int saved = dup(2);
    dup2(fd, 2);
    try {
        f();
    } catch (...) {
        std::cerr.flush();
        dup2(saved, 2);
        close(saved);
        close(fd);
        std::remove(name);
        throw;
    }
    std::cerr.flush();
    std::fflush(stderr);
    // Restored only after both flushes, so that the last buffered output of f still reaches the
    // file.
    dup2(saved, 2);
    close(saved);
    close(fd);
    std::string text = zt::ReadText(name);
    std::remove(name);
    return text;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no empty line, but a blank line in the middle counts: "a\n\nb" gives
    // three.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

int count_lines_starting(const std::string& text, const std::string& prefix) {
    int n = 0;
    for (const std::string& l : lines_of(text)) n += l.rfind(prefix, 0) == 0;
    return n;
}

// With 3 blocks of 4 ints, data holds 16: the pointers start at 0, 4 and 8, and ints 12 to 15 are
// the spare block, which gets no pointer.
Blocks::Blocks(int blocks, int ints_per_block)
    : ints(ints_per_block), data(std::size_t(blocks + 1) * ints_per_block, kCanary), ptrs(blocks) {
    for (int i = 0; i < blocks; ++i) ptrs[i] = data.data() + std::size_t(i) * ints;
}

bool Blocks::untouched(int from_block) const {
    for (std::size_t i = std::size_t(from_block) * ints; i < data.size(); ++i)
        if (data[i] != kCanary) return false;
    return true;
}

bool Blocks::tail_untouched(int from_int) const {
    for (std::size_t b = 0; b < data.size() / ints; ++b)
        for (int i = from_int; i < ints; ++i)
            if (data[b * ints + i] != kCanary) return false;
    return true;
}

// A matrix that is empty or wraps foreign memory has no buffer record and counts as 0.
int refcount(const cv::Mat& m) { return m.u ? m.u->refcount : 0; }

namespace {

constexpr int kClasses = 80;
constexpr int kRowFloats = 5 + kClasses;

void write_pair(const std::string& folder, const std::string& cfg, std::size_t per_filter, const std::vector<float>& bias,
                const std::vector<float>& weights) {
    // The names are appended directly, so folder must end with a slash.
    std::filesystem::create_directories(folder + "cfg");
    std::ofstream(folder + "cfg/yolov4-tiny.cfg") << cfg;
    std::ofstream w(folder + "yolov4-tiny.weights", std::ios::binary);
    // Darknet reads the image counter as 64 bits from version 0.2 on, hence the uint64_t that
    // follows.
    const int32_t version[3] = {0, 2, 0};
    const uint64_t seen = 0;
    w.write(reinterpret_cast<const char*>(version), sizeof version);
    w.write(reinterpret_cast<const char*>(&seen), sizeof seen);
    w.write(reinterpret_cast<const char*>(bias.data()), std::streamsize(bias.size() * sizeof(float)));
    w.write(reinterpret_cast<const char*>(weights.data()), std::streamsize(weights.size() * sizeof(float)));
    EXPECT_EQ(weights.size(), bias.size() * per_filter);
}

// One convolution of kernel x kernel with stride kernel, then the yolo layer.
std::string yolo_cfg(int size, int kernel, int anchor) {
    std::ostringstream c;
    c << "[net]\nwidth=" << size << "\nheight=" << size << "\nchannels=3\n\n"
      << "[convolutional]\nfilters=" << kRowFloats << "\nsize=" << kernel << "\nstride=" << kernel
      << "\npad=0\nactivation=linear\n\n"
      << "[yolo]\nmask=0\nanchors=" << anchor << ',' << anchor << "\nclasses=" << kClasses << "\nnum=1\n";
    return c.str();
}

}  // namespace

void write_constant_darknet(const std::string& folder) {
    // With all weights zero the picture has no influence: each cell outputs these biases. The
    // sigmoid of 3 is about 0.95, so objectness times class 2 gives about 0.91.
    std::vector<float> bias(kRowFloats, -10.0f);
    bias[0] = bias[1] = bias[2] = bias[3] = 0.0f;  // centred in the cell, one anchor (one cell) wide
    bias[4] = 3.0f;                                // objectness
    bias[5 + 2] = 3.0f;                            // class 2
    write_pair(folder, yolo_cfg(32, 1, 1), 3, bias, std::vector<float>(kRowFloats * 3, 0.0f));
}

void write_colour_darknet(const std::string& folder, int anchor_cells) {
    // One 8 x 8 convolution with stride 8 sums each cell: a cell full of red or green gives the
    // logit 20 - 10, an empty one -10.
    constexpr int kKernel = 8, kTaps = kKernel * kKernel;
    constexpr float kPerPixel = 20.0f / kTaps;
    std::vector<float> bias(kRowFloats, -20.0f);
    std::vector<float> weights(std::size_t(kRowFloats) * 3 * kTaps, 0.0f);  // [filter][channel R, G, B][tap]
    auto from = [&](int filter, int channel) {
        // Filter 4, channel 1 starts at (4 * 3 + 1) * 64 = 832.
        std::fill_n(weights.begin() + (std::size_t(filter) * 3 + channel) * kTaps, kTaps, kPerPixel);
    };
    bias[0] = bias[1] = bias[2] = bias[3] = 0.0f;
    bias[4] = bias[5 + 0] = bias[5 + 2] = -10.0f;
    from(4, 0);      // objectness from red ...
    from(4, 1);      // ... or green
    from(5 + 0, 0);  // person from red
    from(5 + 2, 1);  // car from green
    write_pair(folder, yolo_cfg(64, kKernel, 8 * anchor_cells), 3 * kTaps, bias, weights);
}

cv::Mat colour_cells(int cols, int rows, const std::vector<cv::Point>& red, const std::vector<cv::Point>& green) {
    cv::Mat img(rows, cols, CV_8UC3, cv::Scalar::all(0));
    auto paint = [&](const cv::Point& c, const cv::Scalar& colour) {
        // Neighbouring cells share their computed edge, so sizes not divisible by 8 leave no gaps:
        // 100 columns give 0-12, 12-25 and so on up to 100.
        const int x0 = c.x * cols / 8, x1 = (c.x + 1) * cols / 8, y0 = c.y * rows / 8, y1 = (c.y + 1) * rows / 8;
        cv::rectangle(img, cv::Rect(x0, y0, x1 - x0, y1 - y0), colour, cv::FILLED);
    };
    for (const cv::Point& c : red) paint(c, cv::Scalar(0, 0, 255));
    for (const cv::Point& c : green) paint(c, cv::Scalar(0, 255, 0));
    return img;
}

}  // namespace ipt
