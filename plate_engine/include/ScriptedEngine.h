// The scripted plate engine (libSimpleLPR3_scripted.so) that tests drive: they set the candidates,
// matches, elements and failures it gives, and read back every call it received and the number of
// its objects still alive.
//
// A test loads the library by absolute path (the same handle the core gets) and calls the export
// "ScriptedEngineControl" for the one control object of the process.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PlateEngine.h"

namespace SimpleLPR3_Scripted {

struct Match {
    std::wstring text;
    std::wstring country = L"Vietnam";
    std::wstring iso = L"VN";
    float confidence = 0.9f;
    std::vector<int32_t> elementValues;  // the integer at 4 bytes into each element
};

struct Candidate {
    SimpleLPR3_Native::SIMPLELPR_Rect box{0, 0, 0, 0};
    std::vector<Match> matches;
};

// What one call of analyze gives.
struct Analysis {
    bool returnNull = false;   // no list
    bool throwError = false;   // analyze throws std::runtime_error("scripted failure")
    std::vector<Candidate> candidates;
};

struct AnalyzeCall {
    int processor = 0;         // 1 for the first processor made, 2 for the second, ...
    uint32_t width = 0, height = 0;
    size_t step = 0;
    double mean = 0;           // mean pixel value of the image
    std::thread::id thread;
};

struct Control {
    std::mutex lock;
    // Set by the test.
    bool setupFails = false;
    std::string setupError = "scripted set-up failure";
    int createProcessorFailures = 0;  // the next N createProcessor calls answer null
    std::deque<Analysis> script;      // consumed one per analyze call; empty: a list without candidates
    bool offerSettings = true;        // setContrastSensitivityFactor / setPlateRegionDetection answer true

    // Recorded by the engine.
    int setupCalls = 0;
    int32_t cudaDeviceId = 0;
    std::map<std::wstring, float> weights;
    int realizeCalls = 0;
    float contrastFactor = 0;
    int regionDetection = -1;         // -1 never set, else 0/1
    int createProcessorCalls = 0;
    std::vector<AnalyzeCall> analyzeCalls;
    std::vector<std::pair<int, uint32_t>> candidateRequests;  // (list number, index)
    std::vector<std::pair<int, uint32_t>> matchRequests;      // (candidate number, index)
    int live = 0;                     // objects handed out and not yet released
    int overReleases = 0;             // release calls on objects already released
    int listsMade = 0, candidatesMade = 0;
    int overlaps = 0;                 // analyze calls that began while another ran on the same processor

    void reset() {
        std::lock_guard<std::mutex> g(lock);
        setupFails = false;
        setupError = "scripted set-up failure";
        createProcessorFailures = 0;
        script.clear();
        offerSettings = true;
        setupCalls = 0;
        cudaDeviceId = 0;
        weights.clear();
        realizeCalls = 0;
        contrastFactor = 0;
        regionDetection = -1;
        createProcessorCalls = 0;
        analyzeCalls.clear();
        candidateRequests.clear();
        matchRequests.clear();
        live = 0;
        overReleases = 0;
        listsMade = candidatesMade = 0;
        overlaps = 0;
    }
};

using ControlFunction = Control* (*)();

}  // namespace SimpleLPR3_Scripted

#define SIMPLELPR_SCRIPTED_LIBRARY "libSimpleLPR3_scripted.so"
#define SIMPLELPR_SCRIPTED_CONTROL_EXPORT "ScriptedEngineControl"
