// Plate tracks: merging, assignment, hand-over to the analysis and the end of sessions.
#include <gtest/gtest.h>

#include "alpr_test_support.h"

using namespace alpr_test;

namespace {

constexpr int kCam = 3;
constexpr int kH = 400;  // rectangle height: local limits 140 (track) and 100 (one reading)

class Tracks : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        s = BindFirstSlot(kCam, kH);
        s->isDetecting = true;
    }

    // Stores the readings of one frame as the worker does; answers the image id.
    int32_t Frame(const std::vector<Reading>& readings) {
        MatData m(TaggedImage(64, 32, 1));
        DetectMatData* d = core->push_detect_mat(&m);
        int32_t id = d->matIndex;
        set_analyze_result(MakeResults(readings), s, d);
        if (core->detect_mat_use_count(id) == 0) core->remove_detect_mat(id);
        return id;
    }
    void Check() { core->check_and_push_to_analytics(s); }
    int Count(int t) { return s->plateResultCount[t]; }
    const AnalyzeResult& Entry(int t, int i) { return s->plateResults[t][i]; }

    static Reading At(int16_t x, int16_t y, float conf = 0.85f, std::string text = "29A12345", std::string cc = "") {
        Reading r;
        r.text = std::move(text);
        r.confidence = conf;
        r.x = x;
        r.y = y;
        r.country = std::move(cc);
        return r;
    }

    ALPRCoreData* s = nullptr;
};

TEST_F(Tracks, ReadingsAtOrBelowFourTenthsAddNothingAndTheImageIsDropped) {
    size_t before = core->detect_mat_count();
    Frame({At(100, 100, 0.4f), At(400, 100, 0.3f)});
    EXPECT_EQ(Count(0), 0);
    EXPECT_EQ(core->detect_mat_count(), before);
}

TEST_F(Tracks, AFrameEntersItsTrackWithTheEntryFields) {
    int32_t id = Frame({At(100, 100, 0.87f, "51A-1234", "VN")});
    ASSERT_EQ(Count(0), 1);
    const AnalyzeResult& e = Entry(0, 0);
    EXPECT_STREQ(e.licensePlate, "51A-1234");
    EXPECT_TRUE(e.isVN);
    EXPECT_EQ(e.plateIndex, 0);
    EXPECT_EQ(e.matIndex, id);
    EXPECT_EQ(e.score3, 8);
    EXPECT_FALSE(e.isHandFormat);
    EXPECT_EQ(core->detect_mat_use_count(id), 1);
    // A repaired text is stored repaired, with the score of the text before the repair.
    Frame({At(100, 110, 0.95f, "51A12345")});
    ASSERT_EQ(Count(0), 2);
    EXPECT_STREQ(Entry(0, 1).licensePlate, "51A-123.45");
    EXPECT_EQ(Entry(0, 1).score3, 21);
    EXPECT_TRUE(Entry(0, 1).isVN);
    EXPECT_FALSE(Entry(0, 1).isHandFormat);
}

TEST_F(Tracks, GroupingKeepsOneReadingPerPlate) {
    struct Case {
        bool remote;
        Reading a, b;
        float aConf, bConf;
    };
    const Case cases[] = {
        // local: 91 against 91, the first in index order loses
        {false, At(100, 100, 0.91f), At(130, 100, 0.915f), 0.0f, 0.915f},
        {false, At(100, 100, 0.95f), At(130, 100, 0.80f), 0.95f, 0.0f},
        // remote: the upper one is dropped
        {true, At(100, 130, 0.80f), At(130, 100, 0.95f), 0.80f, 0.0f},
        // far apart: both stay
        {false, At(100, 100, 0.91f), At(400, 100, 0.915f), 0.91f, 0.915f},
    };
    for (const Case& c : cases) {
        s->useOtherServerVA = c.remote;
        PlateReadings r = MakeResults({c.a, c.b});
        group_analyze_result(r, s);
        EXPECT_FLOAT_EQ(r[0].confidence, c.aConf);
        EXPECT_FLOAT_EQ(r[1].confidence, c.bConf);
    }
}

TEST_F(Tracks, GroupingRepairsTheMisreadLdSeries) {
    PlateReadings r = MakeResults({At(100, 100, 0.7f, "15-L012345"), At(500, 100, 0.5f, "15-L067890")});
    group_analyze_result(r, s);
    EXPECT_STREQ(r[0].licensePlate, "15-LD12345");
    EXPECT_FLOAT_EQ(r[0].confidence, 0.9f);
    EXPECT_STREQ(r[1].licensePlate, "15-L067890");
    EXPECT_FLOAT_EQ(r[1].confidence, 0.5f);
}

