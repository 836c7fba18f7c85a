// libFuzzer entry for the record file reader: any bytes as a record file, read through to the end
// from memory and from a file (the two must agree record for record), with every second's seek,
// the client's range check on the same file, the playback side with the bytes as both the
// current and the previous minute (and with their two halves so), and an export's walk of it
// (the first line of the bytes is also parsed as an export path). A crash, a sanitizer report or a trap here is a
// fault of the reader.
//
// Build (clang only; only the reader's own sources go in, no FFmpeg):
//   CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DZELMOR_FUZZ=ON
//   cmake --build build-fuzz --target record_reader_fuzz
// Seeds: record files written by the unit tests (the real H.264 minute, audio, runs of seconds):
//   cmake --build build --target unit_record
//   ZELMOR_RECORD_SEED_DIR=/tmp/record_seeds build/bin/unit_record
// Run (new inputs go to the first folder, a crashing input to crash-*):
//   mkdir -p /tmp/record_corpus
//   build-fuzz/bin/record_reader_fuzz -max_total_time=60 /tmp/record_corpus /tmp/record_seeds
// Reproduce one input: build-fuzz/bin/record_reader_fuzz crash-<hash>
// CI does not run this; the fixed-seed mutation test of unit_record covers damaged files there.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "../ExportWalkCheck.h"
#include "record/ExportFiles.h"
#include "record/RecordFile.h"
#include "record/RecordFileCheck.h"
#include "PlaybackDrive.h"

using namespace record_file;

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

bool SameRecord(const Record& a, const Record& b) {
    return a.header == b.header && a.offset == b.offset && a.payload == b.payload;
}

// The bytes as a file of their own, named by a path that the reader opens like any other.
struct MemFile {
    int fd = -1;
    std::string path;
    MemFile(const uint8_t* data, size_t size) {
        fd = memfd_create("record", MFD_CLOEXEC);
        if (fd < 0) return;
        size_t done = 0;
        while (done < size) {
            ssize_t w = ::write(fd, data + done, size - done);
            if (w <= 0) {
                ::close(fd);
                fd = -1;
                return;
            }
            done += static_cast<size_t>(w);
        }
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    ~MemFile() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemFile file(data, size);
    for (bool honour : {false, true}) {
        const ReadOptions options{honour};
        RecordFileReader m;
        RecordFileReader f;
        const ReadCode cm = m.open_memory(data, size, options);
        if (file.fd >= 0) Check(f.open(file.path, options) == cm);
        if (cm != ReadCode::Ok) continue;
        Check(m.header_length() >= static_cast<int64_t>(kFileHeaderSize) && m.header_length() <= m.file_size());
        Check(m.file_size() == static_cast<int64_t>(size));

        for (int s = 0; s < kSecondsPerMinute; ++s) {
            int64_t k = m.seek_offset_for_second(s);
            Check(k >= -1 && k <= m.records_length());
            if (k >= 0) Check(m.seek(k) == ReadCode::Ok && m.position() == k);
        }
        Check(m.seek(-1) == ReadCode::BadOffset && m.seek(m.records_length() + 1) == ReadCode::BadOffset);
        Check(m.seek(0) == ReadCode::Ok);

        Record rm, rf;
        ReadCode nm;
        int n = 0;
        while ((nm = m.next(rm)) == ReadCode::Ok && ++n < 100000) {
            Check(rm.payload.size() >= static_cast<size_t>(rm.header.packet.size) + kInputPadding);
            Check(rm.offset >= 0 && m.position() > rm.offset && m.position() <= m.records_length());
            if (file.fd >= 0) Check(f.next(rf) == ReadCode::Ok && SameRecord(rm, rf));
        }
        if (file.fd >= 0 && n < 100000) Check(f.next(rf) == nm);
    }
    playback_drive::Drive(data, size, data, size, Check);
    playback_drive::Drive(data, size / 2, data + size / 2, size - size / 2, Check);
    if (file.fd >= 0) {
        int32_t begin = -2, end = -2;
        int32_t code = ReadRecordFile::read(file.path.c_str(), &begin, &end);
        Check(code == 0 ? (begin >= 0 && begin <= 59 && end >= 0 && end <= 59) : (code >= 2 && code <= 6));
        Check((code == 4) == (size < kFileHeaderSize));
        constexpr int kTen = 10 * 3600;
        for (const ExportRange& range : {ExportRange{0, 0, 0}, ExportRange{kTen + 26, 0, 0}, ExportRange{0, kTen + 26, 18}})
            Check(rectest::WalkAsExportSafely(file.path, range));
    }
    size_t line = 0;
    while (line < size && line < 600 && data[line] != '\n') ++line;
    ExportFileTime t;
    const std::string path(reinterpret_cast<const char*>(data), line);
    Check(!ParseExportPath(path, t) || path.size() <= kMaxExportPathLength);
    return 0;
}
