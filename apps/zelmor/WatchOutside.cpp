/*
 * Sends plate images to an outside reader command and feeds its answers back to the client.
 * TakeOutsideFlag fills the options, ApplyOutsideSettings copies them into a camera's settings,
 * and StartOutside launches the command as a child with one thread writing requests and one
 * reading answers. OutsideOnEvent turns an image event into a JSON line for the queue, and each
 * parsed answer goes to SetRecognitionResultFromOtherServer. g_imagesDir and g_reader are globals
 * without a lock, so StartOutside has to come before the events and FinishOutside after the last
 * of them.
 */
#include "WatchOutside.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "EventJson.h"
#include "FlatJson.h"
#include "analytics/VASetting.h"
#include "base/Callback.h"
#include "base/ClientRecords.h"
#include "base/GlobalProvider.h"
#include "base/WrapperFunctions.h"
#include "client/CameraWrapper.h"
#include "platform/Platform.h"
#include "store/CameraProvider.h"

// Handed to posix_spawn, so the ZELMOR_COUNTRY that StartOutside sets beforehand reaches the
// child.
extern char** environ;

using Zelmor_ALPR_Core::DetectOtherServerVAParams;
using Zelmor_ALPR_Core::RecognitionResultFromOtherServer;

namespace {

// finish grants this time twice: once for the queue to be written out, then again for the child to
// exit.
constexpr auto kReaderEndWait = std::chrono::seconds(5);
// Used after SIGTERM, and again for output still arriving once the child has ended.
constexpr auto kReaderKillWait = std::chrono::seconds(2);

std::string RectJson(const std::optional<Zelmor_ALPR_Core::Rectangle>& r) {
    if (!r) return "null";
    return fmt::format("{{\"x\": {}, \"y\": {}, \"width\": {}, \"height\": {}}}", r->X, r->Y, r->Width, r->Height);
}

// Empty means images are not saved and only their size is printed.
std::string g_imagesDir;

// The printed form of an image event: the image as its size, or as the file it was saved to.
std::string ImageParamsJson(const DetectOtherServerVAParams& p) {
    // Base64 turns 3 bytes into 4 characters, with up to two '=' at the end: 8 characters ending
    // in "==" hold 8 / 4 * 3 - 2 = 4 bytes. The size test keeps an empty string from being indexed
    // and gives 0.
    size_t padding = 0;
    while (padding < 2 && padding < p.imageData.size() && p.imageData[p.imageData.size() - 1 - padding] == '=') ++padding;
    std::string image = fmt::format("\"imageBytes\": {}", p.imageData.size() / 4 * 3 - padding);
    if (!g_imagesDir.empty()) {
        // When decoding, opening or writing fails, the event is still printed, with its size and
        // "image": null.
        const std::optional<std::vector<uint8_t>> jpeg = base64_decode(p.imageData);
        const std::string path = g_imagesDir + "/" + std::to_string(p.detectionIndex) + ".jpg";
        std::ofstream f;
        if (jpeg) f.open(path, std::ios::binary | std::ios::trunc);
        if (jpeg && f && f.write(reinterpret_cast<const char*>(jpeg->data()), static_cast<std::streamsize>(jpeg->size())))
            image = "\"image\": " + JsonString(path);
        else
            image += ", \"image\": null";
    }
    return fmt::format(
        "{{\"camera\": {}, \"plateIndex\": {}, \"detectionIndex\": {}, \"detectionSessionId\": {}, \"rect\": {}, "
        "\"matIndex\": {}, {}}}",
        p.cameraId, p.plateIndex, p.detectionIndex, p.detectionSessionId, RectJson(p.rect), p.matIndex, image);
}

// One answer line of the reader as the client's record; false with err for a bad line.
bool ParseAnswer(const std::string& line, RecognitionResultFromOtherServer& r, std::string& err) {
    FlatJsonObject o;
    if (!ParseFlatJson(line, o, err)) return false;
    // Checked before any value is read, so a line lacking one of these is refused with the key's
    // name in err.
    for (const char* key : {"vaIndex", "detectionIndex", "plateIndex"})
        if (!o.count(key)) {
            err = std::string(key) + " missing";
            return false;
        }
    // Integers are read wide, and each is given the limits of the type it is cast to below. A px
    // of 40000 lies outside the range passed for it, instead of wrapping to -25536 in the cast.
    long long vaIndex = -1, detectionIndex = 0, plateIndex = 0, width = 0, px = -1, py = -1, score3 = 0;
    double confidence = 0;
    // The chain stops at the first failing key, so err describes that one. The text and the two
    // flags go straight into r, which may be partly filled when this returns false.
    const bool ok = JsonInt(o, "vaIndex", INT32_MIN, INT32_MAX, vaIndex, err) &&
                    JsonInt(o, "detectionIndex", INT32_MIN, INT32_MAX, detectionIndex, err) &&
                    JsonInt(o, "plateIndex", INT32_MIN, INT32_MAX, plateIndex, err) &&
                    JsonText(o, "text", r.licensePlateNumber, err) && JsonNumber(o, "confidence", confidence, err) &&
                    JsonInt(o, "plateWidth", INT32_MIN, INT32_MAX, width, err) &&
                    JsonInt(o, "px", INT16_MIN, INT16_MAX, px, err) && JsonInt(o, "py", INT16_MIN, INT16_MAX, py, err) &&
                    JsonInt(o, "score3", INT32_MIN, INT32_MAX, score3, err) &&
                    JsonBool(o, "lowConf", r.isLowConf, err) && JsonBool(o, "notFound", r.notFoundPlate, err);
    if (!ok) return false;
    r.vaIndex = static_cast<int32_t>(vaIndex);
    r.detectionIndex = static_cast<int32_t>(detectionIndex);
    r.plateIndex = static_cast<int32_t>(plateIndex);
    r.confidence = static_cast<float>(confidence);
    // The record's detectedSessionId carries the answer's plateWidth here, not a session id.
    r.detectedSessionId = static_cast<int32_t>(width);
    r.px = static_cast<int16_t>(px);
    r.py = static_cast<int16_t>(py);
    r.score3 = static_cast<int32_t>(score3);
    return true;
}

// The reader command: a child process fed one request line per image on its standard input, whose
// standard output lines are answers. Requests are queued by the callback and written by a thread
// of their own (the callback never waits on the child); answers are handed on by another.
class ReaderProcess {
public:
    bool start(const std::string& command) {
        int in[2], out[2];
        // Close-on-exec keeps the child from inheriting the parent's pipe ends. If it held the
        // write end of its own input, it would never see that input end. The copies that dup2
        // makes at 0 and 1 stay open.
        if (pipe2(in, O_CLOEXEC) != 0) return false;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // A process group of its own, so that ending it also ends the commands its shell started.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        // Group 0 means the child's own pid becomes the group id, which is why finish can signal
        // the whole group as -pid_.
        posix_spawnattr_setpgroup(&attr, 0);
        const char* args[] = {"sh", "-c", command.c_str(), nullptr};
        const int rc = posix_spawn(&pid_, "/bin/sh", &fa, &attr, const_cast<char**>(args), environ);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        // The parent must drop the child's ends: while it held the output's write end, read_loop
        // would get no end of file after the child exits, and while it held the input's read end,
        // writes to a dead child would not fail.
        close(in[0]);
        close(out[1]);
        if (rc != 0) {
            close(in[1]);
            close(out[0]);
            pid_ = -1;
            return false;
        }
        // Both descriptors are set before the threads start, because the loops use them without
        // the lock.
        toChild_ = in[1];
        fromChild_ = out[0];
        // The writer never blocks for good on a reader that stops reading: it polls, and gives up
        // when told to.
        fcntl(toChild_, F_SETFL, fcntl(toChild_, F_GETFL) | O_NONBLOCK);
        writer_ = std::thread([this] { write_loop(); });
        reader_ = std::thread([this] { read_loop(); });
        return true;
    }

