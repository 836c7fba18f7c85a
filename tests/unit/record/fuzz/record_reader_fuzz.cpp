// libFuzzer entry: any bytes as a record file, read through to the end.
#include <cstddef>
#include <cstdint>

#include "record/RecordFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (bool honour : {false, true}) {
        record_file::RecordFileReader r;
        if (r.open_memory(data, size, record_file::ReadOptions{honour}) != record_file::ReadCode::Ok) continue;
        for (int s = 0; s < 60; ++s) {
            int64_t k = r.seek_offset_for_second(s);
            if (k >= 0 && r.seek(k) != record_file::ReadCode::Ok) __builtin_trap();
        }
        r.seek(0);
        record_file::Record rec;
        int n = 0;
        while (r.next(rec) == record_file::ReadCode::Ok && ++n < 100000) {
            if (rec.payload.size() < static_cast<size_t>(rec.header.packet.size) + 32) __builtin_trap();
        }
    }
    return 0;
}
