// Reads real photographs of plates through the plate engine as it ships (the wrapper's still-image
// reading, as `zelmor read` does it), on one core, and prints per kind of photo (the file name's
// prefix, such as car_ or moto_):
//   - exact top-1 text: the most confident reading's text equals a label's, ignoring '-', '.',
//     spaces and case;
//   - plate found: with boxes in the labels, a returned box overlapping a labelled one; without
//     (0 0 0 0), any plate returned;
//   - median and 95th percentile milliseconds per photo (the analysis of the decoded grey image).
//
// Folders and their country mode: plates-vn in Vietnam mode, plates-ph in Philippine mode. Each
// NAME.jpg has NAME.txt, one line per plate: NAME.jpg <TAB> x <TAB> y <TAB> w <TAB> h <TAB> TEXT.
// The photos live outside the repository; without them the program says so and succeeds.
//
//   plate_real [--data DIR] [--only vn|ph] [--verbose]   DIR: the folder holding plates-vn/ and plates-ph/
//              (default: $ZELMOR_SHARED_DATA, else the first shared/data above the source tree)
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>


#include "BenchCommon.h"
#include "alpr/SimpleLPR_API.h"

namespace fs = std::filesystem;

namespace {

struct Label {
    cv::Rect box;       // empty when the labels carry no box
    std::string text;   // normalised; empty when not labelled
};

struct Photo {
    fs::path file;
    std::string kind;
    std::vector<Label> labels;
};

std::string Normalised(const std::string& s) {
    std::string out;
    for (unsigned char c : s)
        if (c != '-' && c != '.' && !std::isspace(c)) out += static_cast<char>(std::toupper(c));
    return out;
}

std::vector<Photo> LoadFolder(const fs::path& dir) {
    std::vector<Photo> photos;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) {
        if (e.path().extension() != ".jpg") continue;
        Photo p;
        p.file = e.path();
        const std::string stem = e.path().stem().string();
        const size_t us = stem.find('_');
        p.kind = us == std::string::npos ? stem : stem.substr(0, us);
        std::ifstream in(fs::path(e.path()).replace_extension(".txt"));
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::vector<std::string> f;
            std::stringstream ss(line);
            for (std::string part; std::getline(ss, part, '\t');) f.push_back(part);
            if (f.size() < 5) continue;
            Label l;
            l.box = cv::Rect(std::atoi(f[1].c_str()), std::atoi(f[2].c_str()), std::atoi(f[3].c_str()), std::atoi(f[4].c_str()));
            if (f.size() > 5) l.text = Normalised(f[5]);
            p.labels.push_back(l);
        }
        photos.push_back(std::move(p));
    }
    std::sort(photos.begin(), photos.end(), [](const Photo& a, const Photo& b) { return a.file < b.file; });
    return photos;
}

struct Tally {
    int photos = 0, labelled = 0, exact = 0, found = 0;
    std::vector<double> ms;
};

double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
}

fs::path DefaultData() {
    if (const char* env = std::getenv("ZELMOR_SHARED_DATA"); env && *env) return env;
    for (fs::path p = fs::path(ZELMOR_SOURCE_DIR); !p.empty(); p = p.parent_path()) {
        std::error_code ec;
        if (fs::is_directory(p / "shared" / "data", ec)) return p / "shared" / "data";
        if (p == p.parent_path()) break;
    }
    return fs::path(ZELMOR_SOURCE_DIR) / ".." / "shared" / "data";
}

struct Folder {
    const char* name;     // under the data folder
    const char* tag;      // in the result names
    bool vietnam;         // the country mode: Vietnam, else the Philippines
};

