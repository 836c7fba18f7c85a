// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
#include "alpr/SimpleLPR_API.h"
#include "base/Console.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>

#include "base/Log.h"
#include "platform/DynamicLibrary.h"
#include "platform/Platform.h"

using namespace SimpleLPR3_Native;

// Wraps the loadable plate engine: an image becomes a grey buffer, the engine answers with
// candidates, and these become readings with text, country, confidence and box. initialize has to
// succeed first. After that an AnalyzeFromMat call parks its candidates in bkPCds and GetResult
// consumes them, while AnalyzeFromMat2 and GetResult2 do the same with bkPCds2. Analyze does both
// steps in one call and leaves the parked candidates alone. Each processor and its parked list
// share one mutex, and engine objects are reference counted, so each list is released once, by its
// reader or by the next analysis or release.
SimpleLPR_API simpleLPRGlobal;
SimpleLPR_API* const simpleLPR = &simpleLPRGlobal;
extern "C" __attribute__((visibility("default"))) SimpleLPR_API* GetSimpelprApiGlobalObject() { return &simpleLPRGlobal; }

// Static, so all SimpleLPR_API objects share one engine, while isOk, the texts and the country
// flags belong to each object. A release through one object therefore takes the engine from the
// others too, though their isOk stays true; the null checks under the locks catch that.
ISimpleLPR* SimpleLPR_API::pLPR = nullptr;
IProcessor* SimpleLPR_API::pProc = nullptr;
IProcessor* SimpleLPR_API::pProc2 = nullptr;
ICandidates* SimpleLPR_API::bkPCds = nullptr;
ICandidates* SimpleLPR_API::bkPCds2 = nullptr;

