// Floor 3, analytics/ (includes platform, base, image_processing).
#include "analytics/ParkingPlates.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

#include "analytics/JpegText.h"
#include "base/Base64.h"
#include "base/Callback.h"
#include "base/ClientRecords.h"

namespace parking_plates {
namespace {

// Keeps the plate reader that a higher floor installs, and applies the rules for judging and
// confirming a plate. ReadFrame and PhilippinesMode work on a copy of the installed reader, so
// State's mutex is held only while the functions are copied and not while they run.
// calc_plate_score rates a text by itself, while detect_plate takes one entry of a list of
// readings and either accepts it or sends a crop to the client and waits for its answer.
struct State {
    std::mutex lock;
    Reader reader;
};
// Made on first use, so the engine's installation at load time never meets it unconstructed.
State& Current() {
    // Never deleted, so code that still runs while the program's static objects are destroyed
    // finds it alive.
    static State* state = new State;
    return *state;
}

}  // namespace

void Install(Reader reader) {
    State& s = Current();
    std::lock_guard<std::mutex> g(s.lock);
    s.reader = std::move(reader);
}

Reader Installed() {
    State& s = Current();
    std::lock_guard<std::mutex> g(s.lock);
    return s.reader;
}

std::optional<ParkingPlateList> ReadFrame(const cv::Mat& frame) {
    auto f = Installed().read;
    if (!f) return std::nullopt;
    std::optional<ParkingPlateList> list = f(frame);
    // The first 14 are kept in the engine's order. A failed read stays none, which differs from a
    // read that found an empty list.
    if (list && list->size() > size_t(kParkingPlateCount)) list->resize(kParkingPlateCount);
    return list;
}

bool PhilippinesMode() {
    auto f = Installed().philippines;
    return f ? f() : false;
}

}  // namespace parking_plates

namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Outside Philippines mode a plate read below this length has no confidence.
constexpr size_t kLocalMinLength = 7;

}  // namespace

int32_t calc_plate_score(int32_t y, const std::string& licensePlate, bool isJPPlate) {
    if (y == 0 || licensePlate.size() < 2) return 0;
    int32_t score = 3 * static_cast<int32_t>(std::count_if(licensePlate.begin(), licensePlate.end(), Digit));
    // One digit gives 3 and is raised to 6, the same as two digits.
    if (isJPPlate) return score == 3 ? 6 : score;
    if (parking_plates::PhilippinesMode()) return score;
    const std::string& t = licensePlate;
    // "51G-1234" has six digits, 18, and drops to 8. Few digits can take the score below zero:
    // "12A-BCDE" gives 6 - 10 = -4.
    if (t.size() == 8 && Digit(t[0]) && Digit(t[1]) && Letter(t[2]) && t[3] == '-') score -= 10;
    std::string bare;
    for (char c : t)
        if (c != '-' && c != '.' && c != ' ') bare += c;
    // "51G1-234.51" has nine characters without separators and ends in 1: eight digits give 24,
    // less 4 is 20. A text that lost 10 above cannot also lose this, as it has at most seven such
    // characters.
    if (t.back() == '1' && bare.size() == 9) score -= 4;
    return score;
}

cv::Rect ParkingPlateCrop(const ParkingPlate& p, int frameWidth, int frameHeight) {
    // A box at (150, 90) of 120 x 40 becomes (50, 20) of 280 x 220, which is 100 more on the left,
    // 60 on the right, 70 above and 110 below.
    cv::Rect r(p.x - 100, p.y - 70, p.width + 160, p.height + 180);
    r.x = std::max(r.x, 0);
    r.y = std::max(r.y, 0);
    // A crop from x 1700 with width 280 in a frame 1920 wide gets width 219. A box starting beyond
    // the edge gives zero or less, which detect_plate checks for.
    if (r.x + r.width >= frameWidth) r.width = frameWidth - r.x - 1;
    if (r.y + r.height >= frameHeight) r.height = frameHeight - r.y - 1;
    return r;
}

std::optional<std::string> detect_plate(const cv::Mat& img, int32_t cameraId, bool isUseOtherServerVA, bool useLPRServer,
                                        const ParkingPlateList& results, int32_t analyzeResultInd, float& conf) {
    // Set first, so an early return or a throw leaves 0 and not the caller's old value.
    conf = 0;
    if (analyzeResultInd < 0 || size_t(analyzeResultInd) >= results.size()) return std::nullopt;
    const ParkingPlate& reading = results[size_t(analyzeResultInd)];
    if (!isUseOtherServerVA) {
        conf = reading.confidence;
        if (!parking_plates::PhilippinesMode() && reading.text.size() < kLocalMinLength) conf = 0;
        return reading.text;
    }
    const cv::Rect crop = ParkingPlateCrop(reading, img.cols, img.rows);
    // A box the engine placed beyond the frame leaves nothing to send.
    if (crop.width <= 0 || crop.height <= 0 || (crop & cv::Rect(0, 0, img.cols, img.rows)) != crop)
        throw std::runtime_error("plate crop outside the frame");
    std::optional<std::string> jpeg = JpegBase64(img(crop));
    if (!jpeg) throw std::runtime_error("plate crop could not be encoded");
    // The picture travels in countryCode, and the client writes its answer into the same object,
    // which is why the event has to be synchronous.
    auto request = std::make_shared<Zelmor_ALPR_Core::ExAnalyzeResultCS>();
    request->countryCode = std::move(*jpeg);
    RaiseClientEvent(DETECT_LICENSE_PLATE_BY_OTHER_SERVER_VA_SYNC, ClientObject::Of(request), ClientObject(), cameraId,
                     useLPRServer ? 1 : 0);
    conf = request->confidence;
    const std::string& text = request->licensePlateNumber;
    // all_of is true for an empty text too, so no text and only blanks both give none; conf keeps
    // what the client wrote.
    if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; })) return std::nullopt;
    return text;
}
