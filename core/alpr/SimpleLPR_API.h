// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
// The plate engine wrapper: holds the plate-reading engine and its two processors, turns images
// into the grey buffers the engine reads, and turns the engine's candidates into readings.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "PlateEngine.h"
#include "alpr/AnalyzeResult.h"

// How a box found in a down-scaled working image maps back to the full-size image.
struct ConvertOriginal {
    int32_t fullWidth = 0;
    int32_t fullHeight = 0;
    int32_t workWidth = 0;
    int32_t workHeight = 0;
    // The smaller of fullWidth / workWidth and fullHeight / workHeight (1 without a working size).
    float get_ratio() const;
};

class SimpleLPR_API {
public:
    static constexpr int kResultCount = PlateReadings::kCount;
    static constexpr int kResultCount2 = 14;
    static constexpr int kAnalyzeCount = 10;
    using Readings2 = ReadingArray<kResultCount2>;
    using AnalyzeReadings = ReadingArray<kAnalyzeCount>;

    // Loads the engine library next to the core library and sets it up; false (with the reason in
    // lastError) on failure. A repeated call first gives up what an earlier one obtained.
    bool initialize(float cfs);
    void release();
    bool IsError() const { return !isOk; }
    const char* GetLastError() const { return lastError; }
    const char* GetInfo() const { return info; }

    // Processor 1 (the plate-reading worker).
    bool AnalyzeFromMat(const cv::Mat& image);
    bool AnalyzeFromMatNoise(const cv::Mat& image, bool isAutoLightBalance);
    // The readings of the waiting candidates, or none; consumes the candidates.
    PlateReadings GetResult(const ConvertOriginal* convertOriginal = nullptr);
    PlateReadings GetResult(const ConvertOriginal& convertOriginal) { return GetResult(&convertOriginal); }

    // Processor 2 (the parking threads), made on first use.
    bool AnalyzeFromMat2(const cv::Mat& image);
    Readings2 GetResult2();

    // Decodes an encoded image into 8-bit grey; a missing array gives a black 50 x 50 image of three
    // channels; bytes that do not decode give an empty image.
    static cv::Mat ConvertByteArrayToMat(const std::vector<uint8_t>* byteArray);
    // One-shot reading of a grey image: its readings or none.
    AnalyzeReadings Analyze(const cv::Mat& image);

    static int32_t calScorePhilipin(const char* plate);

    // The grey image the engine is given for a BGR image (with or without the light balance).
    static cv::Mat MakeGrey(const cv::Mat& image, bool isAutoLightBalance);

    // Which engine library initialize loads: a file name in the core library's folder (tests use the
    // scripted engine). Empty: the default engine. Names with a '/' are refused.
    static bool SetEngineLibraryName(const std::string& fileName);
    static std::string EngineLibraryPath();

    // Threads that read one image side by side, taken by the next initialize: 1 to 16, default 4.
    // All live plates are read one frame at a time by one worker, so a frame's lines and finder
    // passes shared out over a few threads are what lets twelve cameras be read as they come.
    // The helper threads sleep while no image is read; 1 reads every image on its caller's thread.
    static void SetEngineThreads(int threads);
    static int EngineThreads();

    bool isOk = false;
    char lastError[256] = {};
    char info[128] = {};
    bool isPhilipinCountryCode = false;
    bool isJapaneseCountryCode = false;
    bool isVietnamCountryCode = false;
    bool isDetectForceIsPlate = false;

    static SimpleLPR3_Native::ISimpleLPR* pLPR;
    static SimpleLPR3_Native::IProcessor* pProc;
    static SimpleLPR3_Native::IProcessor* pProc2;
    static SimpleLPR3_Native::ICandidates* bkPCds;
    static SimpleLPR3_Native::ICandidates* bkPCds2;

private:
    bool analyzeOn(SimpleLPR3_Native::IProcessor* proc, std::mutex& lock, SimpleLPR3_Native::ICandidates*& keep,
                   const cv::Mat& grey);
    template <int N>
    ReadingArray<N> readings(SimpleLPR3_Native::ICandidates*& list, bool rules, const ConvertOriginal* conv,
                             const char* label);
    void setError(const std::string& text);
};

extern SimpleLPR_API simpleLPRGlobal;
extern SimpleLPR_API* const simpleLPR;
extern "C" SimpleLPR_API* GetSimpelprApiGlobalObject();