// Reads one folder in its country mode; false when the engine did not start.
bool ReadFolder(const Folder& f, const std::vector<Photo>& photos, bool verbose, std::map<std::string, Tally>& kinds,
                Tally& all) {
    SimpleLPR_API api;
    api.isVietnamCountryCode = f.vietnam;
    api.isPhilipinCountryCode = !f.vietnam;
    if (!api.initialize(0.917857f)) {
        std::fprintf(stderr, "plate_real: the plate engine did not start: %s\n", api.GetLastError());
        return false;
    }
    for (const Photo& p : photos) {
        std::ifstream in(p.file, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const cv::Mat grey = SimpleLPR_API::ConvertByteArrayToMat(&bytes);
        const auto t0 = std::chrono::steady_clock::now();
        SimpleLPR_API::AnalyzeReadings res;
        if (!grey.empty()) res = api.Analyze(grey);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        // The most confident reading is the top one.
        int top = -1, returned = 0;
        bool overlaps = false;
        for (int i = 0; res && i < SimpleLPR_API::kAnalyzeCount; ++i) {
            const AnalyzeResult& r = res[i];
            if (r.licensePlate[0] == 0) continue;
            ++returned;
            if (top < 0 || r.confidence > res[top].confidence) top = i;
            for (const Label& l : p.labels)
                overlaps = overlaps || (l.box.area() > 0 && (cv::Rect(r.x, r.y, r.width, r.height) & l.box).area() > 0);
        }
        const bool boxed = std::any_of(p.labels.begin(), p.labels.end(), [](const Label& l) { return l.box.area() > 0; });
        const bool labelled = std::any_of(p.labels.begin(), p.labels.end(), [](const Label& l) { return !l.text.empty(); });
        const bool found = boxed ? overlaps : returned > 0;
        bool exact = false;
        if (top >= 0)
            for (const Label& l : p.labels) exact = exact || (!l.text.empty() && l.text == Normalised(res[top].licensePlate));
        for (Tally* t : {&kinds[p.kind], &all}) {
            ++t->photos;
            t->labelled += labelled;
            t->exact += exact;
            t->found += found;
            t->ms.push_back(ms);
        }
        if (verbose && (!exact || !found)) {
            std::printf("%s %s: truth", exact ? "found" : (found ? "misread" : "missed"), p.file.filename().c_str());
            for (const Label& l : p.labels) std::printf(" %s", l.text.empty() ? "(box)" : l.text.c_str());
            std::printf(", read");
            for (int i = 0; res && i < SimpleLPR_API::kAnalyzeCount; ++i)
                if (res[i].licensePlate[0])
                    std::printf(" [%s %s %.2f %d,%d %dx%d]", res[i].licensePlate, res[i].countryCode, res[i].confidence, res[i].x,
                                res[i].y, res[i].width, res[i].height);
            std::printf("\n");
        }
    }
    api.release();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path data = DefaultData();
    bool verbose = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--data" && i + 1 < argc) data = argv[++i];
        else if (a == "--only" && i + 1 < argc) only = argv[++i];
        else if (a == "--verbose") verbose = true;
        else {
            std::fprintf(stderr, "usage: %s [--data DIR] [--only vn|ph] [--verbose]\n", argv[0]);
            return 2;
        }
    }
    // The engine as it ships: one inference thread, OpenCV as the engine sets it.
    SimpleLPR_API::SetEngineThreads(1);

    const Folder folders[] = {{"plates-vn", "vn", true}, {"plates-ph", "ph", false}};
    bool any = false;
    for (const Folder& f : folders) {
        if (!only.empty() && only != f.tag) continue;
        const fs::path dir = data / f.name;
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) {
            std::printf("plate_real: %s is absent: skipped (real photos are not part of the repository)\n", dir.c_str());
            bench::Print({"plate_real_" + std::string(f.tag), "skipped", "-", "-", "-", "-", dir.string() + " is absent"});
            continue;
        }
        const std::vector<Photo> photos = LoadFolder(dir);
        std::map<std::string, Tally> kinds;
        Tally all;
        if (!ReadFolder(f, photos, verbose, kinds, all)) return 1;
        any = true;
        std::printf("%s in %s mode: %d photos\n", f.name, f.vietnam ? "Vietnam" : "Philippine", all.photos);
        std::printf("  %-10s %6s %14s %14s %9s %9s\n", "kind", "photos", "exact top-1", "plate found", "median", "p95");
        auto row = [&](const std::string& k, const Tally& t) {
            char exact[32] = "-";
            if (t.labelled) std::snprintf(exact, sizeof exact, "%5.1f %%", 100.0 * t.exact / t.labelled);
            std::printf("  %-10s %6d %14s %12.1f %% %6.1f ms %6.1f ms\n", k.c_str(), t.photos, exact,
                        100.0 * t.found / std::max(1, t.photos), Percentile(t.ms, 0.5), Percentile(t.ms, 0.95));
        };
        for (auto& [k, t] : kinds) row(k, t);
        row("all", all);

        const std::string tag = f.tag;
        std::string byKind;
        for (auto& [k, t] : kinds)
            if (t.labelled) byKind += (byKind.empty() ? "" : ", ") + k + " " + bench::Num(100.0 * t.exact / t.labelled, 1);
        if (all.labelled) {
            const double v = 100.0 * all.exact / all.labelled;
            bench::Print({"plate_real_" + tag + "_exact", bench::Num(v), "%", "-", ">=80", v >= 80 ? "yes" : "no",
                          std::to_string(all.labelled) + " photos, exact top-1 text; by kind: " + byKind});
        }
        if (f.vietnam && kinds.count("car") && kinds["car"].labelled) {
            const Tally& t = kinds["car"];
            const double v = 100.0 * t.exact / t.labelled;
            bench::Print({"plate_real_vn_car_exact", bench::Num(v), "%", "-", ">=85", v >= 85 ? "yes" : "no",
                          std::to_string(t.labelled) + " photos of cars"});
        }
        const double found = 100.0 * all.found / std::max(1, all.photos);
        bench::Print({"plate_real_" + tag + "_found", bench::Num(found), "%", "-", f.vietnam ? "-" : ">=95",
                      f.vietnam ? "-" : (found >= 95 ? "yes" : "no"),
                      f.vietnam ? "any plate returned (the labels carry no boxes)" : "a returned box overlapping the labelled one"});
        bench::Print({"plate_real_" + tag + "_median_ms", bench::Num(Percentile(all.ms, 0.5), 1), "ms", "-", "-", "-",
                      "per photo, one core; 95th percentile " + bench::Num(Percentile(all.ms, 0.95), 1) + " ms"});
    }
    if (!any) std::printf("plate_real: no photo folder found under %s\n", data.c_str());
    return 0;
}
