// Floor 3, analytics/ (includes platform, base).
// Frames and shapes from the live players to the analytics of their cameras.
#include "analytics/ImageProcessing_API.h"

bool ImageProcessing_API::push_detect(cv::Mat mat, int camId) { return false; }

bool ImageProcessing_API::set_camera_area_info(std::shared_ptr<std::vector<std::shared_ptr<VAShape>>> vaShapes,
                                               int cameraId, int camWidth, int camHeight, int8_t viewMode) {
    return false;
}

void ImageProcessing_API::clear_camera_area_info(int cameraId) {}
