#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "base/GlobalProvider.h"
#include "platform/DynamicLibrary.h"

TEST(GlobalProvider, Defaults) {
    struct BoolCase {
        const char* name;
        bool value, expected;
    };
    const BoolCase bools[] = {
        {"IsSupportLPR", GlobalProvider::IsSupportLPR, true},
        {"IsSupportImageProcessing", GlobalProvider::IsSupportImageProcessing, false},
        {"IsSupportRecord", GlobalProvider::IsSupportRecord, true},
        {"IsVietnamCountryCode", GlobalProvider::IsVietnamCountryCode, false},
        {"IsPhilipinCountryCode", GlobalProvider::IsPhilipinCountryCode, false},
        {"IsJapaneseCountryCode", GlobalProvider::IsJapaneseCountryCode, false},
        {"IsDetectForceIsPlate", GlobalProvider::IsDetectForceIsPlate, false},
        {"IsParking", GlobalProvider::IsParking, false},
        {"HasCudaInstalled", GlobalProvider::HasCudaInstalled, false},
        {"ForceGPU", GlobalProvider::ForceGPU, false},
        {"IsStopImageProcessing", GlobalProvider::IsStopImageProcessing, false},
        {"DebugCamera", GlobalProvider::DebugCamera, false},
        {"IsAppExited", GlobalProvider::IsAppExited, false},
        {"AllowSelfSignedCertificates", GlobalProvider::AllowSelfSignedCertificates, false},
        {"VediFunctions.UseGPU", GlobalVedi::VediFunctions::UseGPU, true},
        {"VediFunctions.IsPauseRender", GlobalVedi::VediFunctions::IsPauseRender, false},
        {"VediFunctions.IsPauseLiveViewRender", GlobalVedi::VediFunctions::IsPauseLiveViewRender, false},
        {"VediFunctions.IsWriteDebugLog", GlobalVedi::VediFunctions::IsWriteDebugLog, true},
        {"VediFunctions.IsInitLibSuccessful", GlobalVedi::VediFunctions::IsInitLibSuccessful, false},
    };
    for (const auto& c : bools) EXPECT_EQ(c.value, c.expected) << c.name;

    struct IntCase {
        const char* name;
        int value, expected;
    };
    const IntCase ints[] = {
        {"CameraViewWidth", GlobalProvider::CameraViewWidth, 1024},
        {"CameraViewHeight", GlobalProvider::CameraViewHeight, 576},
        {"MaxCameraViewWidth", GlobalProvider::MaxCameraViewWidth, 2560},
        {"VAProcessAreaTop", GlobalProvider::VAProcessAreaTop, 100},
        {"NumOfImgRecognitionResultNeedSave", GlobalProvider::NumOfImgRecognitionResultNeedSave, 1},
        {"LogLevel", GlobalProvider::LogLevel, 0},
    };
    for (const auto& c : ints) EXPECT_EQ(c.value, c.expected) << c.name;
    EXPECT_FLOAT_EQ(GlobalProvider::CSF, 0.917857f);
    EXPECT_EQ(GlobalProvider::DebugCameraIds.get(), "");
    EXPECT_NE(GlobalProvider::cameraProvider, nullptr);
    EXPECT_EQ(GlobalVedi::VediFunctions::CSWrapperFuntion.load(), nullptr);
}

TEST(GlobalProvider, DebugCameraNeedsTheIdFramedByCommas) {
    GlobalProvider::DebugCameraIds = ",1,12,";
    EXPECT_FALSE(GlobalProvider::IsDebugCamera(1));  // DebugCamera is off
    GlobalProvider::DebugCamera = true;
    EXPECT_TRUE(GlobalProvider::IsDebugCamera(1));
    EXPECT_TRUE(GlobalProvider::IsDebugCamera(12));
    EXPECT_FALSE(GlobalProvider::IsDebugCamera(2));
    GlobalProvider::DebugCamera = false;
    GlobalProvider::DebugCameraIds = "";
}

TEST(CoreLibrary, ExportsTheNativeEntryPoints) {
    platform::DynamicLibrary lib;
    ASSERT_TRUE(lib.open(std::string(ZELMOR_TEST_BIN_DIR) + "/libZelmor.ALPR.Core.so")) << lib.last_error();
    for (const char* name : {"SetCSWrapperFuntion", "GetCameraGlobalObject", "GetALPRCoreGlobalObject",
                             "GetImageProcessingApiGlobalObject", "GetSimpelprApiGlobalObject"})
        EXPECT_NE(lib.symbol(name), nullptr) << name;
}
