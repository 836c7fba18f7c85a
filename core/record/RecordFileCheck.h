// Floor 3, record/ (includes platform, base).
// Two small services on single record files: which seconds a file covers (from its header), and
// clearing the audio flag of a header that claims an audio block the file does not hold. The flag
// is cleared only when the file then reads better: a file that reads whole is never changed, and
// no file ever loses a readable record.
#pragma once

#include <cstdint>

class ReadRecordFile {
public:
    // 0: beginSec and endSec delivered; 2: no such file (or a name longer than 255 bytes);
    // 3: cannot be opened as a file for reading (also a folder); 4: fewer than 504 bytes;
    // 5: beginSec, taken as unsigned, above 59; 6: endSec likewise.
    static int32_t read(const char* recordPath, int32_t* beginSec, int32_t* endSec);
};

class FixRecordFile {
public:
    // 0: file untouched (hasAudio was not 1, or the audio block is there) or hasAudio now 0; 2: no such file (or a name longer than
    // 255 bytes); 3: cannot be opened for reading and writing; 4: fewer than 504 bytes; 5: writing
    // the header back failed.
    static int32_t fix(const char* recordPath);
};
