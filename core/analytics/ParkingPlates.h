// Floor 3, analytics/ (includes platform, base, image_processing).
// The parking pass's plates: its one door to the plate engine's parking processor, and the two
// rules it applies to what the engine reads, calc_plate_score and detect_plate.
//
// The plate engine sits above this floor and installs its reader when the core is loaded (without
// one every read fails). The reader is called under the binding's engine_lock, since the engine's
// parking processor serves the parking threads of all cameras; both rules run without a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

// One plate found in the whole frame; a place without a reading has confidence 0.
struct ParkingPlate {
    std::string text;
    float confidence = 0;
    int32_t x = 0, y = 0, width = 0, height = 0;  // frame pixels
};

// The places of one read, in the engine's order (kParkingPlateCount at most).
using ParkingPlateList = std::vector<ParkingPlate>;
constexpr int kParkingPlateCount = 14;

namespace parking_plates {

struct Reader {
    // The plates of a BGR frame, given by header; none when the read fails or gives no list.
    std::function<std::optional<ParkingPlateList>(const cv::Mat& frame)> read;
    // The engine's Philippines mode.
    std::function<bool()> philippines;
};

// Replaces the installed reader (an empty function keeps the default: no plates, not Philippines).
void Install(Reader reader);
Reader Installed();

// The installed reader's plates, cut to kParkingPlateCount places.
std::optional<ParkingPlateList> ReadFrame(const cv::Mat& frame);
bool PhilippinesMode();

}  // namespace parking_plates

// How much a text read from the whole frame looks like a plate: 3 per digit. isJPPlate (the
// camera's outside-service flag) turns a single digit into 6 and skips the rest; otherwise, outside
// Philippines mode, a text of the shape "DDL-" of 8 characters loses 10 and then one that ends
// with "1" and has 9 characters without separators loses 4. 0 for y 0 or fewer than 2 characters.
int32_t calc_plate_score(int32_t y, const std::string& licensePlate, bool isJPPlate);

// The text and confidence of the plate results[analyzeResultInd]. Local (isUseOtherServerVA
// false): the engine's reading, whose confidence outside Philippines mode is 0 below 7 characters.
// Remote: a crop around the plate goes to the client as a JPEG in base64 (event
// DETECT_LICENSE_PLATE_BY_OTHER_SERVER_VA_SYNC, synchronous) and the text and confidence it wrote
// back are the answer; none when it wrote no text or only blanks. An index outside the list gives
// none with confidence 0. Encoding failures are thrown to the caller.
std::optional<std::string> detect_plate(const cv::Mat& img, int32_t cameraId, bool isUseOtherServerVA, bool useLPRServer,
                                        const ParkingPlateList& results, int32_t analyzeResultInd, float& conf);

// The crop of the remote case for a plate box in a frame of the given size: widened by 100 to
// the left, 70 upwards and 160 and 180 in all, its corner kept inside the frame and, when it
// reaches the right or bottom edge, ending one pixel short of it.
cv::Rect ParkingPlateCrop(const ParkingPlate& plate, int frameWidth, int frameHeight);
