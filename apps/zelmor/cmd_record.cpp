/*
 * Checks or mends one record file and reports the outcome as a JSON line on standard output, with
 * a plain message on standard error when something is wrong. The info command looks at the file
 * twice: a header check gives the result code and the time range, then a record reader walks the
 * file to its end, counting. The two results are kept apart, since a file can pass one and fail
 * the other, and both decide the exit code. The fix command hands the file to a single call and
 * returns its code as the exit code.
 */
#include "cmd_record.h"

#include <cstdio>
#include <string>

#include "EventJson.h"
#include "record/RecordFile.h"
#include "record/RecordFileCheck.h"

namespace {
// The meaning of a check's result code.
const char* CheckCodeText(int32_t code, bool fix = false) {
    // Codes 3 and 5 mean different things to the two commands, which is what fix selects; the
    // others read the same for both. Zero has no text of its own and would come out as "failed",
    // so callers ask only about a code other than 0.
    switch (code) {
        case 2: return "no such file";
        case 3: return fix ? "cannot be opened as a file for reading and writing" : "cannot be opened as a file for reading";
        case 4: return "shorter than a file header";
        case 5: return fix ? "writing the header back failed" : "no video second in the header (beginSec)";
        case 6: return "endSec outside the minute";
    }
    return "failed";
}
}  // namespace

int RunRecordInfo(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zelmor record-info FILE\n");
        return 2;
    }
    const std::string path = argv[1];
    int32_t beginSec = -1, endSec = -1;
    int32_t code = ReadRecordFile::read(path.c_str(), &beginSec, &endSec);

    // The records, counted with the same reader that playback and export use.
    record_file::RecordFileReader reader;
    record_file::ReadCode open = reader.open(path);
    long long records = 0, video = 0, audio = 0;
    // Stays NotOpen when the file does not open, so whole below cannot come out true by accident.
    record_file::ReadCode end = record_file::ReadCode::NotOpen;
    if (open == record_file::ReadCode::Ok) {
        record_file::Record r;
        // The loop stops at the first result other than Ok. End means the records ran out cleanly;
        // another code is the damage met, and the counts then cover only the records before it.
        while ((end = reader.next(r)) == record_file::ReadCode::Ok) {
            ++records;
            // A record of another type counts in records alone, so records can be more than video
            // and audio together.
            if (r.header.recordType == record_file::kRecordTypeVideo) ++video;
            if (r.header.recordType == record_file::kRecordTypeAudio) ++audio;
        }
    }
    std::string json = "{\"file\":" + JsonString(path) + ",\"code\":" + std::to_string(code);
    // The seconds are printed only with code 0; otherwise they may still hold the -1 they started
    // with.
    if (code == 0) json += ",\"beginSec\":" + std::to_string(beginSec) + ",\"endSec\":" + std::to_string(endSec);
    if (open == record_file::ReadCode::Ok) {
        const auto& h = reader.header();
        json += ",\"records\":" + std::to_string(records) + ",\"videoRecords\":" + std::to_string(video) +
                ",\"audioRecords\":" + std::to_string(audio) + ",\"hasAudio\":" + std::to_string(h.hasAudio) +
                ",\"width\":" + std::to_string(h.videoCodecPar.width) + ",\"height\":" +
                std::to_string(h.videoCodecPar.height) + ",\"headerLength\":" + std::to_string(reader.header_length()) +
                ",\"recordsLength\":" + std::to_string(reader.records_length()) + ",\"complete\":" +
                (end == record_file::ReadCode::End ? "true" : "false");
        if (end != record_file::ReadCode::End)
            json += ",\"damage\":" + JsonString(record_file::ReadCodeText(end));
    } else {
        json += ",\"error\":" + JsonString(record_file::ReadCodeText(open));
    }
    json += "}\n";
    std::fputs(json.c_str(), stdout);
    // A file that is not whole fails the command, whatever its header says.
    const bool whole = open == record_file::ReadCode::Ok && end == record_file::ReadCode::End;
    // The header check goes first, both in the message and in the exit code: code 4 exits with 4
    // even if the records are damaged too, while code 0 with damaged records exits with 1.
    if (code != 0)
        std::fprintf(stderr, "zelmor record-info: %s: %s\n", path.c_str(), CheckCodeText(code));
    else if (!whole)
        std::fprintf(stderr, "zelmor record-info: %s: not whole: %s\n", path.c_str(),
                     record_file::ReadCodeText(open != record_file::ReadCode::Ok ? open : end));
    if (code != 0) return code;
    return whole ? 0 : 1;
}

int RunFix(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zelmor fix FILE\n");
        return 2;
    }
    int32_t code = FixRecordFile::fix(argv[1]);
    // The line is printed on failure as well, so a script can read the code from either the output
    // or the exit status.
    std::printf("{\"file\":%s,\"code\":%d}\n", JsonString(argv[1]).c_str(), code);
    if (code != 0) std::fprintf(stderr, "zelmor fix: %s: %s\n", argv[1], CheckCodeText(code, true));
    return code;
}

#include "Commands.h"
ZELMOR_COMMAND(record_info, "record-info", "FILE", "time range and record count of a record file, as JSON", RunRecordInfo);
ZELMOR_COMMAND(fix, "fix", "FILE", "check a record file and mend its audio flag; prints the result code", RunFix);
