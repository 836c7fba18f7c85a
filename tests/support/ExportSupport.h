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

}  // namespace zt
