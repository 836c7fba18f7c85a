// libSimpleLPR3_native.so: the plate-reading engine behind the reference-counted interfaces.
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "PlateEngine.h"
#include "PlateReader.h"

using namespace SimpleLPR3_Native;

namespace plate_engine {
namespace {

// Reference count shared by the engine's objects. An object starts with one reference that belongs
// to whoever receives it, and deletes itself on the last release, so it must be made with new.
template <class Interface>
class RefCounted : public Interface {
public:
    // Relaxed order is enough because the caller already holds a reference, so the object cannot
    // vanish meanwhile.
    void addRef() override { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() override {
        // fetch_sub returns the count before the decrement, so 1 means this was the last
        // reference. The acquire-release order makes other threads' earlier work on the object
        // visible before it is deleted.
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

protected:
    virtual ~RefCounted() = default;

private:
    std::atomic<int> refs_{1};
};

// Widens byte by byte without decoding UTF-8, so the text has to be plain ASCII to come out right.
std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Copies the whole reading up front, so the text pointers it returns stay valid until its own last
// release, whatever happens to the candidate.
class CountryMatch final : public RefCounted<ICountryMatch> {
public:
    explicit CountryMatch(const FormatRead& r)
        : text_(Widen(r.text)), country_(Widen(r.country)), iso_(Widen(r.iso)), confidence_(r.confidence) {
        for (auto& c : r.chars)
            elements_.push_back(SIMPLELPR_Element{static_cast<int32_t>(static_cast<unsigned char>(c.ch)), c.left,
                                                  c.confidence, c.top, c.width, c.height});
    }
    const wchar_t* text() override { return text_.c_str(); }
    const wchar_t* country() override { return country_.c_str(); }
    const wchar_t* countryISO() override { return iso_.c_str(); }
    float confidence() override { return confidence_; }
    uint32_t numElements() override { return static_cast<uint32_t>(elements_.size()); }
    bool element(uint32_t i, SIMPLELPR_Element* out) override {
        if (!out || i >= elements_.size()) return false;
        *out = elements_[i];
        return true;
    }

private:
    std::wstring text_, country_, iso_;
    float confidence_;
    std::vector<SIMPLELPR_Element> elements_;
};

class Candidate final : public RefCounted<ICandidate> {
public:
    explicit Candidate(const PlateReading& r) : box_{r.box.x, r.box.y, r.box.width, r.box.height}, read_(r.read) {}
    void bbox(SIMPLELPR_Rect* out) override {
        if (out) *out = box_;
    }
    uint32_t numCountryMatches() override { return 1; }
    // There is a single match, so only index 0 gives an object. Each call makes a new one that the
    // caller must release.
    ICountryMatch* countryMatch(uint32_t i) override { return i == 0 ? new CountryMatch(read_) : nullptr; }

private:
    SIMPLELPR_Rect box_;
    FormatRead read_;
};

class Candidates final : public RefCounted<ICandidates> {
public:
    explicit Candidates(std::vector<PlateReading> r) : readings_(std::move(r)) {}
    uint32_t numCandidates() override { return static_cast<uint32_t>(readings_.size()); }
    // The new candidate copies its reading and does not point back into this list.
    ICandidate* candidate(uint32_t i) override { return i < readings_.size() ? new Candidate(readings_[i]) : nullptr; }

private:
    std::vector<PlateReading> readings_;
};

// State common to an engine and its processors. Each holds it by shared_ptr, so a processor keeps
// working after the engine is released. New weights collect in pending and reach readings only
// once copied to weights; both are touched under the lock.
struct Shared {
    PlateReader reader;
    std::mutex lock;  // guards weights
    CountryWeights pending, weights;
};

class Processor final : public RefCounted<IProcessor> {
public:
    explicit Processor(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    ICandidates* analyze(const uint8_t* pixels, size_t rowStep, uint32_t width, uint32_t height) override {
        try {
            // A step shorter than the width would make rows overlap, so it is refused like a
            // missing or empty image.
            if (!pixels || width == 0 || height == 0 || rowStep < width) return nullptr;
            // Larger images are read at 2560 pixels wide and the boxes scaled back.
            const cv::Mat view(static_cast<int>(height), static_cast<int>(width), CV_8UC1, const_cast<uint8_t*>(pixels), rowStep);
            CountryWeights w;
            {
                // The weights are copied so that the lock is not held during the slow read. A
                // change made meanwhile affects later calls only.
                std::lock_guard<std::mutex> g(shared_->lock);
                w = shared_->weights;
            }
            if (width <= 2560) return new Candidates(shared_->reader.read(view, w));
            // For a 3000 pixel wide image k is about 0.853, so a coordinate of 100 in the small
            // image maps back to 117 after truncation.
            const double k = 2560.0 / width;
            cv::Mat small;
            // An empty size makes resize work out both sides from k, which keeps the proportions.
            cv::resize(view, small, cv::Size(), k, k, cv::INTER_AREA);
            auto readings = shared_->reader.read(small, w);
            for (auto& r : readings) {
                auto up = [k](int v) { return static_cast<int>(v / k); };
                r.box = cv::Rect(up(r.box.x), up(r.box.y), up(r.box.width), up(r.box.height));
                // Characters have their own coordinates, so they are scaled back along with the
                // plate box.
                for (auto& c : r.read.chars) c.left = up(c.left), c.top = up(c.top), c.width = up(c.width), c.height = up(c.height);
            }
            return new Candidates(std::move(readings));
        } catch (...) {
            // Failures, including those thrown by OpenCV, become null so that no exception crosses
            // the library's interface.
            return nullptr;
        }
    }
    bool setContrastSensitivityFactor(float) override { return false; }
    bool setPlateRegionDetection(bool) override { return false; }

private:
    std::shared_ptr<Shared> shared_;
};

class Engine final : public RefCounted<ISimpleLPR> {
public:
    explicit Engine(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    IProcessor* createProcessor() override {
        try {
            return new Processor(shared_);
        } catch (...) {
            return nullptr;
        }
    }
    bool setCountryWeight(const wchar_t* country, float weight) override {
        // The negated range test also refuses NaN.
        if (!country || !(weight >= 0.f && weight <= 1.f)) return false;
        const std::wstring c = country;
        std::lock_guard<std::mutex> g(shared_->lock);
        // Names match exactly, including case. The new weight stays pending until
        // realizeCountryWeights is called.
        if (c == L"Vietnam") shared_->pending.vietnam = weight;
        else if (c == L"Philippines") shared_->pending.philippines = weight;
        else if (c == L"Japan") shared_->pending.japan = weight;
        else return false;
        return true;
    }
    bool realizeCountryWeights() override {
        std::lock_guard<std::mutex> g(shared_->lock);
        // All pending weights take effect in one step, so a reading never sees half of a change.
        shared_->weights = shared_->pending;
        return true;
    }
    const char* versionText() override { return "Zelmor plate engine 1.0 (PP-OCRv4 recogniser, ONNX Runtime)"; }

private:
    std::shared_ptr<Shared> shared_;
};

// Asks the dynamic loader which file holds this function's own address, which gives the library's
// path and not the program's. Symbolic links are resolved, so the folder is that of the real file;
// on failure it is the current directory.
std::string OwnFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&OwnFolder), &info) && info.dli_fname) {
        std::error_code ec;
        auto p = std::filesystem::canonical(info.dli_fname, ec);
        if (!ec) return p.parent_path().string();
    }
    return ".";
}

void WriteError(const SIMPLELPR_Engine_Setup_Parms* parms, const std::string& text) {
    if (!parms || !parms->errorText || parms->errorTextSize == 0) return;
    // One byte is kept for the terminator, so a longer message is cut, not refused.
    const size_t n = std::min<size_t>(text.size(), parms->errorTextSize - 1);
    std::memcpy(parms->errorText, text.data(), n);
    parms->errorText[n] = 0;
}

}  // namespace
}  // namespace plate_engine

