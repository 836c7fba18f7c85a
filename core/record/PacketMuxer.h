// Floor 3, record/ (includes platform, base).
// Compressed video packets copied into one container file, without decoding or encoding. The
// container follows from the file name's extension; the stream gets a copy of the recorded codec
// parameters. Output goes only to a regular file through FFmpeg's file protocol (a name is never
// taken as a network address); a device, pipe or folder under the name is refused and left alone.
// Every write, the trailer and the close are checked; after any failure the file is removed, so a
// file under the name is always a complete one.
//
// One object writes one file on one thread; it owns nothing shared.
#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libavutil/rational.h>
}

struct AVCodecParameters;
struct AVFormatContext;
struct AVPacket;

class PacketMuxer {
public:
    PacketMuxer() = default;
    ~PacketMuxer();  // an unfinished file is removed
    PacketMuxer(const PacketMuxer&) = delete;
    PacketMuxer& operator=(const PacketMuxer&) = delete;

    // Prepares the file and writes the container header: video is the stream's parameters (copied),
    // timeBase the time base the caller's timestamps count in (the container may choose a finer
    // one, see stream_time_base). False on failure, with failed_call and failed_ret set.
    bool open(const std::string& fileName, const AVCodecParameters* video, AVRational timeBase);
    // The stream's time base after the header: timestamps given to write count in it.
    AVRational stream_time_base() const;
    // Writes one packet of the stream (timestamps in stream_time_base); the packet's data is taken
    // over and pkt is left blank. False on failure (the file is removed).
    bool write(AVPacket* pkt);
    // Writes the trailer and closes the file. False on failure (the file is removed).
    bool finish();
    // Closes and removes the file.
    void abandon();

    int64_t packets_written() const { return written_; }
    // The FFmpeg call that failed, as this system's messages name it, and its result; hasRet false
    // where the call answers no result code.
    const char* failed_call() const { return failedCall_; }
    int failed_ret() const { return failedRet_; }
    bool failed_has_ret() const { return failedHasRet_; }
    // The codec's name, for messages.
    const char* codec_name() const { return codecName_; }

private:
    bool fail(const char* call, int ret, bool hasRet = true);
    void close_output();

    AVFormatContext* oc_ = nullptr;
    std::string path_;
    bool fileCreated_ = false;  // a regular file was made under path_ by this object
    bool finished_ = false;
    int64_t written_ = 0;
    const char* failedCall_ = "";
    int failedRet_ = 0;
    bool failedHasRet_ = false;
    const char* codecName_ = "";
};
