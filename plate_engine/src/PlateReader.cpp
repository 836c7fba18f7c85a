#include "PlateReader.h"
#include "OpenCvThreads.h"
#include "ReadPool.h"

#include "TextDetector.h"
#include "VehicleFinder.h"
#include "Upscaler.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <numeric>
#include <utility>

#include <onnxruntime_cxx_api.h>
#include <opencv2/imgproc.hpp>

namespace plate_engine {

// ---------------------------------------------------------------------------------------------
// Finding lines of characters

namespace {

struct Blob {
    cv::Rect2f r;  // image pixels
    float cx, cy;
};

int Find(std::vector<int>& parent, int i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
}

float Median(std::vector<float> v) {
    if (v.empty()) return 0.f;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

float IoU(const cv::Rect& a, const cv::Rect& b) {
    const float i = static_cast<float>((a & b).area());
    const float u = static_cast<float>(a.area() + b.area()) - i;
    return u > 0 ? i / u : 0.f;
}

// The slope, in radians, of the line fitted through three or more character centres.
float FittedAngle(const std::vector<cv::Point2f>& centres) {
    cv::Vec4f fl;
    cv::fitLine(centres, fl, cv::DIST_L2, 0, 0.01, 0.01);
    float vx = fl[0], vy = fl[1];
    if (vx < 0) vx = -vx, vy = -vy;
    return std::atan2(vy, vx);
}

// Character-like components of one binary image, in image pixels (scale: image per work pixel).
void CollectBlobs(const cv::Mat& bin, float scale, std::vector<Blob>& out, std::vector<Blob>& joined, cv::Mat& labels) {
    // Labelling alone is several times faster than OpenCV's labelling with statistics; the boxes
    // and areas are gathered here in one pass.
    const int n = cv::connectedComponents(bin, labels, 8, CV_32S);
    struct Box {
        int x0, y0, x1, y1, area;
    };
    std::vector<Box> boxes(static_cast<size_t>(std::max(n, 1)), Box{INT32_MAX, INT32_MAX, -1, -1, 0});
    for (int y = 0; y < labels.rows; ++y) {
        const int* row = labels.ptr<int>(y);
        for (int x = 0; x < labels.cols;) {
            const int l = row[x];
            if (l == 0) {
                ++x;
                continue;
            }
            // One run of a label at a time.
            const int start = x;
            while (x < labels.cols && row[x] == l) ++x;
            Box& b = boxes[static_cast<size_t>(l)];
            b.x0 = std::min(b.x0, start);
            b.x1 = std::max(b.x1, x - 1);
            b.y0 = std::min(b.y0, y);
            b.y1 = std::max(b.y1, y);
            b.area += x - start;
        }
    }
    for (int i = 1; i < n; ++i) {
        const Box& bx = boxes[static_cast<size_t>(i)];
        const int x = bx.x0, y = bx.y0, w = bx.x1 - bx.x0 + 1, h = bx.y1 - bx.y0 + 1;
        const int area = bx.area;
        if (h < 7 || h > 64) continue;
        if (w < 2 || w * 10 < h || w > h * 8) continue;
        const float fill = static_cast<float>(area) / static_cast<float>(w * h);
        if (fill < 0.12f || fill > 0.95f) continue;
        Blob b;
        b.r = cv::Rect2f(x * scale, y * scale, w * scale, h * scale);
        b.cx = b.r.x + b.r.width / 2;
        b.cy = b.r.y + b.r.height / 2;
        // Up to two touching characters count as a character; longer runs are joined text.
        (w > h * 2.6 ? joined : out).push_back(b);
    }
}

// Groups blobs into lines of similar height and position.
void GroupLines(std::vector<Blob>& blobs, const std::vector<Blob>& joined, bool bright, std::vector<TextLine>& lines,
                const cv::Size& size) {
    std::sort(blobs.begin(), blobs.end(), [](const Blob& a, const Blob& b) { return a.r.x < b.r.x; });
    const int n = static_cast<int>(blobs.size());
    std::vector<int> parent(n);
    std::iota(parent.begin(), parent.end(), 0);
    for (int i = 0; i < n; ++i) {
        const Blob& a = blobs[i];
        for (int j = i + 1; j < n; ++j) {
            const Blob& b = blobs[j];
            const float h = std::max(a.r.height, b.r.height);
            if (b.r.x > a.r.x + a.r.width + 1.2f * h + 2) {
                if (b.r.x > a.r.x + a.r.width + 1.2f * 1.43f * a.r.height + 2) break;
                continue;
            }
            if (std::min(a.r.height, b.r.height) < 0.7f * h) continue;
            const float gap = b.r.x - (a.r.x + a.r.width);
            if (gap > 1.1f * h || gap < -0.5f * std::min(a.r.width, b.r.width)) continue;
            if (std::abs(a.cy - b.cy) > 0.4f * h) continue;
            parent[Find(parent, j)] = Find(parent, i);
        }
    }
    std::vector<std::vector<int>> groups(n);
    for (int i = 0; i < n; ++i) groups[Find(parent, i)].push_back(i);
    for (auto& g : groups) {
        if (g.empty() || g.size() > 40) continue;  // long lines are kept to recognise their pieces
        // A lone shape counts only when it looks like two touching characters: small characters
        // on the top line of a two-line plate often run together.
        if (g.size() == 1 && blobs[g[0]].r.width < 1.2f * blobs[g[0]].r.height) continue;
        TextLine line;
        line.brightText = bright;
        std::vector<float> hs;
        std::vector<cv::Point2f> centres;
        cv::Rect2f u = blobs[g[0]].r;
        for (int i : g) {
            const Blob& b = blobs[i];
            u |= b.r;
            hs.push_back(b.r.height);
            centres.emplace_back(b.cx, b.cy);
            line.chars.push_back(cv::Rect(cv::Point(cvFloor(b.r.x), cvFloor(b.r.y)),
                                          cv::Point(cvCeil(b.r.x + b.r.width), cvCeil(b.r.y + b.r.height))));
        }
        line.charHeight = Median(hs);
        if (g.size() >= 3) {
            line.angle = FittedAngle(centres);
        } else if (g.size() == 2) {
            line.angle = std::atan2(centres[1].y - centres[0].y, std::max(1.f, centres[1].x - centres[0].x));
        }
        if (std::abs(line.angle) > 0.35f) continue;
        const float h = line.charHeight, cx = u.x + u.width / 2, cy = u.y + u.height / 2;
        for (const Blob& j : joined) {
            if (std::abs(j.r.height - h) > 0.3f * h) continue;
            const float yAt = cy + std::tan(line.angle) * (j.cx - cx);
            if (std::abs(j.cy - yAt) > 0.35f * h) continue;
            const float gapLeft = u.x - (j.r.x + j.r.width), gapRight = j.r.x - (u.x + u.width);
            if ((gapLeft > -0.5f * h && gapLeft < 1.2f * h) || (gapRight > -0.5f * h && gapRight < 1.2f * h)) {
                line.continues = true;
                break;
            }
        }
        line.box = cv::Rect(cv::Point(cvFloor(u.x), cvFloor(u.y)), cv::Point(cvCeil(u.x + u.width), cvCeil(u.y + u.height))) &
                   cv::Rect(0, 0, size.width, size.height);
        lines.push_back(std::move(line));
    }
}

// Two pieces of one line of text (found at different scales, or broken where characters touch).
// Pieces of both polarities are joined too: around dark text on a coloured sign, the gaps between
// the letters can look like light characters.
bool Collinear(const TextLine& a, const TextLine& b) {
    const float h = std::max(a.charHeight, b.charHeight);
    if (std::min(a.charHeight, b.charHeight) < 0.75f * h) return false;
    const float gap = static_cast<float>(std::max(a.box.x, b.box.x) - std::min(a.box.x + a.box.width, b.box.x + b.box.width));
    if (gap > 0.8f * h) return false;
    const float ya = a.box.y + a.box.height / 2.f, yb = b.box.y + b.box.height / 2.f;
    return std::abs(ya - yb) < 0.3f * h;
}

void Recompute(TextLine& line, const cv::Size& size) {
    cv::Rect u = line.chars[0];
    std::vector<float> hs;
    std::vector<cv::Point2f> centres;
    for (auto& r : line.chars) {
        u |= r;
        hs.push_back(static_cast<float>(r.height));
        centres.emplace_back(r.x + r.width / 2.f, r.y + r.height / 2.f);
    }
    line.box = u & cv::Rect(0, 0, size.width, size.height);
    line.charHeight = Median(hs);
    if (centres.size() >= 3) line.angle = std::clamp(FittedAngle(centres), -0.35f, 0.35f);
}

// Joins the pieces of each line into one.
void MergePieces(std::vector<TextLine>& lines, const cv::Size& size) {
    for (bool merged = true; merged;) {
        merged = false;
        for (size_t i = 0; i < lines.size() && !merged; ++i)
            for (size_t j = i + 1; j < lines.size() && !merged; ++j) {
                if (!Collinear(lines[i], lines[j])) continue;
                if (IoU(lines[i].box, lines[j].box) > 0.5f) continue;  // the same line twice: kept apart
                if (lines[j].chars.size() > lines[i].chars.size()) std::swap(lines[i], lines[j]);
                TextLine& a = lines[i];
                for (auto& c : lines[j].chars) {
                    bool dup = false;
                    for (auto& d : a.chars) dup = dup || IoU(c, d) > 0.4f;
                    if (!dup) a.chars.push_back(c);
                }
                std::sort(a.chars.begin(), a.chars.end(), [](const cv::Rect& x, const cv::Rect& y) { return x.x < y.x; });
                a.continues = a.continues || lines[j].continues;
                Recompute(a, size);
                lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(j));
                merged = true;
            }
    }
}

}  // namespace

std::vector<TextLine> FindTextLines(const cv::Mat& grey, ReadPool* pool) {
    std::vector<TextLine> all;
    if (grey.empty() || grey.type() != CV_8UC1) return all;
    const double s0 = std::min(1.0, 1280.0 / grey.cols);
    std::vector<double> scales;
    for (double s = s0; grey.cols * s >= 120 && grey.rows * s >= 24; s *= 0.5) scales.push_back(s);
    // The working images stay with their thread from call to call: allocating them anew each
    // time costs the page faults of several megabytes per frame. The scaled images and their
    // means are made on any thread into the calling thread's places; the passes only read them.
    struct Level {
        cv::Mat scaled, mean;
    };
    struct Scratch {
        cv::Mat diff, bin, labels;
    };
    thread_local std::array<Level, 4> callerLevels;
    std::vector<Level> moreLevels(scales.size() > callerLevels.size() ? scales.size() - callerLevels.size() : 0);
    std::vector<Level*> levels(scales.size());
    for (size_t i = 0; i < scales.size(); ++i)
        levels[i] = i < callerLevels.size() ? &callerLevels[i] : &moreLevels[i - callerLevels.size()];
    std::vector<cv::Mat> images(scales.size());
    auto prepare = [&](size_t i) {
        Level& l = *levels[i];
        if (scales[i] == 1.0) {
            images[i] = grey;
        } else {
            cv::resize(grey, l.scaled, cv::Size(), scales[i], scales[i], cv::INTER_AREA);
            images[i] = l.scaled;
        }
        // A local-mean threshold in both polarities from one box mean: a pixel 7 or more above its
        // 31 x 31 neighbourhood's mean is light text, one 7 or more below it dark text.
        cv::boxFilter(images[i], l.mean, CV_8U, cv::Size(31, 31), cv::Point(-1, -1), true, cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
    };
    // One pass per scale and polarity (dark text first), each into lines of its own.
    std::vector<std::vector<TextLine>> found(2 * scales.size());
    auto pass = [&](size_t k) {
        const size_t i = k / 2;
        const bool bright = k % 2 == 1;
        const cv::Mat& img = images[i];
        const cv::Mat& mean = levels[i]->mean;
        // The running thread's own working images, one set per pass.
        thread_local std::array<Scratch, 8> passScratch;
        Scratch& w = passScratch[std::min(k, passScratch.size() - 1)];
        // Saturating differences: above the mean by more than 7, or below it by 7 or more.
        if (bright) {
            cv::subtract(img, mean, w.diff);
            cv::compare(w.diff, 7, w.bin, cv::CMP_GT);
        } else {
            cv::subtract(mean, img, w.diff);
            cv::compare(w.diff, 7, w.bin, cv::CMP_GE);
        }
        std::vector<Blob> blobs, joined;
        CollectBlobs(w.bin, static_cast<float>(1.0 / scales[i]), blobs, joined, w.labels);
        GroupLines(blobs, joined, bright, found[k], grey.size());
    };
    if (pool) {
        pool->forEach(scales.size(), prepare);
        pool->forEach(found.size(), pass);
    } else {
        for (size_t i = 0; i < scales.size(); ++i) prepare(i);
        for (size_t k = 0; k < found.size(); ++k) pass(k);
    }
    // In order of scale, largest first; a picture full of shapes is not looked at at smaller
    // scales once it has given enough lines.
    for (size_t i = 0; i < scales.size(); ++i) {
        for (size_t k : {2 * i, 2 * i + 1})
            all.insert(all.end(), std::make_move_iterator(found[k].begin()), std::make_move_iterator(found[k].end()));
        if (std::count_if(all.begin(), all.end(), [](const TextLine& l) { return l.chars.size() > 1; }) > 400) break;
    }
    // The same line found at several scales or in both polarities: keep the fullest one.
    std::stable_sort(all.begin(), all.end(), [](const TextLine& a, const TextLine& b) { return a.chars.size() > b.chars.size(); });
    std::vector<TextLine> kept;
    for (auto& l : all) {
        bool dup = false;
        for (auto& k : kept)
            // The same line, or a piece of a longer one (a sign's text read at another scale).
            if (IoU(l.box, k.box) > 0.5f || (k.chars.size() > l.chars.size() + 2 && (l.box & k.box).area() > 0.6f * l.box.area())) {
                dup = true;
                break;
            }
        if (!dup) kept.push_back(std::move(l));
    }
    MergePieces(kept, grey.size());
    return kept;
}

std::vector<CharacterPlace> DecodeCharacters(const std::vector<std::array<float, 36>>& lp, const std::vector<float>& lg,
                                             size_t n) {
    constexpr int kAlnum = 36;
    constexpr float kNone = -1e30f;
    const float splitCost = std::log(0.3f);
    const int steps = static_cast<int>(std::min(lp.size(), lg.size()));
    const int N = static_cast<int>(n);
    if (N < 1 || steps < N) return {};
    // States: gap g (before place g, 0..N) and place k with character c.
    const size_t S = static_cast<size_t>(N) * kAlnum;
    std::vector<float> V(S, kNone), G(static_cast<size_t>(N) + 1, kNone), V2(S), G2(G.size());
    // Back pointers per step: for a place, 0 stay, 1 from its gap, 2 + c' from the place before
    // with c'; for a gap, 0 stay, 1 + c from the place before.
    std::vector<int16_t> backV(static_cast<size_t>(steps) * S, 0), backG(static_cast<size_t>(steps) * G.size(), 0);
    G[0] = lg[0];
    for (int c = 0; c < kAlnum; ++c) V[static_cast<size_t>(c)] = lp[0][static_cast<size_t>(c)], backV[static_cast<size_t>(c)] = 1;
    for (int t = 1; t < steps; ++t) {
        int16_t* bv = &backV[static_cast<size_t>(t) * S];
        int16_t* bg = &backG[static_cast<size_t>(t) * G.size()];
        for (int k = 0; k <= N; ++k) {
        float best = G[static_cast<size_t>(k)];
        int16_t from = 0;
        if (k > 0)
            for (int c = 0; c < kAlnum; ++c) {
            const float v = V[static_cast<size_t>(k - 1) * kAlnum + c];
            if (v > best) best = v, from = static_cast<int16_t>(1 + c);
            }
        G2[static_cast<size_t>(k)] = best <= kNone ? kNone : best + lg[static_cast<size_t>(t)];
        bg[k] = from;
        }
        for (int k = 0; k < N; ++k) {
        // The two best characters of the place before, for entering this place directly.
        int b1 = -1, b2 = -1;
        if (k > 0)
            for (int c = 0; c < kAlnum; ++c) {
            const float v = V[static_cast<size_t>(k - 1) * kAlnum + c];
            if (b1 < 0 || v > V[static_cast<size_t>(k - 1) * kAlnum + b1]) b2 = b1, b1 = c;
            else if (b2 < 0 || v > V[static_cast<size_t>(k - 1) * kAlnum + b2]) b2 = c;
            }
        for (int c = 0; c < kAlnum; ++c) {
            const size_t s = static_cast<size_t>(k) * kAlnum + c;
            float best = V[s];
            int16_t from = 0;
            if (G[static_cast<size_t>(k)] > best) best = G[static_cast<size_t>(k)], from = 1;
            if (k > 0) {
            const size_t prev = static_cast<size_t>(k - 1) * kAlnum;
            const int other = b1 == c ? b2 : b1;
            if (other >= 0 && V[prev + other] > best) best = V[prev + other], from = static_cast<int16_t>(2 + other);
            if (V[prev + c] + splitCost > best) best = V[prev + c] + splitCost, from = static_cast<int16_t>(2 + c);
            }
            V2[s] = best <= kNone ? kNone : best + lp[static_cast<size_t>(t)][static_cast<size_t>(c)];
            bv[s] = from;
        }
        }
        std::swap(V, V2);
        std::swap(G, G2);
    }
    // The end: in the last gap or the last place.
    int k = N, c = -1;
    float best = G[static_cast<size_t>(N)];
    for (int a = 0; a < kAlnum; ++a)
        if (V[static_cast<size_t>(N - 1) * kAlnum + a] > best) best = V[static_cast<size_t>(N - 1) * kAlnum + a], k = N - 1, c = a;
    if (best <= kNone / 2) return {};
    // Walking back: the steps of each place and its character.
    std::vector<int> first(static_cast<size_t>(N), -1), last(static_cast<size_t>(N), -1), chr(static_cast<size_t>(N), -1);
    std::vector<char> split(static_cast<size_t>(N), 0);
    std::vector<int> gapOf(static_cast<size_t>(steps), -1);  // the gap a step lies in
    for (int t = steps - 1; t >= 0; --t) {
        if (c < 0) {
        gapOf[static_cast<size_t>(t)] = k;
        const int16_t from = backG[static_cast<size_t>(t) * G.size() + static_cast<size_t>(k)];
        if (t > 0 && from > 0) k -= 1, c = from - 1;
        continue;
        }
        const size_t s = static_cast<size_t>(k) * kAlnum + c;
        const size_t ks = static_cast<size_t>(k);
        chr[ks] = c;
        first[ks] = t;
        if (last[ks] < 0) last[ks] = t;
        const int16_t from = backV[static_cast<size_t>(t) * S + s];
        if (t == 0 || from == 0) continue;
        if (from == 1) {
        c = -1;
        continue;
        }
        const int prevC = from - 2;
        if (prevC == c) split[ks] = 1;
        k -= 1;
        c = prevC;
    }
    for (int i = 0; i < N; ++i)
        if (first[static_cast<size_t>(i)] < 0) return {};
    std::vector<CharacterPlace> places(static_cast<size_t>(N));
    for (int i = 0; i < N; ++i) {
        const size_t is = static_cast<size_t>(i);
        if (first[is] < 0) return {};
        places[is].ch = chr[is] < 26 ? static_cast<char>('A' + chr[is]) : static_cast<char>('0' + chr[is] - 26);
        places[is].first = first[is];
        places[is].last = last[is];
        places[is].split = split[is] != 0;
    }
    return places;
}

// ---------------------------------------------------------------------------------------------
// The character recogniser

Ort::Env& SharedOrtEnv() {
    static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "plate_engine");
    return env;
}

Ort::SessionOptions SessionOptionsFor(int threads) {
    Ort::SessionOptions opts;
    opts.SetIntraOpNumThreads(std::max(1, threads));
    opts.SetInterOpNumThreads(1);
    opts.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    return opts;
}

std::vector<float> RecogniserInput(const cv::Mat& crop) {
    if (crop.rows != 48 || crop.type() != CV_8UC1) return {};
    const int w = crop.cols;
    std::vector<float> input(3 * 48 * static_cast<size_t>(w));
    for (int y = 0; y < 48; ++y) {
        const uint8_t* p = crop.ptr<uint8_t>(y);
        for (int x = 0; x < w; ++x) {
            const float v = p[x] / 127.5f - 1.f;
            for (int c = 0; c < 3; ++c) input[(static_cast<size_t>(c) * 48 + y) * w + x] = v;
        }
    }
    return input;
}

class Recognizer {
public:
    bool load(const std::string& folder, int threads, std::string& error) {
        return load(folder, "ch_PP-OCRv4_rec_infer.onnx", "ppocr_keys_v1.txt",
                    {"ch_PP-OCRv4_rec_infer.int8.onnx", "ch_PP-OCRv4_rec_infer.fused.onnx"}, 100, threads, error);
    }