extern "C" ISimpleLPR* Setup(const SIMPLELPR_Engine_Setup_Parms* parms) {
    using namespace plate_engine;
    try {
        // Null parameters pass this test and mean the defaults: no CUDA device, one thread and no
        // error text.
        if (parms && parms->cudaDeviceId != -1) {
            WriteError(parms, "CUDA devices are not supported (cudaDeviceId must be -1)");
            return nullptr;
        }
        std::string folder;
        // The caller's folder wins, then the environment variable, then "models" beside the
        // library. An empty string counts as not set at each step.
        if (parms && parms->modelFolder && *parms->modelFolder) folder = parms->modelFolder;
        else if (const char* env = std::getenv("ZELMOR_PLATE_MODEL_DIR"); env && *env) folder = env;
        else folder = (std::filesystem::path(OwnFolder()) / "models").string();
        auto shared = std::make_shared<Shared>();
        std::string error;
        const int threads = parms ? static_cast<int>(parms->numThreads) : 1;
        // Loading comes before the engine object exists, so on failure the reader is freed with
        // shared and the caller gets only null and the reason.
        if (!shared->reader.load(folder, threads, error)) {
            WriteError(parms, error);
            return nullptr;
        }
        // An optional model left out: one line, and the engine runs without it.
        for (const std::string& notice : shared->reader.notices()) std::fprintf(stderr, "plate engine: %s\n", notice.c_str());
        return new Engine(std::move(shared));
    } catch (const std::exception& e) {
        // Both handlers fall through to the null return below.
        WriteError(parms, std::string("engine set-up failed: ") + e.what());
    } catch (...) {
        WriteError(parms, "engine set-up failed");
    }
    return nullptr;
}
