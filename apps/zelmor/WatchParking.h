// `zelmor watch` for parking cameras: the client's answers to the parking events, the local stand-in
// for the outside service that reads the parked plates' crops, and the comparison of the parking
// events with a parking sample's manifest (--expect).
#pragma once

#include <cstdint>
#include <string>

#include <vector>

#include "AreasFile.h"
#include "base/ClientObject.h"

enum class ParkingAnswer {
    Accept,  // boolValue: the reading is taken
    Ignore,  // nothing set
    Gone,    // boolValue and boolValue2: for a better reading of a parked vehicle, the vehicle is gone
};
// "accept", "ignore" or "gone"; false for any other text.
bool ParseParkingAnswer(const std::string& text, ParkingAnswer& answer);

// How watch answers from now on, and the tick the events' times are counted from.
void StartParkingEvents(ParkingAnswer answer);

// The local reader: each synchronous plate request is read with the plate engine, and answered with
// the best reading's text (with "|" and extra added when extra is not empty) and confidence.
void SetLocalPlateReader(bool on, const std::string& extra);

// From the client callback, before the event is printed: answers the requests and the parking
// entries, and notes the parking events.
void ParkingOnEvent(uint32_t msg, const ClientObject& d1, const ClientObject& d2, int32_t v1, int32_t v2);

// True when the file is a parking sample's manifest (it has "stays").
bool IsParkingManifest(const std::string& path);
// Compares each camera's parking events with the manifest's stays, one line per stay on standard
// error: every stay of a slot gives one entry (the first ENTER of an entry time) with the stay's
// plate text and one LEAVE, and nothing else enters. True when all match.
bool CompareParkingEvents(const std::string& manifestPath, size_t cameras);

// Whether any of the areas is a parking slot (the parking pass reads plates: the plate engine is needed).
bool HasParkingArea(const std::vector<WatchArea>& areas);
