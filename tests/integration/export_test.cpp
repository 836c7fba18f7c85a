// Export through the client's operation: the output's failures before any record is read, and
// what an export that cannot write a picture leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/ClientRecords.h"
#include "base/GlobalProvider.h"
#include "client/CameraWrapper.h"
#include "store/CameraProvider.h"
#include "support/ExportSupport.h"
#include "support/RecordingCallback.h"
#include "support/TempDir.h"

using Zelmor_ALPR_Core::CameraWrapper;
using Zelmor_ALPR_Core::ExportVideoInfoCS;
using Zelmor_ALPR_Core::ExportVideoResult;

namespace {

// Each row runs one export and checks its success flag, its message, its number of EXPORT_PROCESS
// events and that no output file is left.
TEST(ExportOutput, FailuresBeforeAnyRecordLeaveNoFile) {
    TempDir tmp;
    // A directory under the output's own name, so opening it for writing fails with EISDIR, the
    // -21 expected below.
    std::filesystem::create_directories(tmp.file("taken.mp4"));
    // Never created on disk, so no row has a record to read.
    const std::string missingMinute = tmp.path() + "/records/18_12_2026/cam0/10/vid_58.zlm";
    struct Case {
        const char* what;
        std::string out;
        int fps;
        std::string id;
        bool setExporting;
        std::vector<std::string> paths;
        std::string error;  // "" : success (IsSuccess true)
        // Tells how far the export got: the missing minute yields one event once the paths are
        // gone through, while a failure of the output yields none.
        size_t events;
    };
    // The negative codes are negated errno values: -2 ENOENT, -21 EISDIR, -22 EINVAL. The two
    // length rows sit one past their limit: 5 + 503 + 4 = 512 bytes of path, and 48 of id.
    const Case cases[] = {
        {"a missing folder", tmp.file("no/such/out.mp4"), 25, "e1", true, {missingMinute},
         "Open avio error, codec = mpeg4, ret = -2", 0},
        {"a folder in its place", tmp.file("taken.mp4"), 25, "e2", true, {missingMinute},
         "Open avio error, codec = mpeg4, ret = -21", 0},
        {"FPS 0", tmp.file("fps0.mp4"), 0, "e3", true, {missingMinute},
         "Open output codec error, codec = mpeg4, ret = -22", 0},
        {"an empty list", tmp.file("empty.mp4"), 25, "e4", true, {}, "No video frame in the export range", 0},
        {"only a missing minute", tmp.file("missing.mp4"), 25, "e5", true, {missingMinute},
         "No video frame in the export range", 1},
        {"an id never set exporting", tmp.file("never.mp4"), 25, "e6", false, {missingMinute}, "", 0},
        {"an output over 511 bytes", "/tmp/" + std::string(503, 'o') + ".mp4", 25, "e7", true, {missingMinute},
         "Output video path longer than 511 bytes", 0},
        {"an id over 47 bytes", tmp.file("longid.mp4"), 25, std::string(48, 'i'), true, {missingMinute},
         "Export id longer than 47 bytes", 0},
    };
    for (const Case& c : cases) {
        zt::ExportRun run;
        ExportVideoInfoCS info = zt::ExportRequest(c.paths, c.out, 320, 240, c.fps, 500000);
        info.ExportId = c.id;
        const ExportVideoResult r = run.go(info, c.setExporting);
        EXPECT_EQ(r.IsSuccess, c.error.empty()) << c.what;
        EXPECT_EQ(r.ErrMessage.value_or(""), c.error) << c.what;
        EXPECT_EQ(run.events.count(EXPORT_PROCESS), c.events) << c.what;
        // The 507-byte file name is beyond what Linux file systems accept, and exists() without an
        // error code would throw on it; with one it returns false.
        std::error_code ec;
        if (c.out != tmp.file("taken.mp4")) {
            EXPECT_FALSE(std::filesystem::exists(c.out, ec)) << c.what;
        }
    }
    // The directory is empty, so a cleanup calling remove() on the output path could delete it.
    EXPECT_TRUE(std::filesystem::is_directory(tmp.file("taken.mp4")));
}

TEST(ExportOutput, ADeviceIsRefusedAndNeverRemoved) {
    struct stat before {};
    ASSERT_EQ(::stat("/dev/full", &before), 0);
    zt::ExportRun run;
    const ExportVideoResult r = run.go(zt::ExportRequest({"/x/records/18_12_2026/c/10/vid_1.zlm"}, "/dev/full",
                                                         320, 240, 25, 500000));
    EXPECT_FALSE(r.IsSuccess);
    // Refused at opening with EINVAL, rather than with the ENOSPC that writing to /dev/full gives.
    EXPECT_EQ(r.ErrMessage.value_or(""), "Open avio error, codec = mpeg4, ret = -22");
    struct stat after {};
    ASSERT_EQ(::stat("/dev/full", &after), 0);
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    // The same device number shows that the node was not replaced by another device.
    EXPECT_EQ(after.st_rdev, before.st_rdev);
}

// A path the client's 512-byte buffer could not hold reaches the export whole and is refused as
// a path, never cut into the name of another file.
TEST(ExportOutput, APathOver511BytesGetsItsIncorrectFormatEvent) {
    TempDir tmp;
    // 22 + 476 + 14 = 512 characters, which with the terminating zero need 513 bytes.
    const std::string longPath = "/r/records/18_12_2026/" + std::string(476, 'c') + "/10/vid_15.zlm";
    ASSERT_EQ(longPath.size(), 512u);
    zt::ExportRun run;
    const ExportVideoResult r = run.go(zt::ExportRequest({longPath}, tmp.file("long.mp4"), 320, 240, 25, 500000));
    EXPECT_EQ(r.ErrMessage.value_or(""), "No video frame in the export range");
    // Comparing the whole list also proves that there is exactly one such event, carrying the
    // uncut path.
    EXPECT_EQ(run.file_results(), std::vector<std::string>{"00:00 OPEN_VIDEO_FILE: File[" + longPath + "] incorrect format"});
}

}  // namespace