    // A recogniser of modelName whose classes keysName lists one a line after the blank, of at
    // least minClasses; the first of `faster` that loads serves in its place.
    bool load(const std::string& folder, const char* modelName, const char* keysName, std::initializer_list<const char*> faster,
              size_t minClasses, int threads, std::string& error) {
        namespace fs = std::filesystem;
        std::string model;
        if (!ModelFileIn(folder, modelName, model, error)) return false;
        const std::string keys = (fs::path(folder) / keysName).string();
        std::error_code ec;
        if (!fs::is_regular_file(keys, ec)) {
            error = "dictionary file not found: " + keys;
            return false;
        }
        std::ifstream in(keys);
        std::string line;
        classChar_.assign(1, 0);  // class 0: the blank
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            char c = 0;
            if (line.size() == 1) {
                const char k = line[0];
                if ((k >= 'A' && k <= 'Z') || (k >= '0' && k <= '9') || k == '-' || k == '.' || k == ' ') c = k;
            }
            classChar_.push_back(c == 0 ? kOther : c);
        }
        alnumClasses_.clear();
        for (size_t k = 1; k < classChar_.size(); ++k)
            if (AlnumIndex(classChar_[k]) >= 0) alnumClasses_.emplace_back(static_cast<int>(k), AlnumIndex(classChar_[k]));
        if (classChar_.size() < minClasses) {
            error = "dictionary file unreadable: " + keys;
            return false;
        }
        try {
            Ort::SessionOptions opts = SessionOptionsFor(threads);
            // The build may leave faster forms of the same model beside it: with its large
            // convolutions in 8 bits, or with its element-wise chains fused. The first of them
            // that loads is used; the packaged one serves when none does.
            for (const char* f : faster) {
                const std::string file = (fs::path(folder) / f).string();
                if (session_ || !fs::is_regular_file(file, ec)) continue;
                try {
                    session_ = std::make_unique<Ort::Session>(SharedOrtEnv(), file.c_str(), opts);
                    modelFile_ = file;
                } catch (const std::exception&) {
                    session_.reset();
                }
            }
            if (!session_) {
                session_ = std::make_unique<Ort::Session>(SharedOrtEnv(), model.c_str(), opts);
                modelFile_ = model;
            }
            Ort::AllocatorWithDefaultOptions alloc;
            inName_ = session_->GetInputNameAllocated(0, alloc).get();
            outName_ = session_->GetOutputNameAllocated(0, alloc).get();
        } catch (const std::exception& e) {
            error = std::string("cannot load model ") + model + ": " + e.what();
            return false;
        }
        // A first run takes much longer than the later ones: make it now. It also shows that the
        // net gives a step's probabilities over the dictionary's classes (and perhaps a last one, the space).
        const int64_t classes = warmUp();
        if (classes < static_cast<int64_t>(classChar_.size()) || classes > static_cast<int64_t>(classChar_.size()) + 1) {
            error = "model " + modelFile_ + " does not read lines over the " + std::to_string(classChar_.size() - 1) +
                    " classes of " + keys;
            session_.reset();
            modelFile_.clear();
            return false;
        }
        return true;
    }

