#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "alpr/ALPRCore.h"
#include "alpr/COMMON_COST.h"
#include "alpr/SimpleLPR_API.h"
#include "client/CameraWrapper.h"
#include "base/GlobalProvider.h"
#include "platform/Platform.h"
#include "record/RecordFileCheck.h"
#include "support/TempDir.h"

using Zelmor_ALPR_Core::CameraWrapper;
using Zelmor_ALPR_Core::CSharpWrapper;
using Zelmor_ALPR_Core::SetStartupStepHook;

namespace {

// Stands in for every global object: records the steps and answers the results a case asks for.
class FakeSteps {
public:
    explicit FakeSteps(std::map<std::string, bool> results = {}) : results_(std::move(results)) {
        SetStartupStepHook([this](std::string_view step) -> std::optional<bool> {
            steps.emplace_back(step);
            auto it = results_.find(std::string(step));
            return it != results_.end() ? it->second : true;
        });
    }
    ~FakeSteps() { SetStartupStepHook(nullptr); }
    std::vector<std::string> steps;

private:
    std::map<std::string, bool> results_;
};

std::string ReadAll(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SetBaseFolder(dir.path());
        GlobalVedi::VediFunctions::ResetLogPath();
        FakeSteps quiet;
        CameraWrapper::Exit();  // every case starts from a stopped system
    }
    void TearDown() override {
        FakeSteps quiet;
        CameraWrapper::Exit();
        platform::SetBaseFolder("");
        GlobalVedi::VediFunctions::ResetLogPath();
    }
    std::string log() const { return ReadAll(GlobalVedi::VediFunctions::CurrentLogPath()); }
    TempDir dir;
};

struct StartCase {
    const char* name;
    bool lpr, imageProcessing;
    std::map<std::string, bool> results;
    std::vector<std::string> steps;
    bool answer;
    const char* logged;  // text the log must hold, or nullptr
};

TEST_F(StartupTest, OrderAndAnswerPerCase) {
    const std::vector<StartCase> cases = {
        {"video only", false, false, {}, {"Camera::initialize"}, true, nullptr},
        {"everything",
         true,
         true,
         {},
         {"Camera::initialize", "ImageProcessing_API::initialize", "SimpleLPR_API::initialize", "ALPRCore::start_thread"},
         true,
         nullptr},
        {"engine set-up fails: threads still start",
         true,
         false,
         {{"SimpleLPR_API::initialize", false}},
         {"Camera::initialize", "SimpleLPR_API::initialize", "ALPRCore::start_thread"},
         false,
         "Setup SimpeLPR fail: "},
        {"image processing fails, engine fine",
         true,
         true,
         {{"ImageProcessing_API::initialize", false}},
         {"Camera::initialize", "ImageProcessing_API::initialize", "SimpleLPR_API::initialize", "ALPRCore::start_thread"},
         false,
         "Initialize image processing failed "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            FakeSteps fake(c.results);
            EXPECT_EQ(CameraWrapper::InitializeLib(c.lpr, c.imageProcessing), c.answer);
            EXPECT_EQ(fake.steps, c.steps);
            if (c.logged) EXPECT_NE(log().find(c.logged), std::string::npos);
        }
        {
            // A failed start-up runs every step again; a good one answers at once.
            FakeSteps again(c.results);
            EXPECT_EQ(CameraWrapper::InitializeLib(c.lpr, c.imageProcessing), c.answer);
            EXPECT_EQ(again.steps.empty(), c.answer);
        }
        FakeSteps quiet;
        CameraWrapper::Exit();
    }
}

TEST_F(StartupTest, ExitReleasesInOrderAndAllowsANewStart) {
    {
        FakeSteps fake;
        ASSERT_TRUE(CameraWrapper::InitializeLib(true, false));
        fake.steps.clear();
        CameraWrapper::Exit();
        const std::vector<std::string> order = {"ImageProcessing_API::release", "Camera::exit", "ALPRCore::release",
                                                "SimpleLPR_API::release"};
        EXPECT_EQ(fake.steps, order);
    }
    FakeSteps restart;
    EXPECT_TRUE(CameraWrapper::InitializeLib(false, false));
    EXPECT_EQ(restart.steps, std::vector<std::string>{"Camera::initialize"});
}

