/*
 * Drives video exports from tests and gathers facts to check them by. An export runs in process
 * with a recording callback installed, and its events are later turned into one line of text per
 * file result. Finished videos are examined from outside with ffprobe and ffmpeg, or decoded here
 * to read the stripe in each picture. The same stripe and record counts can be taken from the
 * source record files, so that both sides can be compared. The command-line program is run through
 * a shell with its output captured.
 */
#include "support/ExportSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/GlobalProvider.h"
#include "client/CameraWrapper.h"
#include "record/RecordAV.h"
#include "record/RecordFile.h"
#include "store/CameraProvider.h"
#include "support/FrameDecoder.h"
#include "support/LiveSupport.h"
#include "support/RecordDay.h"
#include "support/TempDir.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace zt {

namespace {

// Numbers the runs within the process, so that each ExportRun starts with its own id and can tell
// its events from those of another.
std::atomic<int> g_runs{0};

// Standard output of a shell command.
std::string Capture(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

std::string Value(const std::string& text, const std::string& key) {
    // The newline put before both text and key makes the key match only at the start of a line, so
    // "width" is not found inside "coded_width". It also shifts positions by one, hence the - 1
    // below: in "width=640" the match is at 0, k has 7 characters and the value starts at 6.
    const std::string k = "\n" + key + "=";
    const size_t at = ("\n" + text).find(k);
    if (at == std::string::npos) return {};
    const size_t from = at + k.size() - 1;
    const size_t end = text.find('\n', from);
    return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

std::string Quoted(const std::string& s) {
    std::string q = "'";
    // A single quote can't be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: it's becomes 'it'\''s'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

Zelmor_ALPR_Core::ExportVideoInfoCS ExportRequest(const std::vector<std::string>& paths, const std::string& out,
                                                  int width, int height, int fps, int bitRate, int start, int end,
                                                  int endDay) {
    Zelmor_ALPR_Core::ExportVideoInfoCS info;
    info.Width = width;
    info.Height = height;
    info.FPS = fps;
    info.BitRate = bitRate;
    info.TimeStartSeconds = start;
    info.TimeEndSeconds = end;
    info.TimeEndDay = endDay;
    info.ExportPathList = paths;
    info.OutputVideoPath = out;
    return info;
}

ExportRun::ExportRun() : id_("export-test-" + std::to_string(++g_runs)) {}

// Passes on every EXPORT_PROCESS event whatever export id it carries, unlike file_results(), which
// filters by id.
void ExportRun::on_event(std::function<void(const ClientObject&, int32_t, int32_t)> f) {
    events.set_responder([f](uint32_t msg, const ClientObject& d1, const ClientObject&, int32_t v1, int32_t v2) {
        if (msg == EXPORT_PROCESS) f(d1, v1, v2);
    });
}

Zelmor_ALPR_Core::ExportVideoResult ExportRun::go(Zelmor_ALPR_Core::ExportVideoInfoCS info, bool setExporting) {
    if (info.ExportId.empty()) info.ExportId = id_;
    // An id given by the caller replaces the run's own, so that file_results() looks for the id
    // the export really used.
    id_ = info.ExportId;
    events.install();
    // The callback is already installed here, so events are recorded from the start of the export.
    // With setExporting false the export runs without this call having set the flag, which is
    // cleared afterwards either way.
    if (setExporting) GlobalProvider::cameraProvider->SetIsExporting(id_, true);
    auto r = Zelmor_ALPR_Core::CameraWrapper::ExportVideo(0, info);
    GlobalProvider::cameraProvider->SetIsExporting(id_, false);
    RecordingCallback::uninstall();
    return r;
}

std::vector<std::string> ExportRun::file_results() const {
    std::vector<std::string> out;
    for (const RecordedEvent& e : events.events_of(EXPORT_PROCESS)) {
        const std::string* id = e.data2.get<std::string>();
        if (!id || *id != id_) continue;
        char hm[8];
        std::snprintf(hm, sizeof hm, "%02d:%02d ", e.value1, e.value2);
        // An event whose first data object holds no string counts as a success: values 7 and 5
        // then give "07:05 ok".
        const std::string* text = e.data1.get<std::string>();
        out.push_back(hm + (text ? *text : std::string("ok")));
    }
    return out;
}

Mp4Facts ProbeMp4(const std::string& path) {
    Mp4Facts f;
    const std::string q = Quoted(path);
    // With -count_frames, ffprobe decodes the stream and reports the frames it really got, not the
    // number the container claims. No output at all leaves probed false, while a single missing
    // value becomes 0.
    const std::string v = Capture("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                  "stream=codec_name,width,height,nb_read_frames,duration -of default=nw=1 " + q);
    if (v.empty()) return f;
    f.probed = true;
    f.codec = Value(v, "codec_name");
    f.width = std::atoi(Value(v, "width").c_str());
    f.height = std::atoi(Value(v, "height").c_str());
    f.frames = std::atol(Value(v, "nb_read_frames").c_str());
    f.duration = std::atof(Value(v, "duration").c_str());
    f.title = Value(Capture("ffprobe -v error -show_entries format_tags=title -of default=nw=1 " + q), "TAG:title");
    f.audio = !Capture("ffprobe -v error -select_streams a -show_entries stream=index -of csv=p=0 " + q).empty();
    f.decodeErrors = DecodeErrors(path);
    return f;
}

std::string DecodeErrors(const std::string& path) {
    // Capture() sees only standard output, so the messages are redirected into it. The decoded
    // result is discarded, and an empty string means that ffmpeg reported nothing.
    return Capture("ffmpeg -nostdin -v error -i " + Quoted(path) + " -f null - 2>&1");
}


std::vector<int> Mp4Stripes(const std::string& path) {
    std::vector<int> stripes;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0) return stripes;
    const int vs = avformat_find_stream_info(fmt, nullptr) >= 0
                       ? av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                       : -1;
    if (vs >= 0) {
        // The decoder lives in this block, so it is gone before the format context that owns its
        // stream parameters is closed.
        FrameDecoder dec(fmt->streams[vs]->codecpar);
        dec.onPicture = [&](const AVFrame* f) { stripes.push_back(RecordDay::ReadStripe(f)); };
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == vs) dec.send(pkt);
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        dec.finish();
    }
    avformat_close_input(&fmt);
    return stripes;
}

// Both second bounds are inclusive. Counting stops at the first record that can't be read, damaged
// or simply the end, and -1 is kept for a file that can't be opened or positioned.
long VideoRecords(const std::string& path, int fromSec, int toSec, int64_t fromOffset) {
    record_file::RecordFileReader rd;
    if (rd.open(path, {true}) != record_file::ReadCode::Ok || rd.seek(fromOffset) != record_file::ReadCode::Ok)
        return -1;
    record_file::Record r;
    long n = 0;
    while (rd.next(r) == record_file::ReadCode::Ok)
        if (r.header.recordType == record_file::kRecordTypeVideo && r.header.sec >= fromSec && r.header.sec <= toSec)
            ++n;
    return n;
}

// Returns -2 when the record can't be reached or read and -3 when it yields no picture. Only the
// first decoded picture sets the result.
int StripeOfKeyFrame(const std::string& path, int64_t offset) {
    record_file::RecordFileReader rd;
    record_file::Record r;
    if (rd.open(path, {true}) != record_file::ReadCode::Ok || rd.seek(offset) != record_file::ReadCode::Ok ||
        rd.next(r) != record_file::ReadCode::Ok)
        return -2;
    AVCodecParameters* par = avcodec_parameters_alloc();
    record_file::CodecParametersFromImage(rd.header().videoCodecPar, rd.video_extradata(), par);
    int stripe = -3;
    {
        FrameDecoder dec(par);
        dec.onPicture = [&](const AVFrame* f) {
            if (stripe == -3) stripe = RecordDay::ReadStripe(f);
        };
        AVPacket* pkt = av_packet_alloc();
        record_file::PacketFromImage(r.header.packet, r.payload.data(), pkt);
        dec.send(pkt);
        av_packet_free(&pkt);
        dec.finish();
    }
    avcodec_parameters_free(&par);
    return stripe;
}

// Creates the target's missing folders and replaces an existing file. A failure throws
// std::filesystem::filesystem_error.
void CopyFile(const std::string& from, const std::string& to) {
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

CommandResult RunZelmor(const std::string& args, const std::string& prefix) {
    TempDir io;
    const std::string bin = std::string(ZELMOR_TEST_BIN_DIR) + "/zelmor";
    CommandResult r;
    // The paths are quoted for the inner bash and the whole command once more for the outer shell.
    // prefix and args stay unquoted for bash to interpret, so a prefix such as A=1 sets a variable
    // for the program and args can hold several arguments.
    r.code = Run("bash -c " + Quoted(prefix + " " + Quoted(bin) + " " + args + " >" + Quoted(io.file("out")) + " 2>" +
                                     Quoted(io.file("err"))));
    r.out = ReadText(io.file("out"));
    r.err = ReadText(io.file("err"));
    return r;
}

}  // namespace zt