namespace {

// The engine library stays loaded until the process ends (objects it made may still be around).
platform::DynamicLibrary& EngineLibrary() {
    static platform::DynamicLibrary lib;
    return lib;
}

// Guards EngineName. Both are function-local statics, built on first use, so they also work when
// called while other globals are still being constructed.
std::mutex& NameLock() {
    static std::mutex m;
    return m;
}
std::string& EngineName() {
    static std::string n;
    return n;
}
// Only read when initialize fills the set-up parameters; a change does not reach an engine that is
// already running.
std::atomic<int> gEngineThreads{4};

// Processor 1 is shared by the plate-reading worker and still-image requests; processor 2 by the
// parking threads. Each is used by one caller at a time.
std::mutex gProc1Lock;
std::mutex gProc2Lock;

// Owns one reference to an engine object and gives it up exactly once.
template <class T>
class Ref {
public:
    // Takes over the reference the caller already holds; nothing is added to the count, so the
    // caller must not release p as well.
    explicit Ref(T* p = nullptr) : p_(p) {}
    ~Ref() { reset(); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    void reset() {
        if (p_) {
            // The member is cleared before release() runs, so a second reset or the destructor
            // finds null and does nothing.
            T* p = p_;
            p_ = nullptr;
            p->release();
        }
    }
    T* operator->() const { return p_; }
    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_;
};

// The same rule for the plain static pointers: taken by reference, so the shared pointer is null
// before the object is given up.
template <class T>
void ReleaseAndClear(T*& p) {
    if (p) {
        T* q = p;
        p = nullptr;
        q->release();
    }
}

// Wide text to UTF-8, cut on a character boundary so that it fits `size` bytes with its NUL.
void WideToText(const wchar_t* w, char* out, size_t size) {
    // n counts the bytes written so far. size must be at least 1, because the closing NUL is
    // written even for a null or empty text.
    size_t n = 0;
    if (w) {
        for (; *w; ++w) {
            // Each wchar_t is taken as one whole code point, so surrogate halves are not joined;
            // each becomes a '?', as does a value above 0x10FFFF.
            uint32_t c = static_cast<uint32_t>(*w);
            char buf[4];
            size_t len;
            if (c < 0x80) {
                buf[0] = static_cast<char>(c);
                len = 1;
            } else if (c < 0x800) {
                buf[0] = static_cast<char>(0xC0 | (c >> 6));
                buf[1] = static_cast<char>(0x80 | (c & 0x3F));
                len = 2;
            } else if (c < 0x10000) {
                if (c >= 0xD800 && c <= 0xDFFF) c = '?';
                buf[0] = static_cast<char>(0xE0 | (c >> 12));
                buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                buf[2] = static_cast<char>(0x80 | (c & 0x3F));
                len = c == '?' ? (buf[0] = '?', 1) : 3;
            } else if (c < 0x110000) {
                buf[0] = static_cast<char>(0xF0 | (c >> 18));
                buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                buf[3] = static_cast<char>(0x80 | (c & 0x3F));
                len = 4;
            } else {
                buf[0] = '?';
                len = 1;
            }
            // Stops before a character that would not fit whole with the NUL. With size 4 and 2
            // bytes written, a 3-byte character needs 2 + 3 + 1 = 6, so the text ends after 2
            // bytes.
            if (n + len + 1 > size) break;
            std::memcpy(out + n, buf, len);
            n += len;
        }
    }
    out[n] = 0;
}

int16_t ToInt16(double v) {
    // NaN is the one value unequal to itself; it has to go first, since clamp would pass it on and
    // converting it to int is undefined.
    if (!(v == v)) return 0;
    // Clamping comes before the cast so that large boxes saturate: 40000 gives 32767, and -3.7
    // gives -3.
    v = std::clamp(v, static_cast<double>(INT16_MIN), static_cast<double>(INT16_MAX));
    return static_cast<int16_t>(static_cast<int>(v));  // truncated toward zero
}

}  // namespace

float ConvertOriginal::get_ratio() const {
    if (workWidth <= 0 || workHeight <= 0) return 1.f;
    const float rw = static_cast<float>(fullWidth) / static_cast<float>(workWidth);
    const float rh = static_cast<float>(fullHeight) / static_cast<float>(workHeight);
    // One factor serves both axes. Full 1920 x 1080 with work 960 x 720 gives 2.0 and 1.5, so 1.5
    // is used for x as well as y.
    return std::min(rw, rh);
}

bool SimpleLPR_API::SetEngineLibraryName(const std::string& fileName) {
    // Without a '/' and without the two dot names, the joined path can only name an entry directly
    // in the core library's folder.
    if (fileName.find('/') != std::string::npos || fileName == "." || fileName == "..") return false;
    std::lock_guard<std::mutex> g(NameLock());
    EngineName() = fileName;
    return true;
}

std::string SimpleLPR_API::EngineLibraryPath() {
    std::string name;
    {
        std::lock_guard<std::mutex> g(NameLock());
        name = EngineName();
    }
    // The lock is already given up here; the rest works on the local copy of the name.
    if (name.empty()) name = SIMPLELPR_ENGINE_LIBRARY;
    return platform::JoinPath(platform::CoreLibraryFolder(), name);
}

void SimpleLPR_API::SetEngineThreads(int threads) { gEngineThreads.store(std::clamp(threads, 1, 16)); }

int SimpleLPR_API::EngineThreads() { return gEngineThreads.load(); }

void SimpleLPR_API::setError(const std::string& text) {
    // Longer texts are cut to 255 characters. The "%s" keeps percent signs in a path or engine
    // message from being read as formats.
    std::snprintf(lastError, sizeof lastError, "%s", text.c_str());
}

bool SimpleLPR_API::initialize(float cfs) {
    // A repeated start-up gives up what the last one obtained.
    release();
    lastError[0] = 0;
    info[0] = 0;

    const std::string path = EngineLibraryPath();
    auto& lib = EngineLibrary();
    // An open library with the same path is reused; only a changed name leads to another open.
    if (!lib.is_open() || lib.path() != path) {
        if (!lib.open(path)) {
            setError("cannot load the plate engine " + path + ": " + lib.last_error());
            return false;
        }
    }
    auto setup = lib.function<SetupFunction>(SIMPLELPR_SETUP_EXPORT);
    if (!setup) {
        setError("the plate engine " + path + " has no " SIMPLELPR_SETUP_EXPORT " export");
        return false;
    }
    // The engine writes its reason into this buffer during setup; if it stays blank, a general
    // text is used instead.
    char engineError[256] = {};
    SIMPLELPR_Engine_Setup_Parms parms;
    parms.cudaDeviceId = -1;
    parms.errorText = engineError;
    parms.errorTextSize = sizeof engineError;
    parms.numThreads = static_cast<uint32_t>(EngineThreads());
    pLPR = setup(&parms);
    if (!pLPR) {
        setError(engineError[0] ? engineError : "plate engine set-up failed");
        return false;
    }
    // The formats of the selected country come first; with no country selected, Vietnam's.
    const bool vietnamFirst = isVietnamCountryCode || !isPhilipinCountryCode;
    // The flags are read here for the weights, so a country changed later needs a new initialize
    // to reach the engine, whereas readings looks at the flags on each call. The weights are set
    // before realizeCountryWeights, and the first refusal skips the rest.
    const bool ok = pLPR->setCountryWeight(L"Vietnam", vietnamFirst ? 1.f : 0.5f) &&
                    pLPR->setCountryWeight(L"Philippines", isPhilipinCountryCode ? 1.f : 0.5f) &&
                    pLPR->setCountryWeight(L"Japan", isJapaneseCountryCode ? 1.f : 0.5f) &&
                    pLPR->realizeCountryWeights();
    if (!ok) {
        setError("the plate engine refused the country weights");
        ReleaseAndClear(pLPR);
        return false;
    }
    // Only processor 1 is made here. On failure pLPR is released again, so no half-built engine is
    // left for AnalyzeFromMat2 to use.
    pProc = pLPR->createProcessor();
    if (!pProc) {
        setError("the plate engine could not make a processor");
        ReleaseAndClear(pLPR);
        return false;
    }
    pProc->setContrastSensitivityFactor(cfs);  // false: not offered by this engine
    pProc->setPlateRegionDetection(true);
    const char* version = pLPR->versionText();
    std::snprintf(info, sizeof info, "%s", version ? version : "");
    // Set last, after each step that can fail, since the analysis calls take it as leave to use
    // the engine.
    isOk = true;
    return true;
}

void SimpleLPR_API::release() {
    // Cleared first so that new calls turn back early. A call already past that check is held off
    // by the locks and then finds a null processor.
    isOk = false;
    {
        // Waits for a running analysis on this processor to end. The two locks are taken one after
        // the other, never nested, so they cannot deadlock with each other.
        std::lock_guard<std::mutex> g(gProc1Lock);
        ReleaseAndClear(pProc);
        ReleaseAndClear(bkPCds);
    }
    {
        std::lock_guard<std::mutex> g(gProc2Lock);
        ReleaseAndClear(pProc2);
        ReleaseAndClear(bkPCds2);
    }
    // The engine goes last, after the processors and candidates that came from it.
    ReleaseAndClear(pLPR);
}

cv::Mat SimpleLPR_API::MakeGrey(const cv::Mat& image, bool isAutoLightBalance) {
    cv::Mat grey;
    if (image.empty()) return grey;
    // Already grey: copied as it is, and the light balance is not applied.
    if (image.channels() == 1) return image.clone();
    cv::Mat bgr = image;
    if (image.channels() == 4) cv::cvtColor(image, bgr, cv::COLOR_BGRA2BGR);
    if (isAutoLightBalance) {
        cv::Mat lab;
        // The balance works on the lightness plane of Lab only, so local contrast is evened out in
        // 8 x 8 tiles while the colour planes stay unchanged until the final grey conversion.
        cv::cvtColor(bgr, lab, cv::COLOR_BGR2Lab);
        std::vector<cv::Mat> planes;
        cv::split(lab, planes);
        cv::Mat l;
        cv::createCLAHE(5.0, cv::Size(8, 8))->apply(planes[0], l);
        l.copyTo(planes[0]);
        cv::merge(planes, lab);
        cv::Mat balanced;
        cv::cvtColor(lab, balanced, cv::COLOR_Lab2BGR);
        cv::cvtColor(balanced, grey, cv::COLOR_BGR2GRAY);
    } else {
        cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    }
    return grey;
}

// The caller must hold the processor's mutex and must already have released keep, which is
// overwritten here without a release.
bool SimpleLPR_API::analyzeOn(IProcessor* proc, std::mutex& lock, ICandidates*& keep, const cv::Mat& grey) {
    if (grey.empty() || !grey.data || grey.cols == 0) return false;
    // grey.step is the bytes per row, which can exceed the width when rows are padded or the image
    // is a view into a larger one.
    ICandidates* list = proc->analyze(grey.data, grey.step, static_cast<uint32_t>(grey.cols), static_cast<uint32_t>(grey.rows));
    if (!list) return false;
    // A list without candidates is kept too, although the answer is false; the next reading or
    // analysis releases it.
    keep = list;
    return list->numCandidates() > 0;
}

bool SimpleLPR_API::AnalyzeFromMat(const cv::Mat& image) { return AnalyzeFromMatNoise(image, false); }

bool SimpleLPR_API::AnalyzeFromMatNoise(const cv::Mat& image, bool isAutoLightBalance) {
    if (!isOk) return false;
    std::lock_guard<std::mutex> g(gProc1Lock);
    if (!pProc) return false;
    // Old candidates go before the image is looked at, so after an empty image GetResult gives
    // nothing rather than the previous picture's plates.
    ReleaseAndClear(bkPCds);
    cv::Mat grey = MakeGrey(image, isAutoLightBalance);
    return analyzeOn(pProc, gProc1Lock, bkPCds, grey);
}

bool SimpleLPR_API::AnalyzeFromMat2(const cv::Mat& image) {
    if (!isOk) return false;
    std::lock_guard<std::mutex> g(gProc2Lock);
    // Made under the lock, so two threads arriving together cannot both create it. After a release
    // the pointer is null and the next call makes a new one.
    if (!pProc2) {
        if (!pLPR) return false;
        pProc2 = pLPR->createProcessor();
        if (!pProc2) return false;
    }
    ReleaseAndClear(bkPCds2);
    cv::Mat grey = MakeGrey(image, false);
    return analyzeOn(pProc2, gProc2Lock, bkPCds2, grey);
}

// Turns a candidate list into at most N readings and consumes it. rules switches on the country
// adjustments, conv scales the boxes, and a null label means no console lines and the lower
// confidence threshold. For a static list the caller holds the matching mutex.
template <int N>
ReadingArray<N> SimpleLPR_API::readings(ICandidates*& waiting, bool rules, const ConvertOriginal* conv,
                                        const char* label) {
    ReadingArray<N> out;
    if (!waiting) return out;
    // The local Ref now owns the list and waiting is cleared, so each return path releases it once
    // and a second call finds nothing.
    Ref<ICandidates> list(waiting);
    waiting = nullptr;
    const uint32_t n = std::min<uint32_t>(list->numCandidates(), static_cast<uint32_t>(N));
    // An empty label still counts as a label: GetResult and GetResult2 need more than 0.4, Analyze
    // more than 0.25.
    const float threshold = label ? 0.4f : 0.25f;
    for (uint32_t i = 0; i < n; ++i) {
        Ref<ICandidate> cand(list->candidate(i));
        if (!cand) continue;
        SIMPLELPR_Rect box{0, 0, 0, 0};
        cand->bbox(&box);
        if (cand->numCountryMatches() == 0) continue;
        // Only the first country match of a candidate is used; further matches are ignored.
        Ref<ICountryMatch> match(cand->countryMatch(0));
        if (!match) continue;
        float c = match->confidence();
        // Written as a negated comparison so that a NaN confidence is dropped as well.
        if (!(c > threshold)) continue;
        if (!out) out = ReadingArray<N>::Make();
        // The slot follows the candidate's index, not the count of accepted ones: if candidate 0
        // is dropped and 1 passes, slot 0 stays as Make left it. Callers must expect gaps.
        AnalyzeResult& r = out[static_cast<int>(i)];
        char text[sizeof r.licensePlate];
        char iso[sizeof r.countryCode];
        WideToText(match->text(), text, sizeof text);
        WideToText(match->countryISO(), iso, sizeof iso);
        if (label) {
            char country[128];
            WideToText(match->country(), country, sizeof country);
            std::ostringstream line;
            line << label << "Text" << (rules ? "" : " - 2") << ": " << text << ", country: " << country << ", ISO"
                 << (rules ? "" : " - 2") << ": " << iso << ", confidence" << (rules ? "" : " - 2") << ": " << c;
            console::ConsoleLine(line.str());
        }
        if (text[0] == 0) continue;
        std::memcpy(r.licensePlate, text, sizeof text);
        // A plate matched as Philippine whose text scores is relabelled "VN". The score is 5 per
        // digit and needs two digits, so any score other than 0 reaches 10.
        if (rules && isPhilipinCountryCode && std::strcmp(iso, "PH") == 0 && calScorePhilipin(text) >= 10)
            std::snprintf(r.countryCode, sizeof r.countryCode, "%s", "VN");
        else
            std::memcpy(r.countryCode, iso, sizeof iso);
        // Tests the code after the relabelling above, so a relabelled plate goes through this
        // check too when both countries are selected.
        if (rules && isVietnamCountryCode && c >= 0.8f && std::strcmp(r.countryCode, "VN") == 0) {
            // A four-digit Vietnamese plate whose first character touches the picture's edge, or
            // with a character the engine could not place, is not trusted.
            const std::string t = text;
            const size_t dash = t.rfind('-');
            if (dash != std::string::npos) {
                std::string after = t.substr(dash + 1);
                after.erase(std::remove(after.begin(), after.end(), '.'), after.end());
                // "51A-1234" has its dash at index 3 and four characters after it, so it is
                // checked. "51A-123.45" leaves "12345" once the dot is removed and is skipped.
                if (dash == 3 && after.size() <= 4) {
                    const uint32_t ne = match->numElements();
                    for (uint32_t k = 0; k < ne; ++k) {
                        SIMPLELPR_Element e;
                        std::memset(&e, 0, sizeof e);
                        if (!match->element(k, &e)) continue;
                        // Any element at or left of column 0 counts, but only the first gets the 5
                        // pixel margin.
                        if (e.left <= 0 || (k == 0 && e.left <= 5)) {
                            // The threshold test is already past, so the reading is kept, only
                            // with its confidence lowered to 0.5.
                            c = 0.5f;
                            break;
                        }
                    }
                }
            }
        }
        r.confidence = c;
        if (conv) {
            const double k = conv->get_ratio();
            // Scaled as a double and then cut: left 101 at ratio 1.5 is 151.5 and becomes 151.
            r.x = ToInt16(box.left * k);
            r.y = ToInt16(box.top * k);
            r.width = ToInt16(box.width * k);
            r.height = ToInt16(box.height * k);
        } else {
            r.x = ToInt16(box.left);
            r.y = ToInt16(box.top);
            r.width = ToInt16(box.width);
            r.height = ToInt16(box.height);
        }
    }
    return out;
}

PlateReadings SimpleLPR_API::GetResult(const ConvertOriginal* convertOriginal) {
    std::lock_guard<std::mutex> g(gProc1Lock);
    return readings<kResultCount>(bkPCds, true, convertOriginal, "");
}

SimpleLPR_API::Readings2 SimpleLPR_API::GetResult2() {
    std::lock_guard<std::mutex> g(gProc2Lock);
    return readings<kResultCount2>(bkPCds2, false, nullptr, "");
}

// The image must already be single-channel grey, because no MakeGrey step runs here.
SimpleLPR_API::AnalyzeReadings SimpleLPR_API::Analyze(const cv::Mat& image) {
    if (!isOk || image.empty() || !image.data || image.cols == 0) return {};
    ICandidates* list = nullptr;
    {
        std::lock_guard<std::mutex> g(gProc1Lock);
        if (!pProc) return {};
        // The grey image is given as it is (bytes per row, width and height).
        list = pProc->analyze(image.data, image.step, static_cast<uint32_t>(image.cols), static_cast<uint32_t>(image.rows));
    }
    if (!list) return {};
    if (list->numCandidates() == 0) {
        list->release();
        return {};
    }
    // Runs without the lock, as list is a local that no other thread sees; readings takes over its
    // reference.
    return readings<kAnalyzeCount>(list, false, nullptr, nullptr);
}

cv::Mat SimpleLPR_API::ConvertByteArrayToMat(const std::vector<uint8_t>* byteArray) {
    if (!byteArray) return cv::Mat::zeros(50, 50, CV_8UC3);
    if (byteArray->empty()) return cv::Mat();
    try {
        // imdecode gives an empty image for most data it cannot read; the catch turns its
        // exceptions into the same answer.
        return cv::imdecode(*byteArray, cv::IMREAD_GRAYSCALE);
    } catch (const cv::Exception& e) {
        ZLOG(std::string("ConvertByteArrayToMat: ") + e.what());
        return cv::Mat();
    }
}

// Scores how well a text fits a plate pattern: 5 per digit, or 0 when the pattern fails. "ABC
// 1234" has 7 characters without its blank, 4 digits, 3 letters and 1 separator, and gives 20.
int32_t SimpleLPR_API::calScorePhilipin(const char* plate) {
    if (!plate) return 0;
    std::string s;
    const std::string in = plate;
    for (size_t i = 0; i < in.size(); ++i) {
        // Each pair of blanks becomes one in a single pass, so four blanks end as two, and those
        // two count as two separators.
        if (in[i] == ' ' && i + 1 < in.size() && in[i + 1] == ' ') {
            s += ' ';
            ++i;
        } else {
            s += in[i];
        }
    }
    auto isWs = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && isWs(s.back())) s.pop_back();
    size_t b = 0;
    while (b < s.size() && isWs(s[b])) ++b;
    s.erase(0, b);
    std::string stripped;
    for (char c : s)
        if (c != ' ' && c != '-' && c != '.') stripped += c;
    // The length is judged without blanks, dashes and dots, while the loop below runs over s,
    // where blanks and dashes still count as separators. A dot counts as nothing there.
    if (stripped.size() < 6 || stripped.size() > 12) return 0;
    int score = 0, digits = 0, letters = 0, separators = 0;
    for (char c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (std::isdigit(u)) {
            score += 5;
            ++digits;
        } else if (std::isalpha(u)) {
            ++letters;
        } else if (isWs(c) || c == '-') {
            ++separators;
        }
    }
    return (separators < 3 && digits >= 2 && letters >= 2) ? score : 0;
}
