// One walk of a record file as an export takes it, with what every walk must keep to whatever the
// bytes: it ends, it hands the decoder only whole video records of seconds 0 to 59, and a file
// once done stays done. Shared by the fixed-seed mutation test and the fuzz target.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "record/ExportFiles.h"
#include "record/RecordFile.h"

namespace rectest {

// Walks path (named as minute 10:00 of the 18th) under range; false when a rule was broken.
inline bool WalkAsExportSafely(const std::string& path, const record_file::ExportRange& range) {
    using record_file::ExportFiles;
    ExportFiles files(range);
    if (!files.parse_path("/x/records/18_12_2026/c/10/vid_0.zlm")) return false;
    if (!files.open_file(path).empty()) return !files.reader().is_open();
    if (files.needs_new_decoder()) files.decoder_built();
    // Each record is read at most twice: once before the start's seek and once after it.
    const long long bound = 2 * (files.reader().file_size() / static_cast<long long>(record_file::kRecordHeaderSize) + 1);
    record_file::Record r;
    for (long long steps = 0;; ++steps) {
        if (steps > bound) return false;
        const ExportFiles::Step s = files.next(r);
        if (s == ExportFiles::Step::FileEnd || s == ExportFiles::Step::FileFailed) break;
        if (s != ExportFiles::Step::Decode) continue;
        if (r.header.recordType != record_file::kRecordTypeVideo || r.header.sec < 0 ||
            r.header.sec >= record_file::kSecondsPerMinute || r.header.packet.size < 0 ||
            r.payload.size() < static_cast<size_t>(r.header.packet.size) + record_file::kInputPadding)
            return false;
    }
    return files.next(r) == ExportFiles::Step::FileEnd;
}

// The bytes as a record file, walked with no limits, from second 26 (its key frame lies earlier in
// the small test files) and up to second 26 of the day named.
inline bool ExportWalksSafely(const std::vector<uint8_t>& bytes) {
    static const std::string path = "/tmp/zelmor_export_walk_" + std::to_string(getpid()) + ".zlm";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    std::fclose(f);
    constexpr int kTen = 10 * 3600;
    const bool ok = written && WalkAsExportSafely(path, {0, 0, 0}) && WalkAsExportSafely(path, {kTen + 26, 0, 0}) &&
                    WalkAsExportSafely(path, {0, kTen + 26, 18});
    std::remove(path.c_str());
    return ok;
}

}  // namespace rectest