    const std::string& modelFile() const { return modelFile_; }

    // Reads a crop already 48 pixels high; hypotheses in crop pixels. With oneMore, also the best
    // reading of the same crop with one character more than the plain one (see OneMore()).
    std::vector<CharHyp> run(const cv::Mat& crop, std::vector<CharHyp>* oneMore = nullptr) const {
        std::vector<CharHyp> out;
        if (oneMore) oneMore->clear();
        if (crop.rows != 48 || crop.cols < 8) return out;
        const int w = crop.cols;
        std::vector<Ort::Value> result = infer(crop);
        if (result.empty()) return out;
        auto info = result[0].GetTensorTypeAndShapeInfo();
        auto dims = info.GetShape();
        if (dims.size() != 3) return out;
        const int steps = static_cast<int>(dims[1]);
        const int classes = static_cast<int>(dims[2]);
        const float* prob = result[0].GetTensorData<float>();
        const float stepWidth = static_cast<float>(w) / std::max(1, steps);

        int prev = 0;
        char sep = 0;
        int foreign = 0;
        for (int t = 0; t < steps; ++t) {
            const float* p = prob + static_cast<size_t>(t) * classes;
            const int k = static_cast<int>(std::max_element(p, p + classes) - p);
            if (k == 0) {
                prev = 0;
                continue;
            }
            const char c = charOf(k);
            const bool alnum = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (k == prev && alnum && !out.empty()) {
                CharHyp& h = out.back();
                h.width = static_cast<int>((t + 1) * stepWidth) - h.left;
                if (p[k] > h.pBest) {
                    h.pBest = p[k];
                    fillAlternatives(p, classes, h);
                }
                continue;
            }
            prev = k;
            if (!alnum) {
                if (c == '-' || c == '.' || c == ' ') {
                    if (sep == 0 || c == '-') sep = c;
                } else if (p[k] > 0.5f) {
                    ++foreign;
                }
                continue;
            }
            CharHyp h;
            h.sepBefore = out.empty() ? 0 : sep;
            h.foreign = foreign;
            sep = 0;
            foreign = 0;
            h.best = c;
            h.pBest = p[k];
            h.left = static_cast<int>(t * stepWidth);
            h.width = std::max(1, static_cast<int>((t + 1) * stepWidth) - h.left);
            h.top = 0;
            h.height = 48;
            fillAlternatives(p, classes, h);
            out.push_back(h);
        }
        if (!out.empty()) out.back().foreign += foreign;
        if (oneMore && !out.empty() && out.size() < 10) *oneMore = OneMore(prob, steps, classes, stepWidth, out.size() + 1);
        return out;
    }

private:
    // Runs the net once on a blank line: the number of classes of its steps, or -1 when its output
    // is not one of steps and classes.
    int64_t warmUp() const {
        try {
            const std::vector<Ort::Value> result = infer(cv::Mat(48, 160, CV_8UC1, cv::Scalar(255)));
            if (result.empty()) return -1;
            const auto dims = result[0].GetTensorTypeAndShapeInfo().GetShape();
            return dims.size() == 3 && dims[0] == 1 && dims[1] >= 1 ? dims[2] : -1;
        } catch (const std::exception&) {
            return -1;
        }
    }

