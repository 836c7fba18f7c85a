// The scripted image-processing module (libZelmor.Image.Processing.so in a test folder of its own)
// that tests drive: they set the boxes each detect call gives and the answers of initcam and
// updatecam, and read back every call it received, with its time and how many detect calls of the
// same camera were running when it began.
//
// A test loads the library by absolute path (the same handle the core gets) and calls the export
// "ScriptedModuleControl" for the one control object of the process. Variants of the library lack
// one export each (initialize, initcam, updatecam, detect, detect_face or detect_parking_lot).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ImageProcessingModule.h"

namespace zelmor_scripted_module {

using Box = zelmor_image_processing::ObjectResultRecord;

struct Call {
    std::string name;             // "initcam", "updatecam", "detect", "detect_face", "detect_parking_lot"
    int32_t cam = 0;
    uint64_t at_ms = 0;           // steady clock, milliseconds
    int in_flight = 0;            // detect calls of this camera running as this call began (detect: itself included)
    bool enable = false;          // initcam
    bool objects = false, tracking = false, faces = false, parking = false;  // updatecam
    std::string folder;           // updatecam's model folder
    int width = 0, height = 0;    // detect, detect_face, detect_parking_lot: the frame
    int first_pixel = -1;         // detect_face: the first byte of the frame
    int min_width = 0, min_height = 0;  // detect_face
};

// One face detect_face writes: its texts go into the caller's buffers as they are, NUL added when
// terminate is set (a module that fills a buffer to its end leaves it off).
struct Face {
    std::string image;
    std::string text;
    int32_t track_id = 0;
    bool terminate = true;
};

// One object detect_parking_lot writes: its box and status (0 a vehicle, 3 another object).
struct ParkedObject {
    int32_t x = 0, y = 0, width = 0, height = 0;
    int32_t status = 0;
};

struct Control {
    std::mutex lock;
    // Set by the test.
    int32_t initcam_answer = 1;
    int32_t updatecam_answer = 1;
    std::map<int32_t, std::deque<std::vector<Box>>> script;  // per camera, one entry per detect call
    std::map<int32_t, std::vector<Box>> steady;              // per camera, once its script is used up
    bool answer_count = false;    // detect answers `count` instead of the number of boxes written
    int32_t count = 0;
    int detect_sleep_ms = 0;      // each detect call takes at least this long
    bool detect_throws = false;   // detect throws std::runtime_error("scripted detection failure")
    std::vector<Face> faces;      // every detect_face call writes these (at most the ten outputs)
    bool faces_answer_count = false;  // detect_face answers faces_count instead of the faces written
    int32_t faces_count = 0;
    bool face_hold = false;       // detect_face waits, once begun, until the test clears this
    // detect_parking_lot, per camera: one entry per call, then the steady list; it writes at most
    // the ten blocks and answers parking_count instead of the objects written when that is set.
    std::map<int32_t, std::deque<std::vector<ParkedObject>>> parking_script;
    std::map<int32_t, std::vector<ParkedObject>> parking_steady;
    bool parking_answer_count = false;
    int32_t parking_count = 0;
    bool parking_throws = false;  // detect_parking_lot throws std::runtime_error("scripted parking failure")

    // Recorded by the module.
    std::vector<Call> calls;
    std::map<int32_t, int> in_flight;

    void reset() {
        std::lock_guard<std::mutex> g(lock);
        initcam_answer = 1;
        updatecam_answer = 1;
        script.clear();
        steady.clear();
        answer_count = false;
        count = 0;
        detect_sleep_ms = 0;
        detect_throws = false;
        faces.clear();
        faces_answer_count = false;
        faces_count = 0;
        face_hold = false;
        parking_script.clear();
        parking_steady.clear();
        parking_answer_count = false;
        parking_count = 0;
        parking_throws = false;
        calls.clear();
        in_flight.clear();
    }
    // A copy of the calls named name ("" for all).
    std::vector<Call> calls_of(const std::string& name) {
        std::lock_guard<std::mutex> g(lock);
        std::vector<Call> out;
        for (const auto& c : calls)
            if (name.empty() || c.name == name) out.push_back(c);
        return out;
    }
};

using ControlFunction = Control* (*)();

}  // namespace zelmor_scripted_module

#define ZELMOR_SCRIPTED_MODULE_CONTROL_EXPORT "ScriptedModuleControl"
