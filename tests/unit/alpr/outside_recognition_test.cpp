// Outside recognition: plate images sent through the client callback, and the service's answers
// taken back into the tracks and the queued track copies.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "alpr/OutsideRecognition.h"
#include "alpr_test_support.h"
#include "base/ClientRecords.h"
#include "base/WrapperFunctions.h"
#include "platform/Platform.h"

using namespace alpr_test;
using Zelmor_ALPR_Core::DetectOtherServerVAParams;

namespace {

// The slot's rectangle and the stored images share this size unless a test says otherwise; the
// crops and percentages expected below are worked out from it.
constexpr int kCam = 7;
constexpr int kW = 800;
constexpr int kH = 400;

// One image that went out: the event, its payload and the decoded JPEG.
struct Sent {
    uint32_t code;
    DetectOtherServerVAParams params;
    // Left empty when the payload was not valid base64.
    cv::Mat image;
};

// Binds the first slot for recognition by the other server, with session 2 open. Add puts a
// reading into a track and runs the send, SentImages reads back what reached the client, and
// Answer plays the service's reply.
class Outside : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        // Time stands still unless a test advances it, so the send intervals can be tested to the
        // millisecond.
        platform::UseManualClock(&clock);
        s = BindFirstSlot(kCam, kH);
        s->vaRectWidth = kW;
        s->useOtherServerVA = true;
        // Off by default here, because the two settings have different send intervals; the tests
        // of the other one turn it on.
        s->enableMotionDirectionDetect = false;
        s->detectionSessionId = 2;
        s->isDetecting = true;
    }
    // The clock is a member, so the platform must stop using it before the fixture is destroyed.
    void TearDown() override {
        platform::UseManualClock(nullptr);
        CoreFixture::TearDown();
    }

    // A stored image of the rectangle's size (or another), answering its id.
    int32_t Store(cv::Size size = {kW, kH}) {
        MatData m(TaggedImage(size.width, size.height, 1));
        DetectMatData* d = core->push_detect_mat(&m);
        // Counts the use that the reading referring to this image stands for, so the image is kept
        // until that use is given back.
        core->add_detect_mat_use(d);
        return d->matIndex;
    }

    // Appends a reading to track t as the tracks do and runs the per-reading send of the slot's
    // channel; answers whether an image went out.
    bool Add(int t, int16_t x, int16_t y, int16_t w = 40, int16_t h = 20, int32_t matIndex = 0) {
        // The lock is held over both the append and the send, and so also while the client
        // callback runs. The tests of answers given during the callback depend on this.
        SmartLocker g(AlprStore::setDetectResultLock());
        AnalyzeResult& e = s->plateResults[t][s->plateResultCount[t]++];
        e.x = x;
        e.y = y;
        e.width = w;
        e.height = h;
        e.confidence = 0.9f;
        // The reading carries its own track number, which goes out with the image and comes back
        // in the answer to find the track.
        e.plateIndex = static_cast<int16_t>(t);
        e.matIndex = matIndex ? matIndex : Store();
        // Whether an image went out is judged by the recorded events and not by the marks in the
        // reading, so those marks can be checked independently.
        const size_t before = SentImages().size();
        if (s->useLPRServer) core->push_to_lpr_server(&e, s);
        else core->send_to_other_server_va(&e, s);
        return SentImages().size() > before;
    }
    AnalyzeResult& Entry(int t, int i) { return s->plateResults[t][i]; }

    // Collects the images of both channels since the recorder was last cleared, and checks on the
    // way that the unused event fields are empty and that the image text decodes.
    std::vector<Sent> SentImages() {
        std::vector<Sent> out;
        for (const RecordedEvent& e : recorder.events()) {
            if (e.msg != DETECT_PLATE_BY_LPR_SERVER && e.msg != DETECT_LICENSE_PLATE_BY_OTHER_SERVER_VA) continue;
            const auto* p = e.data1.get<DetectOtherServerVAParams>();
            if (!p) continue;
            EXPECT_TRUE(e.data2.empty());
            EXPECT_EQ(e.value1, 0);
            EXPECT_EQ(e.value2, 0);
            const auto jpeg = base64_decode(p->imageData);
            EXPECT_TRUE(jpeg);
            out.push_back({e.msg, *p, jpeg ? cv::imdecode(*jpeg, cv::IMREAD_COLOR) : cv::Mat()});
        }
        return out;
    }

    // Gives an answer with the arguments in a handier order. Confidence is in percent here, while
    // a reading stores a fraction; px and py are the plate's corner inside the image that was
    // sent, with -1 for not given.
    void Answer(int vaIndex, int plateIndex, int detectionIndex, const char* text, float confidence,
                int width = 0, int16_t px = -1, int16_t py = -1, bool lowConf = false, bool notFound = false,
                int score3 = 0) {
        core->set_recognition_result_from_other_server(vaIndex, text, confidence, detectionIndex, plateIndex, width,
                                                       score3, lowConf, notFound, px, py);
    }

    platform::ManualClock clock;
    ALPRCoreData* s = nullptr;
};