    // The net's outputs for a grey crop 48 pixels high (none for another crop).
    std::vector<Ort::Value> infer(const cv::Mat& crop) const {
        std::vector<float> input = RecogniserInput(crop);
        if (input.empty()) return {};
        const int64_t shape[4] = {1, 3, 48, crop.cols};
        Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        Ort::Value in = Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), shape, 4);
        const char* inNames[] = {inName_.c_str()};
        const char* outNames[] = {outName_.c_str()};
        return session_->Run(Ort::RunOptions{nullptr}, inNames, &in, 1, outNames, 1);
    }

    static constexpr char kOther = 1;
    static constexpr int kAlnum = 36;  // A-Z, then 0-9

    static int AlnumIndex(char c) {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= '0' && c <= '9') return 26 + (c - '0');
        return -1;
    }

    // The reading of exactly n letters and digits (DecodeCharacters). Small characters often lose
    // one to the plain decoding: two equal neighbours run together, or a faint one loses its steps
    // to the blank. A place split off a run, and any place the plain decoding did not see, is only
    // as sure as its evidence.
    std::vector<CharHyp> OneMore(const float* prob, int steps, int classes, float stepWidth, size_t n) const {
        std::vector<CharHyp> out;
        const int N = static_cast<int>(n);
        if (steps < N || N < 1) return out;
        const int nc = std::min<int>(classes, static_cast<int>(classChar_.size()));
        constexpr float kFloor = 1e-6f;
        // Per step: the log probability of each character, and of no character (blank or another sign).
        std::vector<std::array<float, kAlnum>> lp(static_cast<size_t>(steps));
        std::vector<float> lg(static_cast<size_t>(steps));
        for (int t = 0; t < steps; ++t) {
            const float* p = prob + static_cast<size_t>(t) * classes;
            std::array<float, kAlnum> q{};
            float sum = 0;
            for (auto [k, a] : alnumClasses_)
                if (k < nc) q[static_cast<size_t>(a)] = std::max(q[static_cast<size_t>(a)], p[k]);
            for (int a = 0; a < kAlnum; ++a) {
                sum += q[static_cast<size_t>(a)];
                lp[static_cast<size_t>(t)][static_cast<size_t>(a)] = std::log(std::max(kFloor, q[static_cast<size_t>(a)]));
            }
            lg[static_cast<size_t>(t)] = std::log(std::max(kFloor, 1.f - sum));
        }
        const std::vector<CharacterPlace> places = DecodeCharacters(lp, lg, n);
        if (places.empty()) return out;
        int prevEnd = -1;
        for (int i = 0; i < N; ++i) {
            const size_t is = static_cast<size_t>(i);
            CharHyp h;
            char sep = 0;
            int foreign = 0;
            for (int t = prevEnd + 1; t < places[is].first; ++t) {
                const float* p = prob + static_cast<size_t>(t) * classes;
                const int kk = static_cast<int>(std::max_element(p, p + classes) - p);
                const char ch = charOf(kk);
                if (kk == 0 || AlnumIndex(ch) >= 0) continue;
                if (ch == '-' || ch == '.' || ch == ' ') {
                    if (sep == 0 || ch == '-') sep = ch;
                } else if (p[kk] > 0.5f) {
                    ++foreign;
                }
            }
            h.sepBefore = i == 0 ? 0 : sep;
            h.foreign = foreign;
            h.best = places[is].ch;
            const size_t a = static_cast<size_t>(AlnumIndex(h.best));
            int at = places[is].first;
            float pAt = -1e30f;
            for (int t = places[is].first; t <= places[is].last; ++t) {
                const float v = lp[static_cast<size_t>(t)][a];
                if (v > pAt) pAt = v, at = t;
            }
            fillAlternatives(prob + static_cast<size_t>(at) * classes, classes, h);
            h.pBest = std::exp(pAt);
            if (places[is].split) {
                h.pBest *= 0.7f;
                h.pLetter *= 0.7f;
                h.pDigit *= 0.7f;
                for (auto& l : h.letters) l *= 0.7f;
            }
            h.left = static_cast<int>(places[is].first * stepWidth);
            h.width = std::max(1, static_cast<int>((places[is].last + 1) * stepWidth) - h.left);
            h.top = 0;
            h.height = 48;
            out.push_back(h);
            prevEnd = places[is].last;
        }
        return out;
    }

    char charOf(int k) const {
        if (k <= 0) return 0;
        if (k >= static_cast<int>(classChar_.size())) return ' ';
        return classChar_[k];
    }

    void fillAlternatives(const float* p, int classes, CharHyp& h) const {
        h.pLetter = h.pDigit = 0;
        h.letters.fill(0.f);
        const int n = std::min<int>(classes, static_cast<int>(classChar_.size()));
        for (int k = 1; k < n; ++k) {
            const char c = classChar_[k];
            if (c >= 'A' && c <= 'Z') {
                h.letters[static_cast<size_t>(c - 'A')] = std::max(h.letters[static_cast<size_t>(c - 'A')], p[k]);
                if (p[k] > h.pLetter) h.pLetter = p[k], h.bestLetter = c;
            } else if (c >= '0' && c <= '9') {
                if (p[k] > h.pDigit) h.pDigit = p[k], h.bestDigit = c;
            }
        }
    }

    std::vector<char> classChar_;
    std::vector<std::pair<int, int>> alnumClasses_;  // the classes of letters and digits, with their AlnumIndex
    std::unique_ptr<Ort::Session> session_;
    std::string modelFile_;
    std::string inName_, outName_;
};

// ---------------------------------------------------------------------------------------------
// The reader