TEST_F(StartupTest, RealEngineFailureLeavesThreadsRunningAndIsLogged) {
    // The plate engine cannot be loaded; start-up still starts the plate-recognition threads.
    ASSERT_TRUE(SimpleLPR_API::SetEngineLibraryName("libNoSuchPlateEngine.so"));
    EXPECT_FALSE(CameraWrapper::InitializeLib(true, false));
    SimpleLPR_API::SetEngineLibraryName("");
    EXPECT_TRUE(alprCore->threads_running());
    EXPECT_NE(log().find("Setup SimpeLPR fail: "), std::string::npos);
    CameraWrapper::Exit();
    EXPECT_FALSE(alprCore->threads_running());
}

TEST_F(StartupTest, InitAllSetsSizesAndRecordsTheAnswer) {
    FakeSteps fake({{"SimpleLPR_API::initialize", false}});
    CSharpWrapper::InitAll(true, false);
    EXPECT_EQ(COMMON_COST::sizeOfInt.load(), 4);
    EXPECT_EQ(COMMON_COST::sizeOfUInt16.load(), 2);
    EXPECT_EQ(COMMON_COST::sizeOfUInt64.load(), 8);
    EXPECT_EQ(COMMON_COST::sizeAVPacket.load(), 0);
    EXPECT_FALSE(GlobalVedi::VediFunctions::IsInitLibSuccessful.load());
}

TEST(ClientOperations, BadInputGivesDefinedResults) {
    // Calls before start-up and with ids outside 0..99 answer as for an empty slot.
    CameraWrapper::Play(100, "cam", "rtsp://127.0.0.1:1/x", false, false, false, false, 0, 1);
    CameraWrapper::Play(-5, "", "", false, false, false, false, 0, 1);
    CameraWrapper::Stop(-1);
    CameraWrapper::Stop(100);
    EXPECT_FALSE(CameraWrapper::CheckIsCameraWaitDetecting(-1, true));
    EXPECT_FALSE(CameraWrapper::CheckIsCameraWaitDetecting(100, true));
    EXPECT_FALSE(CameraWrapper::IsCameraHangs(-1));
    EXPECT_TRUE(CameraWrapper::UpdateIsRender(100, true));
    EXPECT_FALSE(CameraWrapper::RecordCamera(5, "/tmp/none.zlm").has_value());
    EXPECT_FALSE(CameraWrapper::RecordCamera(5, std::string(300, 'a')).has_value());
    EXPECT_FALSE(CameraWrapper::MotionRecord(5, std::string(300, 'a'), 1, 2));
    auto rr = CameraWrapper::ReadRecordFile(std::string(300, 'a'));
    EXPECT_EQ(rr.first, -1);
    EXPECT_THROW(CameraWrapper::SetRecognitionResultFromOtherServer(ClientObject()), std::invalid_argument);
    EXPECT_THROW(CameraWrapper::SetRecognitionResultFromOtherServer(ClientObject::Text("x")), std::bad_cast);
    EXPECT_NO_THROW(CameraWrapper::SetRecognitionResultFromOtherServer(
        ClientObject::Box(Zelmor_ALPR_Core::RecognitionResultFromOtherServer{})));
    auto none = CSharpWrapper::Recognition(nullptr);  // no engine loaded: no readings
    EXPECT_FALSE(none.has_value());
}

}  // namespace

TEST(ClientOperations, ReadRecordFileAnswersRangeOrCode) {
    TempDir dir;
    std::ofstream(dir.file("empty.zlm")).close();
    int32_t b = 0, e = 0;
    int32_t code = ReadRecordFile::read(dir.file("empty.zlm").c_str(), &b, &e);
    ASSERT_NE(code, 0);
    EXPECT_EQ(CameraWrapper::ReadRecordFile(dir.file("empty.zlm")), std::make_pair(-1, code));
    EXPECT_EQ(CameraWrapper::FixRecordFile(dir.file("missing.zlm")),
              FixRecordFile::fix(dir.file("missing.zlm").c_str()));
}