// The crop is five plate widths by five heights and starts 2.8 widths to the left and 2.5 heights
// above the plate. The advanced detector's box instead gets 70 pixels on each side: 100 - 70 = 30,
// and 40 + 140 = 180 wide.
TEST(OutsideCrop, FivePlatesWideAndTallClampedOnePixelShortOfTheEdges) {
    struct Case {
        int16_t x, y, w, h;
        bool advanced;
        int32_t rectW, rectH;
        cv::Size image;
        cv::Rect crop;
    };
    const Case cases[] = {
        // 30 - 112 clamps to 0; five widths fit
        {30, 100, 40, 20, false, 1000, 600, {1000, 600}, {0, 50, 200, 100}},
        // 350 - 112 = 238; 238 + 200 reaches 400: 400 - 238 - 1
        {350, 100, 40, 20, false, 400, 600, {400, 600}, {238, 50, 161, 100}},
        // a = 2.8 x 33 as a float (92.4), 100 - 92.4 truncated to 7
        {100, 100, 33, 20, false, 1000, 600, {1000, 600}, {7, 50, 165, 100}},
        // the advanced detector's tight box: 70 pixels each side
        {100, 100, 40, 20, true, 1000, 600, {1000, 600}, {30, 50, 180, 100}},
        // a height of 15: y = 100 - 37.5 truncated to 62, height 75
        {100, 100, 40, 15, false, 1000, 600, {1000, 600}, {0, 62, 200, 75}},
        // above the top and past the bottom
        {300, 10, 40, 20, false, 1000, 100, {1000, 100}, {188, 0, 200, 99}},
        // a stored image smaller than the rectangle: the crop stays inside the image
        {350, 100, 40, 20, false, 1000, 600, {400, 300}, {238, 50, 162, 100}},
        // nothing of it in the image
        {700, 100, 40, 20, false, 1000, 600, {400, 300}, {}},
        // a box past the rectangle's right edge leaves no width
        {1200, 100, 40, 20, false, 1000, 600, {1000, 600}, {}},
    };
    // Two limits apply in turn. The rectangle takes off one extra pixel: 400 - 238 - 1 = 161.
    // Cutting to a smaller stored image does not: 400 - 238 = 162. When either leaves nothing, the
    // result is an empty rectangle.
    for (const Case& c : cases) {
        AnalyzeResult r;
        r.x = c.x;
        r.y = c.y;
        r.width = c.w;
        r.height = c.h;
        EXPECT_EQ(outside_crop_rect(r, c.advanced, c.rectW, c.rectH, c.image), c.crop)
            << c.x << "," << c.y << " w" << c.w << " h" << c.h;
    }
}

TEST_F(Outside, TheChannelDecidesTheCodeTheRectangleAndTheCorner) {
    struct Case {
        bool lprServer, original;
        uint32_t code;
        cv::Size image;
        int16_t cornerX, cornerY;
    };
    const Case cases[] = {
        {false, false, DETECT_LICENSE_PLATE_BY_OTHER_SERVER_VA, {200, 100}, 338, 150},
        {false, true, DETECT_LICENSE_PLATE_BY_OTHER_SERVER_VA, {kW, kH}, 0, 0},
        {true, false, DETECT_PLATE_BY_LPR_SERVER, {200, 100}, 338, 150},
        {true, true, DETECT_PLATE_BY_LPR_SERVER, {kW, kH}, 338, 150},
    };
    // The clock stands still, so each case uses a fresh track, whose first reading goes out at
    // once.
    int t = 0;
    for (const Case& c : cases) {
        s->useLPRServer = c.lprServer;
        s->sendOriginalImageSize = c.original;
        recorder.clear();
        const int32_t mat = Store();
        // For this plate the crop starts at 450 - 112 = 338 and 200 - 50 = 150 and measures 200 x
        // 100.
        ASSERT_TRUE(Add(t, 450, 200, 40, 20, mat));
        const std::vector<Sent> sent = SentImages();
        ASSERT_EQ(sent.size(), 1u);
        const Sent& out = sent[0];
        EXPECT_EQ(out.code, c.code);
        ASSERT_FALSE(out.image.empty());
        EXPECT_EQ(out.image.size(), c.image);
        EXPECT_EQ(out.params.cameraId, kCam);
        EXPECT_EQ(out.params.plateIndex, t);
        EXPECT_EQ(out.params.detectionSessionId, 2);
        const AnalyzeResult& e = Entry(t, 0);
        EXPECT_EQ(out.params.detectionIndex, e.detectionIndex);
        // The stored corner is what positions in the answer are added to. The other server
        // receives the whole image with corner (0, 0); the LPR server keeps the crop's corner even
        // then, and is told the rectangle and the stored image's id besides.
        EXPECT_EQ(e.originalX, c.cornerX);
        EXPECT_EQ(e.originalY, c.cornerY);
        // A sent reading counts as unsure until its answer arrives, so all three marks are set at
        // the send.
        EXPECT_TRUE(e.isWaitingServer);
        EXPECT_TRUE(e.isLowConf);
        EXPECT_FALSE(e.isVN);
        if (c.lprServer) {
            ASSERT_TRUE(out.params.rect.has_value());
            EXPECT_EQ(out.params.rect->X, 338);
            EXPECT_EQ(out.params.rect->Y, 150);
            EXPECT_EQ(out.params.rect->Width, 200);
            EXPECT_EQ(out.params.rect->Height, 100);
            EXPECT_EQ(out.params.matIndex, mat);
        } else {
            EXPECT_FALSE(out.params.rect.has_value());
            EXPECT_EQ(out.params.matIndex, 0);
        }
        ++t;
    }
}