namespace {

// The deskewed crop of a line, 48 pixels high, and the map from crop to image pixels.
struct LineCrop {
    cv::Mat image;
    cv::Matx23f toImage;
};

// Crops are narrowed to this share of their width: the recogniser reads the narrower characters
// as well, and its cost grows with the width.
constexpr float kSqueeze = 0.7f;

// A crop of `size` sampled from the image through `toImage` (crop pixel to image point), `k` crop
// pixels per image pixel. Shrinking much (large characters), it samples a smoothed copy of the
// area within `half` of `centre` so that sampling does not alias. The image is never written.
cv::Mat SampleCrop(const cv::Mat& grey, const cv::Matx23f& toImage, float k, cv::Point2f centre, float half, cv::Size size,
                   int interpolation) {
    cv::Mat src = grey, out;
    cv::Matx23f m = toImage;
    if (k < 0.6f) {
        const cv::Rect roi = cv::Rect(cv::Point(cvFloor(centre.x - half), cvFloor(centre.y - half)),
                                      cv::Point(cvCeil(centre.x + half), cvCeil(centre.y + half))) &
                             cv::Rect(0, 0, grey.cols, grey.rows);
        if (roi.area() > 0) {
            cv::Mat blurred;
            cv::GaussianBlur(grey(roi), blurred, cv::Size(), 0.45 / k);
            src = blurred;
            m(0, 2) -= roi.x;
            m(1, 2) -= roi.y;
        }
    }
    cv::warpAffine(src, out, m, size, interpolation | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    return out;
}

LineCrop CropLine(const cv::Mat& grey, const TextLine& line, float marginX, float marginTop, float marginBottom) {
    LineCrop lc;
    const cv::Point2f c(line.box.x + line.box.width / 2.f, line.box.y + line.box.height / 2.f);
    const float ca = std::cos(line.angle), sa = std::sin(line.angle);
    float x0 = 1e9f, x1 = -1e9f, y0 = 1e9f, y1 = -1e9f;
    for (auto& r : line.chars) {
        const float px = r.x + r.width / 2.f - c.x, py = r.y + r.height / 2.f - c.y;
        const float qx = ca * px + sa * py, qy = -sa * px + ca * py;
        x0 = std::min(x0, qx - r.width / 2.f);
        x1 = std::max(x1, qx + r.width / 2.f);
        y0 = std::min(y0, qy - r.height / 2.f);
        y1 = std::max(y1, qy + r.height / 2.f);
    }
    const float h = line.charHeight;
    x0 -= marginX * h;
    x1 += marginX * h;
    y0 -= marginTop * h;
    y1 += marginBottom * h;
    const float k = 48.f / std::max(1.f, y1 - y0);
    const float kx = k * kSqueeze;
    int outW = static_cast<int>(std::ceil((x1 - x0) * kx / 8.f)) * 8;
    outW = std::clamp(outW, 16, 1600);
    // Crop pixel (u, v) comes from image point c + R * (x0 + u / kx, y0 + v / k).
    lc.toImage = cv::Matx23f(ca / kx, -sa / k, c.x + ca * x0 - sa * y0,
                             sa / kx, ca / k, c.y + sa * x0 + ca * y0);
    lc.image = SampleCrop(grey, lc.toImage, k, c, std::max(x1 - x0, y1 - y0) / 2 + 2 * h + 4, cv::Size(outW, 48), cv::INTER_LINEAR);
    if (line.brightText) lc.image = 255 - lc.image;
    return lc;
}

// Hypotheses of a crop moved into image pixels.
void ToImage(std::vector<CharHyp>& hyps, const LineCrop& lc) {
    for (auto& h : hyps) {
        const cv::Matx23f& m = lc.toImage;
        const float u = static_cast<float>(h.left), v = 24.f;
        const float x = m(0, 0) * u + m(0, 1) * v + m(0, 2);
        const float u2 = static_cast<float>(h.left + h.width);
        const float x2 = m(0, 0) * u2 + m(0, 1) * v + m(0, 2);
        const float yTop = m(1, 0) * u + m(1, 1) * 0 + m(1, 2);
        const float yBot = m(1, 0) * u + m(1, 1) * 48 + m(1, 2);
        h.left = static_cast<int>(std::lround(x));
        h.width = std::max(1, static_cast<int>(std::lround(x2 - x)));
        h.top = static_cast<int>(std::lround(yTop));
        h.height = std::max(1, static_cast<int>(std::lround(yBot - yTop)));
    }
}

struct ReadLine {
    const TextLine* line;
    std::vector<CharHyp> hyps;  // image pixels
    std::vector<CharHyp> more;  // the reading with one character more, image pixels
    float meanConf = 0;
};

// A reading that takes a character the plain decoding did not give is a little less sure than one
// that does not.
constexpr float kOneMoreFactor = 0.9f;

// Reads one line ({hyps}) or two ({top, bottom}) in the formats, and again with each line's
// reading of one character more in its place; the best reading in a format wins, else the best.
FormatRead MatchLines(const std::vector<const std::vector<CharHyp>*>& plain, const std::vector<const std::vector<CharHyp>*>& more,
                      const CountryWeights& weights) {
    std::vector<std::vector<CharHyp>> lines;
    for (auto* l : plain) lines.push_back(*l);
    FormatRead best = MatchFormats(lines, weights);
    // Each set of lines taking its reading of one character more: one bit per line.
    const unsigned n = static_cast<unsigned>(std::min<size_t>(more.size(), lines.size()));
    for (unsigned mask = 1; mask < (1u << n); ++mask) {
        std::vector<std::vector<CharHyp>> alt = lines;
        float factor = 1.f;
        bool usable = true;
        for (unsigned i = 0; i < n; ++i)
            if (mask & (1u << i)) {
                usable = usable && !more[i]->empty();
                alt[i] = *more[i];
                factor *= kOneMoreFactor;
            }
        if (!usable) continue;
        FormatRead r = MatchFormats(alt, weights);
        if (!r.valid || r.iso.empty()) continue;
        r.confidence *= factor;
        for (auto& c : r.chars) c.confidence = std::min(c.confidence, r.confidence);
        const bool better = best.iso.empty() || !best.valid || r.confidence > best.confidence;
        if (better) best = std::move(r);
    }
    return best;
}

cv::Rect Grow(const cv::Rect& r, float h, const cv::Size& size) {
    const int gx = static_cast<int>(0.35f * h), gy = static_cast<int>(0.25f * h);
    return cv::Rect(r.x - gx, r.y - gy, r.width + 2 * gx, r.height + 2 * gy) & cv::Rect(0, 0, size.width, size.height);
}

// The number of characters in a line, counting a shape as wide as two characters as two.
int EstimatedCharacters(const TextLine& line) {
    const float pitch = 0.75f * std::max(1.f, line.charHeight);
    int n = 0;
    for (auto& r : line.chars) n += std::max(1, static_cast<int>(std::lround(r.width / pitch)));
    return n;
}

// Two lines that may be the top and the bottom line of one plate.
bool Stacked(const TextLine& a, const TextLine& b) {
    const float h = std::max(a.charHeight, b.charHeight);
    if (std::min(a.charHeight, b.charHeight) < 0.4f * h) return false;
    const float gap = static_cast<float>(b.box.y - (a.box.y + a.box.height));
    if (gap < -0.15f * h || gap > 0.8f * h) return false;
    const int ox = std::min(a.box.x + a.box.width, b.box.x + b.box.width) - std::max(a.box.x, b.box.x);
    if (ox < 0.5f * std::min(a.box.width, b.box.width)) return false;
    const float ca = a.box.x + a.box.width / 2.f, cb = b.box.x + b.box.width / 2.f;
    if (std::abs(ca - cb) > 0.3f * std::max(a.box.width, b.box.width)) return false;
    return a.brightText == b.brightText;
}

}  // namespace

// The vehicle finder, loaded when a picture first needs it: a camera whose frames are too large
// for the learned finder never pays for it. Without its model the pictures are read as before.
struct PlateReader::LazyVehicles {
    std::string folder;
    std::once_flag once;
    std::unique_ptr<VehicleFinder> finder;

    const VehicleFinder* get() {
        std::call_once(once, [this] {
            auto f = std::make_unique<VehicleFinder>();
            std::string error;
            if (f->load(folder, 1, error)) finder = std::move(f);
            else std::fprintf(stderr, "plate engine: %s; reading without the vehicle-guided search\n", error.c_str());
        });
        return finder.get();
    }
};

PlateReader::PlateReader() = default;
PlateReader::~PlateReader() = default;

bool PlateReader::load(const std::string& modelFolder, int threads, std::string& error) {
    auto rec = std::make_unique<Recognizer>();
    // Each model runs on its caller's thread: the work of an image is shared out on the pool below
    // (a runtime pool of their own would spin between runs).
    if (!rec->load(modelFolder, 1, error)) return false;
    auto det = std::make_unique<TextDetector>();
    if (!det->load(modelFolder, 1, error)) return false;
    rec_ = std::move(rec);
    det_ = std::move(det);
    veh_ = std::make_unique<LazyVehicles>();
    veh_->folder = modelFolder;
    pool_ = std::make_unique<ReadPool>(static_cast<unsigned>(std::max(1, threads) - 1));
    // The enlarger is optional: without it small plates are enlarged by interpolation alone.
    up_.reset();
    notices_.clear();
    auto up = std::make_unique<Upscaler>();
    std::string upError;
    if (up->load(modelFolder, 1, upError)) up_ = std::move(up);
    else notices_.push_back(upError + "; small plates are enlarged by interpolation alone");
    // So is the recogniser of plate lines: without it small lines are read by the general one alone.
    lines_.reset();
    auto lines = std::make_unique<Recognizer>();
    std::string linesError;
    if (lines->load(modelFolder, kLineRecogniserFile, kLineRecogniserKeys, {}, kLineRecogniserClasses, 1, linesError))
        lines_ = std::move(lines);
    else
        notices_.push_back(linesError + "; small plates are read by the general recogniser alone");
    if (!serial_) serial_ = std::make_unique<SerialOpenCv>();
    return true;
}

std::string PlateReader::modelFile() const { return rec_ ? rec_->modelFile() : std::string(); }

bool PlateReader::vehicleSearch() const { return veh_ && veh_->get(); }

std::vector<std::string> PlateReader::notices() const { return notices_; }

bool PlateReader::enlarges() const { return up_ != nullptr; }

bool PlateReader::readsPlateLines() const { return lines_ != nullptr; }

std::vector<CharHyp> PlateReader::readCrop(const cv::Mat& crop, bool byPlateLines) const {
    const Recognizer* rec = byPlateLines ? lines_.get() : rec_.get();
    if (!rec || crop.empty()) return {};
    cv::Mat g = crop, r;
    const double k = 48.0 / crop.rows;
    int w = std::clamp(static_cast<int>(std::ceil(crop.cols * k / 8.0)) * 8, 16, 1600);
    cv::resize(g, r, cv::Size(w, 48), 0, 0, k < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
    return rec->run(r);
}

namespace {

// The lines of an image worth reading, most plate-like first.
struct ReadPlan {
    std::vector<TextLine> lines;
    std::vector<size_t> order;          // indexes into lines, in reading order
    // Whether lines[top] over lines[bottom] may be the two lines of one plate.
    bool pairs(size_t top, size_t bottom) const {
        // A lone shape (two touching characters) is only ever the top line, over three or more.
        if (top == bottom || lines[bottom].chars.size() < (lines[top].chars.size() == 1 ? 3u : 2u)) return false;
        return Stacked(lines[top], lines[bottom]);
    }
};

// The crop of a line as the recogniser reads it.
LineCrop CropForReading(const cv::Mat& grey, const TextLine& line) { return CropLine(grey, line, 0.15f, 0.36f, 0.36f); }

ReadPlan PlanReading(const cv::Mat& grey, ReadPool* pool = nullptr) {
    ReadPlan plan;
    plan.lines = FindTextLines(grey, pool);
    const std::vector<TextLine>& lines = plan.lines;

    // Lines worth reading: plate-sized runs of characters, and short runs stacked with another.
    std::vector<char> stacked(lines.size(), 0);  // the line is one of a stacked pair
    for (size_t i = 0; i < lines.size(); ++i)
        for (size_t j = 0; j < lines.size(); ++j)
            if (plan.pairs(i, j)) stacked[i] = stacked[j] = 1;
    std::vector<size_t>& order = plan.order;
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t n = lines[i].chars.size();
        const int estimated = EstimatedCharacters(lines[i]);
        // Nine characters at most, one of them perhaps broken in two: longer runs are other text.
        if (n > 10 || estimated > 10 || lines[i].continues) continue;
        // A one-line plate has at least six characters; a shape as wide as two stands for two
        // touching ones. Shorter runs are read only as a line of a two-line plate.
        if (!stacked[i] && estimated < 6) continue;
        // Plate characters are of one height; mixed heights are other text or clutter.
        float mean = 0, var = 0;
        for (auto& r : lines[i].chars) mean += static_cast<float>(r.height);
        mean /= static_cast<float>(n);
        for (auto& r : lines[i].chars) var += (r.height - mean) * (r.height - mean);
        if (std::sqrt(var / static_cast<float>(n)) > 0.12f * mean) continue;
        order.push_back(i);
    }
    // Most plate-like first: close to a plate's number of characters, stacked lines, larger.
    auto likeness = [&](size_t i) {
        const float n = static_cast<float>(lines[i].chars.size());
        return -std::abs(n - 7.f) + (stacked[i] ? 2.f : 0.f) + std::min(3.f, lines[i].charHeight / 20.f);
    };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return likeness(a) > likeness(b); });
    if (order.size() > 16) order.resize(16);
    return plan;
}

}  // namespace

