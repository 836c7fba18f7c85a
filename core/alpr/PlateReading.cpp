// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
// Reading the frames of a batch and the text rules of plate readings.
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include <opencv2/imgproc.hpp>

#include "alpr/ALPRCore.h"
#include "alpr/SimpleLPR_API.h"
#include "base/Callback.h"
#include "base/ClientObject.h"
#include "base/GlobalProvider.h"

namespace {

using alpr_detail::IsDigit;
using alpr_detail::IsLetter;

// read_frame is the path both entry points share: it masks and down-scales a frame, then has the
// advanced detector or the engine read it. analyze_first hands the newest frame's readings back to
// its caller, while analyze stores the image of an older frame and puts its readings into the
// tracks itself. The functions after them judge and rewrite plate text without touching images,
// and calc_score3 is the measure by which valid_analyze_result keeps or drops a batch.
bool PhilippinesMode() { return simpleLPR->isPhilipinCountryCode; }

// Text longer than the field is cut, and the field stays terminated.
void CopyText(char* dst, size_t size, const std::string& src) {
    std::snprintf(dst, size, "%s", src.c_str());
}

// Down-scales the frame; when it was made smaller and has no full-size copy yet, the pixels
// before down-scaling become that copy (no extra copy is made), so that the readings' boxes are
// given in the crop's own pixels, the same space as the slot's rectangle size.
void ResizeKeepingCrop(ALPRCoreData* mData, MatData* matData) {
    cv::Mat before = matData->image;
    resize_mat(mData, matData->image);
    if (!matData->original && matData->image.size() != before.size())
        matData->original = std::make_unique<MatData>(before);
}

// Times one engine read of the worker for its counters.
class ReadTimer {
public:
    explicit ReadTimer(ALPRCore* core) : core_(core), start_(std::chrono::steady_clock::now()) {}
    ~ReadTimer() {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_);
        core_->note_read(static_cast<uint64_t>(us.count()));
    }
    ReadTimer(const ReadTimer&) = delete;
    ReadTimer& operator=(const ReadTimer&) = delete;

private:
    ALPRCore* core_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace

// Wider than 1980 shrinks both sides to 85 percent, so 2000 x 1000 becomes 1700 x 850. From 1401
// to 1980 the slot's limits apply: 1600 x 900 with maxWidth 1280 has a scale of 80 and becomes
// 1280 x 720. Once the width limit is used the height limit is not tested. Narrower images stay as
// they are.
void resize_mat(ALPRCoreData* mData, cv::Mat& mat) {
    const int w = mat.cols;
    const int h = mat.rows;
    cv::Size size;
    if (w > 1980) {
        size = cv::Size(static_cast<int>(w * 0.85), static_cast<int>(h * 0.85));
    } else if (w > 1400) {
        // Both limits are read once, so the test and the new size agree even if another thread
        // changes them meanwhile.
        const int32_t maxWidth = mData->maxWidth.load();
        const int32_t maxHeight = mData->maxHeight.load();
        if (w > maxWidth) {
            float scale = maxWidth * 100.0f / w;
            size = cv::Size(maxWidth, static_cast<int>(static_cast<double>(h) * scale / 100.0));
        } else if (h > maxHeight) {
            float scale = maxHeight * 100.0f / h;
            size = cv::Size(static_cast<int>(static_cast<double>(w) * scale / 100.0), maxHeight);
        } else {
            return;
        }
    } else {
        return;
    }
    if (size.width <= 0 || size.height <= 0) return;
    // The result goes into a new Mat and replaces only this header. ResizeKeepingCrop relies on
    // it: its second header still refers to the full-size pixels.
    cv::Mat out;
    cv::resize(mat, out, size, 0, 0, cv::INTER_LINEAR);
    mat = out;
}

cv::Mat draw_mask(const cv::Mat& mat, ALPRCoreData* mData) {
    cv::Mat copy = mat.clone();
    for (const cv::Rect& r : mData->maskRects) cv::rectangle(copy, r, cv::Scalar(255, 255, 255), cv::FILLED);
    return copy;
}

PlateReadings ALPRCore::read_frame(MatData* matData, ALPRCoreData* mData, bool newest) {
    if (mData->useOtherServerVA) matData->copy();
    if (GlobalProvider::IsDebugCamera(mData->cameraId)) show_debug_frame(matData, mData);
    // Created after the debug view so that drawing is not counted. Its destructor reports on each
    // way out below, failed reads included, and the time covers masking and down-scaling.
    ReadTimer timer(this);
    // The mask is painted at full crop size, then the frame and its masked copy are down-scaled.
    const bool masking = !mData->maskRects.empty();
    cv::Mat masked;
    // Painted on a clone, so the frame that is stored and later cropped for sending shows no white
    // areas.
    if (masking) masked = draw_mask(matData->image, mData);
    ResizeKeepingCrop(mData, matData);
    if (masking) resize_mat(mData, masked);
    const cv::Mat& image = masking ? masked : matData->image;
    if (mData->useAdvancedDetectPlate.load()) return advanced_detect_plate(image, matData);
    if (GlobalProvider::IsSimpleDetectDebug()) {
        // The two flags serve as indexes: a newest frame with masks gives "Simple detect 3", an
        // older one without gives "Simple detect 2".
        static const char* const kEvents[2][2] = {{"Simple detect 2", "Simple detect 1"},
                                                  {"Simple detect 4", "Simple detect 3"}};
        RaiseClientEvent(LOG_D, ClientObject::Text(kEvents[newest][masking]), {}, 0, 0);
    }
    // The newest frame never uses the light-balanced read.
    const bool ok = !newest && matData->lightBalance ? reader().AnalyzeFromMatNoise(image, mData->autoLightBalance)
                                                     : reader().AnalyzeFromMat(image);
    if (!ok) return {};
    // With a full-size copy at hand, both sizes go to the engine so that the boxes can be given in
    // pixels of the crop instead of the smaller image.
    if (matData->original) {
        ConvertOriginal convert{matData->original->image.cols, matData->original->image.rows, matData->image.cols,
                                matData->image.rows};
        return reader().GetResult(&convert);
    }
    return reader().GetResult(nullptr);
}

PlateReadings ALPRCore::analyze_first(MatData* matData, ALPRCoreData* mData) {
    if (!matData) return {};
    return read_frame(matData, mData, true);
}

void ALPRCore::analyze(MatData* matData, ALPRCoreData* mData) {
    if (!matData) return;
    PlateReadings results = read_frame(matData, mData, false);
    if (!results) return;
    DetectMatData* stored = push_detect_mat(matData);
    // The id is noted before the readings are placed, and the two calls after that go by the id
    // instead of the pointer.
    int32_t id = stored->matIndex;
    set_analyze_result(std::move(results), mData, stored);
    // When no reading was kept that refers to this image, nothing else here would take it out of
    // the store.
    if (detect_mat_use_count(id) == 0) remove_detect_mat(id);
}

// One good reading keeps the whole batch, weak ones included. If there is none, the batch is
// released here and the caller's results are empty afterwards. With the advanced detector the
// readings are accepted unjudged.
bool valid_analyze_result(ALPRCoreData* mData, PlateReadings& results) {
    if (!results) return false;
    if (mData->useAdvancedDetectPlate.load()) return true;
    for (const AnalyzeResult& r : results) {
        if (r.confidence > 0.4f && calc_score3(r.y, r.width, r.height, r.licensePlate, mData->useOtherServerVA) > 5)
            return true;
    }
    results.reset();
    return false;
}

// Three points a digit, less deductions for shapes that look misread: "51F-123.45" scores 21.
// "51F-1231" has six digits for 18 and loses 10 for its eight-character form, leaving 8.
// "51F-123.451" scores 24 and loses 4, because it ends in 1 and has nine characters without
// separators.
int32_t calc_score3(int16_t y, int16_t w, int16_t h, const char* licensePlate, bool isJPPlate) {
    const char* text = licensePlate ? licensePlate : "";
    const size_t len = std::strlen(text);
    if (y == 0 || len < 2 || w < 5 || h < 2) return 0;
    int32_t s = 0;
    for (size_t i = 0; i < len; ++i)
        if (IsDigit(text[i])) s += 3;
    if (isJPPlate) {
        // A single digit would score 3 and fail the "above 5" test of valid_analyze_result; 6 lets
        // it through.
        if (s == 3) return 6;
        // A box 10 wide and 50 high has a ratio of 0.2 and scores nothing.
        if (static_cast<float>(w) / static_cast<float>(h) < 0.21f) return 0;
        return s;
    }
    if (!PhilippinesMode()) {
        if (len == 8 && IsDigit(text[0]) && IsDigit(text[1]) && IsLetter(text[2]) && text[3] == '-') s -= 10;
        if (text[len - 1] == '1') {
            size_t stripped = 0;
            for (size_t i = 0; i < len; ++i)
                if (text[i] != '-' && text[i] != '.' && text[i] != ' ') ++stripped;
            if (stripped == 9) s -= 4;
        }
    }
    return s;
}

// Compares just the first character of subStr: "ab" in "abac" gives 2. The dash count in
// format_vn_plate needs no more than that.
int32_t count_sub_string(const char* str, const char* subStr) {
    if (!str || !subStr || !subStr[0]) return 0;
    int32_t n = 0;
    for (const char* p = str; *p; ++p)
        if (*p == subStr[0]) ++n;
    return n;
}

// Works in two directions: it takes the VN code away from a doubtful reading of another form, and
// gives it to a confident reading that has the form but not the code. A VN reading of 0.9 or more
// is left alone.
void format_vn_plate(AnalyzeResult* res, ALPRCoreData*) {
    if (!res) return;
    const std::string text = res->licensePlate;
    const bool vn = std::strcmp(res->countryCode, "VN") == 0;
    if (vn && res->confidence < 0.9f) {
        // The length test comes first and covers the fixed positions after it. A text such as
        // "5F-12-34" loses its country code but keeps its text and confidence.
        if (text.size() > 7 && text[2] == '-' && text[5] == '-' && count_sub_string(text.c_str(), "-") == 2 &&
            (IsLetter(text[0]) || IsLetter(text[1]))) {
            res->countryCode[0] = '\0';
        }
        return;
    }
    if (vn) return;
    if (res->confidence > 0.9f) {
        std::string t;
        for (char c : text)
            if (c != '.' && c != '-' && c != ' ') t += c;
        // More than seven characters are needed so that at least two digits remain after the dot
        // in the text built below.
        if (t.size() <= 7 || !IsDigit(t[0]) || !IsDigit(t[1]) || !IsLetter(t[2])) return;
        for (size_t i = 3; i < t.size(); ++i)
            if (!IsDigit(t[i])) return;
        // "51F12345" at 0.95 becomes "51F-123.45" with VN and about 0.90. Calling this again
        // changes nothing more: even below 0.9, the third character is a letter and not a dash.
        res->confidence -= 0.05f;
        CopyText(res->countryCode, sizeof(res->countryCode), "VN");
        std::string formatted = t.substr(0, 3) + "-" + t.substr(3, 3) + "." + t.substr(6);
        CopyText(res->licensePlate, sizeof(res->licensePlate), formatted);
        res->isHandFormat = true;
    }
}

// One digit is enough, so "A1" passes and "ABC" does not. The negated comparison also turns away a
// NaN confidence.
bool is_plate_number(const char* plate, float conf) {
    if (!(conf > 0.4f) || !plate) return false;
    size_t len = std::strlen(plate);
    if (len < 2) return false;
    for (size_t i = 0; i < len; ++i)
        if (IsDigit(plate[i])) return true;
    return false;
}
