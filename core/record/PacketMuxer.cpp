// Floor 3, record/ (includes platform, base).
#include "record/PacketMuxer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

PacketMuxer::~PacketMuxer() {
    if (!finished_) abandon();
}

bool PacketMuxer::fail(const char* call, int ret, bool hasRet) {
    failedCall_ = call;
    failedRet_ = ret;
    failedHasRet_ = hasRet;
    abandon();
    return false;
}

void PacketMuxer::close_output() {
    if (oc_) {
        if (oc_->pb) avio_closep(&oc_->pb);
        avformat_free_context(oc_);
        oc_ = nullptr;
    }
}

void PacketMuxer::abandon() {
    close_output();
    if (fileCreated_) ::unlink(path_.c_str());
    fileCreated_ = false;
    finished_ = true;
}

bool PacketMuxer::open(const std::string& fileName, const AVCodecParameters* video, AVRational timeBase) {
    path_ = fileName;
    finished_ = false;
    written_ = 0;
    if (!video) return fail("avformat_new_stream", 0, false);
    codecName_ = avcodec_get_name(video->codec_id);

    int ret = avformat_alloc_output_context2(&oc_, nullptr, nullptr, fileName.c_str());
    if (ret < 0 || !oc_) return fail("avformat_alloc_output_context2", ret < 0 ? ret : AVERROR(EINVAL));
    // A clip is one file: formats that write files of their own naming (image sequences) or none
    // at all are not containers for it.
    if (oc_->oformat->flags & AVFMT_NOFILE) return fail("avformat_alloc_output_context2", AVERROR(EINVAL));

    // Only the container has to hold the codec: the packets are copied as they are. A format that
    // cannot say answers a negative value, and its header decides.
    if (avformat_query_codec(oc_->oformat, video->codec_id, FF_COMPLIANCE_UNOFFICIAL) == 0)
        return fail("avformat_query_codec", 0, false);

    AVStream* st = avformat_new_stream(oc_, nullptr);
    if (!st) return fail("avformat_new_stream", 0, false);
    ret = avcodec_parameters_copy(st->codecpar, video);
    if (ret < 0) return fail("avcodec_parameters_copy", ret);
    // A tag from the camera's container is kept only where this container knows it for the codec;
    // otherwise the container picks its own.
    const uint32_t tag = st->codecpar->codec_tag;
    if (tag != 0 && !(oc_->oformat->codec_tag && av_codec_get_id(oc_->oformat->codec_tag, tag) == video->codec_id))
        st->codecpar->codec_tag = 0;
    st->time_base = timeBase;
    oc_->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;

    // The file: a regular one only. It is created here without following into a device or a pipe
    // (a FIFO without a reader is not waited for), and then written through the file protocol.
    int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) return fail("avio_open", AVERROR(errno));
    struct stat sb {};
    const bool regular = ::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode);
    ::close(fd);
    if (!regular) return fail("avio_open", AVERROR(EINVAL));
    fileCreated_ = true;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    ret = avio_open2(&oc_->pb, ("file:" + fileName).c_str(), AVIO_FLAG_WRITE, nullptr, &opts);
    av_dict_free(&opts);
    if (ret < 0) return fail("avio_open", ret);

    ret = avformat_write_header(oc_, nullptr);
    if (ret < 0) return fail("avformat_write_header", ret);
    return true;
}

AVRational PacketMuxer::stream_time_base() const {
    return (oc_ && oc_->nb_streams > 0) ? oc_->streams[0]->time_base : AVRational{1, 25};
}

bool PacketMuxer::write(AVPacket* pkt) {
    if (!oc_ || finished_) {
        av_packet_unref(pkt);
        return false;
    }
    pkt->stream_index = 0;
    pkt->pos = -1;
    int ret = av_interleaved_write_frame(oc_, pkt);
    if (ret < 0) return fail("av_interleaved_write_frame", ret);
    ++written_;
    return true;
}

bool PacketMuxer::finish() {
    if (!oc_ || finished_) return false;
    int ret = av_write_trailer(oc_);
    if (ret < 0) return fail("av_write_trailer", ret);
    ret = avio_closep(&oc_->pb);
    if (ret < 0) return fail("avio_closep", ret);
    avformat_free_context(oc_);
    oc_ = nullptr;
    finished_ = true;
    return true;
}
