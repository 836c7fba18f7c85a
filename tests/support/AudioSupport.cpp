/*
 * Gives sound tests their samples, measurements and packets. Samples are read from a file's raw
 * bytes, either a capture or what the ffmpeg command has just written, and travel as interleaved
 * vectors where frame f sits at indices 2f and 2f+1. The measuring functions keep no state, so
 * their results can be chained, for instance silence removed before aligning. The packet reader
 * works separately through libavformat and owns what it collects.
 */
#include "support/AudioSupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include "support/LiveSupport.h"

namespace zt {

Stereo ReadSamples(const std::string& path, size_t skip) {
    std::ifstream f(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), {});
    Stereo s;
    if (bytes.size() <= skip) return s;
    // Dividing by 4 first drops a partial frame at the end: 10 remaining bytes give 10 / 4 * 2 = 4
    // samples.
    const size_t n = (bytes.size() - skip) / 4 * 2;
    s.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const auto lo = static_cast<uint8_t>(bytes[skip + 2 * i]), hi = static_cast<uint8_t>(bytes[skip + 2 * i + 1]);
        s[i] = static_cast<int16_t>(lo | (hi << 8));
    }
    return s;
}

Stereo ReferenceSound(const std::string& src, const std::string& folder) {
    const std::string out = folder + "/reference.s16";
    if (Run("ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + src + "' -ar 44100 -ac 2 -f s16le '" + out +
            "' >/dev/null 2>&1") != 0)
        return {};
    return ReadSamples(out);
}

namespace {
bool Silent(const Stereo& s, size_t frame) { return s[2 * frame] == 0 && s[2 * frame + 1] == 0; }
}  // namespace

// Each pass takes one silent run, f to e, and then the sound after it. With minRun 16, a run of 15
// silent frames is copied and one of 16 is dropped.
Stereo WithoutSilence(const Stereo& s, size_t minRun) {
    Stereo out;
    out.reserve(s.size());
    size_t f = 0;
    const size_t n = Frames(s);
    while (f < n) {
        size_t e = f;
        while (e < n && Silent(s, e)) ++e;
        if (e - f < minRun) out.insert(out.end(), s.begin() + 2 * f, s.begin() + 2 * e);
        while (e < n && !Silent(s, e)) {
            out.push_back(s[2 * e]);
            out.push_back(s[2 * e + 1]);
            ++e;
        }
        f = e;
    }
    return out;
}

size_t LongestInnerSilence(const Stereo& s) {
    const size_t n = Frames(s);
    // Silence at both ends is trimmed first. If everything is silent, first reaches n, the second
    // loop does nothing and the result is 0.
    size_t first = 0, last = n;
    while (first < n && Silent(s, first)) ++first;
    while (last > first && Silent(s, last - 1)) --last;
    size_t longest = 0, run = 0;
    for (size_t f = first; f < last; ++f) {
        run = Silent(s, f) ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

double AlignedSnrDb(const Stereo& ref, const Stereo& cap, int maxLag, int* lagOut, long from) {
    const long nr = static_cast<long>(Frames(ref)), nc = static_cast<long>(Frames(cap));
    // The lag with the smallest difference over a window of the reference from `from`.
    const long window = std::min<long>(8192, nr - from);
    long best = 0;
    double bestErr = -1;
    for (long lag = -maxLag; lag <= maxLag; ++lag) {
        double err = 0;
        for (long i = from; i < from + window; ++i) {
            const long j = i + lag;
            // Only the left channel decides the lag. Reference frames that fall outside the
            // capture are compared with 0, so a lag gains nothing by sliding past its ends.
            const double d = ref[2 * i] - (j >= 0 && j < nc ? cap[2 * j] : 0);
            err += d * d;
            if (bestErr >= 0 && err > bestErr) break;  // worse than the best already
        }
        if (bestErr < 0 || err < bestErr) {
            bestErr = err;
            best = lag;
        }
    }
    if (lagOut) *lagOut = static_cast<int>(best);
    double signal = 0, noise = 0;
    // Starting no earlier than -best keeps i + best from going negative: with a lag of -5, the
    // first frame compared is at least 5.
    for (long i = std::max<long>(from, -best); i < nr && i + best < nc; ++i)
        for (int ch = 0; ch < 2; ++ch) {
            const double r = ref[2 * i + ch], d = r - cap[2 * (i + best) + ch];
            signal += r * r;
            noise += d * d;
        }
    if (signal == 0) return 0;
    // An exact match would divide by zero, so 200 stands for it. Otherwise a signal with 100 times
    // the noise power gives 20 dB.
    return noise == 0 ? 200 : 10 * std::log10(signal / noise);
}

double ToneHz(const Stereo& s, int channel, int rate) {
    const size_t n = Frames(s);
    size_t crossings = 0, first = 0, last = 0;
    for (size_t f = 1; f < n; ++f) {
        const int a = s[2 * (f - 1) + channel], b = s[2 * f + channel];
        if (a < 0 && b >= 0) {
            if (crossings == 0) first = f;
            last = f;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    // N rising crossings span N - 1 periods: crossings at frames 100, 200 and 300 give 2 * 44100 /
    // 200 = 441 Hz.
    return static_cast<double>(crossings - 1) * rate / static_cast<double>(last - first);
}

AudioPackets::AudioPackets(const std::string& path) {
    AVFormatContext* fc = nullptr;
    if (avformat_open_input(&fc, path.c_str(), nullptr, nullptr) < 0) return;
    if (avformat_find_stream_info(fc, nullptr) >= 0) {
        const int a = av_find_best_stream(fc, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        const int v = av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (v >= 0 && (video = avcodec_parameters_alloc())) avcodec_parameters_copy(video, fc->streams[v]->codecpar);
        if (a >= 0 && (audio = avcodec_parameters_alloc())) {
            avcodec_parameters_copy(audio, fc->streams[a]->codecpar);
            AVPacket* p = av_packet_alloc();
            while (p && av_read_frame(fc, p) >= 0) {
                if (p->stream_index == a) {
                    // The vector now owns this packet, so the next read needs a fresh one. The
                    // spare left when reading stops is freed after the loop.
                    packets.push_back(p);
                    p = av_packet_alloc();
                } else {
                    av_packet_unref(p);
                }
            }
            av_packet_free(&p);
        }
    }
    avformat_close_input(&fc);
}

AudioPackets::~AudioPackets() {
    // After a failed open the vector is empty and both parameter pointers are null, which the free
    // functions accept.
    for (AVPacket*& p : packets) av_packet_free(&p);
    avcodec_parameters_free(&video);
    avcodec_parameters_free(&audio);
}

}  // namespace zt
