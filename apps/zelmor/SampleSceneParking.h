// Generated parking videos: an elevated view of a lot with a row of marked slots. Cars with
// readable plates drive up into the slots, stay and back out again; a passing bus stops in front
// of the last slot and hides its car's plate for a while; one more car only drives through along
// the lane in front of the slots.
//
// Every vehicle carries the marker of its class as the street scene draws them (see
// SampleSceneStreet.h): the scene detectors built for the tests find each vehicle as a box of its
// class's size centred on its marker's grid cell. A parked car stands with its centre on a cell's
// centre, and its plate lies wholly inside that box, with the plate's top-left corner inside the
// slot's polygon. Cars move only while the bus and the passing car are away from their columns, so
// that no two markers ever share a cell.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SampleScene.h"

constexpr int kParkingMaxSlots = 4;
constexpr int64_t kParkingFirstAreaId = 3001;

struct ParkingStay {
    int slot = 0;             // from 0, left to right
    int64_t area = 0;         // the slot's area id in the areas file
    std::string plate;        // as printed
    std::string text;         // as the plate reader reports it
    double arrive = 0;        // starts driving up from the bottom of the picture
    double stop = 0;          // stands still in the slot from here
    double coverFrom = -1;    // the bus hides the whole plate from coverFrom to coverTo; -1: never
    double coverTo = -1;
    double leave = 0;         // starts backing out
    double gone = 0;          // out of the picture
};

struct ParkingPass {
    std::string plate, text;
    double start = 0, end = 0;  // enters and leaves the picture
};

struct ParkingBus {
    double start = 0, stop = 0, depart = 0, end = 0;
};

struct ParkingSceneResult {
    bool ok = false;
    std::string error;
    double durationSeconds = 0;
    int frames = 0;
    std::vector<ParkingStay> stays;
    ParkingPass driveThrough;
    ParkingBus bus;
};

// What the scene shows for opt (opt.country vn or ph, opt.seed) and that many slots; the frame
// must suit the street's grid (StreetSizeSupported).
ParkingSceneResult PlanParkingScene(const SampleOptions& opt, int slots);

// Slot k's polygon in percent of the picture.
std::vector<std::pair<double, double>> ParkingSlotPolygon(const SampleOptions& opt, int slots, int k);

// Writes the MP4, its manifest (<out>.json, ParkingManifestJson) and its areas file
// (<out>.areas.json, ParkingAreasJson).
ParkingSceneResult WriteParkingVideo(const std::string& outPath, const SampleOptions& opt, int slots);

// The areas: one PARKING_LOT polygon per slot, named "slot 1" on, with entry, leave and cover
// waits of 2 s, a pass a second and a plate confidence of 80 % that ends the search for a better
// reading.
std::string ParkingAreasJson(const SampleOptions& opt, int slots);

// The frame geometry, the slots, each stay (slot, area, plate text, and its arrive, stop, cover,
// leave and gone times), the car driving through and the bus.
std::string ParkingManifestJson(const ParkingSceneResult& r, const SampleOptions& opt, int slots);