TEST_F(Outside, RequestIdsCountUpAndWrapToZeroAfterAMillion) {
    // Both ends of the range are given out: 1,000,000 is still used, and 0 after it is a real id.
    // The mark for "not sent" is therefore -1 and not 0.
    core->detectionRequestCounter = 999'999;
    for (int t = 0; t < 4; ++t) {
        ASSERT_TRUE(Add(t, 300, 200));
    }
    EXPECT_EQ(Entry(0, 0).detectionIndex, 999'999);
    EXPECT_EQ(Entry(1, 0).detectionIndex, 1'000'000);
    EXPECT_EQ(Entry(2, 0).detectionIndex, 0);
    EXPECT_EQ(Entry(3, 0).detectionIndex, 1);
}

// What counts is the plate's bottom edge, y + height, against the 400 rows of the rectangle. A
// bottom at 40 is too high up unless the plate is tall, 60 is low enough, and past the lower edge
// 401 still passes while 402 does not.
TEST_F(Outside, APlateHighInThePictureGoesOutOnlyWhenTallEnough) {
    struct Case {
        int16_t y, height;
        bool sent;
    };
    const Case cases[] = {
        {20, 20, false},   // bottom at 10 % of 400
        {9, 31, true},     // same bottom, 31 tall
        {40, 20, true},    // bottom at 15 %
        {382, 20, false},  // bottom at 402, past the rectangle
        {381, 20, true},   // bottom at 401
    };
    int t = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(Add(t, 300, c.y, 40, c.height), c.sent) << c.y << " " << c.height;
        if (!c.sent) {
            EXPECT_EQ(Entry(t, 0).detectionIndex, -1);
        }
        ++t;
    }
}

// The wait is measured from the last reading that was sent, not from the last one added; refused
// readings in between do not restart it.
TEST_F(Outside, WithMotionDirectionTheIntervalGrowsWithTheSendsAndStopsAfterTen) {
    s->enableMotionDirectionDetect = true;
    EXPECT_TRUE(Add(0, 300, 200));  // at once
    clock.advance(200);
    EXPECT_FALSE(Add(0, 300, 202));  // one sent: 250 ms needed
    clock.advance(50);
    EXPECT_TRUE(Add(0, 300, 204));
    clock.advance(249);
    EXPECT_FALSE(Add(0, 300, 206));  // two sent: still 250
    clock.advance(1);
    EXPECT_TRUE(Add(0, 300, 208));
    clock.advance(499);
    EXPECT_FALSE(Add(0, 300, 210));  // three sent: 500
    clock.advance(1);
    EXPECT_TRUE(Add(0, 300, 212));
    // Four have gone out so far. A second between readings is enough for the later intervals, so
    // seven more go out before the track reaches eleven and the remaining offers are refused.
    int sends = 4;
    for (int i = 0; i < 12; ++i) {
        clock.advance(1000);
        if (Add(0, 300, static_cast<int16_t>(214 + i))) ++sends;
    }
    EXPECT_EQ(sends, 11);  // eleven earlier sends stop the track
    // Five seconds change nothing, which shows that the number of sends stops the track and not
    // the time.
    clock.advance(5000);
    EXPECT_FALSE(Add(0, 300, 240));
}

// Without motion direction no number of sends stops the track: all fourteen go out, more than the
// eleven allowed with it. Only the interval and a confident answer hold readings back.
TEST_F(Outside, WithoutMotionDirectionEveryHundredMillisecondsUntilAConfidentAnswer) {
    int sends = 0;
    for (int i = 0; i < 14; ++i) {
        if (Add(1, 300, static_cast<int16_t>(200 + i))) ++sends;
        clock.advance(100);
    }
    EXPECT_EQ(sends, 14);
    // 90 is not confident enough to stop the track.
    Answer(0, 1, Entry(1, 0).detectionIndex, "ABC", 90);
    EXPECT_TRUE(Add(1, 300, 220));
    // The last send was at this clock time, so 99 ms is one short and the next millisecond
    // completes the interval.
    clock.advance(99);
    EXPECT_FALSE(Add(1, 300, 221));
    clock.advance(1);
    // 95 is enough where 90 was not. Half a second later, five times the interval, the track still
    // sends nothing.
    Answer(0, 1, Entry(1, 2).detectionIndex, "ABC", 95);
    EXPECT_TRUE(Entry(1, 2).isVN);
    EXPECT_FALSE(Entry(1, 2).isLowConf);
    clock.advance(500);
    EXPECT_FALSE(Add(1, 300, 222));
}

