// While plates are read, OpenCV runs its calls on the calling thread instead of waking a pool of
// workers for each one; the host's own count comes back once the last reader is gone.
#if ZELMOR_HAVE_PLATE_READER
#include <gtest/gtest.h>

#include <opencv2/core/utility.hpp>

#include <memory>
#include <string>
#include <vector>

#include "PlateEngine.h"
#include "PlateReader.h"
#include "platform/DynamicLibrary.h"
#include "platform/Platform.h"

using namespace SimpleLPR3_Native;

namespace {

const std::string kModels = std::string(ZELMOR_TEST_BIN_DIR) + "/models";

struct ThreadsCase {
    const char* name;
    int readers;        // readers loaded at once, released in order
    int hostMidway;     // a count the host sets after the first release (0: none)
    int afterAll;       // OpenCV's count once every reader is gone
};

class OpenCvThreads : public ::testing::TestWithParam<ThreadsCase> {
protected:
    // The sanitizer builds run OpenCV without its pool; the test leaves it as it found it.
    void SetUp() override { before = cv::getNumThreads(); }
    void TearDown() override { cv::setNumThreads(before); }
    int before = 0;
};

TEST_P(OpenCvThreads, OneThreadWhileReadersLiveThenTheHostsCount) {
    const ThreadsCase& c = GetParam();
    cv::setNumThreads(3);
    std::vector<std::unique_ptr<plate_engine::PlateReader>> readers;
    for (int i = 0; i < c.readers; ++i) {
        readers.push_back(std::make_unique<plate_engine::PlateReader>());
        std::string err;
        ASSERT_TRUE(readers.back()->load(kModels, 1, err)) << err;
        EXPECT_EQ(cv::getNumThreads(), 1) << "reader " << i;
    }
    for (size_t i = 0; i < readers.size(); ++i) {
        readers[i].reset();
        if (i == 0 && c.hostMidway) cv::setNumThreads(c.hostMidway);
        if (i + 1 < readers.size() && !c.hostMidway) EXPECT_EQ(cv::getNumThreads(), 1) << "a reader is still loaded";
    }
    EXPECT_EQ(cv::getNumThreads(), c.afterAll);
}

INSTANTIATE_TEST_SUITE_P(Lifetimes, OpenCvThreads,
                         ::testing::Values(ThreadsCase{"OneReader", 1, 0, 3}, ThreadsCase{"ThreeReaders", 3, 0, 3},
                                           ThreadsCase{"HostSetsItsOwnMeanwhile", 2, 2, 2}),
                         [](const auto& i) { return std::string(i.param.name); });

// The engine library as the core loads it: its processors keep OpenCV on their threads too, also
// after the engine object itself is released.
TEST(OpenCvThreadsThroughTheEngine, ProcessorsReadOnTheirOwnThread) {
    const int before = cv::getNumThreads();
    cv::setNumThreads(3);
    platform::DynamicLibrary lib;
    ASSERT_TRUE(lib.open(platform::JoinPath(platform::CoreLibraryFolder(), SIMPLELPR_ENGINE_LIBRARY)));
    auto setup = lib.function<SetupFunction>(SIMPLELPR_SETUP_EXPORT);
    ASSERT_NE(setup, nullptr);
    SIMPLELPR_Engine_Setup_Parms parms;
    ISimpleLPR* engine = setup(&parms);
    ASSERT_NE(engine, nullptr);
    IProcessor* proc = engine->createProcessor();
    ASSERT_NE(proc, nullptr);
    engine->release();
    EXPECT_EQ(cv::getNumThreads(), 1);
    proc->release();
    EXPECT_EQ(cv::getNumThreads(), 3);
    cv::setNumThreads(before);
}

}  // namespace
#endif
