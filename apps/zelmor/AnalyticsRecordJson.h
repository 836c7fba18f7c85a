// JSON form of the face and parking records that `zelmor watch --areas` prints.
#pragma once

#include <string>

// Teaches the event printer the two records. An image prints as {"bytes": its base64 length,
// "file": the JPEG decoded from it, written under saveFolder, or null when saveFolder is empty or
// the text decodes to nothing}.
void RegisterAnalyticsRecordJson(const std::string& saveFolder);
