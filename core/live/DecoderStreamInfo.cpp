// Floor 6, live/ (includes platform, base, record, analytics, store, alpr, plate_engine).
#include "live/DecoderStreamInfo.h"

#include "base/GlobalProvider.h"

DecoderStreamInfo::DecoderStreamInfo()
    : decoder(std::make_unique<DXVA2_Decoder>()), isUseGPU(GlobalVedi::VediFunctions::UseGPU.load()) {}

DecoderStreamInfo::~DecoderStreamInfo() {
    if (decoder) decoder->Destroy();
    DestroyRTSPStreamInfo();
    decoder.reset();
}

void DecoderStreamInfo::Destroy() {
    if (decoder) decoder->Destroy();
    DestroyRTSPStreamInfo();
}

void DecoderStreamInfo::DestroyDecoder() {
    if (decoder) decoder->Destroy();
}

void DecoderStreamInfo::DestroyRTSPStreamInfo() {
    if (videoStreamInfo) {
        videoStreamInfo->DestroyAVCodecParameters();
        videoStreamInfo.reset();
    }
    if (audioStreamInfo) {
        audioStreamInfo->DestroyAVCodecParameters();
        audioStreamInfo.reset();
    }
}

uint32_t DecoderStreamInfo::UpdateDecoder(RTSPStreamInfo* rtspStreamInfo, const ChannelHandle& channelHandle) {
    if (decoder->IsBuilt() && decoder->Window() == channelHandle.handle) return DECODER_OK;
    decoder->Destroy();
    if (!channelHandle.handle) {
        // A processor decoder needs no window: the stream is decoded and nothing is drawn. The
        // hardware path is bound to a window and refuses (the adapter lookup finds none).
        if (!allowWindowlessDecoding.load()) return DECODER_FAIL;
    }
    return decoder->Init(rtspStreamInfo, this, channelHandle);
}

uint32_t DecoderStreamInfo::ReInitDecoder(RTSPStreamInfo* rtspStreamInfo, const ChannelHandle& channelHandle,
                                          bool forceReInit) {
    if (!forceReInit && rtspStreamInfo && decoder->streamID == rtspStreamInfo->streamID) return DECODER_OK;
    decoder->Destroy();
    if (!channelHandle.handle && !allowWindowlessDecoding.load()) return DECODER_FAIL;
    return decoder->Init(rtspStreamInfo, this, channelHandle);
}

bool DecoderStreamInfo::IsDecoderInit() const { return decoder && decoder->IsBuilt(); }