std::vector<cv::Mat> PlateReader::lineCrops(const cv::Mat& grey) {
    std::vector<cv::Mat> crops;
    if (grey.empty() || grey.type() != CV_8UC1) return crops;
    const ReadPlan plan = PlanReading(grey);
    for (size_t i : plan.order) crops.push_back(CropForReading(grey, plan.lines[i]).image);
    return crops;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Reading the lines that the learned text finder marks

// A line of text the finder marked, as read.
struct FoundLine {
    cv::RotatedRect rect;         // image pixels, width along the text
    std::vector<CharHyp> hyps;    // image pixels
    std::vector<CharHyp> more;    // the reading with one character more, image pixels
    cv::Rect box;                 // bounding box in image pixels
    bool sheared = false;         // read sheared upright rather than turned level (see CropBox)
    float margin = 0.2f;          // the crop's width beyond the box, in line heights
    bool enlarged = false;        // read from the learned enlargement (see CropBox)
    bool byLines = false;         // read by the recogniser of plate lines (see SmallLineAids)
};

// Lines sloping at least this much are also read sheared upright as well as turned level.
constexpr float kShearMinDegrees = 4.f;

// Lines at most this many pixels high are also read with wider margins: the finder's box often
// ends inside the first or last character of a small plate's line, most of all a thin 1.
constexpr float kWideMaxHeight = 20.f;
constexpr float kWideMargin = 0.5f;

// Lines at most this high (the crop enlarging them 2.5 times or more) are also read from the
// learned enlargement. Its sharper strokes read some small plates that interpolation blurs, and
// misread others: both readings compete, the better one wins.
constexpr float kEnlargeMaxHeight = 48.f / 2.5f;

// At most this many views of one look are read from the enlargement: more cost much in the pictures
// that every look reads (the 95th percentile) and read no more plates.
constexpr size_t kMaxEnlargedViews = 6;

// A reading from the learned enlargement is a little less sure than the same reading interpolated:
// the net draws clean strokes where the picture only hints at them.
constexpr float kEnlargedFactor = 0.8f;

// The recogniser trained on plate lines reads lines at most this high: in larger ones the general
// recogniser is seldom wrong.
constexpr float kLineRecogniserMaxHeight = kEnlargeMaxHeight;

// A reading by the recogniser of plate lines counts this share of its confidence: trained on
// generated lines alone, it is surer of itself than its readings of real ones deserve.
constexpr float kLineRecogniserFactor = 0.8f;

// The readers of small lines beside the general recogniser, each optional (null when its model
// did not load).
struct SmallLineAids {
    const Upscaler* up = nullptr;       // the learned enlarger
    const Recognizer* lines = nullptr;  // the recogniser trained on plate lines
};

void Discount(FormatRead& r, float factor) {
    r.confidence *= factor;
    for (auto& c : r.chars) c.confidence = std::min(c.confidence, r.confidence);
}

// The crop of `size` sampled through `toImage` (crop pixel to image point, `k` crop pixels per image
// pixel) from the learned enlargement of the area it covers; empty when the enlarger fails.
cv::Mat SampleEnlarged(const cv::Mat& grey, const Upscaler& up, const cv::Matx23f& toImage, float k, cv::Size size) {
    cv::Matx23f m = toImage;
    const cv::Mat e = up.enlargeUnder(grey, m, size);
    if (e.empty()) return e;
    const float ke = k / static_cast<float>(up.scale());
    // The enlargement is about as large as the crop, which never shrinks it much.
    cv::Mat out;
    cv::warpAffine(e, out, m, size, (ke > 1.f ? cv::INTER_CUBIC : cv::INTER_LINEAR) | cv::WARP_INVERSE_MAP,
                   cv::BORDER_REPLICATE);
    return out;
}

// Two boxes of one line of text, broken at a wide gap (a plate's dash or dot).
bool SameLine(const cv::RotatedRect& a, const cv::RotatedRect& b) {
    const float h = std::max(a.size.height, b.size.height);
    if (std::min(a.size.height, b.size.height) < 0.7f * h) return false;
    if (std::abs(a.center.y - b.center.y) > 0.3f * h) return false;
    const float ax0 = a.center.x - a.size.width / 2, ax1 = a.center.x + a.size.width / 2;
    const float bx0 = b.center.x - b.size.width / 2, bx1 = b.center.x + b.size.width / 2;
    const float gap = std::max(ax0, bx0) - std::min(ax1, bx1);
    return gap < 0.6f * h;
}

cv::RotatedRect Joined(const cv::RotatedRect& a, const cv::RotatedRect& b) {
    std::vector<cv::Point2f> pts(8);
    a.points(pts.data());
    b.points(pts.data() + 4);
    return Level(cv::minAreaRect(pts));
}

// The crop of a marked line as the recogniser reads it: turned level, 48 pixels high, dark text
// on a light ground, `margin` line heights wider than the box. Small lines are enlarged with cubic
// interpolation, or, given `up`, sampled from the learned enlargement of the line's area.
LineCrop CropBox(const cv::Mat& grey, const cv::RotatedRect& r, bool sheared, float margin, const Upscaler* up) {
    LineCrop lc;
    const float a = r.angle * static_cast<float>(CV_PI / 180.0);
    const float ca = std::cos(a), sa = std::sin(a);
    const float h = r.size.height, w = r.size.width + margin * h;
    const float x0 = -w / 2, y0 = -h / 2;
    const float k = 48.f / std::max(1.f, h);
    const int outW = std::clamp(static_cast<int>(std::ceil(w * k / 8.f)) * 8, 16, 1600);
    if (sheared) {
        // A plate seen from the side keeps its characters upright while its lines slope: the crop
        // follows the slope along the line and the image's vertical across it.
        const float hv = h / std::max(0.5f, ca), kv = 48.f / std::max(1.f, hv);
        lc.toImage = cv::Matx23f(ca / k, 0.f, r.center.x + ca * x0,
                                 sa / k, 1.f / kv, r.center.y + sa * x0 - hv / 2);
    } else {
        lc.toImage = cv::Matx23f(ca / k, -sa / k, r.center.x + ca * x0 - sa * y0,
                                 sa / k, ca / k, r.center.y + sa * x0 + ca * y0);
    }
    const cv::Size size(outW, 48);
    if (up) lc.image = SampleEnlarged(grey, *up, lc.toImage, k, size);
    if (lc.image.empty())
        lc.image = SampleCrop(grey, lc.toImage, k, r.center, std::max(w, h) / 2 + 4, size, k > 1.f ? cv::INTER_CUBIC : cv::INTER_LINEAR);
    // Light text on a dark ground: the ground is the larger side of the crop's two-level split.
    cv::Mat bin;
    cv::threshold(lc.image, bin, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    if (2 * static_cast<size_t>(cv::countNonZero(bin)) < bin.total()) lc.image = 255 - lc.image;
    return lc;
}

// Whether the finder's box above may be the top line of a two-line plate over the one below,
// measured across and along the lines' own slope.
bool StackedBoxes(const FoundLine& top, const FoundLine& bottom) {
    const cv::RotatedRect& a = top.rect;
    const cv::RotatedRect& b = bottom.rect;
    const float h = std::max(a.size.height, b.size.height);
    if (std::min(a.size.height, b.size.height) < 0.6f * h) return false;
    if (std::min(a.size.width, b.size.width) < 0.35f * std::max(a.size.width, b.size.width)) return false;
    const float angle = 0.5f * (a.angle + b.angle) * static_cast<float>(CV_PI / 180.0);
    const float dx = b.center.x - a.center.x, dy = b.center.y - a.center.y;
    const float along = dx * std::cos(angle) + dy * std::sin(angle);
    const float across = -dx * std::sin(angle) + dy * std::cos(angle);
    const float mean = 0.5f * (a.size.height + b.size.height);
    if (across < 0.55f * mean || across > 1.7f * mean) return false;
    return std::abs(along) < 0.3f * std::max(a.size.width, b.size.width);
}

// The largest picture the learned finder reads as a whole, in pixels.
constexpr size_t kFinderMaxPixels = 500000;

// The scale the finder reads an image at: about 0.65 megapixels of input, never more than twice
// the image's size.
double FinderScale(const cv::Mat& grey) {
    const double area = static_cast<double>(grey.cols) * grey.rows;
    return std::clamp(std::sqrt(650000.0 / std::max(1.0, area)), 0.25, 2.0);
}

// The readings in the boxes the learned finder marks.
// The readings of lines the finder marked (`rects`, image pixels): lines lower than minHeight
// pixels are left out, and squarish regions at least twice as high are read as two lines too.
// The marked lines after joining go to `joined`.
void ReadRects(const cv::Mat& grey, std::vector<cv::RotatedRect> rects, float minHeight, const CountryWeights& weights,
               const Recognizer& rec, const SmallLineAids& aids, std::vector<PlateReading>& cands,
               std::vector<cv::RotatedRect>* joined) {
    // Pieces of one line joined, larger boxes first.
    for (bool merged = true; merged;) {
        merged = false;
        for (size_t i = 0; i < rects.size() && !merged; ++i)
            for (size_t j = i + 1; j < rects.size() && !merged; ++j)
                if (std::abs(rects[i].angle) < 20 && std::abs(rects[j].angle) < 20 && SameLine(rects[i], rects[j])) {
                    rects[i] = Joined(rects[i], rects[j]);
                    rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(j));
                    merged = true;
                }
    }
    if (joined) *joined = rects;
    std::vector<FoundLine> lines;
    auto add = [&](const cv::RotatedRect& r) {
        FoundLine l;
        l.rect = r;
        l.box = r.boundingRect() & cv::Rect(0, 0, grey.cols, grey.rows);
        if (l.box.area() == 0) return;
        // A sloping line is read both turned level and sheared upright; a small one both
        // interpolated and from the learned enlargement, and with wider margins too. The better
        // reading wins.
        std::vector<FoundLine> views{l};
        if (std::abs(r.angle) >= kShearMinDegrees) {
            views.push_back(l);
            views.back().sheared = true;
        }
        if (aids.up && r.size.height <= kEnlargeMaxHeight)
            for (size_t i = 0, n = views.size(); i < n; ++i) {
                views.push_back(views[i]);
                views.back().enlarged = true;
            }
        if (r.size.height <= kWideMaxHeight) {
            views.push_back(l);
            views.back().margin = kWideMargin;
        }
        if (aids.lines && r.size.height <= kLineRecogniserMaxHeight)
            for (size_t i = 0, n = views.size(); i < n; ++i)
                if (!views[i].enlarged) {
                    views.push_back(views[i]);
                    views.back().byLines = true;
                }
        // In the order the line was always read in: sheared first.
        std::stable_sort(views.begin(), views.end(), [](const FoundLine& a, const FoundLine& b) { return a.sheared > b.sheared; });
        for (auto& v : views) lines.push_back(std::move(v));
    };
    for (auto& r : rects) {
        // Plate lines: a few characters of a readable height.
        if (r.size.height < minHeight || r.size.width > 14 * r.size.height) continue;
        // A small square plate's two lines often make one region: its halves are read as the lines
        // of a two-line plate.
        if (r.size.height >= 2 * minHeight && r.size.width < 2.4f * r.size.height) {
            const float a = r.angle * static_cast<float>(CV_PI / 180.0), q = r.size.height / 4;
            const cv::Point2f down(-std::sin(a) * q, std::cos(a) * q);
            add(cv::RotatedRect(r.center - down, cv::Size2f(r.size.width, r.size.height / 2), r.angle));
            add(cv::RotatedRect(r.center + down, cv::Size2f(r.size.width, r.size.height / 2), r.angle));
        }
        if (r.size.width >= 0.8f * r.size.height) add(r);
    }
    std::stable_sort(lines.begin(), lines.end(), [](const FoundLine& a, const FoundLine& b) { return a.rect.size.height > b.rect.size.height; });
    const size_t maxLines = (aids.up ? 64 : 48) + (aids.lines ? 32 : 0);  // lines read in two or more views count that many times
    if (lines.size() > maxLines) lines.resize(maxLines);
    // The enlargement's cost bounded: the highest small lines' views only.
    size_t enlargedViews = 0;
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [&](const FoundLine& l) { return l.enlarged && ++enlargedViews > kMaxEnlargedViews; }),
                lines.end());
    // A view read by the recogniser of plate lines reads the crop of the same view the general
    // recogniser read (it comes after it): the crop is sampled once.
    std::vector<LineCrop> crops(lines.size());
    auto sameView = [](const FoundLine& a, const FoundLine& b) {
        return a.rect.center == b.rect.center && a.rect.size == b.rect.size && a.rect.angle == b.rect.angle &&
               a.sheared == b.sheared && a.margin == b.margin && a.enlarged == b.enlarged;
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        FoundLine& l = lines[i];
        size_t from = i;
        if (l.byLines)
            for (size_t j = 0; j < i && from == i; ++j)
                if (!lines[j].byLines && sameView(lines[j], l)) from = j;
        if (from == i) crops[i] = CropBox(grey, l.rect, l.sheared, l.margin, l.enlarged ? aids.up : nullptr);
        const LineCrop& lc = crops[from];
        l.hyps = (l.byLines ? *aids.lines : rec).run(lc.image, &l.more);
        ToImage(l.hyps, lc);
        ToImage(l.more, lc);
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].hyps.size() >= 3) {
            FormatRead r = MatchLines({&lines[i].hyps}, {&lines[i].more}, weights);
            if (lines[i].enlarged) Discount(r, kEnlargedFactor);
            if (lines[i].byLines) Discount(r, kLineRecogniserFactor);
            if (r.valid) cands.push_back({lines[i].box, std::move(r)});
        }
        for (size_t j = 0; j < lines.size(); ++j) {
            if (i == j || lines[i].hyps.empty() || lines[j].hyps.size() < 2 || !StackedBoxes(lines[i], lines[j])) continue;
            FormatRead r = MatchLines({&lines[i].hyps, &lines[j].hyps}, {&lines[i].more, &lines[j].more}, weights);
            if (!r.valid || r.iso.empty()) continue;
            if (lines[i].enlarged || lines[j].enlarged) Discount(r, kEnlargedFactor);
            if (lines[i].byLines || lines[j].byLines) Discount(r, kLineRecogniserFactor);
            cands.push_back({lines[i].box | lines[j].box, std::move(r)});
        }
    }
}