TEST_F(Outside, AHandedOverTrackOrAGoneImageSendsNothing) {
    // This flag marks the track as handed over, which ends sending for it even though its first
    // reading would otherwise go out at once.
    s->isPushedToAnalytics[0] = true;
    EXPECT_FALSE(Add(0, 300, 200));
    const int32_t gone = Store();
    core->clean_detect_mat(gone);
    EXPECT_FALSE(Add(1, 300, 200, 40, 20, gone));
    EXPECT_EQ(Entry(1, 0).detectionIndex, -1);
    EXPECT_FALSE(Entry(1, 0).isWaitingServer);
    EXPECT_EQ(Entry(1, 0).originalX, -1);
    // Neither attempt used up a request id: the counter still stands at its first value.
    EXPECT_EQ(core->detectionRequestCounter, 1);
}

// A track copy with unsent readings at the given heights, each with its stored image.
AnalyticsResultData CopyWith(ALPRCore& core, const std::vector<int16_t>& ys, std::vector<int32_t>* mats) {
    // The copy is built by hand and belongs to no slot. The image ids are returned in the order of
    // ys, which is the order of the readings and not the order in which the hand-over sends them.
    AnalyticsResultData rd;
    for (int16_t y : ys) {
        AnalyzeResult& e = rd.results[rd.resultCount++];
        e.x = 300;
        e.y = y;
        e.width = 40;
        e.height = 20;
        e.plateIndex = 0;
        MatData m(TaggedImage(kW, kH, 1));
        DetectMatData* d = core.push_detect_mat(&m);
        core.add_detect_mat_use(d);
        e.matIndex = d->matIndex;
        if (mats) mats->push_back(d->matIndex);
    }
    return rd;
}

// Lists the heights of the sent readings in sending order. Request ids count up, so sorting by
// them restores that order; the heights within a copy differ, so a height names its reading.
std::vector<int16_t> SentHeights(const AnalyticsResultData& rd) {
    std::vector<std::pair<int32_t, int16_t>> byId;
    for (int i = 0; i < rd.resultCount; ++i)
        if (rd.results[i].detectionIndex != -1) byId.push_back({rd.results[i].detectionIndex, rd.results[i].y});
    std::sort(byId.begin(), byId.end());
    std::vector<int16_t> ys;
    for (auto& p : byId) ys.push_back(p.second);
    return ys;
}

// Unsent readings are ordered from the largest y, the lowest in the picture, and positions 1, 3, 5
// and so on are sent. The longer the queue, the fewer go: up to three at 2, two from 3 to 9, one
// at 10. Nine readings order as 90, 80, 70, 60, 50, 40 and on, so a queue of 2 gives 80, 60, 40. A
// single reading has no position 1, so nothing goes out.
TEST_F(Outside, HandOverSendsEverySecondUnsentReadingFromTheLowestButOne) {
    struct Case {
        std::vector<int16_t> ys;
        int16_t queueSize;
        std::vector<int16_t> sent;
    };
    const Case cases[] = {
        // ordered 300, 200, 120, 80, 50: positions 1 and 3
        {{50, 200, 120, 80, 300}, 2, {200, 80}},
        {{10, 20, 30, 40, 50, 60, 70, 80, 90}, 2, {80, 60, 40}},
        {{10, 20, 30, 40, 50, 60, 70, 80, 90}, 3, {80, 60}},
        {{10, 20, 30, 40, 50, 60, 70, 80, 90}, 9, {80, 60}},
        {{10, 20, 30, 40, 50, 60, 70, 80, 90}, 10, {80}},
        {{100}, 2, {}},
        {{}, 2, {}},
    };
    for (const Case& c : cases) {
        AnalyticsResultData rd = CopyWith(*core, c.ys, nullptr);
        const bool waiting = core->check_and_send_to_other_server_va(s, rd, c.queueSize);
        EXPECT_EQ(SentHeights(rd), c.sent) << c.ys.size() << " readings, queue " << c.queueSize;
        // The return value tells whether the copy now waits for an answer, and the waiting marks
        // are set in the copy passed in.
        EXPECT_EQ(waiting, !c.sent.empty());
        for (int i = 0; i < rd.resultCount; ++i)
            EXPECT_EQ(rd.results[i].isWaitingServer, rd.results[i].detectionIndex != -1);
    }
    // The slot's own track is not touched.
    EXPECT_EQ(s->plateResultCount[0], 0);
}

