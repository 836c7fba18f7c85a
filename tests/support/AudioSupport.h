// Helpers for sound tests: the ffmpeg command's reference decoding, captured output read back,
// silence taken out, alignment and signal-to-noise ratio, tone frequency, and a file's packets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AVCodecParameters;
struct AVPacket;

namespace zt {

// Interleaved signed 16-bit stereo samples.
using Stereo = std::vector<int16_t>;

// Raw 16-bit little-endian samples of a file, from byte offset skip (44 for a plain WAV file).
Stereo ReadSamples(const std::string& path, size_t skip = 0);
// The ffmpeg command's decoding of src at 44100 Hz stereo (`-ar 44100 -ac 2 -f s16le`); empty on failure.
Stereo ReferenceSound(const std::string& src, const std::string& folder);
// The sound without its runs of at least minRun frames of exact silence.
Stereo WithoutSilence(const Stereo& s, size_t minRun = 16);
// The longest run of frames of exact silence between the first and the last sound of s.
size_t LongestInnerSilence(const Stereo& s);
// The ratio, in dB, of the reference's power to that of the difference, with the capture shifted
// by the lag (within maxLag frames) that matches best; over the frames both have, from the
// reference's frame `from` on.
double AlignedSnrDb(const Stereo& reference, const Stereo& capture, int maxLag, int* lag = nullptr, long from = 0);
// The frequency of a tone on one channel (0 left, 1 right) from its zero crossings.
double ToneHz(const Stereo& s, int channel, int rate = 44100);
inline size_t Frames(const Stereo& s) { return s.size() / 2; }

// A media file's audio stream: its parameters and every packet, in order (freed with the object).
struct AudioPackets {
    explicit AudioPackets(const std::string& path);
    ~AudioPackets();
    AudioPackets(const AudioPackets&) = delete;
    AudioPackets& operator=(const AudioPackets&) = delete;
    AVCodecParameters* video = nullptr;  // the video stream's, when there is one
    AVCodecParameters* audio = nullptr;
    std::vector<AVPacket*> packets;
};

}  // namespace zt