    // The line comes without its newline, which write_loop adds. Once closing_ is set, by finish
    // or by a failed write, lines are dropped silently.
    void send(std::string line) {
        {
            std::lock_guard<std::mutex> g(m_);
            if (closing_) return;
            queue_.push_back(std::move(line));
        }
        cv_.notify_one();
    }

    // Shuts down in stages: drain the queue, close the child's input, wait for its exit, then
    // signal its group with SIGTERM and at last SIGKILL, and finally collect the remaining output.
    // Returns false when the child ended early or wrote a line that could not be parsed.
    bool finish() {
        {
            std::lock_guard<std::mutex> g(m_);
            closing_ = true;
        }
        cv_.notify_one();
        // The queue is written out, then the input closed; a reader that takes too long loses the rest.
        const auto until = std::chrono::steady_clock::now() + kReaderEndWait;
        while (!writerDone_.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Makes the writer give up on a line it cannot finish. It looks at this flag between polls
        // of at most 100 ms, so the join is short; a writer that is already done is unaffected.
        abort_ = true;
        // The writer closes the child's input as it leaves. This has to come before waiting for
        // the child, since a reader that runs until end of input would otherwise not exit.
        if (writer_.joinable()) writer_.join();
        if (pid_ > 0 && !wait_child(kReaderEndWait)) {
            std::fprintf(stderr, "watch: the outside reader did not end, ending it (process %d)\n", pid_);
            kill(-pid_, SIGTERM);
            if (!wait_child(kReaderKillWait)) {
                kill(-pid_, SIGKILL);
                // After SIGKILL the long limit is only an upper bound; wait_child returns as soon
                // as the child is reaped.
                wait_child(std::chrono::hours(1));
            }
        }
        // What the reader started and left behind may still hold its output: give the answers in
        // flight a moment, then stop reading.
        const auto readUntil = std::chrono::steady_clock::now() + kReaderKillWait;
        while (!readerDone_.load() && std::chrono::steady_clock::now() < readUntil)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The shell may be reaped while other members of its group still hold the output open, and
        // then read_loop sees no end of file.
        if (!readerDone_.load()) kill(-pid_, SIGKILL);
        // read_loop tests this on every pass and polls for at most 100 ms, so it notices even when
        // no output comes.
        readAbort_ = true;
        if (reader_.joinable()) reader_.join();
        // Closed only after the join, so the reading thread cannot poll a descriptor number that
        // has been closed or reused.
        if (fromChild_ >= 0) close(fromChild_);
        fromChild_ = -1;
        return !failed_.load();
    }

private:
    // Reaps the child within the time; true when it has ended.
    bool wait_child(std::chrono::steady_clock::duration d) {
        const auto until = std::chrono::steady_clock::now() + d;
        while (true) {
            // Once the child is reaped its pid is no longer ours to wait for, so later calls
            // answer from the flag.
            if (reaped_) return true;
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            // ECHILD means there is no such child left to wait for, which counts as ended.
            if (r == pid_ || (r < 0 && errno == ECHILD)) {
                reaped_ = true;
                return true;
            }
            // The deadline is tested after waitpid, so the child is checked at least once however
            // short the time.
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Both loops can notice the same end of the child; the exchange lets only the first of them
    // print the message and set failed_.
    void ended_early(const char* how) {
        bool expected = false;
        if (!reported_.compare_exchange_strong(expected, true)) return;
        std::fprintf(stderr, "watch: the outside reader %s; images go unanswered\n", how);
        failed_ = true;
    }

    // Writes one queued request per round, holding the lock only to take it from the queue. Ends
    // when closing_ is set and the queue is empty, or when a line could not be written whole.
    void write_loop() {
        while (true) {
            std::string line;
            {
                std::unique_lock<std::mutex> g(m_);
                cv_.wait(g, [this] { return closing_ || !queue_.empty(); });
                // After the wait, an empty queue implies closing_. Lines queued before the close
                // are therefore still written.
                if (queue_.empty()) break;
                line = std::move(queue_.front());
                queue_.pop_front();
            }
            line += '\n';
            size_t done = 0;
            // A pipe may take only part of a line: of 100000 bytes a first write may accept 65536,
            // and the next one continues with the other 34464.
            while (done < line.size() && !abort_.load()) {
                const ssize_t n = write(toChild_, line.data() + done, line.size() - done);
                // EAGAIN means the pipe is full. The short poll waits for room but comes back
                // regularly to look at abort_.
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                    pollfd p{toChild_, POLLOUT, 0};
                    poll(&p, 1, 100);
                    continue;
                }
                // A child that closed its input shows up here as an error, because StartOutside
                // ignores SIGPIPE.
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            // A partly written line cannot be followed by another, as the two would run together.
            // The rest of the queue is dropped, and closing_ makes send refuse more.
            if (done < line.size()) {
                if (!abort_.load()) ended_early("stopped reading its input");
                std::lock_guard<std::mutex> g(m_);
                queue_.clear();
                closing_ = true;
                break;
            }
        }
        // Closing gives the child its end of input. writerDone_ is set last, so finish sees it
        // only after the close.
        close(toChild_);
        toChild_ = -1;
        writerDone_ = true;
    }

    // Collects output in blocks and cuts it into lines; a block may hold several lines or end
    // inside one, and the unfinished tail stays in pending for the next read.
    void read_loop() {
        std::string pending;
        char buf[4096];
        long lineNo = 0;
        while (!readAbort_.load()) {
            pollfd p{fromChild_, POLLIN, 0};
            // Only a timeout goes back to test readAbort_. Data, a hangup or an error falls
            // through to read, whose result decides.
            if (poll(&p, 1, 100) == 0) continue;
            const ssize_t n = read(fromChild_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                handle(pending.substr(0, nl), ++lineNo);
                pending.erase(0, nl + 1);
            }
        }
        // A last answer without a newline still counts as a line.
        if (!pending.empty()) handle(pending, ++lineNo);
        bool closing;
        {
            std::lock_guard<std::mutex> g(m_);
            closing = closing_;
        }
        // End of output is expected once closing_ is set; before that the child has quit while
        // images may still come.
        if (!closing) ended_early("ended early");
        readerDone_ = true;
    }

    // Blank lines are skipped but still counted, so reported numbers match the child's output,
    // starting at 1. A line that does not parse makes finish return false; an exception from the
    // client call is only printed.
    void handle(const std::string& line, long lineNo) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) return;
        RecognitionResultFromOtherServer r;
        std::string err;
        if (!ParseAnswer(line, r, err)) {
            std::fprintf(stderr, "watch: outside reader line %ld: %s, skipped\n", lineNo, err.c_str());
            failed_ = true;
            return;
        }
        // This runs on the reading thread, where an escaping exception would end the whole
        // process.
        try {
            Zelmor_ALPR_Core::CameraWrapper::SetRecognitionResultFromOtherServer(ClientObject::Box(std::move(r)));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "watch: outside reader line %ld: %s\n", lineNo, e.what());
        }
    }