// A position that cannot be sent moves on by one, a sent one by two. In the order 300, 200, 120,
// 80, 50, position 1 fails, position 2 sends 120 and position 4 sends 50.
TEST_F(Outside, HandOverStepsOverAGoneImageAndLeavesItUnmarked) {
    std::vector<int32_t> mats;
    AnalyticsResultData rd = CopyWith(*core, {50, 200, 120, 80, 300}, &mats);
    core->clean_detect_mat(mats[1]);  // the reading at 200
    EXPECT_TRUE(core->check_and_send_to_lpr_server(s, rd, 2));
    EXPECT_EQ(SentHeights(rd), (std::vector<int16_t>{120, 50}));  // 200 gone: 120, then k + 2
    EXPECT_EQ(rd.results[1].detectionIndex, -1);
    EXPECT_FALSE(rd.results[1].isWaitingServer);
    EXPECT_EQ(rd.results[1].originalX, -1);
    ASSERT_EQ(SentImages().size(), 2u);
    EXPECT_EQ(SentImages()[0].code, static_cast<uint32_t>(DETECT_PLATE_BY_LPR_SERVER));
}

TEST_F(Outside, HandOverSendsNothingForALocalSlotOrAConfidentCopyButReportsEarlierWaits) {
    AnalyticsResultData rd = CopyWith(*core, {50, 200, 120}, nullptr);
    // A copy that already has a confident result needs no answer, and a slot that does not use the
    // service has nobody to ask; either one is enough to stop the sending.
    rd.hasConfidentResult = true;
    EXPECT_FALSE(core->check_and_send_to_other_server_va(s, rd, 2));
    s->useOtherServerVA = false;
    rd.hasConfidentResult = false;
    EXPECT_FALSE(core->check_and_send_to_other_server_va(s, rd, 2));
    EXPECT_TRUE(SentImages().empty());
    // A reading sent earlier that still waits makes the copy wait, with nothing new to send.
    s->useOtherServerVA = true;
    AnalyticsResultData one = CopyWith(*core, {50, 60}, nullptr);
    // One of the two readings is already sent, so a single unsent one remains, which is too few to
    // send. The result is still true because of the earlier wait.
    one.results[0].detectionIndex = 5;
    one.results[0].isWaitingServer = true;
    EXPECT_TRUE(core->check_and_send_to_other_server_va(s, one, 2));
    EXPECT_TRUE(SentImages().empty());
}

TEST_F(Outside, ATrackThatEndsUnansweredIsHandedOverWithItsUnsentReadingsSent) {
    s->enableMotionDirectionDetect = true;
    for (int16_t y : {200, 230, 260, 290, 320}) ASSERT_EQ(Add(0, 300, y), y == 200);  // within 250 ms: one send
    // The first check counts a miss and the second ends the track. The hand-over then sends from
    // the copy, so the queued copy holds the new request ids while the slot's track is emptied.
    core->check_and_push_to_analytics(s);
    core->check_and_push_to_analytics(s);  // missed twice: the track ends
    EXPECT_EQ(s->plateResultCount[0], 0);
    const std::vector<AnalyticsResultData> queued = HandedOver();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_TRUE(queued[0].isWaitingServer);
    // unsent 320, 290, 260, 230: positions 1 and 3
    EXPECT_EQ(SentHeights(queued[0]), (std::vector<int16_t>{200, 290, 230}));
    EXPECT_EQ(SentImages().size(), 3u);
}

// ---- answers ----

struct AnswerCase {
    const char* name;
    int16_t entryX, entryY;
    float confidence;
    int width;
    // The plate's corner inside the sent image; it is added to the corner stored with the reading.
    int16_t px, py;
    bool lowConf, notFound;
    // expected
    bool taken;
    // An answer that misses the box: the reading loses its request id and its text stays. Taken
    // and rejected can both be false, as for a confidence of zero on the box, which ends the wait
    // and clears the corner but keeps the id.
    bool rejected;
    float storedConfidence;
    bool isVN, isLowConf;
    int16_t originalX, originalY;
};

class OutsideAnswers : public Outside, public ::testing::WithParamInterface<AnswerCase> {};

