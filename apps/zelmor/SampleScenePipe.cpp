/*
 * Feeds drawn pictures to an ffmpeg child process through a pipe and writes the manifest text.
 * WriteSampleFrames opens the pipe, then for each frame calls the draw callback, adds blur and
 * noise, and writes the raw bytes. Closing the pipe tells ffmpeg that the video is complete, and
 * its exit status then decides the result. A failed write is remembered, so it still shows as an
 * error when the pipe is finished.
 */
#include "SampleScenePipe.h"

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <vector>

// Handed to the child, so ffmpeg runs with this process's environment.
extern char** environ;

namespace {

// On success the caller owns fd, the pipe's write end, and must wait for pid. On failure both ends
// are closed already.
bool SpawnFfmpeg(const std::vector<std::string>& args, pid_t& pid, int& fd, std::string& err) {
    int p[2];
    if (pipe(p) != 0) {
        err = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[0], 0);
    // With its own copy of the write end open, ffmpeg would not see the end of its input.
    posix_spawn_file_actions_addclose(&fa, p[1]);
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which must stay unchanged until the spawn
    // returns.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Returns the error number instead of setting errno, hence strerror(rc) below.
    int rc = posix_spawnp(&pid, "ffmpeg", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // Closed here whether or not the spawn worked. If the parent kept a read end, writing after
    // ffmpeg's death would block on a full pipe instead of failing.
    close(p[0]);
    if (rc != 0) {
        close(p[1]);
        err = std::string("cannot start ffmpeg: ") + std::strerror(rc);
        return false;
    }
    fd = p[1];
    return true;
}

// Raw BGR pictures into ffmpeg's standard input; ffmpeg writes an MP4 (H.264, with an AAC tone
// when there is sound). SIGPIPE is ignored while the pipe is open, so a failing ffmpeg shows as
// a failed write instead of ending the process.
class SampleVideoPipe {
public:
    SampleVideoPipe() = default;
    ~SampleVideoPipe();
    // A copy would close the same descriptor and wait for the same child a second time.
    SampleVideoPipe(const SampleVideoPipe&) = delete;
    SampleVideoPipe& operator=(const SampleVideoPipe&) = delete;

    // audioSeconds 0: no sound track.
    bool open(const std::string& outPath, int width, int height, int fps, double audioSeconds, std::string& error);
    // False once ffmpeg has stopped reading.
    bool write(const cv::Mat& frame);
    // Closes the pipe and waits for ffmpeg; true when it wrote the file.
    bool finish(std::string& error);

private:
    std::string out_;
    // 0 means no child to wait for; finish relies on it.
    pid_t pid_ = 0;
    int fd_ = -1;
    bool failed_ = false;
    // The process-wide SIGPIPE handling found by open, put back by finish.
    struct sigaction oldSigpipe_ {};
};

// A few noise patterns made once from the seed and cycled (normal deviates are slow to draw).
class SampleSensor {
public:
    SampleSensor(int width, int height, unsigned seed);
    // Blurs the picture a little and adds the noise pattern of frame number `frame`.
    void apply(cv::Mat& picture, int frame);

private:
    std::vector<cv::Mat> noises_;
    // Scratch picture kept between frames to save allocating it again.
    cv::Mat sum_;
};

}  // namespace

// Covers an early exit. After an explicit finish, pid_ is 0 and this does nothing.
SampleVideoPipe::~SampleVideoPipe() {
    std::string ignored;
    finish(ignored);
}

bool SampleVideoPipe::open(const std::string& outPath, int width, int height, int fps, double audioSeconds,
                           std::string& error) {
    out_ = outPath;
    // Raw video has no header, so size, pixel format and rate must be stated, and before the -i
    // they belong to.
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "bgr24",
                                     "-s", fmt::format("{}x{}", width, height), "-r", std::to_string(fps),
                                     "-i", "pipe:0"};
    bool audio = audioSeconds > 0;
    if (audio) {
        for (const char* a : {"-f", "lavfi", "-i"}) args.emplace_back(a);
        args.push_back(fmt::format("sine=frequency=440:sample_rate=44100:duration={:.2f}", audioSeconds));
    }
    for (const char* a : {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-crf", "20"}) args.emplace_back(a);
    args.emplace_back("-g");
    // A key frame at least once a second, as the interval equals the frame rate.
    args.push_back(std::to_string(fps));
    if (audio)
        for (const char* a : {"-c:a", "aac", "-b:a", "64k"}) args.emplace_back(a);
    args.emplace_back("-f");
    args.emplace_back("mp4");
    args.push_back(outPath);

    // Spawning comes before the signal change, so ffmpeg does not inherit an ignored SIGPIPE and a
    // failed start leaves nothing to restore.
    if (!SpawnFfmpeg(args, pid_, fd_, error)) return false;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &oldSigpipe_);
    return true;
}

bool SampleVideoPipe::write(const cv::Mat& frame) {
    if (fd_ < 0 || failed_) return false;
    // Rows with gaps between them are copied into one solid block, since ffmpeg expects bare
    // pixels.
    cv::Mat packed = frame.isContinuous() ? frame : frame.clone();
    const char* data = reinterpret_cast<const char*>(packed.data);
    size_t left = packed.total() * packed.elemSize();
    while (left > 0) {
        // A pipe may take just part of the data, so the loop goes on from where it stopped. A 1280
        // x 720 frame is 2,764,800 bytes.
        ssize_t n = ::write(fd_, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed_ = true;
            return false;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

bool SampleVideoPipe::finish(std::string& error) {
    // Not opened or already finished: false, with error left as it was.
    if (pid_ == 0) return false;
    // Must come before waitpid: ffmpeg ends when its input does, so waiting first would hang.
    close(fd_);
    fd_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    sigaction(SIGPIPE, &oldSigpipe_, nullptr);
    // A lost write counts as failure even if ffmpeg itself exits with 0.
    if (failed_ || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "ffmpeg failed writing " + out_;
        return false;
    }
    return true;
}

SampleSensor::SampleSensor(int width, int height, unsigned seed) : noises_(7) {
    cv::RNG rng(seed);
    for (auto& n : noises_) {
        // Signed, because about half of the noise values are negative.
        cv::Mat s(height, width, CV_16SC3);
        rng.fill(s, cv::RNG::NORMAL, 0, 4);
        n = s;
    }
}

void SampleSensor::apply(cv::Mat& picture, int frame) {
    // Blur first, or it would smooth the noise away as well.
    cv::GaussianBlur(picture, picture, {3, 3}, 0.7);
    // The sum is kept in 16 bits and clipped on conversion: 250 + 12 becomes 255, and 3 - 9
    // becomes 0. Frame 7 uses pattern 0 again.
    cv::add(picture, noises_[static_cast<size_t>(frame) % noises_.size()], sum_, cv::noArray(), CV_16SC3);
    sum_.convertTo(picture, CV_8UC3);
}

bool WriteSampleManifest(const std::string& outPath, const std::string& json, std::string& error) {
    std::ofstream manifest(outPath + ".json");
    manifest << json << "\n";
    if (manifest) return true;
    error = "cannot write " + outPath + ".json";
    return false;
}

bool WriteSampleFrames(const std::string& outPath, const SampleOptions& opt, int frames, double seconds,
                       const std::function<void(cv::Mat&, double)>& draw, std::string& error) {
    SampleVideoPipe pipe;
    if (!pipe.open(outPath, opt.width, opt.height, opt.fps, opt.audio ? seconds : 0.0, error)) return false;
    SampleSensor sensor(opt.width, opt.height, opt.seed);
    // One picture serves all frames and still holds the last one's blur and noise, so draw must
    // repaint all of it.
    cv::Mat frame(opt.height, opt.width, CV_8UC3);
    for (int f = 0; f < frames; ++f) {
        draw(frame, static_cast<double>(f) / opt.fps);
        sensor.apply(frame, f);
        // No error is set here; finish reports the failed write.
        if (!pipe.write(frame)) break;
    }
    return pipe.finish(error);
}
