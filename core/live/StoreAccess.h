// Floor 6, live/ (includes platform, base, record, analytics, store, alpr, plate_engine).
// The live player's view of the per-camera store, in one place. It reads and writes the store of
// GlobalProvider::cameraProvider; camera ids outside 0..99 get safe answers (no plate slot, no
// shapes, default settings) and never reach the store. Tests may put answers of their own in
// place of any of the operations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class VAShape;

namespace live {

// What the player reads of a camera's plate-recognition settings.
struct VASettingView {
    int32_t VAIndex = -1;
    bool UseLocalVA = false;
    int32_t VAProcessingTimeMS = 62;
    bool EnableMotionRecord = false;
    bool ShapeEnablesMotionRecord = false;  // a shape of the camera records it
};

// The plate-recognition shape in percent of the frame.
struct VAShapeRect {
    double XPercent = 0, YPercent = 0, WidthPercent = 0, HeightPercent = 0;
    int32_t Width = 0, Height = 0;  // the shape's own size; below 1 means no usable shape
};

struct StoreAccess {
    static std::optional<VASettingView> GetVASetting(int cameraId);
    static int32_t GetCameraVAIndex(int cameraId);
    static std::optional<VAShapeRect> GetVAProcessingRect(int cameraId);
    // The camera's analytics shapes (preview: the shape editor's, for viewMode 5); nullptr for none.
    static std::shared_ptr<std::vector<std::shared_ptr<VAShape>>> ImageProcessingShapes(int cameraId, bool preview);
    // Their number.
    static int ImageProcessingShapeCount(int cameraId, bool preview);
    static void SetIsConnected(int cameraId, bool connected);
    static void SetResolution(int cameraId, int width, int height);

    // Answers used instead of the store's (tests).
    struct Overrides {
        std::function<std::optional<VASettingView>(int)> getVASetting;
        std::function<int32_t(int)> getCameraVAIndex;
        std::function<std::optional<VAShapeRect>(int)> getVAProcessingRect;
        std::function<int(int, bool)> imageProcessingShapeCount;
        std::function<std::shared_ptr<std::vector<std::shared_ptr<VAShape>>>(int, bool)> imageProcessingShapes;
        std::function<void(int, bool)> setIsConnected;
        std::function<void(int, int, int)> setResolution;
    };
    static void SetOverrides(std::shared_ptr<const Overrides> overrides);
};

}  // namespace live
