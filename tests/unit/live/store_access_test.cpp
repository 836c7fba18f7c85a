// The live player's view of the per-camera store: it reads and writes the process-wide store, and
// ids the store refuses get safe answers instead of an exception.
#include <gtest/gtest.h>

#include "store/CameraProvider.h"
#include "base/GlobalProvider.h"
#include "live/StoreAccess.h"

namespace {

using live::StoreAccess;

// Camera slots used here only (other live tests play cameras 0..20 of the same store).
constexpr int kCam = 87;

// Writes a camera's settings through the process-wide store and reads them back through
// StoreAccess; the other tests go the opposite way or ask for ids the store refuses. The store
// outlives a single test, so the tests use neighbouring camera slots of their own and do not rely
// on running in a fixed order.
TEST(StoreAccessStore, ReadsTheCamerasSettingsAndRectangle) {
    VASetting v;
    v.VAIndex = 4;
    v.UseLocalVA = false;
    v.VAProcessingTimeMS = 250;
    v.EnableMotionRecord = true;
    auto rect = std::make_shared<VAShape>();
    rect->ShapeType = VA_SHAPE_TYPE_ENUM::RECTANGLE;
    rect->ActiveArea = false;
    rect->XPercent = 10;
    rect->YPercent = 20;
    rect->WidthPercent = 50;
    rect->HeightPercent = 40;
    rect->Width = 640;
    rect->Height = 360;
    v.VaShapes = MakeList<VAShapeRef>(rect);
    GlobalProvider::cameraProvider->SetVASetting(kCam, v);

    auto s = StoreAccess::GetVASetting(kCam);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->VAIndex, 4);
    EXPECT_FALSE(s->UseLocalVA);
    EXPECT_EQ(s->VAProcessingTimeMS, 250);
    EXPECT_TRUE(s->EnableMotionRecord);
    EXPECT_EQ(StoreAccess::GetCameraVAIndex(kCam), 4);

    // The percentages arrive as they were stored, not converted to pixels. An empty optional would
    // mean that the camera has no such rectangle.
    auto r = StoreAccess::GetVAProcessingRect(kCam);
    ASSERT_TRUE(r.has_value());
    EXPECT_DOUBLE_EQ(r->XPercent, 10);
    EXPECT_DOUBLE_EQ(r->YPercent, 20);
    EXPECT_DOUBLE_EQ(r->WidthPercent, 50);
    EXPECT_DOUBLE_EQ(r->HeightPercent, 40);
    EXPECT_EQ(r->Width, 640);
    EXPECT_EQ(r->Height, 360);
}

TEST(StoreAccessStore, WritesConnectionAndResolution) {
    StoreAccess::SetIsConnected(kCam + 1, true);
    EXPECT_TRUE(GlobalProvider::cameraProvider->GetIsConnected(kCam + 1));
    // Both values are written in turn, so the checks cannot pass on whatever the slot held at the
    // start.
    StoreAccess::SetIsConnected(kCam + 1, false);
    EXPECT_FALSE(GlobalProvider::cameraProvider->GetIsConnected(kCam + 1));

    StoreAccess::SetResolution(kCam + 1, 1280, 720);
    auto res = GlobalProvider::cameraProvider->GetResolution(kCam + 1);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->Width, 1280);
    EXPECT_EQ(res->Height, 720);
}

TEST(StoreAccessStore, CountsAnalyticsShapesOfTheCameraOrOfThePreview) {
    EXPECT_EQ(StoreAccess::ImageProcessingShapeCount(kCam + 2, false), 0);
    VAShape preview;
    preview.ShapeType = VA_SHAPE_TYPE_ENUM::RECTANGLE;
    // The preview shape belongs to no camera. The same id that counted 0 shapes of its own now
    // gives 1, because the second argument selects the preview.
    GlobalProvider::cameraProvider->SetImageProcessingSettingVAShapes(preview);
    EXPECT_EQ(StoreAccess::ImageProcessingShapeCount(kCam + 2, true), 1);
}

TEST(StoreAccessStore, IdsOutsideTheStoreGetSafeAnswers) {
    for (int id : {-7, -1, 100, 1000}) {
        SCOPED_TRACE(id);
        auto s = StoreAccess::GetVASetting(id);
        ASSERT_TRUE(s.has_value());
        // A refused id yields a default record with VAIndex -1, not an empty optional. The
        // rectangle, by contrast, is empty, and writes are dropped without an exception.
        EXPECT_EQ(s->VAIndex, -1);
        EXPECT_EQ(StoreAccess::GetCameraVAIndex(id), -1);
        EXPECT_FALSE(StoreAccess::GetVAProcessingRect(id).has_value());
        EXPECT_EQ(StoreAccess::ImageProcessingShapeCount(id, false), 0);
        EXPECT_NO_THROW(StoreAccess::SetIsConnected(id, true));
        EXPECT_NO_THROW(StoreAccess::SetResolution(id, 640, 480));
    }
}

}  // namespace