    pid_t pid_ = -1;
    // Used only by wait_child, on the thread that calls finish, so it needs no lock.
    bool reaped_ = false;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::thread writer_, reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::string> queue_;
    // Guarded by m_, unlike the atomic flags below, because it has to change together with the
    // queue and wake the writer.
    bool closing_ = false;
    std::atomic<bool> reported_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> writerDone_{false};
    std::atomic<bool> abort_{false};
    std::atomic<bool> readerDone_{false};
    std::atomic<bool> readAbort_{false};
};

// Null unless a reader command is running; events are then ignored and FinishOutside reports
// success.
std::unique_ptr<ReaderProcess> g_reader;

}  // namespace

const char* OutsideUsage() {
    return "  --outside-service ADDRESS  plate images of the plate cameras go out for an outside service (events 5)\n"
           "  --outside-reader CMD       run CMD (/bin/sh -c): image requests as JSON lines on its input, answers as\n"
           "                             JSON lines on its output (see `zelmor outside-reader`)\n"
           "  --send-original            send the whole picture instead of the plate's surroundings\n"
           "  --outside-images DIR       save each sent image as DIR/<request id>.jpg\n"
           "  --outside-reader local     with --areas: every camera uses the outside service, and the parking\n"
           "                             cameras' plate crops (events 20) are read here with the plate engine\n"
           "  --outside-extra TEXT       the local reader adds \"|TEXT\" to every plate text it answers\n";
}