// The entry is sent with its crop corner at (200, 100).
TEST_P(OutsideAnswers, TakenWhereTheFoundPlateLiesOnTheBox) {
    const AnswerCase& c = GetParam();
    {
        SmartLocker g(AlprStore::setDetectResultLock());
        AnalyzeResult& e = s->plateResults[0][0];
        // The reading is written straight into the track, with a text, confidence and score that
        // the answers do not use, so a field left alone can be told from one that was overwritten.
        s->plateResultCount[0] = 1;
        std::snprintf(e.licensePlate, sizeof e.licensePlate, "OLD");
        e.confidence = 0.6f;
        e.x = c.entryX;
        e.y = c.entryY;
        e.detectionIndex = 41;
        e.isWaitingServer = true;
        e.isLowConf = true;
        e.originalX = 200;
        e.originalY = 100;
        e.score3 = 8;
    }
    Answer(0, 0, 41, "ABCDE", c.confidence, c.width, c.px, c.py, c.lowConf, c.notFound, 12);
    const AnalyzeResult& e = Entry(0, 0);
    EXPECT_FALSE(e.isWaitingServer);
    // A taken text is stored with the suffix 1234, and the country code is set to VN along with
    // it.
    EXPECT_STREQ(e.licensePlate, c.taken ? "ABCDE1234" : "OLD");
    EXPECT_STREQ(e.countryCode, c.taken ? "VN" : "");
    // Percent becomes a fraction, 85 to 0.85, and is not capped: 250 is stored as 2.5. Zero and
    // negative values leave the old confidence in place.
    EXPECT_FLOAT_EQ(e.confidence, c.taken ? c.storedConfidence : 0.6f);
    EXPECT_EQ(e.score3, c.taken ? 12 : 8);
    EXPECT_EQ(e.detectionIndex, c.rejected ? -1 : 41);
    EXPECT_EQ(e.isHandFormat, c.rejected || c.notFound);
    // A taken answer replaces the corner with the plate's own: 200 + 10 = 210 and 100 + 5 = 105. A
    // coordinate that was not given becomes -1, and without py the plate is not compared with the
    // box.
    EXPECT_EQ(e.originalX, c.originalX);
    EXPECT_EQ(e.originalY, c.originalY);
    if (c.taken) {
        // The two marks have different limits in the table: 75 sets isVN but leaves the reading
        // unsure, 85 clears isLowConf unless the answer is flagged low, and 30 does not even set
        // isVN.
        EXPECT_EQ(e.isVN, c.isVN);
        EXPECT_EQ(e.isLowConf, c.isLowConf);
        // The reading keeps 16 bits of the width, so 70,000 is stored as 70,000 - 65,536 = 4,464.
        // The comparison with the box must use the value before it is cut.
        EXPECT_EQ(e.plateWidth, static_cast<int16_t>(c.width));
    }
}

