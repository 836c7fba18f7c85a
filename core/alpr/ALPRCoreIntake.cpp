// Frame intake from the live players and the binding of cameras to plate-recognition slots.
#include "alpr/ALPRCore.h"

void ALPRCore::push_avframe(const AVFrame* avFrame, int vaIndex, const cv::Rect& rect, int32_t* processingTime) {}

void ALPRCore::set_cam_data(int vaIndex, int camId, const char* camName, const cv::Rect& vaProcessingShapeRect,
                            int imWidth, int imgHeight) {}

void ALPRCore::reset_cam_data(int vaIndex) {}
