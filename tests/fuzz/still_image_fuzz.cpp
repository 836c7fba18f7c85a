// libFuzzer entry for the still images of `zelmor read`: any bytes through the same checks (the
// header's picture size against the limit, then a decoding), and whatever passes through the
// plate engine, as `zelmor read` does. The size a header states must be the size that decodes:
// otherwise the limit could be passed by a picture larger than its header says.
//
// Build (clang; the fuzz target links the core library and the plate engine of a normal build,
// given by ZELMOR_FUZZ_CORE_DIR, default build/bin):
//   cmake --build build --target zelmor
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DZELMOR_FUZZ=ON
//   cmake --build build-fuzz --target still_image_fuzz
// Seeds: any small photos, e.g. /usr/share/doc/opencv-doc/examples/data/*.jpg and *.png.
// Run: build-fuzz/bin/still_image_fuzz -max_total_time=600 -jobs=4 -workers=4 -max_len=65536 CORPUS SEEDS
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "StillImage.h"
#include "base/GlobalProvider.h"
#include "client/CameraWrapper.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char folder[] = "/tmp/zelmor_fuzz_XXXXXX";
    if (mkdtemp(folder)) setenv("ZELMOR_BASE_DIR", folder, 1);
    cv::setNumThreads(0);
    GlobalProvider::IsVietnamCountryCode = true;
    Zelmor_ALPR_Core::CSharpWrapper::InitAll(true, false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    StillImageLimits limits;
    limits.maxPixels = 4LL * 1000 * 1000;  // the fuzzer's memory, not the command's limit
    const std::string why = CheckImageBytes(bytes, limits);
    Check(why.empty() || why == "not an image" || why == "image too large");
    if (!why.empty()) return 0;
    int64_t w = 0, h = 0;
    Check(ImageHeaderSize(bytes.data(), bytes.size(), w, h) && w > 0 && h > 0 && w * h <= limits.maxPixels);
    const cv::Mat decoded = cv::imdecode(bytes, cv::IMREAD_GRAYSCALE | cv::IMREAD_IGNORE_ORIENTATION);
    if (!decoded.empty()) Check(decoded.cols == w && decoded.rows == h);
    const auto plates = Zelmor_ALPR_Core::CSharpWrapper::Recognition(&bytes);
    if (plates)
        for (const auto& p : *plates) Check(p.confidence > 0 && p.confidence <= 1.0f);
    return 0;
}
