// Floor 3, record/ (includes platform, base).
#include "record/RecordAV.h"

#include <cstring>

#include "record/CodecIdMap.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/packet.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

namespace record_file {

// Copies packet and codec-parameter fields between FFmpeg's structures and the plain images kept
// in record files, in both directions. On the way out, a null source gives a default image; the
// codec id, and the pixel format of video, pass through the file's own numbering, and the way back
// reverses both. An image holds only the size of the extradata, so the caller carries the bytes
// beside it and the two must agree when parameters are rebuilt. The functions share no state and
// can be called in any order.
PacketImage PacketImageFrom(const AVPacket* pkt) {
    PacketImage p;
    if (!pkt) return p;
    p.pts = pkt->pts;
    p.dts = pkt->dts;
    p.size = pkt->size;
    p.stream_index = pkt->stream_index;
    p.flags = pkt->flags;
    p.side_data_elems = pkt->side_data_elems;
    p.duration = pkt->duration;
    p.pos = pkt->pos;
    p.convergence_duration = 0;
    return p;
}

CodecParImage CodecParImageFrom(const AVCodecParameters* par) {
    CodecParImage c;
    if (!par) return c;
    c.codec_type = par->codec_type;
    c.codec_id = CodecIdToFile(par->codec_id);
    c.codec_tag = par->codec_tag;
    // A size without a pointer, or a negative one, becomes 0, so a positive size in the image
    // means there are bytes to copy.
    c.extradata_size = par->extradata && par->extradata_size > 0 ? par->extradata_size : 0;
    // For audio this field holds a sample format, which is kept as it is.
    c.format = par->codec_type == AVMEDIA_TYPE_VIDEO ? PixelFormatToFile(par->format) : par->format;
    c.bit_rate = par->bit_rate;
    c.bits_per_coded_sample = par->bits_per_coded_sample;
    c.bits_per_raw_sample = par->bits_per_raw_sample;
    c.profile = par->profile;
    c.level = par->level;
    c.width = par->width;
    c.height = par->height;
    c.sample_aspect_num = par->sample_aspect_ratio.num;
    c.sample_aspect_den = par->sample_aspect_ratio.den;
    c.field_order = par->field_order;
    c.color_range = par->color_range;
    c.color_primaries = par->color_primaries;
    c.color_trc = par->color_trc;
    c.color_space = par->color_space;
    c.chroma_location = par->chroma_location;
    c.video_delay = par->video_delay;
    // Only a native-order layout has a mask; any other is stored as 0, and the channel count alone
    // then describes it.
    c.channel_layout = par->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? par->ch_layout.u.mask : 0;
    c.channels = par->ch_layout.nb_channels;
    c.sample_rate = par->sample_rate;
    c.block_align = par->block_align;
    c.frame_size = par->frame_size;
    c.initial_padding = par->initial_padding;
    c.trailing_padding = par->trailing_padding;
    c.seek_preroll = par->seek_preroll;
    return c;
}

bool CodecParametersFromImage(const CodecParImage& c, const std::vector<uint8_t>& extradata,
                              AVCodecParameters* par) {
    if (!par) return false;
    // Checked before par is touched, so a refused image leaves par as it was.
    if (c.extradata_size < 0 || static_cast<size_t>(c.extradata_size) != extradata.size()) return false;
    // Frees what par already holds, so one that is filled again does not leak; the size goes to 0
    // with the pointer.
    av_freep(&par->extradata);
    par->extradata_size = 0;
    av_channel_layout_uninit(&par->ch_layout);
    par->codec_type = static_cast<AVMediaType>(c.codec_type);
    par->codec_id = static_cast<AVCodecID>(CodecIdFromFile(c.codec_id));
    par->codec_tag = c.codec_tag;
    if (c.extradata_size > 0) {
        // FFmpeg's readers may run past the end of extradata, hence the zeroed padding, which
        // extradata_size does not count.
        par->extradata = static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(c.extradata_size) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!par->extradata) return false;
        std::memcpy(par->extradata, extradata.data(), extradata.size());
        par->extradata_size = c.extradata_size;
    }
    par->format = c.codec_type == AVMEDIA_TYPE_VIDEO ? PixelFormatFromFile(c.format) : c.format;
    par->bit_rate = c.bit_rate;
    par->bits_per_coded_sample = c.bits_per_coded_sample;
    par->bits_per_raw_sample = c.bits_per_raw_sample;
    par->profile = c.profile;
    par->level = c.level;
    par->width = c.width;
    par->height = c.height;
    par->sample_aspect_ratio = AVRational{c.sample_aspect_num, c.sample_aspect_den};
    par->field_order = static_cast<AVFieldOrder>(c.field_order);
    par->color_range = static_cast<AVColorRange>(c.color_range);
    par->color_primaries = static_cast<AVColorPrimaries>(c.color_primaries);
    par->color_trc = static_cast<AVColorTransferCharacteristic>(c.color_trc);
    par->color_space = static_cast<AVColorSpace>(c.color_space);
    par->chroma_location = static_cast<AVChromaLocation>(c.chroma_location);
    par->video_delay = c.video_delay;
    if (c.codec_type == AVMEDIA_TYPE_AUDIO && c.channels > 0 && c.channels <= 64) {
        // The mask counts only when its set bits match the channel count: mask 0x3 with 2 channels
        // is used, while 0x3 with 6 channels falls to the default layout for 6. The call in the
        // condition does the work, so the branch is empty.
        if (c.channel_layout != 0 &&
            av_popcount64(c.channel_layout) == c.channels &&
            av_channel_layout_from_mask(&par->ch_layout, c.channel_layout) == 0) {
        } else {
            av_channel_layout_default(&par->ch_layout, c.channels);
        }
    }
    par->sample_rate = c.sample_rate;
    par->block_align = c.block_align;
    par->frame_size = c.frame_size;
    par->initial_padding = c.initial_padding;
    par->trailing_padding = c.trailing_padding;
    par->seek_preroll = c.seek_preroll;
    return true;
}

void PacketFromImage(const PacketImage& image, uint8_t* payload, AVPacket* pkt) {
    pkt->buf = nullptr;
    pkt->data = payload;
    pkt->size = image.size;
    pkt->pts = image.pts;
    pkt->dts = image.dts;
    pkt->stream_index = image.stream_index;
    pkt->flags = image.flags;
    pkt->side_data = nullptr;
    // The image may carry the source packet's count, but with no array behind it the count has to
    // be 0.
    pkt->side_data_elems = 0;
    pkt->duration = image.duration;
    pkt->pos = image.pos;
}

}  // namespace record_file
