/*
 * Runs the analysis directly on one hand-built copy, without queue or thread, and checks the
 * delivered result and the pictures written below the test's folder. Full pictures, plate crops
 * and extra pictures take their numbers from a shared counter, and the result carries their paths
 * relative to that folder. Where an image is absent, cannot be written or leaves nothing to crop,
 * the path stays unset and the result is still delivered. plate_crop_rect is also checked alone,
 * with a table of boxes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <opencv2/imgcodecs.hpp>

#include "alpr/Snapshots.h"
#include "analysis_fixture.h"

using namespace analysis_test;
namespace fs = std::filesystem;

namespace {

class SnapshotTest : public AnalysisTest {
protected:
    // Analyses one copy at once and answers its result (nullptr when none was delivered).
    std::shared_ptr<LicensePlateRecognitionResult> analyse(AnalyticsResultData copy) {
        // Taken before the run so that an earlier result in the same test is not mistaken for a
        // new one: without a new delivery the list does not grow and nullptr is returned.
        size_t before = callback.count(NEW_LICENSE_PLATE_DETECTED);
        // The record is handed over as a raw pointer and nothing here frees it afterwards. It is a
        // copy, so the caller's data stays unchanged.
        analytics->analysis(new AnalyticsResultData(copy));
        auto r = results();
        return r.size() > before ? r.back() : nullptr;
    }
    cv::Mat read(const std::optional<std::string>& rel) const {
        if (!rel) return {};
        // A file that is absent or cannot be decoded gives an empty image, so a size check on it
        // fails instead of throwing.
        return cv::imread(dir.path() + "/" + *rel, cv::IMREAD_COLOR);
    }
    bool isJpeg(const std::optional<std::string>& rel) const {
        std::ifstream f(dir.path() + "/" + rel.value_or("missing"), std::ios::binary);
        unsigned char b[3] = {};
        // JPEG data starts with FF D8 FF. An unset path turns into a file name that does not
        // exist, and both a failed open and a short read leave the stream false.
        f.read(reinterpret_cast<char*>(b), 3);
        return f && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
    }
};

}  // namespace

TEST_F(SnapshotTest, FirstResultWritesPicturesNumberedOneAndFillsEveryField) {
    store.put_frame(4);
    // The box sits at x = 2, y = 1 so that the crop has to be clamped at the top left corner.
    auto copy = MakeCopy({{"51A-123.45", "VN", 0.95f, 2, 1, 21, 4}});
    copy.enableMotionDirectionDetect = true;
    copy.inMotionDirection = false;
    copy.priorityEnter = false;
    auto r = analyse(copy);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->fullImgPath, "OpenCVData/i_f_1.jpg");
    EXPECT_EQ(r->plateImgPath, "OpenCVData/i_p_1.jpg");
    EXPECT_FALSE(r->fullImgPathEx.has_value());
    EXPECT_TRUE(isJpeg(r->fullImgPath));
    EXPECT_TRUE(isJpeg(r->plateImgPath));
    EXPECT_EQ(read(r->fullImgPath).size(), cv::Size(1024, 546));  // squeezed, not cut
    // The 100 x 30 box grows by 3 pixels on each side to 106 x 36. It is cut from the stored image
    // and not from the squeezed full picture.
    EXPECT_EQ(read(r->plateImgPath).size(), cv::Size(106, 36));
    EXPECT_EQ(r->licensePlateNumber, "51A-123.45");
    // A local reading that was found leaves the search key unset; the not-found result of the
    // outside service does fill it.
    EXPECT_FALSE(r->licensePlateNumberSearch.has_value());
    EXPECT_FLOAT_EQ(r->confidence, 0.95f);
    EXPECT_FALSE(r->notFoundPlate);
    EXPECT_EQ(r->cameraId, 3);
    EXPECT_EQ(r->detectedSessionId, 7);
    EXPECT_EQ(r->bestIndex, 0);
    ASSERT_TRUE(r->analyzeResults.has_value());
    EXPECT_EQ(r->analyzeResults->size(), 1u);
    EXPECT_FALSE(r->inDirection);  // one reading: the camera's setting
    EXPECT_FALSE(r->priorityEnter);
    EXPECT_FALSE(r->useOtherServerVA);
    EXPECT_EQ(r->timeSeconds, clock.tick());
    ASSERT_TRUE(r->time.has_value());
    EXPECT_EQ(r->time->year, clock.local_time().year);
    EXPECT_EQ(r->numOfCandidateResult, 0);
    EXPECT_FALSE(r->jpLP);
    auto ev = callback.events_of(NEW_LICENSE_PLATE_DETECTED);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_TRUE(ev[0].data2.empty());
    EXPECT_EQ(ev[0].value1, 0);
    EXPECT_EQ(ev[0].value2, 0);
}

TEST_F(SnapshotTest, CounterWrapsAfter199AndSmallImagesAreWrittenUnchanged) {
    store.put(4, cv::Mat(30, 200, CV_8UC3, cv::Scalar(10, 200, 30)), 1);
    // The counter moves before a name is made: a new one gives number 1, and 199 is followed by 0
    // instead of 200. The names run from 0 to 199 and are then used again, so older pictures are
    // overwritten.
    analytics->imageCounter = 199;
    auto r = analyse(MakeCopy({{"51A-123.45", "VN", 0.95f, 50, 5, 21, 4}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->fullImgPath, "OpenCVData/i_f_0.jpg");
    EXPECT_EQ(read(r->fullImgPath).size(), cv::Size(200, 30));
    EXPECT_EQ(analytics->imageCounter, 0);
}

TEST(PlateCrop, RectanglesAreClampedAndClipped) {
    struct Case {
        const char* name;
        bool outside;
        int x, y, w, h, origX, origY;
        cv::Rect expect;
    };
    // A local box gets a margin of 3, so 500, 560 becomes 497, 557. The limits are the last column
    // 1023 and the last row 575, which leaves a height of 575 - 557 = 18. An outside box starts 90
    // to the left and 70 above: 950 - 90 = 860, with the width cut to 1023 - 860 = 163. A sent
    // corner replaces the box position without a margin. A corner on row 575 leaves a height of 0
    // and so an empty rectangle.
    const Case cases[] = {
        {"local box near the corner", false, 2, 1, 100, 30, -1, -1, {0, 0, 106, 36}},
        {"local box with the sent corner", false, 300, 200, 100, 30, 250, 150, {250, 150, 250, 170}},
        {"outside box near the right edge", true, 950, 200, 60, 20, -1, -1, {860, 130, 163, 180}},
        {"local box past the bottom", false, 500, 560, 100, 30, -1, -1, {497, 557, 106, 18}},
        {"corner beyond the right edge", false, 300, 200, 100, 30, 2000, 150, {}},
        {"corner on the last row", false, 300, 200, 100, 30, 100, 575, {}},
    };
    for (const auto& c : cases) {
        AnalyzeResult e;
        e.x = c.x, e.y = c.y, e.width = c.w, e.height = c.h, e.originalX = c.origX, e.originalY = c.origY;
        EXPECT_EQ(plate_crop_rect(e, c.outside, {1024, 576}), c.expect) << c.name;
    }
}

TEST_F(SnapshotTest, CropOutsideTheImageStillDeliversTheResult) {
    store.put_frame(4);
    auto copy = MakeCopy({{"51A-123.45", "VN", 0.95f, 300, 200, 21, 4}});
    copy.results[0].originalX = 3000;  // an answer's position far outside the image
    copy.results[0].originalY = 100;
    auto r = analyse(copy);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->fullImgPath.has_value());
    // The empty crop costs only the plate picture. The full picture and the result do not depend
    // on it.
    EXPECT_FALSE(r->plateImgPath.has_value());
}

TEST_F(SnapshotTest, ExtraPicturesFollowTheRequestedNumber) {
    struct Case {
        int N;
        std::optional<std::string> expect;
        std::vector<bool> flags;  // flagExImg of readings 1..3
    };
    // The number of extra pictures does not simply rise with N: 2 gives three, 3 gives one and 4
    // gives two. The picture from image 7, number 15 in the second row, comes from the second pass
    // and leaves its reading's flag false.
    const Case cases[] = {
        {1, std::nullopt, {false, false, false}},
        {2, "OpenCVData/i_f_13.jpg,OpenCVData/i_f_14.jpg,OpenCVData/i_f_15.jpg,", {true, true, false}},
        {3, "OpenCVData/i_f_13.jpg,", {true, false, false}},
        {4, "OpenCVData/i_f_13.jpg,OpenCVData/i_f_14.jpg,", {true, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.N);
        GlobalProvider::NumOfImgRecognitionResultNeedSave = c.N;
        // The images are stored anew in each round because the analysis gives them back at its
        // end.
        for (int id : {4, 5, 6, 7}) store.put_frame(id);
        // Starting from 11 makes the main picture number 12 in each round and the first extra one
        // 13.
        analytics->imageCounter = 11;
        // Best reading in image 4; two more in images 5 and 6; one high in the picture in image 7,
        // which only the second pass takes.
        auto r = analyse(MakeCopy({{"51A-123.45", "VN", 0.99f, 300, 100, 21, 4},
                                   {"51A-123.45", "VN", 0.95f, 300, 150, 21, 5},
                                   {"51A-123.45", "VN", 0.95f, 300, 200, 21, 6},
                                   {"51A-123.45", "VN", 0.95f, 300, 40, 21, 7}}));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->fullImgPath, "OpenCVData/i_f_12.jpg");
        EXPECT_EQ(r->fullImgPathEx, c.expect);
        for (int i = 1; i <= 3; ++i) EXPECT_EQ((*r->analyzeResults)[i]->flagExImg, c.flags[i - 1]) << i;
        // Extra pictures keep the stored height of 576, unlike the main picture, which is squeezed
        // to 546.
        if (c.expect) EXPECT_EQ(read(std::string("OpenCVData/i_f_13.jpg")).size(), cv::Size(1024, 576));  // unchanged
    }
}

TEST_F(SnapshotTest, ReadingsFromTheBestFrameGiveNoExtraPicture) {
    GlobalProvider::NumOfImgRecognitionResultNeedSave = 3;
    store.put_frame(4, 3);
    // The readings share image 4 with the best one, so an extra picture would just repeat the main
    // one, even though three were asked for.
    auto r = analyse(MakeCopy({{"51A-123.45", "VN", 0.99f, 300, 100, 21, 4},
                               {"51A-123.45", "VN", 0.95f, 300, 150, 21, 4},
                               {"51A-123.45", "VN", 0.95f, 300, 200, 21, 4}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->fullImgPathEx, "");
}

TEST_F(SnapshotTest, NotFoundResults) {
    // Local: a main picture, no plate crop.
    store.put_frame(4);
    store.put_frame(5);
    // The text scores 40 per reading, 80 in total, well above the limit of 2 / 1.5 * 10 = 13.3, so
    // a not-found result is delivered instead of none. Its confidence is the fixed 0.4 and not the
    // readings' 0.5. No reading is chosen, so there is no box to crop.
    auto local = analyse(MakeCopy({{"51A12345", "", 0.5f, 300, 100, 21, 4}, {"51A12345", "", 0.5f, 300, 150, 21, 5}}));
    ASSERT_TRUE(local);
    EXPECT_TRUE(local->notFoundPlate);
    EXPECT_FLOAT_EQ(local->confidence, 0.4f);
    EXPECT_FALSE(local->licensePlateNumber.has_value());
    EXPECT_EQ(local->bestIndex, -1);
    EXPECT_TRUE(local->fullImgPath.has_value());
    EXPECT_FALSE(local->plateImgPath.has_value());

    // Outside service: both pictures, the text and search key of the first reading.
    AnalyticsResultData out = MakeCopy({});
    // Twenty readings are enough for a not-found result without an answer; a shorter unanswered
    // copy can end without a result.
    for (int i = 0; i < 20; ++i) {
        store.put_frame(20 + i);
        out.results[out.resultCount++] = MakeEntry({"AB-1.2", "", 0.5f, 300, 200, 6, 20 + i});
    }
    for (int i = 0; i < 20; ++i) out.results[i].isVN = false;
    out.useOtherServerVA = true;
    auto o = analyse(out);
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->notFoundPlate);
    EXPECT_TRUE(o->useOtherServerVA);
    EXPECT_EQ(o->licensePlateNumber, "AB-1.2");
    EXPECT_EQ(o->licensePlateNumberSearch, "AB12");
    EXPECT_EQ(o->bestIndex, 0);
    EXPECT_TRUE(o->fullImgPath.has_value());
    EXPECT_TRUE(o->plateImgPath.has_value());
    // The outside margins add 180 to the width and 160 to the height: 100 + 180 = 280 and 30 + 160
    // = 190.
    EXPECT_EQ(read(o->plateImgPath).size(), cv::Size(280, 190));
}

TEST_F(SnapshotTest, OutsideServiceChosenReadingIsNamedOnlyByItsIndex) {
    AnalyticsResultData out = MakeCopy({});
    for (int i = 0; i < 3; ++i) {
        store.put_frame(20 + i);
        out.results[out.resultCount++] = MakeEntry({"51A123451234", "VN", 0.9f, 300, 200, 6, 20 + i});
    }
    // Request id and plate width are set on reading 1 alone, which makes it the chosen one among
    // three otherwise equal readings.
    out.results[1].detectionIndex = 5;
    out.results[1].plateWidth = 120;
    out.useOtherServerVA = true;
    auto o = analyse(out);
    ASSERT_TRUE(o);
    // Text and confidence stay unfilled in the result itself, so a reader has to follow bestIndex
    // to the reading to get them.
    EXPECT_FALSE(o->licensePlateNumber.has_value());
    EXPECT_EQ(o->confidence, 0.0f);
    EXPECT_EQ(o->bestIndex, 1);
    EXPECT_TRUE(o->useOtherServerVA);
    EXPECT_NE(log_text().find("Ket qua camId: 3, numResult: 3, huong: in, best index: 1, id: 7"), std::string::npos);
}

TEST_F(SnapshotTest, ResultWithoutAnyStoredImageIsDeliveredWithoutPaths) {
    auto r = analyse(MakeCopy({{"51A-123.45", "VN", 0.95f, 300, 100, 21, 4}}));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->fullImgPath.has_value());
    EXPECT_FALSE(r->plateImgPath.has_value());
    EXPECT_FALSE(r->fullImgPathEx.has_value());
    EXPECT_NE(log_text().find("Detection session image empty 7"), std::string::npos);
    // No picture is written, so no number is used up.
    EXPECT_EQ(analytics->imageCounter, 0);
}

TEST_F(SnapshotTest, PictureThatCannotBeWrittenIsReportedMissing) {
    // A plain file takes the folder's name, so the folder cannot be made and the writes fail. The
    // temporary stream closes at the end of the statement, before the analysis runs.
    std::ofstream(dir.path() + "/OpenCVData") << "not a folder";
    store.put_frame(4);
    auto r = analyse(MakeCopy({{"51A-123.45", "VN", 0.95f, 300, 100, 21, 4}}));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->fullImgPath.has_value());
    EXPECT_FALSE(r->plateImgPath.has_value());
    EXPECT_EQ(r->licensePlateNumber, "51A-123.45");
}

TEST_F(SnapshotTest, MissingSnapshotFolderIsMade) {
    store.put_frame(4);
    // Checks the starting condition; with the folder already there the test would prove nothing.
    ASSERT_FALSE(fs::exists(dir.path() + "/OpenCVData"));
    auto r = analyse(MakeCopy({{"51A-123.45", "VN", 0.95f, 300, 100, 21, 4}}));
    ASSERT_TRUE(r);
    EXPECT_TRUE(isJpeg(r->fullImgPath));
}
