// `zelmor watch --lpr` with outside recognition: the plate cameras' settings for it, the printing
// of the images they send, and a reader command that answers them (--outside-reader).
#pragma once

#include <cstdint>
#include <string>

#include "base/ClientObject.h"

class VASetting;

struct OutsideOptions {
    std::string service;        // --outside-service ADDRESS
    std::string readerCommand;  // --outside-reader CMD
    bool sendOriginal = false;  // --send-original
    std::string imagesDir;      // --outside-images DIR
    std::string extra;          // --outside-extra TEXT: the local reader's extra text
    bool any() const;
    // --outside-reader local: the parking cameras' plate requests are read here (WatchParking.h).
    bool local() const { return readerCommand == "local"; }
};

// The usage lines of the flags.
const char* OutsideUsage();
// Takes the outside flag at argv[i] (and its value), advancing i; false when argv[i] is none of
// them. err is set for a flag without its value.
bool TakeOutsideFlag(int argc, char** argv, int& i, OutsideOptions& o, std::string& err);
// A camera's outside-recognition settings (with the local reader: the outside service on, at the
// address "local" unless --outside-service names one).
void ApplyOutsideSettings(const OutsideOptions& o, VASetting& s);

// Teaches the event printer the image payload and starts the reader command when one is named;
// false (reported) when it cannot be started.
bool StartOutside(const OutsideOptions& o);
// From the client callback: hands an image event to the reader command.
void OutsideOnEvent(uint32_t msg, const ClientObject& d1);
// Closes the reader's input, waits a bounded time for it and ends it when it does not end by
// itself. False when the reader failed along the way (it ended early or wrote a bad line).
bool FinishOutside();