TEST_F(Tracks, AOneReadingTrackTakesOnlyNearReadingsALongerOneKeepsItsDirection) {
    Frame({At(100, 100)});                  // track 0, centre (140, 110)
    Frame({At(100, 220)});                  // 120 away = 0.3 H: not taken by a one-reading track
    EXPECT_EQ(Count(0), 1);
    EXPECT_EQ(Count(1), 1);

    core->reset_cam_data(-1);  // nothing
    for (int t = 0; t < 6; ++t) s->reset(t, false);
    Frame({At(100, 100)});
    Frame({At(100, 150)});                  // 50 away: same track
    Frame({At(100, 270)});                  // 120 away, same direction (90 degrees)
    EXPECT_EQ(Count(0), 3);
    Frame({At(250, 200)});                  // 120 away at about 125 degrees: not this track
    EXPECT_EQ(Count(0), 3);
    EXPECT_EQ(Count(1), 1);
}

TEST_F(Tracks, AnEqualConfidentTextJoinsAtAnyDistance) {
    Frame({At(100, 100, 0.99f, "ABC12345")});
    Frame({At(600, 300, 0.99f, "ABC12345")});
    EXPECT_EQ(Count(0), 2);
    Frame({At(100, 100, 0.97f, "ABC12345")});  // not confident enough: a new track
    EXPECT_EQ(Count(0), 2);
    EXPECT_EQ(Count(1), 1);
}

// The detector's readings all carry the same placeholder text until the outside service answers:
// two plates in view keep their own tracks, whichever the detector names first.
TEST_F(Tracks, DetectorPlaceholderTextsJoinTracksByPlaceOnly) {
    s->useOtherServerVA = true;
    s->useAdvancedDetectPlate = true;
    Frame({At(100, 100, 0.99f, "8888"), At(600, 100, 0.99f, "8888")});
    ASSERT_EQ(Count(0), 1);
    ASSERT_EQ(Count(1), 1);
    Frame({At(605, 110, 0.995f, "8888"), At(105, 110, 0.99f, "8888")});
    EXPECT_EQ(Count(0), 2);
    EXPECT_EQ(Count(1), 2);
    EXPECT_EQ(Count(2), 0);
    EXPECT_EQ(Entry(0, 1).x, 105);
    EXPECT_EQ(Entry(1, 1).x, 605);
}

TEST_F(Tracks, ASeventhPlateFindsNoTrack) {
    for (int t = 0; t < 6; ++t) Frame({At(static_cast<int16_t>(10 + t * 120), 10)});
    for (int t = 0; t < 6; ++t) EXPECT_EQ(Count(t), 1);
    Frame({At(10, 350)});
    for (int t = 0; t < 6; ++t) EXPECT_EQ(Count(t), 1);
}

TEST_F(Tracks, AFullTrackDropsThe41stReadingAndEndsAtTheNextCheck) {
    struct Case {
        bool motion;
        std::string country;
        size_t records;  // copies handed over
    };
    // Handed over at the check (motion off, confident) or when it ends: one copy of 40 readings
    // either way; an early copy that holds every reading needs no end marker.
    for (const Case& c : {Case{true, "", 1}, Case{false, "VN", 1}}) {
        s->enableMotionDirectionDetect = c.motion;
        core->analyticsALPRResult.resultQueue.clear();
        for (int i = 0; i < 41; ++i) Frame({At(100, 100, 0.95f, "29A-123.45", c.country)});
        EXPECT_EQ(Count(0), 40);
        Check();
        EXPECT_EQ(Count(0), 0);
        auto records = HandedOver();
        ASSERT_EQ(records.size(), c.records);
        EXPECT_FALSE(records[0].isEndMarker);
        EXPECT_EQ(records[0].resultCount, 40);
        EXPECT_EQ(records[0].cameraId, kCam);
        s->isDetecting = true;
    }
}

TEST_F(Tracks, WithoutMotionDetectionAConfidentLocalReadingIsHandedOverAtOnce) {
    s->enableMotionDirectionDetect = false;
    Frame({At(100, 100, 0.88f, "29A-123.45", "VN")});
    Check();
    EXPECT_TRUE(HandedOver().empty());
    Frame({At(100, 105, 0.89f, "29A-123.45", "VN")});
    Check();
    auto records = HandedOver();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].resultCount, 2);
    EXPECT_TRUE(records[0].hasConfidentResult);
    EXPECT_STREQ(records[0].results[1].licensePlate, "29A-123.45");
    EXPECT_TRUE(s->isPushedToAnalytics[0]);
}