// Returns true for a known flag even when its value is missing, so the caller has to look at err
// as well. On success i is left on the last argument used, ready for the caller's own increment.
bool TakeOutsideFlag(int argc, char** argv, int& i, OutsideOptions& o, std::string& err) {
    const std::string a = argv[i];
    std::string* value = a == "--outside-service" ? &o.service
                         : a == "--outside-reader" ? &o.readerCommand
                         : a == "--outside-images" ? &o.imagesDir
                         : a == "--outside-extra"  ? &o.extra
                                                   : nullptr;
    if (a == "--send-original") {
        o.sendOriginal = true;
        return true;
    }
    if (!value) return false;
    // An empty argument counts as missing, since an empty string in the options means the flag was
    // not given.
    if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        err = a + " needs a value";
        return true;
    }
    *value = argv[++i];
    return true;
}

void ApplyOutsideSettings(const OutsideOptions& o, VASetting& s) {
    if (!s.anotherServerVASetting) s.anotherServerVASetting = std::make_unique<AnotherServerVASetting>();
    AnotherServerVASetting& a = *s.anotherServerVASetting;
    a.DetectPlateByAnotherServer = !o.service.empty() || o.local();
    // A named service wins over "local"; without a service or the local reader the address is
    // empty and detection by another server is off.
    a.ServerAddress = o.service.empty() && o.local() ? "local" : o.service;
    a.SendOriginalImageSize = o.sendOriginal;
}

