// Floor 3, record/ (includes platform, base).
#include "record/RecordFileCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "record/RecordFile.h"

namespace {

constexpr size_t kPathBuffer = 256;  // the client's path buffer, terminator included

bool PathFits(const char* p) { return p && p[0] != '\0' && std::strlen(p) < kPathBuffer; }

bool ReadFull(int fd, uint8_t* p, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(fd, p + done, n - done, static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// Opens an existing regular file; 0, or the code 2 or 3.
int32_t OpenExisting(const char* path, int flags, int& fd) {
    fd = -1;
    if (!PathFits(path)) return 2;
    struct stat st {};
    if (::stat(path, &st) != 0) return 2;
    if (!S_ISREG(st.st_mode)) return 3;
    fd = ::open(path, flags | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 3;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        fd = -1;
        return 3;
    }
    return 0;
}

// How much of a file the record reader takes: the records it reads from the start, and whether
// the records part ends exactly at the end of the file.
struct Readable {
    int64_t records = 0;
    bool whole = false;
};

Readable ReadableRecords(const char* path, bool ignoreAudioFlag) {
    record_file::RecordFileReader reader;
    record_file::ReadOptions options;
    options.ignoreAudioFlag = ignoreAudioFlag;
    Readable out;
    if (reader.open(path, options) != record_file::ReadCode::Ok) return out;
    record_file::Record r;
    record_file::ReadCode c;
    while ((c = reader.next(r)) == record_file::ReadCode::Ok) ++out.records;
    out.whole = c == record_file::ReadCode::End;
    return out;
}

// The flag goes only when the audio block is plainly not where the layout puts it: read with the
// flag the file fails from its start (or is not whole), read without it the file is whole (or at
// least yields records where there were none). A file that reads whole keeps its flag, and
// clearing it never leaves fewer readable records.
bool ClearingAudioFlagHelps(const char* path) {
    const Readable asIs = ReadableRecords(path, false);
    if (asIs.whole) return false;
    const Readable cleared = ReadableRecords(path, true);
    if (cleared.records < asIs.records) return false;
    return cleared.whole || (asIs.records == 0 && cleared.records > 0);
}

}  // namespace

int32_t ReadRecordFile::read(const char* recordPath, int32_t* beginSec, int32_t* endSec) {
    int fd = -1;
    int32_t code = OpenExisting(recordPath, O_RDONLY, fd);
    if (code != 0) return code;
    uint8_t buf[record_file::kFileHeaderSize];
    bool ok = ReadFull(fd, buf, sizeof buf);
    ::close(fd);
    if (!ok) return 4;
    record_file::FileRecordHeader h = record_file::DecodeFileHeader(buf);
    if (static_cast<uint32_t>(h.beginSec) > 59) return 5;
    if (static_cast<uint32_t>(h.endSec) > 59) return 6;
    if (beginSec) *beginSec = h.beginSec;
    if (endSec) *endSec = h.endSec;
    return 0;
}

int32_t FixRecordFile::fix(const char* recordPath) {
    int fd = -1;
    int32_t code = OpenExisting(recordPath, O_RDWR, fd);
    if (code != 0) return code;
    uint8_t buf[record_file::kFileHeaderSize];
    if (!ReadFull(fd, buf, sizeof buf)) {
        ::close(fd);
        return 4;
    }
    record_file::FileRecordHeader h = record_file::DecodeFileHeader(buf);
    if (h.hasAudio != 1 || !ClearingAudioFlagHelps(recordPath)) {
        ::close(fd);
        return 0;
    }
    // Only the four bytes of hasAudio change; the rest of the header is written back as it was.
    std::memset(buf + 256, 0, 4);
    bool ok = ::pwrite(fd, buf, sizeof buf, 0) == static_cast<ssize_t>(sizeof buf);
    if (::close(fd) != 0) ok = false;
    return ok ? 0 : 5;
}
