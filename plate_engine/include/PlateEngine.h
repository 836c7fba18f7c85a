// The binary interface between the core and a plate-reading engine library.
//
// An engine library exports one C function, `Setup`, which makes the engine object. Every object
// the engine hands out is reference-counted: the receiver gives up each object it obtains exactly
// once through release(), and an object may outlive the objects it came from (a candidate list
// stays valid after its processor is released, and so on).
//
// Wide texts are wchar_t (32-bit on Linux), NUL-terminated, and stay valid as long as the object
// that returned them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace SimpleLPR3_Native {

// A box in pixels of the analysed image.
struct SIMPLELPR_Rect {
    int32_t left;
    int32_t top;
    int32_t width;
    int32_t height;
};

// One character of a reading.
struct SIMPLELPR_Element {
    int32_t glyph;       // the character (a Unicode code point)
    int32_t left;        // left edge of the character, in pixels of the analysed image
    float confidence;    // 0..1
    int32_t top;         // box of the character
    int32_t width;
    int32_t height;
};
static_assert(sizeof(SIMPLELPR_Element) == 24, "the element record is 24 bytes");
static_assert(offsetof(SIMPLELPR_Element, left) == 4, "the left edge starts 4 bytes in");

struct SIMPLELPR_Engine_Setup_Parms {
    int32_t cudaDeviceId = -1;           // -1: no CUDA device (the only value this engine accepts)
    const char* modelFolder = nullptr;   // folder of the model files; null: ZELMOR_PLATE_MODEL_DIR, then
                                         // "models/" next to the engine library
    char* errorText = nullptr;           // when not null, a failed Setup writes why it failed here
    uint32_t errorTextSize = 0;          // bytes at errorText (the text is always NUL-terminated)
    uint32_t numThreads = 1;             // threads that read one image side by side, shared by the
                                         // processors (0 or 1: each image on its caller's thread)
};

class IReferenceCounted {
public:
    virtual void addRef() = 0;
    virtual void release() = 0;

protected:
    virtual ~IReferenceCounted() = default;
};

class ICountryMatch : public IReferenceCounted {
public:
    virtual const wchar_t* text() = 0;        // plate text, may be empty
    virtual const wchar_t* country() = 0;     // country name, may be empty
    virtual const wchar_t* countryISO() = 0;  // ISO 3166 alpha-2 code, or empty when no format matched
    virtual float confidence() = 0;           // 0..1
    virtual uint32_t numElements() = 0;
    // Writes element i; false (out untouched) when i is out of range.
    virtual bool element(uint32_t i, SIMPLELPR_Element* out) = 0;
};

class ICandidate : public IReferenceCounted {
public:
    virtual void bbox(SIMPLELPR_Rect* out) = 0;
    virtual uint32_t numCountryMatches() = 0;
    // A new reference each call; null when i is out of range. Matches are best first.
    virtual ICountryMatch* countryMatch(uint32_t i) = 0;
};

class ICandidates : public IReferenceCounted {
public:
    virtual uint32_t numCandidates() = 0;
    // A new reference each call; null when i is out of range.
    virtual ICandidate* candidate(uint32_t i) = 0;
};

class IProcessor : public IReferenceCounted {
public:
    // Reads the plates in an 8-bit single-channel image. rowStep is the number of bytes from one
    // row to the next (at least width). The engine keeps no pointer into the image after the call.
    // Returns a new candidate list (possibly holding no candidate), or null on failure.
    // One processor may be used by several threads at once.
    virtual ICandidates* analyze(const uint8_t* pixels, size_t rowStep, uint32_t width, uint32_t height) = 0;
    // Optional settings: false when the engine does not offer them.
    virtual bool setContrastSensitivityFactor(float factor) = 0;
    virtual bool setPlateRegionDetection(bool enabled) = 0;
};

class ISimpleLPR : public IReferenceCounted {
public:
    // A new processor, or null on failure.
    virtual IProcessor* createProcessor() = 0;
    // Weight 0..1 of a country's formats ("Vietnam", "Philippines", "Japan"); false for an unknown one.
    virtual bool setCountryWeight(const wchar_t* country, float weight) = 0;
    virtual bool realizeCountryWeights() = 0;
    // Name and version of the engine, for the log.
    virtual const char* versionText() = 0;
};

// The library export: a new engine object, or null on failure (with a reason in errorText). The
// model folder holds the character recogniser ("ch_PP-OCRv4_rec_infer.onnx" with its dictionary
// "ppocr_keys_v1.txt") and the text finder ("ch_PP-OCRv4_det_infer.onnx"); when any of them is
// missing or is no model, set-up fails and the reason names the file.
using SetupFunction = ISimpleLPR* (*)(const SIMPLELPR_Engine_Setup_Parms* parms);

}  // namespace SimpleLPR3_Native

// The file names of the engine libraries, found next to the core library.
#define SIMPLELPR_ENGINE_LIBRARY "libSimpleLPR3_native.so"
#define SIMPLELPR_SETUP_EXPORT "Setup"

extern "C" {
__attribute__((visibility("default"))) SimpleLPR3_Native::ISimpleLPR* Setup(
    const SimpleLPR3_Native::SIMPLELPR_Engine_Setup_Parms* parms);
}
