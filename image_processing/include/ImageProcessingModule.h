// The binary interface of the image-processing module, libZelmor.Image.Processing.so (and the
// same module built as libZelmor.Image.Processing.Cuda.so).
//
// The module exports six C functions and nothing else. The core never links against it: it loads
// the library at run time and resolves the functions by name (kExportNames). Both sides must be
// built against the same OpenCV, since frames cross as cv::Mat by value: the caller hands over a
// header copy that shares its pixels, and the module releases that copy before it returns.
//
// Ownership and threading:
//  - The module keeps one record per camera id for the life of the process, with that camera's
//    detectors and trackers. One lock guards the records and every model load; detection runs
//    outside it on the camera's own detectors.
//  - updatecam and initcam may be called from any thread (the core serialises them). detect,
//    detect_face and detect_parking_lot may run for different cameras at the same time; for one
//    camera each of them must come from one thread at a time.
//  - Result blocks belong to the caller, which allocates them once and reuses them; the module only
//    writes into them, never beyond the counts below.
//  - initcam and updatecam never throw. detect, detect_face and detect_parking_lot pass the errors
//    of their detectors on as C++ exceptions (the caller catches them).
#pragma once

#include <cstddef>
#include <cstdint>

#include <opencv2/core.hpp>

namespace zelmor_image_processing {

// One box written by detect: seven int32, in this order.
struct ObjectResultRecord {
    int32_t x;            // box in pixels of the frame passed in, origin at the top left
    int32_t y;
    int32_t width;
    int32_t height;
    int32_t score_milli;  // confidence x 1000, truncated toward zero
    int32_t class_id;     // 0 person, 1 bicycle, 2 car, 3 motorbike, 5 bus, 7 truck, ...
    int32_t track_id;     // 0 when tracking is off; else the class x 100000000 + the tracker's id
};
static_assert(sizeof(ObjectResultRecord) == 7 * sizeof(int32_t), "an object block is seven int32");

// One block of detect_parking_lot: ten int32, of which the module writes the first five.
struct ParkingLotResultRecord {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
    int32_t vehicle_status;  // 0 a car, bus or truck; 3 any other object
    int32_t plate_x;         // these five belong to the caller and are never written
    int32_t plate_y;
    int32_t plate_width;
    int32_t plate_height;
    int32_t plate_reading_index;
};
static_assert(sizeof(ParkingLotResultRecord) == 10 * sizeof(int32_t), "a parking block is ten int32");
static_assert(offsetof(ParkingLotResultRecord, plate_x) == 5 * sizeof(int32_t), "the caller's part starts at int 5");

constexpr int kMaxObjectRecords = 300;       // detect writes at most this many blocks
constexpr int kMaxParkingRecords = 10;       // detect_parking_lot likewise
constexpr int kFaceSlots = 10;               // the caller offers this many face outputs ...
constexpr int kMaxFaces = 9;                 // ... of which at most this many are written
constexpr int kFaceImageBytes = 500000;      // one face image buffer, NUL included
constexpr int kFaceTextBytes = 48;           // one landmark text buffer, NUL included

// The exports, in the order the loader checks them.
using initialize_fn = void (*)();
// 1, or 0 after a failure. enable false unloads the camera's object detector.
using initcam_fn = int32_t (*)(int32_t cam, bool enable);
// 1, or -1 after a failure (a model that cannot be made; the next call that asks for it retries).
// model_folder ends with '/'; every model file is looked up in it.
using updatecam_fn = int32_t (*)(int32_t cam, bool detect_objects, bool track_objects, bool detect_faces,
                                 bool detect_parking, const char* model_folder);
// records: kMaxObjectRecords pointers, each to one ObjectResultRecord. Returns the blocks written.
using detect_fn = int32_t (*)(cv::Mat frame, int32_t cam, int32_t** records);
// face_images: kFaceSlots pointers to kFaceImageBytes each (NUL-terminated base64 of a JPEG
// crop); face_texts: kFaceSlots pointers to kFaceTextBytes each (NUL-terminated landmark text);
// track_ids: kFaceSlots int32. Returns the faces written (0 to kMaxFaces); a face whose texts
// would not fit is left out.
using detect_face_fn = int32_t (*)(cv::Mat frame, int32_t cam, int32_t min_width, int32_t min_height,
                                   bool tracking, char** face_images, char** face_texts, int32_t* track_ids);
// records: kMaxParkingRecords pointers, each to one ParkingLotResultRecord.
using detect_parking_lot_fn = int32_t (*)(cv::Mat frame, int32_t cam, int32_t** records);

constexpr const char* kExportNames[] = {"initialize", "initcam", "updatecam",
                                        "detect", "detect_face", "detect_parking_lot"};

// The library's file names, next to the core library.
constexpr const char* kModuleFileName = "libZelmor.Image.Processing.so";
constexpr const char* kCudaModuleFileName = "libZelmor.Image.Processing.Cuda.so";

}  // namespace zelmor_image_processing