// Whether the readings hold one that the finder could not better: in a format, and sure.
bool Settled(const std::vector<PlateReading>& cands);

// The readings of the lines the finder marks in a window of the picture read at k times its size.
void ReadWindow(const cv::Mat& grey, const cv::Rect& w, double k, const CountryWeights& weights, const TextDetector& det,
                const Recognizer& rec, const SmallLineAids& aids, std::vector<PlateReading>& cands) {
    std::vector<cv::RotatedRect> found;
    for (auto& b : det.detect(grey(w), k)) {
        cv::RotatedRect r = b.rect;
        r.center += cv::Point2f(static_cast<float>(w.x), static_cast<float>(w.y));
        found.push_back(r);
    }
    ReadRects(grey, std::move(found), 5.f, weights, rec, aids, cands, nullptr);
}

// Vehicles whose plate bands are looked at, at most.
constexpr size_t kMaxVehicleBands = 3;

// The vehicle finder's lowest score for a vehicle whose band is looked at.
constexpr float kVehicleScore = 0.3f;

// The readings in the plate band of each vehicle found, read enlarged to about 640 pixels (3 to 4
// times): a motorbike's plate, 20 to 50 pixels wide, is marked by the finder only when it gets
// several of its pixels for each of the plate's. A band already holding a reading in a format is
// not read again: a second reading of a plate read once adds a second guess, not evidence.
void ReadVehicleBands(const cv::Mat& grey, const CountryWeights& weights, const VehicleFinder& veh, const TextDetector& det,
                      const Recognizer& rec, const SmallLineAids& aids, std::vector<PlateReading>& cands) {
    for (const cv::Rect& w : PlateBands(veh.find(grey, kVehicleScore), grey.size(), kMaxVehicleBands)) {
        bool read = false;
        for (auto& c : cands) read = read || (!c.read.iso.empty() && (c.box & w).area() > 0.5f * c.box.area());
        if (!read) ReadWindow(grey, w, std::clamp(640.0 / std::max(w.width, w.height), 3.0, 4.0), weights, det, rec, aids, cands);
    }
}

