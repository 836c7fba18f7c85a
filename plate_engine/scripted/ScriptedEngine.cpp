// libSimpleLPR3_scripted.so: an engine whose answers come from the test (see ScriptedEngine.h).
#include "ScriptedEngine.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>

using namespace SimpleLPR3_Native;
using namespace SimpleLPR3_Scripted;

namespace {

// A function-local static is built once, on first use, even with several threads, so the engine
// objects and the test share one state.
Control& Ctl() {
    static Control c;
    return c;
}

// Objects are never freed (so that a release too many is counted, not a crash); they stay in
// this list until the process ends.
template <class Interface>
class Counted : public Interface {
public:
    // A new object holds one reference and counts as one live object. The constructor takes the
    // control lock, which is not recursive, so no object may be made while that lock is held.
    Counted() {
        std::lock_guard<std::mutex> g(Ctl().lock);
        ++Ctl().live;
    }
    void addRef() override {
        std::lock_guard<std::mutex> g(Ctl().lock);
        // live counts objects, not references: an object brought back from zero counts again, so
        // its next final release balances.
        if (refs_ == 0) ++Ctl().live;
        ++refs_;
    }
    void release() override {
        std::lock_guard<std::mutex> g(Ctl().lock);
        // The count stays at zero here, so each further release adds one to overReleases and live
        // is not lowered twice.
        if (refs_ <= 0) {
            ++Ctl().overReleases;
            return;
        }
        if (--refs_ == 0) --Ctl().live;
    }

private:
    int refs_ = 1;
};

// Guards gKeep alone, apart from the control lock.
std::mutex gKeepLock;
std::vector<std::shared_ptr<void>> gKeep;

// Builds the object before taking gKeepLock, so the control lock used by its constructor is never
// nested inside this one. The shared_ptr<void> still remembers how to destroy a T, and the raw
// pointer stays usable after the last release.
template <class T, class... A>
T* Make(A&&... a) {
    auto p = std::make_shared<T>(std::forward<A>(a)...);
    std::lock_guard<std::mutex> g(gKeepLock);
    gKeep.push_back(p);
    return p.get();
}

class MatchObj final : public Counted<ICountryMatch> {
public:
    explicit MatchObj(Match m) : m_(std::move(m)) {}
    const wchar_t* text() override { return m_.text.c_str(); }
    const wchar_t* country() override { return m_.country.c_str(); }
    const wchar_t* countryISO() override { return m_.iso.c_str(); }
    float confidence() override { return m_.confidence; }
    uint32_t numElements() override { return static_cast<uint32_t>(m_.elementValues.size()); }
    bool element(uint32_t i, SIMPLELPR_Element* out) override {
        // The number of elements follows elementValues, not the text: text "AB" with three values
        // gives the glyphs 'A', 'B' and '?'.
        if (!out || i >= m_.elementValues.size()) return false;
        // Confidence, top, width and height are left at zero; only glyph and left are filled in.
        std::memset(out, 0, sizeof(*out));
        out->glyph = i < m_.text.size() ? static_cast<int32_t>(m_.text[i]) : '?';
        out->left = m_.elementValues[i];
        return true;
    }

private:
    Match m_;
};

class CandidateObj final : public Counted<ICandidate> {
public:
    CandidateObj(Candidate c, int number) : c_(std::move(c)), number_(number) {}
    void bbox(SIMPLELPR_Rect* out) override {
        if (out) *out = c_.box;
    }
    uint32_t numCountryMatches() override { return static_cast<uint32_t>(c_.matches.size()); }
    ICountryMatch* countryMatch(uint32_t i) override {
        {
            // Recorded before the range check, so a test also sees requests for an index that does
            // not exist. The inner scope frees the lock before Make needs it.
            std::lock_guard<std::mutex> g(Ctl().lock);
            Ctl().matchRequests.emplace_back(number_, i);
        }
        if (i >= c_.matches.size()) return nullptr;
        return Make<MatchObj>(c_.matches[i]);
    }

private:
    Candidate c_;
    int number_;
};

class ListObj final : public Counted<ICandidates> {
public:
    ListObj(std::vector<Candidate> c, int number) : c_(std::move(c)), number_(number) {}
    uint32_t numCandidates() override { return static_cast<uint32_t>(c_.size()); }
    ICandidate* candidate(uint32_t i) override {
        int n;
        {
            std::lock_guard<std::mutex> g(Ctl().lock);
            Ctl().candidateRequests.emplace_back(number_, i);
            // The number comes from one counter for all lists and advances on each request, even
            // one out of range. Asking for the same index twice gives two objects with different
            // numbers.
            n = ++Ctl().candidatesMade;
        }
        if (i >= c_.size()) return nullptr;
        return Make<CandidateObj>(c_[i], n);
    }

private:
    std::vector<Candidate> c_;
    int number_;
};

class ProcessorObj final : public Counted<IProcessor> {
public:
    explicit ProcessorObj(int number) : number_(number) {}
    ICandidates* analyze(const uint8_t* pixels, size_t rowStep, uint32_t width, uint32_t height) override {
        AnalyzeCall call;
        call.processor = number_;
        call.width = width;
        call.height = height;
        call.step = rowStep;
        call.thread = std::this_thread::get_id();
        // An empty or null image keeps mean 0 and avoids a division by zero. Rows start rowStep
        // bytes apart, so padding bytes stay out of the mean.
        if (pixels && width && height) {
            double sum = 0;
            for (uint32_t y = 0; y < height; ++y)
                for (uint32_t x = 0; x < width; ++x) sum += pixels[y * rowStep + x];
            call.mean = sum / (static_cast<double>(width) * height);
        }
        // Counts the calls running on this processor. fetch_add returns the earlier value, so
        // anything above 0 means another call is still inside; the destructor lowers the count on
        // the null and throwing paths too.
        struct InFlight {
            std::atomic<int>& n;
            explicit InFlight(std::atomic<int>& c) : n(c) {
                if (n.fetch_add(1) > 0) {
                    std::lock_guard<std::mutex> g(Ctl().lock);
                    ++Ctl().overlaps;
                }
            }
            ~InFlight() { n.fetch_sub(1); }
        } inFlight(busy_);
        // Give an overlapping call the chance to show itself.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        Analysis a;
        int n;
        {
            // Logging the call and taking its script entry happen under one lock, so with parallel
            // calls the order of analyzeCalls still matches the order of the script. Scripted
            // failures come afterwards, so they are logged and use up a list number as well.
            std::lock_guard<std::mutex> g(Ctl().lock);
            Ctl().analyzeCalls.push_back(call);
            if (!Ctl().script.empty()) {
                a = std::move(Ctl().script.front());
                Ctl().script.pop_front();
            }
            n = ++Ctl().listsMade;
        }
        if (a.throwError) throw std::runtime_error("scripted failure");
        if (a.returnNull) return nullptr;
        return Make<ListObj>(std::move(a.candidates), n);
    }
    bool setContrastSensitivityFactor(float f) override {
        std::lock_guard<std::mutex> g(Ctl().lock);
        // The value is recorded even when the answer is false.
        Ctl().contrastFactor = f;
        return Ctl().offerSettings;
    }
    bool setPlateRegionDetection(bool on) override {
        std::lock_guard<std::mutex> g(Ctl().lock);
        Ctl().regionDetection = on ? 1 : 0;
        return Ctl().offerSettings;
    }

private:
    int number_;
    std::atomic<int> busy_{0};
};

class EngineObj final : public Counted<ISimpleLPR> {
public:
    IProcessor* createProcessor() override {
        std::lock_guard<std::mutex> g(Ctl().lock);
        ++Ctl().createProcessorCalls;
        if (Ctl().createProcessorFailures > 0) {
            --Ctl().createProcessorFailures;
            return nullptr;
        }
        // Numbers start at 1 for each engine object, and a scripted failure does not use one up.
        const int n = ++processors_;
        // The processor's constructor takes this same lock, so it has to be free during Make. It
        // is locked again below because the guard unlocks it on return; swallowing exceptions in
        // between makes sure that step is reached.
        Ctl().lock.unlock();
        IProcessor* p = nullptr;
        try {
            p = Make<ProcessorObj>(n);
        } catch (...) {
        }
        Ctl().lock.lock();
        return p;
    }
    bool setCountryWeight(const wchar_t* country, float weight) override {
        std::lock_guard<std::mutex> g(Ctl().lock);
        // Checked before the map lookup, which would build a string from the pointer. Any other
        // name is accepted.
        if (!country) return false;
        Ctl().weights[country] = weight;
        return true;
    }
    bool realizeCountryWeights() override {
        std::lock_guard<std::mutex> g(Ctl().lock);
        ++Ctl().realizeCalls;
        return true;
    }
    const char* versionText() override { return "Scripted plate engine"; }

private:
    int processors_ = 0;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) Control* ScriptedEngineControl() { return &Ctl(); }

extern "C" __attribute__((visibility("default"))) ISimpleLPR* Setup(const SIMPLELPR_Engine_Setup_Parms* parms) {
    {
        std::lock_guard<std::mutex> g(Ctl().lock);
        ++Ctl().setupCalls;
        // Null parameters are recorded as 0, which differs from the structure's default of -1.
        Ctl().cudaDeviceId = parms ? parms->cudaDeviceId : 0;
        if (Ctl().setupFails) {
            if (parms && parms->errorText && parms->errorTextSize) {
                // Cut to fit with room for the terminator: a buffer of 8 bytes gets at most 7
                // characters and a NUL.
                const size_t n = std::min<size_t>(Ctl().setupError.size(), parms->errorTextSize - 1);
                std::memcpy(parms->errorText, Ctl().setupError.data(), n);
                parms->errorText[n] = 0;
            }
            return nullptr;
        }
    }
    // Made after the block above has released the control lock, which the object's constructor
    // takes.
    return Make<EngineObj>();
}