TEST_F(Tracks, WithMotionATrackInTheUpperPartIsHandedOverOnlyWhenItEnds) {
    for (int i = 0; i < 8; ++i) {
        Frame({At(static_cast<int16_t>(100 + 30 * i), 100, 0.95f, "29A-123.45", "VN")});  // centres y 110 < 160
        Check();
    }
    EXPECT_TRUE(HandedOver().empty());
    Check();  // the first check without a new reading ends it
    auto records = HandedOver();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].resultCount, 8);
    EXPECT_EQ(MotionEvents(kCam), std::vector<int32_t>{1});
}

TEST_F(Tracks, WithMotionAMovingTrackIsHandedOverEarlyAndEndsAtTheSecondEmptyCheck) {
    for (int i = 0; i < 6; ++i) {
        Frame({At(100, static_cast<int16_t>(150 + 20 * i), 0.95f, "29A-123.45", "VN")});
        Check();
    }
    auto records = HandedOver();
    ASSERT_EQ(records.size(), 1u);  // six readings, moved 100 >= 0.15 H
    EXPECT_EQ(records[0].resultCount, 6);
    int32_t lastImage = Frame({At(100, 270, 0.95f, "29A-123.45", "VN")});
    Check();  // after its hand-over a track counts a miss at every check
    EXPECT_EQ(Count(0), 7);
    Check();  // so it ends at the first check without a new reading
    EXPECT_EQ(Count(0), 0);
    records = HandedOver();
    ASSERT_EQ(records.size(), 2u);
    // The end marker lists the image of the reading the early copy did not hold.
    EXPECT_TRUE(records[1].isEndMarker);
    ASSERT_EQ(records[1].resultCount, 1);
    EXPECT_EQ(records[1].results[0].matIndex, lastImage);
    EXPECT_EQ(MotionEvents(kCam), std::vector<int32_t>{1});
    EXPECT_FALSE(s->isDetecting.load());
}

TEST_F(Tracks, ATrackNotHandedOverEndsAtTheFirstCheckWithoutAReading) {
    Frame({At(100, 100)});
    Check();
    EXPECT_EQ(Count(0), 1);
    EXPECT_TRUE(MotionEvents(kCam).empty());
    Check();
    EXPECT_EQ(Count(0), 0);
    EXPECT_EQ(HandedOver().size(), 1u);
    EXPECT_EQ(MotionEvents(kCam), std::vector<int32_t>{1});
}

TEST_F(Tracks, EndingWithoutAnalysisFreesTheImagesAtOnce) {
    int32_t a = Frame({At(100, 100)});
    int32_t b = Frame({At(100, 110)});
    s->reset(0, false);
    EXPECT_EQ(Count(0), 0);
    EXPECT_TRUE(core->get_detect_mat(a).empty());
    EXPECT_TRUE(core->get_detect_mat(b).empty());
    EXPECT_TRUE(HandedOver().empty());
    EXPECT_EQ(Entry(0, 0).matIndex, 0);
    EXPECT_EQ(Entry(0, 0).licensePlate[0], '\0');
}

TEST(NeedPushToAnalytics, ConfirmedAndGoodReadings) {
    ALPRCoreData s(nullptr, 0);
    s.vaRectHeight = kH;
    s.enableMotionDirectionDetect = false;
    auto set = [&](int i, float conf, bool vn, bool low, int16_t pw, int16_t oy) {
        AnalyzeResult& e = s.plateResults[0][i];
        e.confidence = conf;
        e.isVN = vn;
        e.isLowConf = low;
        e.plateWidth = pw;
        e.originalY = oy;
        e.x = 100;
        e.y = 100;
        e.width = 80;
        e.height = 20;
    };
    struct Case {
        bool remote;
        float conf;
        int16_t plateWidth;
        int16_t originalY;
        bool expected;
    };
    const Case cases[] = {
        {false, 0.89f, -1, -1, true},   // > 0.88 without a plate width
        {false, 0.89f, 140, -1, false}, // needs > 0.9 with one
        {false, 0.91f, 140, -1, true},
        {true, 0.95f, 140, 10, false},  // exactly one confirmed reading blocks
        {true, 0.95f, 140, -1, true},   // not confirmed (no position)
    };
    for (const Case& c : cases) {
        s.useOtherServerVA = c.remote;
        s.plateResultCount[0] = 1;
        set(0, c.conf, true, false, c.plateWidth, c.originalY);
        EXPECT_EQ(is_need_push_to_analytics(&s, 0), c.expected) << c.conf << " " << c.plateWidth;
    }
    // Two confirmed readings no longer block.
    s.useOtherServerVA = true;
    s.plateResultCount[0] = 2;
    set(0, 0.95f, true, false, 140, 10);
    set(1, 0.95f, true, false, 140, 10);
    EXPECT_TRUE(is_need_push_to_analytics(&s, 0));
}

}  // namespace