// Small marked regions looked at again, enlarged: at most this many per image.
constexpr size_t kMaxZooms = 4;

// The scale of the last look at a picture in which nothing sure was read, relative to the first.
constexpr double kCloserLook = 1.5;

// The readings in the boxes the learned finder marks. Small regions the first look read nothing
// sure in are looked at again through an enlarged window around each: a small plate's lines
// (a motorbike's two short lines) get enough of the finder's pixels to be marked one by one.
// When that reads nothing sure either, the plate bands of the vehicles found (when `vehicles`
// gives a finder) are looked at, and then the whole picture once more, enlarged further.
std::vector<PlateReading> ReadMarkedLines(const cv::Mat& grey, const CountryWeights& weights, const TextDetector& det,
                                         const Recognizer& rec, const SmallLineAids& aids,
                                         const std::function<const VehicleFinder*()>& vehicles) {
    std::vector<PlateReading> cands;
    std::vector<cv::RotatedRect> rects, joined;
    for (auto& b : det.detect(grey, FinderScale(grey))) rects.push_back(b.rect);
    ReadRects(grey, std::move(rects), 7.f, weights, rec, aids, cands, &joined);
    if (Settled(cands)) return cands;

    // Small regions, not inside one read in a format, largest first.
    std::vector<cv::Rect> windows;
    std::stable_sort(joined.begin(), joined.end(), [](const cv::RotatedRect& a, const cv::RotatedRect& b) {
        return a.size.area() > b.size.area();
    });
    const cv::Rect whole(0, 0, grey.cols, grey.rows);
    for (auto& r : joined) {
        if (windows.size() >= kMaxZooms) break;
        if (r.size.height < 3 || r.size.height > 24 || r.size.width > 120) continue;
        const cv::Rect b = r.boundingRect() & whole;
        bool read = false;
        for (auto& c : cands) read = read || (!c.read.iso.empty() && (c.box & b).area() > 0.5f * b.area());
        bool inWindow = false;
        for (auto& w : windows) inWindow = inWindow || (w & b).area() > 0.7f * b.area();
        if (read || inWindow) continue;
        const int half = static_cast<int>(std::max({0.9f * r.size.width, 2.2f * r.size.height, 20.f}));
        const cv::Point c(cvRound(r.center.x), cvRound(r.center.y));
        const cv::Rect w = cv::Rect(c.x - half, c.y - half, 2 * half, 2 * half) & whole;
        if (w.width >= 16 && w.height >= 16) windows.push_back(w);
    }
    for (auto& w : windows) ReadWindow(grey, w, std::clamp(256.0 / std::max(w.width, w.height), 2.0, 5.0), weights, det, rec, aids, cands);
    if (Settled(cands)) return cands;

    // Still nothing sure: the plate band of each vehicle in the picture, enlarged.
    if (const VehicleFinder* veh = vehicles()) {
        ReadVehicleBands(grey, weights, *veh, det, rec, aids, cands);
        if (Settled(cands)) return cands;
    }

    // Nor there: one more look at the whole picture, enlarged further. The smallest plates
    // (a motorbike's two short lines, 30 to 50 pixels wide) are marked only when the finder gets
    // about three of its pixels for each of theirs.
    std::vector<cv::RotatedRect> closer;
    for (auto& b : det.detect(grey, FinderScale(grey) * kCloserLook)) closer.push_back(b.rect);
    ReadRects(grey, std::move(closer), 7.f, weights, rec, aids, cands, nullptr);
    return cands;
}

// Whether the readings hold one that the finder could not better: in a format, and sure.
bool Settled(const std::vector<PlateReading>& cands) {
    for (auto& c : cands)
        if (!c.read.iso.empty() && c.read.confidence >= 0.9f) return true;
    return false;
}

// Best first; a reading overlapping a better one is the same plate.
std::vector<PlateReading> BestFirst(std::vector<PlateReading> cands) {
    std::vector<PlateReading> out;
    std::stable_sort(cands.begin(), cands.end(), [](const PlateReading& a, const PlateReading& b) {
        const bool fa = !a.read.iso.empty(), fb = !b.read.iso.empty();
        if (fa != fb) return fa;
        return a.read.confidence > b.read.confidence;
    });
    for (auto& c : cands) {
        bool overlap = false;
        for (auto& k : out) {
            const int inter = (c.box & k.box).area();
            if (inter > 0.4f * std::min(c.box.area(), k.box.area())) {
                overlap = true;
                break;
            }
        }
        if (!overlap) out.push_back(std::move(c));
    }
    std::stable_sort(out.begin(), out.end(), [](const PlateReading& a, const PlateReading& b) {
        return a.read.confidence > b.read.confidence;
    });
    return out;
}

}  // namespace

namespace {

// The readings of the lines the classical finder finds.
std::vector<PlateReading> ReadFoundLines(const cv::Mat& grey, const ReadPlan& plan, const CountryWeights& weights,
                                         const Recognizer& rec, ReadPool& pool) {
    const std::vector<TextLine>& lines = plan.lines;
    const std::vector<size_t>& order = plan.order;

    std::vector<ReadLine> reads(lines.size());
    // The lines are read side by side; each item writes only its own line's reading.
    pool.forEach(order.size(), [&](size_t k) {
        const size_t i = order[k];
        LineCrop lc = CropForReading(grey, lines[i]);
        reads[i].line = &lines[i];
        reads[i].hyps = rec.run(lc.image, &reads[i].more);
        ToImage(reads[i].hyps, lc);
        ToImage(reads[i].more, lc);
    });

    std::vector<PlateReading> cands;
    for (size_t i : order) {
        if (lines[i].chars.size() >= 3 && reads[i].hyps.size() >= 3) {
            FormatRead r = MatchLines({&reads[i].hyps}, {&reads[i].more}, weights);
            if (lines[i].continues) r.confidence *= 0.6f;
            if (r.valid) cands.push_back({Grow(lines[i].box, lines[i].charHeight, grey.size()), std::move(r)});
        }
        for (size_t j : order) {
            if (!plan.pairs(i, j)) continue;
            if (reads[i].hyps.empty() || reads[j].hyps.empty()) continue;
            FormatRead r = MatchLines({&reads[i].hyps, &reads[j].hyps}, {&reads[i].more, &reads[j].more}, weights);
            if (!r.valid || r.iso.empty()) continue;
            const float h = std::max(lines[i].charHeight, lines[j].charHeight);
            cands.push_back({Grow(lines[i].box | lines[j].box, h, grey.size()), std::move(r)});
        }
    }
    return cands;
}

}  // namespace

std::vector<PlateReading> PlateReader::read(const cv::Mat& grey, const CountryWeights& weights) const {
    if (!rec_ || grey.empty() || grey.type() != CV_8UC1) return {};
    const ReadPlan plan = PlanReading(grey, pool_.get());
    std::vector<PlateReading> cands = ReadFoundLines(grey, plan, weights, *rec_, *pool_);
    // The classical finder misses small, tilted and unevenly lit plates: the learned one looks
    // again when nothing sure was read, in pictures small enough for it to read at up to twice
    // their size within the cost of a live frame's reading budget. Larger frames (a gate camera's
    // main stream) show their plates large enough for the classical finder.
    if (det_ && grey.total() <= kFinderMaxPixels && !Settled(cands)) {
        auto found = ReadMarkedLines(grey, weights, *det_, *rec_, SmallLineAids{up_.get(), lines_.get()}, [this]() { return veh_ ? veh_->get() : nullptr; });
        cands.insert(cands.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    return BestFirst(std::move(cands));
}

}  // namespace plate_engine
