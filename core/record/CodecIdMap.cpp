// Floor 3, record/ (includes platform, base).
#include "record/CodecIdMap.h"

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/pixfmt.h>
}

namespace record_file {
namespace {

// A run of ids that both numberings list in the same order: file ids [file, file + count) are
// linked ids [av, av + count). Each run is bounded by named ids of the linked FFmpeg, so a run
// that no longer lines up fails to compile the checks below rather than mistranslating.
struct Run {
    int32_t file;
    int av;
    int count;
};

constexpr Run kCodecRuns[] = {
    // video: NONE, MPEG1VIDEO, MPEG2VIDEO; the old id 3 (MPEG2VIDEO_XVMC) has no counterpart
    {0, AV_CODEC_ID_NONE, 3},
    // video: H261 .. RSCC
    {4, AV_CODEC_ID_H261, AV_CODEC_ID_RSCC - AV_CODEC_ID_H261 + 1},
    // video group at 0x8000: Y41P .. AV1
    {0x8000, AV_CODEC_ID_Y41P, AV_CODEC_ID_AV1 - AV_CODEC_ID_Y41P + 1},
    // audio: PCM_S16LE .. PCM_S16BE_PLANAR
    {0x10000, AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_PCM_S16BE_PLANAR - AV_CODEC_ID_PCM_S16LE + 1},
    // audio group at 0x10800: PCM_S64LE .. PCM_F24LE
    {0x10800, AV_CODEC_ID_PCM_S64LE, AV_CODEC_ID_PCM_F24LE - AV_CODEC_ID_PCM_S64LE + 1},
    // ADPCM_IMA_QT .. ADPCM_VIMA
    {0x11000, AV_CODEC_ID_ADPCM_IMA_QT, AV_CODEC_ID_ADPCM_VIMA - AV_CODEC_ID_ADPCM_IMA_QT + 1},
    // group at 0x11800: ADPCM_AFC .. ADPCM_MTAF
    {0x11800, AV_CODEC_ID_ADPCM_AFC, AV_CODEC_ID_ADPCM_MTAF - AV_CODEC_ID_ADPCM_AFC + 1},
    {0x12000, AV_CODEC_ID_AMR_NB, 2},
    {0x13000, AV_CODEC_ID_RA_144, 2},
    {0x14000, AV_CODEC_ID_ROQ_DPCM, AV_CODEC_ID_SOL_DPCM - AV_CODEC_ID_ROQ_DPCM + 1},
    {0x14800, AV_CODEC_ID_SDX2_DPCM, 1},
    // MP2 .. ATRAC3; the old 0x15020 (VOXWARE) has no counterpart
    {0x15000, AV_CODEC_ID_MP2, AV_CODEC_ID_ATRAC3 - AV_CODEC_ID_MP2 + 1},
    // APE .. DSS_SP
    {0x15021, AV_CODEC_ID_APE, AV_CODEC_ID_DSS_SP - AV_CODEC_ID_APE + 1},
    // group at 0x15800: FFWAVESYNTH .. ATRAC3PAL
    {0x15800, AV_CODEC_ID_FFWAVESYNTH, AV_CODEC_ID_ATRAC3PAL - AV_CODEC_ID_FFWAVESYNTH + 1},
};

// The lengths of the runs in the old numbering; a linked FFmpeg that inserted ids inside a run
// would break these.
static_assert(AV_CODEC_ID_RSCC - AV_CODEC_ID_H261 + 1 == 189, "H261..RSCC");
static_assert(AV_CODEC_ID_AV1 - AV_CODEC_ID_Y41P + 1 == 30, "Y41P..AV1");
static_assert(AV_CODEC_ID_PCM_S16BE_PLANAR - AV_CODEC_ID_PCM_S16LE + 1 == 31, "PCM");
static_assert(AV_CODEC_ID_PCM_F24LE - AV_CODEC_ID_PCM_S64LE + 1 == 4, "PCM 0x10800");
static_assert(AV_CODEC_ID_ADPCM_VIMA - AV_CODEC_ID_ADPCM_IMA_QT + 1 == 31, "ADPCM");
static_assert(AV_CODEC_ID_ADPCM_MTAF - AV_CODEC_ID_ADPCM_AFC + 1 == 10, "ADPCM 0x11800");
static_assert(AV_CODEC_ID_SOL_DPCM - AV_CODEC_ID_ROQ_DPCM + 1 == 4, "DPCM");
static_assert(AV_CODEC_ID_ATRAC3 - AV_CODEC_ID_MP2 + 1 == 32, "MP2..ATRAC3");
static_assert(AV_CODEC_ID_DSS_SP - AV_CODEC_ID_APE + 1 == 35, "APE..DSS_SP");
static_assert(AV_CODEC_ID_ATRAC3PAL - AV_CODEC_ID_FFWAVESYNTH + 1 == 16, "0x15800");

// Pixel formats: 0..14 (YUV420P .. YUVJ444P) agree; the old numbering then had the two XVMC
// formats at 15 and 16, so UYVY422 .. NV21 sit two higher in files.
constexpr Run kPixelRuns[] = {
    {0, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ444P - AV_PIX_FMT_YUV420P + 1},
    {17, AV_PIX_FMT_UYVY422, AV_PIX_FMT_NV21 - AV_PIX_FMT_UYVY422 + 1},
};
static_assert(AV_PIX_FMT_YUVJ444P == 14 && AV_PIX_FMT_UYVY422 == 15 && AV_PIX_FMT_NV21 == 24, "pixel formats");

template <size_t N>
bool ToFile(const Run (&runs)[N], int av, int32_t& out) {
    for (const Run& r : runs)
        if (av >= r.av && av < r.av + r.count) {
            out = r.file + (av - r.av);
            return true;
        }
    return false;
}

template <size_t N>
bool FromFile(const Run (&runs)[N], int32_t file, int& out) {
    for (const Run& r : runs)
        if (file >= r.file && file < r.file + r.count) {
            out = r.av + (file - r.file);
            return true;
        }
    return false;
}

}  // namespace

int32_t CodecIdToFile(int avCodecId) {
    int32_t v = 0;
    return ToFile(kCodecRuns, avCodecId, v) ? v : 0;
}

int CodecIdFromFile(int32_t fileCodecId) {
    int v = AV_CODEC_ID_NONE;
    return FromFile(kCodecRuns, fileCodecId, v) ? v : AV_CODEC_ID_NONE;
}

int32_t PixelFormatToFile(int avPixelFormat) {
    int32_t v = -1;
    return ToFile(kPixelRuns, avPixelFormat, v) ? v : -1;
}

int PixelFormatFromFile(int32_t filePixelFormat) {
    int v = AV_PIX_FMT_NONE;
    return FromFile(kPixelRuns, filePixelFormat, v) ? v : AV_PIX_FMT_NONE;
}

}  // namespace record_file
