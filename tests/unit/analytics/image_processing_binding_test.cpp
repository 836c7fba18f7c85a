// Loading of the image-processing module by the core: which file, which exports it checks, the
// error text of each failure, the labels, and the model folder handed to updatecam.
#include <cstdlib>

#include <gtest/gtest.h>

#include "ScriptedModule.h"
#include "analytics/ImageProcessing_API.h"
#include "base/GlobalProvider.h"
#include "platform/Platform.h"

namespace {

// Sub-folder names are joined to kTestModules as it stands, while kBin gets its slash here,
// because the file name follows the folder directly.
const std::string kTestModules = ZELMOR_TEST_MODULES_DIR;
const std::string kBin = std::string(ZELMOR_TEST_BIN_DIR) + "/";

// Sets the process-wide flag for one scope. The old value is read before the body overwrites it,
// and the destructor puts it back even when an ASSERT leaves the test early.
struct CudaFlag {
    explicit CudaFlag(bool on) : before(GlobalProvider::HasCudaInstalled.load()) { GlobalProvider::HasCudaInstalled = on; }
    ~CudaFlag() { GlobalProvider::HasCudaInstalled = before; }
    bool before;
};

struct LoadCase {
    const char* name;
    std::string folder;
    bool cuda;
    bool loads;
    std::string file;   // the module's file name in folder
    std::string error;  // the start of error_text, before ": <path>: <reason>"
    // Text looked for in the loader's own reason, such as "undefined symbol: initcam"; a part is
    // enough, since the rest of the wording belongs to the system.
    std::string reason_part;
};
std::ostream& operator<<(std::ostream& os, const LoadCase& c) { return os << c.name; }

class ModuleLoading : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ModuleLoading, LoadsOrSaysWhyNot) {
    const LoadCase& c = GetParam();
    // Must come before initialize(), which chooses between the plain and the Cuda file by this
    // flag.
    CudaFlag cuda(c.cuda);
    ImageProcessing_API api;
    EXPECT_EQ(api.initialize(c.folder), c.loads) << api.last_load_error();
    const std::string path = c.folder + c.file;
    if (c.loads) {
        EXPECT_EQ(api.last_load_error(), "");
        EXPECT_EQ(api.module_path(), path);
        EXPECT_NE(api.find_export("detect_parking_lot"), nullptr);
    } else {
        const std::string head = c.error + ": " + path + ": ";
        EXPECT_EQ(api.last_load_error().substr(0, head.size()), head) << api.last_load_error();
        // The search starts behind the head, so the function name or path in the head cannot
        // satisfy it by accident.
        EXPECT_NE(api.last_load_error().find(c.reason_part, head.size()), std::string::npos) << api.last_load_error();
        EXPECT_EQ(api.updatecam(1, false, false, false, false), -2) << "nothing is called without the module";
        // A failed load leaves nothing half usable: even where only initcam or updatecam is
        // missing, no export can be looked up afterwards.
        EXPECT_EQ(api.find_export("initialize"), nullptr);
    }
}

// With the flag on there is no falling back: complete/ holds a plain module that loads when the
// flag is off, yet the load fails for want of the Cuda file.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModuleLoading,
    ::testing::Values(
        LoadCase{"ProcessorModule", kBin, false, true, "libZelmor.Image.Processing.so", "", ""},
        LoadCase{"CudaInstalledLoadsTheGpuBuild", kBin, true, true, "libZelmor.Image.Processing.Cuda.so", "", ""},
        LoadCase{"MissingModule", kTestModules + "none/", false, false, "libZelmor.Image.Processing.so",
                 "could not load the dynamic library", "No such file"},
        LoadCase{"CudaInstalledWithoutTheGpuBuild", kTestModules + "complete/", true, false,
                 "libZelmor.Image.Processing.Cuda.so", "could not load the dynamic library", "No such file"},
        LoadCase{"WithoutInitialize", kTestModules + "no_initialize/", false, false, "libZelmor.Image.Processing.so",
                 "could not locate the function initialize", "undefined symbol: initialize"},
        LoadCase{"WithoutInitcam", kTestModules + "no_initcam/", false, false, "libZelmor.Image.Processing.so",
                 "could not locate the function initcam", "undefined symbol: initcam"},
        LoadCase{"WithoutUpdatecam", kTestModules + "no_updatecam/", false, false, "libZelmor.Image.Processing.so",
                 "could not locate the function updatecam", "undefined symbol: updatecam"}),
    [](const auto& info) { return std::string(info.param.name); });

