// libFuzzer entry for the record file fix: any bytes as a record file, mended in a copy of their
// own. The fix never makes a file worse: the reader takes at least as many records after it, a
// file that read whole reads whole with the same records, and nothing but the four bytes of the
// audio flag ever changes.
//
// Build and run as record_reader_fuzz (see the comment at its top), with the target
// record_fix_fuzz and the same seeds:
//   build-fuzz/bin/record_fix_fuzz -max_total_time=600 -jobs=4 -workers=4 /tmp/fix_corpus /tmp/record_seeds
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "MemFile.h"
#include "record/RecordFile.h"
#include "record/RecordFileCheck.h"

using namespace record_file;

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

struct Readout {
    int64_t records = 0;
    bool whole = false;
    std::vector<Record> list;
};

Readout ReadAll(const uint8_t* data, size_t size) {
    Readout out;
    RecordFileReader r;
    if (r.open_memory(data, size) != ReadCode::Ok) return out;
    Record rec;
    ReadCode c;
    while ((c = r.next(rec)) == ReadCode::Ok) {
        ++out.records;
        out.list.push_back(rec);
    }
    out.whole = c == ReadCode::End;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemFile file(data, size);
    if (file.fd < 0) return 0;
    const Readout before = ReadAll(data, size);
    const int32_t code = FixRecordFile::fix(file.path.c_str());
    Check(code == 0 || code == 4);
    Check((code == 4) == (size < kFileHeaderSize));
    const std::vector<uint8_t> after = file.bytes();
    Check(after.size() == size);
    for (size_t i = 0; i < size; ++i)
        if (i < 256 || i >= 260) Check(after[i] == data[i]);
    const Readout mended = ReadAll(after.data(), after.size());
    Check(mended.records >= before.records);
    if (before.whole) {
        Check(mended.whole && mended.records == before.records);
        for (size_t i = 0; i < before.list.size(); ++i)
            Check(before.list[i].header == mended.list[i].header && before.list[i].payload == mended.list[i].payload);
    }
    // A second fix finds nothing more to do.
    Check(FixRecordFile::fix(file.path.c_str()) == 0 || size < kFileHeaderSize);
    Check(file.bytes() == after);
    return 0;
}
