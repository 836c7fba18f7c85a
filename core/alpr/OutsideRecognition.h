// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
// The outside recognition service's side of a reading: the crop of the plate image that goes out,
// and the rules by which an answer that comes back is taken into a reading (a track entry or an
// entry of a queued track copy).
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "alpr/AnalyzeResult.h"

// The region of a stored image sent for reading r: five plate heights tall, starting two and a half
// heights above the plate; five plate widths wide (the advanced detector's boxes are tight: 70
// pixels each side instead), then clamped to the recognition rectangle one pixel short of its
// far edges, and to the stored image. Empty when nothing of it lies in the image.
cv::Rect outside_crop_rect(const AnalyzeResult& r, bool advancedDetector, int32_t vaRectWidth, int32_t vaRectHeight,
                           cv::Size storedImage);

// An answer of the outside service for one request.
struct OutsideAnswer {
    OutsideAnswer(const char* text, float confidence, int32_t plateWidth, int32_t score3, bool isLowConf,
                  bool notFoundPlate, int16_t px, int16_t py)
        : licensePlateNumber(text), confidence(confidence), plateWidth(plateWidth), score3(score3),
          isLowConf(isLowConf), notFoundPlate(notFoundPlate), px(px), py(py) {}
    const char* licensePlateNumber = nullptr;
    float confidence = 0;    // percent
    int32_t plateWidth = 0;  // width of the found plate in pixels of the sent image
    int32_t score3 = 0;
    bool isLowConf = false;
    bool notFoundPlate = false;
    int16_t px = -1, py = -1;  // corner of the found plate in the sent image, -1 when not given
};

// Takes answer a into entry e, which holds the request. The found plate must lie where e's box
// is; a track entry is checked also for an empty answer (checkEmptyAnswer), a queued copy's entry
// only for an answer with a confidence. Afterwards e no longer waits.
void take_outside_answer(AnalyzeResult& e, const OutsideAnswer& a, bool checkEmptyAnswer);