// One object goes through failure, success and a further call. The failure must not block the
// second attempt, and once a module is loaded, even a folder without one answers true.
TEST(ModuleLoading, RetriedAfterAFailureAndThenCallsTheModule) {
    CudaFlag cuda(false);
    ImageProcessing_API api;
    EXPECT_FALSE(api.initialize(kTestModules + "no_initcam/"));
    ASSERT_TRUE(api.initialize(kTestModules + "complete/")) << api.last_load_error();
    EXPECT_TRUE(api.initialize(kTestModules + "none/")) << "a loaded module stays";
    auto control = api.find_function<zelmor_scripted_module::ControlFunction>(ZELMOR_SCRIPTED_MODULE_CONTROL_EXPORT);
    ASSERT_NE(control, nullptr);
    // The control block belongs to the loaded library, not to api, so it is reset before the
    // answers are set and the calls counted.
    control()->reset();
    control()->updatecam_answer = 42;
    control()->initcam_answer = -7;
    api.set_model_folder("/srv/models");
    EXPECT_EQ(api.updatecam(42, true, false, false, false), 42);
    EXPECT_EQ(api.initcam(7, false), -7);
    auto calls = control()->calls_of("updatecam");
    ASSERT_EQ(calls.size(), 1u);
    // The folder was set without a slash and reaches the module with one, so the module can append
    // file names to it.
    EXPECT_EQ(calls[0].folder, "/srv/models/");
    EXPECT_EQ(calls[0].cam, 42);
}

TEST(ModuleLoading, LabelsOfTheCoreClasses) {
    ImageProcessing_API api;
    ASSERT_TRUE(api.initialize(kBin));
    // The position is the class id. Ids 4 and 6 lie inside the range but have no label, and they
    // answer with the same empty string as 8 and -1 outside it.
    const std::vector<std::string> expected = {"person", "bicycle", "car", "motorbike", "", "bus", "", "truck"};
    for (int id = 0; id < 8; ++id) EXPECT_EQ(api.class_label(id), expected[id]) << id;
    EXPECT_EQ(api.class_label(8), "");
    EXPECT_EQ(api.class_label(-1), "");
}

// A null set and an empty one differ: null skips the call, while "" makes it and must lead back to
// the environment's folder.
struct FolderCase {
    const char* name;
    const char* set;  // set_model_folder, nullptr: not called
    const char* env;  // ZELMOR_MODEL_DIR, nullptr: unset
    std::string expected;
};
std::ostream& operator<<(std::ostream& os, const FolderCase& c) { return os << c.name; }

class ModelFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(ModelFolder, EndsWithASlash) {
    const FolderCase& c = GetParam();
    const char* before = std::getenv("ZELMOR_MODEL_DIR");
    // Copied, because the pointer from getenv may no longer hold the old value once setenv or
    // unsetenv has run.
    const std::string saved = before ? before : "";
    if (c.env) setenv("ZELMOR_MODEL_DIR", c.env, 1);
    else unsetenv("ZELMOR_MODEL_DIR");
    // Built after the environment is prepared, so the result is the same whether the variable is
    // read on construction or on request.
    ImageProcessing_API api;
    if (c.set) api.set_model_folder(c.set);
    // EXPECT rather than ASSERT: a mismatch must still reach the lines below that restore the
    // environment for later tests.
    EXPECT_EQ(api.model_folder(), c.expected);
    if (before) setenv("ZELMOR_MODEL_DIR", saved.c_str(), 1);
    else unsetenv("ZELMOR_MODEL_DIR");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModelFolder,
    ::testing::Values(FolderCase{"NextToTheCoreLibrary", nullptr, nullptr, platform::CoreLibraryFolder() + "models/"},
                      FolderCase{"FromTheEnvironment", nullptr, "/opt/m", "/opt/m/"},
                      FolderCase{"EnvironmentWithItsSlash", nullptr, "/opt/m/", "/opt/m/"},
                      FolderCase{"SetWinsOverTheEnvironment", "/srv/x", "/opt/m", "/srv/x/"},
                      FolderCase{"EmptySetGoesBack", "", "/opt/m", "/opt/m/"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
