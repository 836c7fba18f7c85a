// The module's detectors made from the files of the model folder:
//  - objects: the Darknet pair "cfg/yolov4-tiny.cfg" and "yolov4-tiny.weights" when both are
//    there (a site's own network), else the CenterNet model "centernet.onnx";
//  - parking-lot vehicles: "parking_lot.onnx" (YOLOv6 layout) when it is there, else the CenterNet
//    model;
//  - faces: "scrfd_2.5g_bnkps_shape640x640.onnx", of the SCRFD or the BlazeFace layout (the default
//    model folder holds a BlazeFace network under this name).
// Every name is resolved against the folder given, which ends with '/'.
#pragma once

#include "Backends.h"

namespace zelmor_image_processing {

constexpr const char* kDarknetCfgFile = "cfg/yolov4-tiny.cfg";
constexpr const char* kDarknetWeightsFile = "yolov4-tiny.weights";
constexpr const char* kCenterNetFile = "centernet.onnx";
constexpr const char* kParkingLotFile = "parking_lot.onnx";
constexpr const char* kFaceModelFile = "scrfd_2.5g_bnkps_shape640x640.onnx";

class ModelFileFactory : public IDetectorFactory {
public:
    std::shared_ptr<IObjectDetector> make_object_detector(const std::string& model_folder, std::ostream& diag) override;
    std::shared_ptr<IVehicleDetector> make_parking_detector(const std::string& model_folder, std::ostream& diag) override;
    std::shared_ptr<IFaceDetector> make_face_detector(const std::string& model_folder, std::ostream& diag) override;
    // Made with 1000 objects, 3 missed calls, 40 pixels, 10000 x 10000.
    std::unique_ptr<IBoxTracker> make_tracker() override;
};

}  // namespace zelmor_image_processing
