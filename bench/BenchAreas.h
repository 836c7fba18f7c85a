// The set-up the analytics benchmarks share: a sample's areas file read, the image-processing
// module pointed at the scene detectors, and each camera given its shapes with plate reading off.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "AreasFile.h"
#include "analytics/ImageProcessing_API.h"
#include "analytics/VASetting.h"
#include "base/GlobalProvider.h"
#include "store/CameraProvider.h"

// False (after a line on stderr naming `who`) when the video's areas file cannot be read.
inline bool SetUpAreaCameras(const char* who, const std::string& video, const std::string& models, int cameras,
                             std::vector<WatchArea>& areas) {
    std::string err;
    if (!ReadAreasFile(video + ".areas.json", areas, err)) {
        std::fprintf(stderr, "%s: %s\n", who, err.c_str());
        return false;
    }
    GlobalProvider::IsSupportImageProcessing = true;
    imageProcessing->set_model_folder(models);
    for (int cam = 0; cam < cameras; ++cam) {
        VASetting s;
        s.EnablePlateDetect = false;
        s.VaShapes = AreasOfCamera(areas, cam);
        GlobalProvider::cameraProvider->SetVASetting(cam, s);
    }
    return true;
}