bool OutsideOptions::any() const {
    return !service.empty() || !readerCommand.empty() || sendOriginal || !imagesDir.empty() || !extra.empty();
}

bool StartOutside(const OutsideOptions& o) {
    g_imagesDir = o.imagesDir;
    if (!g_imagesDir.empty() && !platform::MakeDirectories(g_imagesDir)) {
        std::fprintf(stderr, "watch: cannot create %s\n", g_imagesDir.c_str());
        return false;
    }
    // Registered before the early return, so image events print this way even when no reader
    // command runs.
    RegisterPayloadJsonFor<DetectOtherServerVAParams>(ImageParamsJson);
    // "local" is a keyword, not a command to run, so no child is started for it.
    if (o.readerCommand.empty() || o.local()) return true;
    if (o.service.empty() && !GlobalProvider::IsJapaneseCountryCode)
        std::fprintf(stderr, "watch: neither --outside-service nor --japan: plates are read here and the outside "
                             "reader gets no image\n");
    // The reader reads plates in watch's country mode unless its command names another.
    setenv("ZELMOR_COUNTRY",
           GlobalProvider::IsJapaneseCountryCode ? "jp" : GlobalProvider::IsPhilipinCountryCode ? "ph" : "vn", 1);
    signal(SIGPIPE, SIG_IGN);  // a reader that ends early is reported, not fatal
    auto reader = std::make_unique<ReaderProcess>();
    if (!reader->start(o.readerCommand)) {
        std::fprintf(stderr, "watch: cannot start the outside reader: %s\n", std::strerror(errno));
        return false;
    }
    // Stored only after a successful start, so OutsideOnEvent never queues to a reader without its
    // threads.
    g_reader = std::move(reader);
    return true;
}

// Handles two image events and ignores the rest. It only formats and queues, so the client
// callback does not wait for the child.
void OutsideOnEvent(uint32_t msg, const ClientObject& d1) {
    if (msg != DETECT_PLATE_BY_LPR_SERVER && msg != DETECT_LICENSE_PLATE_BY_OTHER_SERVER_VA) return;
    if (!g_reader) return;
    const auto* p = d1.get<DetectOtherServerVAParams>();
    if (!p) return;
    // The request carries the vaIndex because ParseAnswer demands it back in the answer, along
    // with detectionIndex and plateIndex.
    const int32_t vaIndex = GlobalProvider::cameraProvider->GetCameraVAIndex(p->cameraId);
    // The image goes in unescaped: Base64 text has no quotes, backslashes or newlines, so it fits
    // a JSON string and keeps the request on one line.
    g_reader->send(fmt::format(
        "{{\"code\": {}, \"camera\": {}, \"vaIndex\": {}, \"plateIndex\": {}, \"detectionIndex\": {}, "
        "\"detectionSessionId\": {}, \"rect\": {}, \"matIndex\": {}, \"image\": \"{}\"}}",
        msg, p->cameraId, vaIndex, p->plateIndex, p->detectionIndex, p->detectionSessionId, RectJson(p->rect),
        p->matIndex, p->imageData));
}

// Resetting the reader makes a second call return true without doing anything.
bool FinishOutside() {
    if (!g_reader) return true;
    const bool ok = g_reader->finish();
    g_reader.reset();
    return ok;
}
