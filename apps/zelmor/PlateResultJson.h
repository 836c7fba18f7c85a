// JSON form of the plate results that `zelmor watch --lpr` prints.
#pragma once

// Teaches the event printer the plate result record.
void RegisterPlateResultJson();

#include <optional>
#include <string>

class LicensePlateRecognitionResult;

// The plate text of a result: the result's own, or for an outside service's result the text of its
// best reading, without the "1234" that the core appends to the service's answers. raw, when
// given, gets the text as the core gave it.
std::optional<std::string> PlateResultText(const LicensePlateRecognitionResult& r, std::optional<std::string>* raw = nullptr,
                                           float* confidence = nullptr);
