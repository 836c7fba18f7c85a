// Helpers of the export tests: a request, a run through the client's operation with its events,
// and what an MP4 holds as the ffprobe and ffmpeg commands see it.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/ClientRecords.h"
#include "support/RecordingCallback.h"

namespace zt {

// A request for the paths; no start, no end (a TimeEndDay of 0 matches no file).
Zelmor_ALPR_Core::ExportVideoInfoCS ExportRequest(const std::vector<std::string>& paths, const std::string& out,
                                                  int width, int height, int fps, int bitRate, int start = 0,
                                                  int end = 0, int endDay = 0);

// One export: records its events, sets its id exporting (unless told not to) and clears it after.
class ExportRun {
public:
    ExportRun();
    // Runs the export on this thread; an empty ExportId gets one of its own.
    Zelmor_ALPR_Core::ExportVideoResult go(Zelmor_ALPR_Core::ExportVideoInfoCS info, bool setExporting = true);
    // Called for each event before it is recorded (e.g. to cancel).
    void on_event(std::function<void(const ClientObject& data1, int32_t v1, int32_t v2)> f);
    // The data1 text of each EXPORT_PROCESS of this run ("" for null), and "hh:mm " before it.
    std::vector<std::string> file_results() const;
    std::string id() const { return id_; }

    RecordingCallback events;

private:
    std::string id_;
};

// What an MP4 holds: ffprobe -count_frames of its first video stream, its title, whether it has
// audio, and what `ffmpeg -v error -i OUT -f null -` printed while decoding it.
struct Mp4Facts {
    bool probed = false;
    std::string codec;
    int width = 0;
    int height = 0;
    long frames = 0;
    double duration = 0;
    std::string title;
    bool audio = false;
    std::string decodeErrors;
};
Mp4Facts ProbeMp4(const std::string& path);
// What `ffmpeg -v error -i OUT -f null -` printed while decoding the file ("" when clean).
std::string DecodeErrors(const std::string& path);

// The stripe number of every picture of an MP4's first video stream, in display order.
std::vector<int> Mp4Stripes(const std::string& path);

// Video records of a record file whose second lies in [fromSec, toSec], read from a record offset
// on (0: the first record); -1 when the file cannot be read.
long VideoRecords(const std::string& path, int fromSec = 0, int toSec = 59, int64_t fromOffset = 0);

// The stripe of the picture that the record at a record offset decodes to on its own (a key frame).
int StripeOfKeyFrame(const std::string& path, int64_t offset);

// Copies a file to `to`, making its folders.
void CopyFile(const std::string& from, const std::string& to);

// A zelmor command line run through bash (after `prefix`, e.g. a ulimit or setpriv), its output.
struct CommandResult {
    int code = -1;
    std::string out;
    std::string err;
};
CommandResult RunZelmor(const std::string& args, const std::string& prefix = "");

}  // namespace zt
