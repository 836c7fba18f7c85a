// Floor 3, analytics/ (includes platform, base, image_processing).
// The records the face and parking workers send to the client as an event's first object, their
// values in the order the client reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// DETECT_FACE: one face of a face rectangle.
struct DetectFaceEventRecord {
    std::string face_image;   // base64 JPEG of the face crop, as the module wrote it
    std::string area_image;   // base64 JPEG of the whole rectangle
    float min_score = 0;
    int32_t track_id = 0;
    int32_t ignore_time_ms = 0;
    std::string face_text;    // the module's landmark and size text of the face
    uint64_t tick = 0;        // tick count in milliseconds when the event was made
};

// PARKING_LOT: a vehicle of a parking slot.
struct ParkingLotEventRecord {
    std::optional<std::string> plate;  // none when no plate was read
    float confidence = 0;
    uint64_t area_id = 0;
    uint64_t entry_time = 0;           // local date and time of the entry, in ticks
    std::string extra;
    std::string image;                 // base64 JPEG, empty when none
    uint64_t tick = 0;
};
