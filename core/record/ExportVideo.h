// Floor 3, record/ (includes platform, base).
// Export: a list of one camera's record files into one MP4. Every video record is decoded on the
// processor, scaled (bicubic) to the requested size and encoded again as MPEG-4 Part 2 at the
// requested frame rate and bit rate (group of pictures 12); audio is dropped. The output timing is
// one picture per 1/FPS second whatever the recorded timing, so another frame rate than the
// camera's changes the playing speed.
//
// One EXPORT_PROCESS event per path that went through (data1 empty) or failed (data1 its text);
// data2 the export id, value1 and value2 the hour and minute parsed last. A file's failure never
// stops the export: the next file is exported from its first key frame. A failure of the output
// (opening, a write, the trailer, closing) ends the export with its text. An export that wrote no
// picture fails with "No video frame in the export range". The export id is asked before every
// step and every record; once it is no longer exporting, the export ends without another event
// and with an empty error text. Whatever does not end in success leaves no output file behind.
//
// Threads: ExportVideo holds no state; each call has its own ExportParams on the calling thread,
// so exports of different ids run at once. The exporting query must be safe to call from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "record/ExportFiles.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
struct SwsContext;

// The request in its native form.
struct ExportVideoInfo {
    int32_t Width = 0;    // output picture size
    int32_t Height = 0;
    int32_t FPS = 0;      // output frame rate
    int32_t BitRate = 0;  // bits per second
    int32_t TimeStartSeconds = 0;
    int32_t TimeEndSeconds = 0;
    int32_t TimeEndDay = 0;
    char ExportId[48] = {};
};

// The state of one export (made and freed by ExportVideo::export_video).
struct ExportParams {
    explicit ExportParams(const ExportVideoInfo& info);
    ~ExportParams();
    ExportParams(const ExportParams&) = delete;
    ExportParams& operator=(const ExportParams&) = delete;

    ExportVideoInfo exportInfo;
    // The current file, its time and header, the decoder parameters, startPending, waitKeyFrame
    // and rebuildDecoder.
    record_file::ExportFiles files;

    std::string outputPath;
    bool outputOpened = false;  // the output file was opened (and so may be removed)
    AVFormatContext* output = nullptr;
    AVStream* stream = nullptr;
    AVCodecContext* encoder = nullptr;
    AVFrame* encoderFrame = nullptr;  // pts counts the encoded pictures from 0
    AVCodecContext* decoder = nullptr;
    SwsContext* scaler = nullptr;
    AVFrame* decoded = nullptr;
    AVPacket* packet = nullptr;
    int64_t pictures = 0;  // pictures handed to the encoder
};

class ExportVideo {
public:
    // Whether the export id is still exporting.
    using ExportingQuery = std::function<bool(const char* exportId)>;

    static constexpr size_t kErrorTextSize = 2048;  // errMsg's buffer, terminator included

    explicit ExportVideo(ExportingQuery isExporting);

    // Exports paths[0..size) into outputFilePath; errMsg (kErrorTextSize bytes) gets the empty
    // text on success or cancel, otherwise the failure. The camera id is not used.
    void export_video(int camId, char** exportPaths, int size, const ExportVideoInfo& exportInfo,
                      const char* outputFilePath, char* errMsg) const;

private:
    std::string run(char** exportPaths, int size, const ExportVideoInfo& exportInfo, const char* outputFilePath) const;

    ExportingQuery isExporting_;
};
