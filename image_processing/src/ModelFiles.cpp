/*
 * Chooses which model files to load from a folder and builds the matching detector, and also makes
 * the trackers. The object and parking detectors prefer their own files and fall back to the
 * shared CenterNet model. Paths are written to diag before the detector is built, so a failed load
 * still shows which file was tried.
 */
#include "ModelFiles.h"

#include <filesystem>
#include <ostream>

#include "CenterNetSlots.h"
#include "DarknetDetector.h"
#include "FaceDetector.h"
#include "KalmanTracker.h"
#include "YoloV6Detector.h"

namespace zelmor_image_processing {

namespace {

// The error_code overload reports a failure as false instead of throwing, so a path that can't be
// examined leads to the fallback.
bool is_file(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::shared_ptr<IObjectDetector> ModelFileFactory::make_object_detector(const std::string& model_folder,
                                                                        std::ostream& diag) {
    const std::string cfg = model_folder + kDarknetCfgFile;
    const std::string weights = model_folder + kDarknetWeightsFile;
    // One file of the pair alone is not enough: a cfg without its weights still selects CenterNet.
    if (is_file(cfg) && is_file(weights)) {
        diag << "model path " << cfg << '\n' << "model path " << weights << '\n';
        return std::make_shared<DarknetDetector>(cfg, weights);
    }
    const std::string onnx = model_folder + kCenterNetFile;
    diag << "model path " << onnx << '\n';
    // The fallback file is not checked here, so a missing one is left to the detector's
    // constructor.
    return std::make_shared<CenterNetObjects>(onnx);
}

std::shared_ptr<IVehicleDetector> ModelFileFactory::make_parking_detector(const std::string& model_folder,
                                                                          std::ostream& diag) {
    const std::string parking = model_folder + kParkingLotFile;
    if (is_file(parking)) {
        diag << "model path " << parking << '\n';
        return std::make_shared<YoloV6Detector>(parking);
    }
    const std::string onnx = model_folder + kCenterNetFile;
    diag << "model path " << onnx << '\n';
    return std::make_shared<CenterNetVehicles>(onnx);
}

std::shared_ptr<IFaceDetector> ModelFileFactory::make_face_detector(const std::string& model_folder,
                                                                    std::ostream& diag) {
    const std::string path = model_folder + kFaceModelFile;
    diag << "model path " << path << '\n';
    return std::make_shared<FaceDetector>(path);
}

std::unique_ptr<IBoxTracker> ModelFileFactory::make_tracker() {
    // No clock is passed, so each correct call counts as one time step.
    return std::make_unique<KalmanTracker>(1000, 3, 40.0f, cv::Size(10000, 10000));
}

}  // namespace zelmor_image_processing