// px 10, py 5, width 120: the corner is (210, 105); x from 160 to 355, y from 80 to 190.
INSTANTIATE_TEST_SUITE_P(
    Table, OutsideAnswers,
    ::testing::Values(
        AnswerCase{"LowBounds", 160, 80, 85, 120, 10, 5, false, false, true, false, 0.85f, true, false, 210, 105},
        AnswerCase{"HighBounds", 355, 190, 85, 120, 10, 5, false, false, true, false, 0.85f, true, false, 210, 105},
        AnswerCase{"LeftOfTheBox", 159, 100, 85, 120, 10, 5, false, false, false, true, 0, false, false, -1, -1},
        AnswerCase{"RightOfTheBox", 356, 100, 85, 120, 10, 5, false, false, false, true, 0, false, false, -1, -1},
        AnswerCase{"AboveTheBox", 200, 79, 85, 120, 10, 5, false, false, false, true, 0, false, false, -1, -1},
        AnswerCase{"BelowTheBox", 200, 191, 85, 120, 10, 5, false, false, false, true, 0, false, false, -1, -1},
        AnswerCase{"NoYSkipsTheCheck", 0, 0, 85, 120, 10, -1, false, false, true, false, 0.85f, true, false, 210, -1},
        AnswerCase{"NoCornerGiven", 0, 0, 85, 120, -1, -1, false, false, true, false, 0.85f, true, false, -1, -1},
        AnswerCase{"FlaggedLow", 200, 100, 85, 120, 10, 5, true, false, true, false, 0.85f, true, true, 210, 105},
        AnswerCase{"SeventyFive", 200, 100, 75, 120, 10, 5, false, false, true, false, 0.75f, true, true, 210, 105},
        AnswerCase{"Thirty", 200, 100, 30, 120, 10, 5, false, false, true, false, 0.30f, false, true, 210, 105},
        AnswerCase{"ZeroOnTheBox", 200, 100, 0, 120, 10, 5, false, false, false, false, 0, false, false, -1, -1},
        AnswerCase{"ZeroOffTheBox", 500, 100, 0, 120, 10, 5, false, false, false, true, 0, false, false, -1, -1},
        AnswerCase{"NegativeIsEmpty", 200, 100, -5, 120, 10, 5, false, false, false, false, 0, false, false, -1, -1},
        AnswerCase{"AboveHundred", 200, 100, 250, 120, 10, 5, false, false, true, false, 2.5f, true, false, 210, 105},
        AnswerCase{"NotFound", 200, 100, 85, 120, 10, 5, false, true, true, false, 0.85f, true, false, 210, 105},
        // the width wraps in the reading; the check uses all of it (y up to 105 - 25 + 69,990)
        AnswerCase{"WideWidth", 200, 5105, 90, 70000, 10, 5, false, false, true, false, 0.9f, true, false, 210, 105},
        // 200 + 32767 lies outside 16 bits: no wrap into the box
        AnswerCase{"CornerPast16Bits", 200, 100, 90, 120, 32767, 5, false, false, false, true, 0, false, false, -1, -1},
        AnswerCase{"CornerPast16BitsNoY", 200, 100, 90, 120, 32767, -1, false, false, false, true, 0, false, false, -1,
                   -1}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(Outside, AnswersThatNameNoReadingOfATrackChangeNoTrack) {
    ASSERT_TRUE(Add(0, 300, 200));
    const int32_t id = Entry(0, 0).detectionIndex;
    struct Case {
        int vaIndex, plateIndex, detectionIndex;
    };
    // The order is slot, track, request id. Slots run from 0 to 11 and tracks from 0 to 5, so the
    // first five rows name a place that does not exist. The last two name a valid place that does
    // not hold this id.
    const Case cases[] = {{-1, 0, id}, {12, 0, id}, {-5, 0, id}, {0, 6, id}, {0, -1, id}, {0, 0, id + 100}, {1, 0, id}};
    for (const Case& c : cases) {
        Answer(c.vaIndex, c.plateIndex, c.detectionIndex, "ABC", 90);
        EXPECT_TRUE(Entry(0, 0).isWaitingServer) << c.vaIndex << " " << c.plateIndex << " " << c.detectionIndex;
        EXPECT_EQ(Entry(0, 0).confidence, 0.9f);
    }
    // The same text and confidence with the right address are taken, so the rows above failed by
    // their address alone.
    Answer(0, 0, id, "ABC", 90);
    EXPECT_FALSE(Entry(0, 0).isWaitingServer);
}

TEST_F(Outside, ALongTextIsCutToTheField) {
    ASSERT_TRUE(Add(0, 300, 200));
    const std::string text(200, 'A');
    // 64 bytes hold 63 characters and the terminator. The cut text already fills the field, so
    // nothing of the suffix fits; 59 characters plus its four make exactly 63.
    char plate[64];
    WrapperFuntions::WrapperStringCopy(plate, text);
    Answer(0, 0, Entry(0, 0).detectionIndex, plate, 90);
    EXPECT_EQ(std::string(Entry(0, 0).licensePlate), std::string(63, 'A'));
    // Up to 59 characters keep the whole suffix.
    ASSERT_TRUE(Add(1, 300, 200));
    Answer(0, 1, Entry(1, 0).detectionIndex, std::string(59, 'B').c_str(), 90);
    EXPECT_EQ(std::string(Entry(1, 0).licensePlate), std::string(59, 'B') + "1234");
}

TEST_F(Outside, AnAnswerReachesTheQueuedCopiesOfAHandedOverTrackOrOfNoTrack) {
    ASSERT_TRUE(Add(0, 300, 200));
    const int32_t inTrack = Entry(0, 0).detectionIndex;
    {
        // Hands the track over as the core would, under the track lock. Its readings stay in the
        // slot too, so the same request id is now in the track and in a queued copy.
        SmartLocker g(AlprStore::setDetectResultLock());
        s->isPushedToAnalytics[0] = true;
        core->analyticsALPRResult.push(s, 0);
    }
    // Another copy whose reading was sent at hand-over: its id is in no track.
    AnalyticsResultData rd = CopyWith(*core, {50, 200}, nullptr);
    ASSERT_TRUE(core->check_and_send_to_other_server_va(s, rd, 2));
    // Ordered from the bottom, the two readings are 200 and 50, so position 1 is the one at 50,
    // which stands first in the copy.
    const int32_t onlyQueued = rd.results[0].detectionIndex;
    core->analyticsALPRResult.push_copy(std::make_unique<AnalyticsResultData>(rd));
    ASSERT_EQ(HandedOver().size(), 2u);
    EXPECT_TRUE(HandedOver()[0].isWaitingServer);
    EXPECT_TRUE(HandedOver()[1].isWaitingServer);

    // Even an id that is waiting in the queue needs a valid slot number; without one the answer is
    // dropped before the queue is searched.
    Answer(-1, 0, onlyQueued, "XYZ", 90);  // no slot: nowhere
    EXPECT_TRUE(HandedOver()[1].isWaitingServer);
    Answer(0, 0, onlyQueued, "XYZ", 90);
    EXPECT_FALSE(HandedOver()[1].isWaitingServer);
    EXPECT_STREQ(HandedOver()[1].results[0].licensePlate, "XYZ1234");

    // This id is found in a track that was handed over, so the track and its queued copy must both
    // take the answer. HandedOver is called again for each check to see the queue as it is now.
    Answer(0, 0, inTrack, "QRS", 88);
    EXPECT_STREQ(Entry(0, 0).licensePlate, "QRS1234");
    EXPECT_FALSE(HandedOver()[0].isWaitingServer);
    EXPECT_STREQ(HandedOver()[0].results[0].licensePlate, "QRS1234");
}

// The queued copy holds the same request id, but the track is not marked as handed over. The
// answer therefore ends at the track, and the copy goes on waiting.
TEST_F(Outside, AnAnswerForATrackNotHandedOverStaysInTheTrack) {
    ASSERT_TRUE(Add(0, 300, 200));
    AnalyticsResultData copy;
    copy.resultCount = 1;
    copy.results[0] = Entry(0, 0);
    core->analyticsALPRResult.push_copy(std::make_unique<AnalyticsResultData>(copy));
    Answer(0, 0, Entry(0, 0).detectionIndex, "QRS", 88);
    EXPECT_STREQ(Entry(0, 0).licensePlate, "QRS1234");
    EXPECT_TRUE(HandedOver()[0].isWaitingServer);
}

// The answer comes on the sending thread, which already holds the track lock, so that lock must
// allow the same thread in again. The reading must also hold its id and waiting mark before the
// callback is called, or the answer would not find it or its result would be overwritten.
TEST_F(Outside, AnAnswerGivenInsideTheCallbackUpdatesTheReading) {
    recorder.set_responder([this](uint32_t msg, const ClientObject& d1, const ClientObject&, int32_t, int32_t) {
        if (msg != DETECT_LICENSE_PLATE_BY_OTHER_SERVER_VA) return;
        const auto* p = d1.get<DetectOtherServerVAParams>();
        core->set_recognition_result_from_other_server(0, "INSIDE", 92, p->detectionIndex, p->plateIndex, 0, 0, false,
                                                       false, -1, -1);
    });
    ASSERT_TRUE(Add(2, 300, 200));
    EXPECT_STREQ(Entry(2, 0).licensePlate, "INSIDE1234");
    EXPECT_FALSE(Entry(2, 0).isWaitingServer);
}

TEST_F(Outside, AnAnswerFromAnotherThreadCompletesAfterTheCallbackReturns) {
    std::thread answerer;
    std::atomic<bool> answered{false};
    // Starts as true, so the test also fails if the callback is never reached.
    bool answeredDuringCallback = true;
    recorder.set_responder([&](uint32_t msg, const ClientObject& d1, const ClientObject&, int32_t, int32_t) {
        if (msg != DETECT_LICENSE_PLATE_BY_OTHER_SERVER_VA) return;
        const auto* p = d1.get<DetectOtherServerVAParams>();
        const int32_t id = p->detectionIndex;
        const int16_t t = p->plateIndex;
        // The id and the track number are captured by value, because the thread may outlive the
        // payload they were read from.
        answerer = std::thread([this, id, t, &answered] {
            core->set_recognition_result_from_other_server(0, "OTHER", 92, id, t, 0, 0, false, false, -1, -1);
            answered = true;
        });
        // The answer waits for the track lock that the sender holds.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        answeredDuringCallback = answered.load();
    });
    ASSERT_TRUE(Add(3, 300, 200));
    // The sender has given up the lock by now, so the answer can finish; joining first makes the
    // reading below safe from a race with it.
    answerer.join();
    EXPECT_FALSE(answeredDuringCallback);
    EXPECT_STREQ(Entry(3, 0).licensePlate, "OTHER1234");
}

// All conditions must hold for a refusal: detection is running, the session asked about is the
// open one, and each of the six tracks has a reading that is either marked low or has a score3 of
// 6. One track without such a reading, track 4 in the last case, is enough to allow merging.
TEST_F(Outside, MergingIsRefusedOnlyWhileEverySixTracksOfTheOpenSessionHoldAnUnsureReading) {
    struct Case {
        bool detecting;
        int session;
        int lacking;  // track without such a reading, -1 none
        bool lowConfInstead;
        bool allowed;
    };
    const Case cases[] = {
        {true, 2, -1, false, false}, {true, 2, -1, true, false}, {true, 3, -1, false, true},
        {false, 2, -1, false, true}, {true, 2, 4, false, true},
    };
    for (const Case& c : cases) {
        {
            SmartLocker g(AlprStore::setDetectResultLock());
            s->isDetecting = c.detecting;
            for (int t = 0; t < 6; ++t) {
                // Clears all places of the track and not just the counted ones, since a mark left
                // by the previous case would still be found.
                for (AnalyzeResult& e : s->plateResults[t]) e = AnalyzeResult();
                // a reading in the last place, past the track's count, still counts
                AnalyzeResult& e = s->plateResults[t][COMMON_COST::maxAnalyzeResults - 1];
                if (t == c.lacking) continue;
                if (c.lowConfInstead) e.isLowConf = true;
                else e.score3 = 6;
            }
        }
        EXPECT_EQ(core->allow_merge_jp_plate_result(0, c.session), c.allowed)
            << c.detecting << " " << c.session << " " << c.lacking;
    }
    // A slot number outside 0 to 11 is answered with a refusal.
    EXPECT_FALSE(core->allow_merge_jp_plate_result(-1, 2));
    EXPECT_FALSE(core->allow_merge_jp_plate_result(12, 2));
}

}  // namespace
