/*
 * Makes street samples by running the zelmor program and reads their manifests back with regular
 * expressions. The parsed tracks then tell where an object's centre or whole body should be at a
 * given time.
 */
#include "support/StreetManifest.h"

#include <fstream>
#include <regex>
#include <sstream>

#include "support/LiveSupport.h"

namespace zt {

// The arguments go into the shell command unquoted, so one string can carry several options.
int WriteStreet(const std::string& video, const std::string& arguments) {
    // Only test data: the generator is not what is checked here, also under a sanitizer.
    return Run("TSAN_OPTIONS=exitcode=0 " + std::string(ZELMOR_TEST_BIN_DIR) + "/zelmor sample " + video +
               " --scene street --no-audio " + arguments + " >/dev/null 2>&1");
}

bool StreetTrack::markedAt(double t, int w, int h) const {
    double x = xAt(t), y = yAt(t);
    return presentAt(t) && x >= 0 && y >= 0 && x < w && y < h;
}

// Edges may touch the border: a body 40 wide fits from x = 20 to x = w - 20.
bool StreetTrack::wholeAt(double t, int w, int h) const {
    double x = xAt(t), y = yAt(t);
    return presentAt(t) && x - width / 2.0 >= 0 && x + width / 2.0 <= w && y - height / 2.0 >= 0 && y + height / 2.0 <= h;
}

// Objects are appended to m, so pass a fresh manifest. The fields read before a failure stay
// filled in.
bool ParseStreetManifest(const std::string& json, StreetManifest& m) {
    std::smatch g;
    if (!std::regex_search(json, g, std::regex(R"re("scene": "street", "fps": (\d+), "width": (\d+), "height": (\d+), .*"frames": (\d+))re")))
        return false;
    m.fps = std::stoi(g[1]);
    m.width = std::stoi(g[2]);
    m.height = std::stoi(g[3]);
    m.frames = std::stoi(g[4]);
    if (!std::regex_search(json, g, std::regex(R"re("cell": (\d+))re"))) return false;
    m.cell = std::stoi(g[1]);
    const std::string num = R"re((-?[\d.]+))re";
    // Keys, order and spacing must match exactly; an object written otherwise is passed over
    // without an error. Each num adds one group, which makes start groups 5 to 7 and end groups 8
    // to 10.
    const std::regex object(R"re(\{"id": (\d+), "class_id": (\d+), "class": "\w+", "marker": "\w+", "width": (\d+), "height": (\d+), )re"
                            R"re("start": \{"time": )re" + num + R"re(, "x": )re" + num + R"re(, "y": )re" + num +
                            R"re(\}, "end": \{"time": )re" + num + R"re(, "x": )re" + num + R"re(, "y": )re" + num +
                            R"re(\}, "rider_of": (\d+)\})re");
    for (std::sregex_iterator i(json.begin(), json.end(), object), end; i != end; ++i) {
        const auto& o = *i;
        StreetTrack t;
        t.id = std::stoi(o[1]);
        t.classId = std::stoi(o[2]);
        t.width = std::stoi(o[3]);
        t.height = std::stoi(o[4]);
        t.t0 = std::stod(o[5]);
        t.x0 = std::stod(o[6]);
        t.y0 = std::stod(o[7]);
        t.t1 = std::stod(o[8]);
        t.x1 = std::stod(o[9]);
        t.y1 = std::stod(o[10]);
        t.riderOf = std::stoi(o[11]);
        m.objects.push_back(t);
    }
    return !m.objects.empty();
}

}  // namespace zt
