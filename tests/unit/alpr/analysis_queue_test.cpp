/*
 * Exercises the queue between a recorded track and its plate analysis: push and push_end copy a
 * slot's track in, and run_one_pass takes at most one record, analyses it and gives its images
 * back. Answers from another server are written into copies that are still queued, matched by
 * request id. A copy with an open answer is held back, together with the end marker of its
 * session, until the answer or a time limit comes. Tests without the thread make the passes
 * themselves and read the outcome from delivered results, the log and the release order; the last
 * three tests run the real thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "analysis_fixture.h"

using namespace analysis_test;
using namespace std::chrono_literals;

namespace {

// Marks reading i of a copy as sent out under request id and waiting for its answer.
void MarkSent(AnalyticsResultData& r, int i, int requestId, int16_t cornerX = -1, int16_t cornerY = -1) {
    // The request id is stored in detectionIndex, and an answer must carry the same number to find
    // this reading. The waiting flag of the copy as a whole is not touched here: a push whose hook
    // returns true takes care of it, while a record given to push_copy needs it set by hand.
    r.results[i].detectionIndex = requestId;
    r.results[i].isWaitingServer = true;
    r.results[i].isLowConf = true;
    r.results[i].isVN = false;
    r.results[i].originalX = cornerX;
    r.results[i].originalY = cornerY;
}

}  // namespace

TEST_F(AnalysisTest, HandOverCopiesTheTrackAndTheSlotSettings) {
    FakeSlot slot;
    slot.cameraAngle = 12.5;
    slot.steep = 0.25;
    slot.vaRectWidth = 70000;  // cut to 16 bits
    slot.inMotionDirection = false;
    add_plate_track(slot, 2, 10);
    // Both values belong to the slot's working track and must not travel: the copy is expected
    // with ny back at -1 and trackDistance back at 0.
    slot.plateResults[2][1].ny = 99;
    slot.plateResults[2][1].trackDistance = 3.5f;
    analytics->push(&slot, 2);
    ASSERT_EQ(analytics->queued_count(), 1u);
    const AnalyticsResultData& r = *analytics->resultQueue.front();
    EXPECT_EQ(r.resultCount, 3);
    EXPECT_STREQ(r.results[1].licensePlate, "51A-123.45");
    EXPECT_STREQ(r.results[1].countryCode, "VN");
    EXPECT_EQ(r.results[1].matIndex, 11);
    EXPECT_EQ(r.results[1].ny, -1);
    EXPECT_EQ(r.results[1].trackDistance, 0.0f);
    EXPECT_TRUE(r.hasConfidentResult);
    EXPECT_FALSE(r.isWaitingServer);
    EXPECT_EQ(r.cameraId, 3);
    EXPECT_EQ(r.detectionSessionId, 7);
    // The field holds 16 bits, so 70000 arrives as 70000 - 65536 = 4464.
    EXPECT_EQ(r.vaRectWidth, static_cast<int16_t>(70000));
    EXPECT_EQ(r.vaRectHeight, 576);
    EXPECT_DOUBLE_EQ(r.cameraAngle, 12.5);
    EXPECT_DOUBLE_EQ(r.steep, 0.25);
    EXPECT_FALSE(r.inMotionDirection);
    EXPECT_TRUE(r.enableMotionDirectionDetect);
    EXPECT_FALSE(r.isEndMarker);
    // The worker goes on with its own track.
    slot.plateResultCount[2] = 0;
    // Clearing the slot's count must leave the queued record at three readings, which shows that
    // the record holds its own copy and the slot can be reused right after push.
    EXPECT_EQ(analytics->resultQueue.front()->resultCount, 3);
}

// An empty queue and a paused one both make run_one_pass return false, and pausing leaves the two
// queued records in place, so nothing is lost when analysis resumes.
TEST_F(AnalysisTest, PassesTakeNothingWhenEmptyOrPausedThenOneRecordEachInOrder) {
    EXPECT_FALSE(analytics->run_one_pass());
    FakeSlot a, b;
    add_plate_track(a, 0, 10, "51A-111.11");
    b.detectionSessionId = 8;
    add_plate_track(b, 0, 20, "51A-222.22");
    analytics->push(&a, 0);
    analytics->push(&b, 0);
    analytics->isPauseAnalytics = true;
    EXPECT_FALSE(analytics->run_one_pass());
    EXPECT_EQ(analytics->queued_count(), 2u);
    analytics->isPauseAnalytics = false;
    EXPECT_TRUE(analytics->run_one_pass());
    ASSERT_EQ(results().size(), 1u);
    EXPECT_EQ(results()[0]->licensePlateNumber, "51A-111.11");
    EXPECT_TRUE(analytics->run_one_pass());
    ASSERT_EQ(results().size(), 2u);
    EXPECT_EQ(results()[1]->licensePlateNumber, "51A-222.22");
    EXPECT_EQ(results()[1]->detectedSessionId, 8);
    // Each analysed record gives back the images of its own three readings, so the ids come in
    // queue order: 10 to 12 for the first track, then 20 to 22.
    EXPECT_EQ(store.releases(), (std::vector<int>{10, 11, 12, 20, 21, 22}));
}

TEST_F(AnalysisTest, CopyWaitingForAnswersIsHeldUntilAnsweredOrTimedOut) {
    enum When { BeforeFirstLook, BetweenPasses, Never };
    // Each round puts the answer at another moment: before a pass has seen the copy, between two
    // passes, or not at all. The callback is cleared per round so that events of an earlier round
    // are not counted.
    for (When when : {BeforeFirstLook, BetweenPasses, Never}) {
        SCOPED_TRACE(when);
        callback.clear();
        FakeSlot slot;
        slot.useOtherServerVA = true;
        add_plate_track(slot, 0, 10);
        analytics->push(&slot, 0, [](AnalyticsResultData& r) {
            MarkSent(r, 1, 500);
            return true;
        });
        ASSERT_TRUE(analytics->resultQueue.front()->isWaitingServer);
        // Request id 500 is the one the hook gave to reading 1; the answer is matched by it and
        // not by the reading's place in the track.
        auto answer = [&] { analytics->set_recognition_result_from_other_server(0, "51A12345", 95, 500, 0, 0, false, false, -1, -1); };
        if (when == BeforeFirstLook) {
            answer();
            EXPECT_TRUE(analytics->run_one_pass());
            EXPECT_EQ(callback.count(NEW_LICENSE_PLATE_DETECTED), 1u);
            continue;
        }
        EXPECT_FALSE(analytics->run_one_pass());  // first look: the wait starts now
        // The limit is 15000 ms counted from the first pass that saw the copy, not from push: at
        // 14999 the copy is still held, and one more millisecond lets the next pass take it.
        clock.advance(14999);
        EXPECT_FALSE(analytics->run_one_pass());
        if (when == BetweenPasses) {
            answer();
            EXPECT_TRUE(analytics->run_one_pass());
        } else {
            EXPECT_EQ(log_text().find("Remove analysis 7"), std::string::npos);
            clock.advance(1);
            // A timed-out copy is taken like an answered one: the pass returns true, the record
            // leaves the queue, and the log names its session.
            EXPECT_TRUE(analytics->run_one_pass());
            EXPECT_NE(log_text().find("Remove analysis 7, because waiting for the server to detect lpr it takes too long"),
                      std::string::npos);
        }
        EXPECT_EQ(analytics->queued_count(), 0u);
    }
}

TEST_F(AnalysisTest, WaitingCopyGoesToTheBackSoOthersAreAnalysedMeanwhile) {
    FakeSlot waiting, plain;
    add_plate_track(waiting, 0, 10, "51A-111.11");
    plain.detectionSessionId = 9;
    add_plate_track(plain, 0, 20, "51A-222.22");
    analytics->push(&waiting, 0, [](AnalyticsResultData& r) {
        MarkSent(r, 0, 42);
        return true;
    });
    analytics->push(&plain, 0);
    // The first pass finds the waiting copy in front, moves it behind the other record and returns
    // false because nothing was analysed. The second pass therefore meets the plain copy.
    EXPECT_FALSE(analytics->run_one_pass());
    EXPECT_TRUE(analytics->run_one_pass());
    ASSERT_EQ(results().size(), 1u);
    EXPECT_EQ(results()[0]->licensePlateNumber, "51A-222.22");
}

TEST_F(AnalysisTest, EndMarkerWaitsForTheCopiesOfItsSessionAndReleasesEachUseOnce) {
    FakeSlot slot;
    add_plate_track(slot, 0, 10);
    // Handed over early with three readings, waiting for an answer.
    analytics->push(&slot, 0, [](AnalyticsResultData& r) {
        MarkSent(r, 2, 77);
        return true;
    });
    // The track gains two readings and ends: its end marker lists only those two.
    store.put_frame(13);
    store.put_frame(14);
    slot.add(0, {"51A-123.45", "VN", 0.95f, 400, 300, 21, 13});
    slot.add(0, {"51A-123.45", "VN", 0.95f, 400, 360, 21, 14});
    // The early copy already covers images 10 to 12, so the marker may list just the readings
    // added since, 13 and 14. Listing the older ones again would release their images twice.
    analytics->push_end(&slot, 0);
    ASSERT_EQ(analytics->queued_count(), 2u);
    EXPECT_EQ(analytics->resultQueue.back()->resultCount, 2);

    // Results are noted in the same list as the releases, so that order() can show that the result
    // is delivered before an image is given back.
    callback.set_responder([this](uint32_t msg, const ClientObject&, const ClientObject&, int32_t, int32_t) {
        if (msg == NEW_LICENSE_PLATE_DETECTED) store.note("result");
    });
    EXPECT_FALSE(analytics->run_one_pass());  // the copy waits
    EXPECT_FALSE(analytics->run_one_pass());  // the marker goes to the back behind it
    // Neither record may release anything yet. If the marker were handled ahead of the copy, the
    // session would be closed while its result is still outstanding.
    EXPECT_TRUE(store.releases().empty());
    analytics->set_recognition_result_from_other_server(0, "51A12345", 95, 77, 0, 0, false, false, -1, -1);
    EXPECT_TRUE(analytics->run_one_pass());  // the copy
    EXPECT_TRUE(analytics->run_one_pass());  // the marker
    // The copy yields the result and releases 10 to 12; the marker adds no second result and
    // releases 13 and 14.
    EXPECT_EQ(store.order(), (std::vector<std::string>{"result", "release 10", "release 11", "release 12", "release 13",
                                                       "release 14"}));
    for (int id = 10; id <= 14; ++id) EXPECT_FALSE(store.stored(id)) << id;
}

TEST_F(AnalysisTest, EveryTrackOfASessionGivesItsLaterImagesBack) {
    // Two tracks of one session handed over early; both end later with new readings.
    FakeSlot slot;
    add_plate_track(slot, 0, 10);
    add_plate_track(slot, 1, 20, "51A-999.99");
    analytics->push(&slot, 0);
    analytics->push(&slot, 1);
    store.put_frame(13);
    store.put_frame(23);
    slot.add(0, {"51A-123.45", "VN", 0.95f, 400, 300, 21, 13});
    slot.add(1, {"51A-999.99", "VN", 0.95f, 400, 300, 21, 23});
    analytics->push_end(&slot, 0);
    analytics->push_end(&slot, 1);
    // A track that gained nothing after its early copy queues no marker.
    FakeSlot other;
    other.detectionSessionId = 30;
    add_plate_track(other, 0, 40);
    analytics->push(&other, 0);
    analytics->push_end(&other, 0);
    // The count is three early copies plus two end markers. The third track has nothing new at its
    // end, so push_end adds no record for it.
    EXPECT_EQ(analytics->queued_count(), 5u);
    while (analytics->queued_count() > 0) analytics->run_one_pass();
    auto rel = store.releases();
    // Sorting takes the order between tracks out of the check. What remains is that each image
    // appears exactly once: a missing release or a double one would change the list.
    std::sort(rel.begin(), rel.end());
    EXPECT_EQ(rel, (std::vector<int>{10, 11, 12, 13, 20, 21, 22, 23, 40, 41, 42}));
    // Three results for five records: the two markers only give images back.
    EXPECT_EQ(results().size(), 3u);
}

TEST_F(AnalysisTest, AnswersAreWrittenIntoQueuedCopies) {
    struct Case {
        // The confidence is passed as a percentage and stored as a fraction, so 87 becomes 0.87.
        // The corner is the position remembered when the request was sent, and px and py are the
        // answer's offsets from it.
        const char* name;
        float confidence;
        bool lowConf;
        bool notFound;
        int16_t cornerX, cornerY, px, py;
        int plateWidth;
        // expectations
        bool taken;
        // A refused answer leaves text, country and confidence as they were, here ABC and 0.5, and
        // sets isHandFormat. The low-confidence mark then stays as MarkSent set it.
        float expConf;
        bool expLowConf;
        bool expVN;
        int16_t expOrigX, expOrigY;
        bool expHand;
        int expRequest;
    };
    // The reading's box spans x 400 to 500 and y 100 to 130. In the passing row the offsets give
    // 300 + 60 = 360 and 80 + 25 = 105, close enough to be taken. In the failing row 300 + 300 =
    // 600 lies past the right edge at 500, so the answer is refused and the request id is cleared
    // to -1. With one offset missing no box is compared: x becomes 200 + 10 = 210 and y stays -1.
    const Case cases[] = {
        {"confident answer", 87, false, false, -1, -1, -1, -1, 120, true, 0.87f, false, true, -1, -1, false, 5},
        {"answer below 0.8", 75, false, false, -1, -1, -1, -1, 120, true, 0.75f, true, true, -1, -1, false, 5},
        {"no plate found", 0, false, true, 200, 100, 10, 10, 120, false, 0.5f, true, false, -1, -1, true, 5},
        {"one offset missing skips the box check", 90, false, false, 200, 100, 10, -1, 120, true, 0.9f, false, true, 210,
         -1, false, 5},
        {"box check passes", 90, false, false, 300, 80, 60, 25, 120, true, 0.9f, false, true, 360, 105, false, 5},
        {"box check fails", 90, false, false, 300, 80, 300, 25, 120, false, 0.5f, true, false, -1, -1, true, -1},
    };
    for (const auto& c : cases) {
        // A fresh object per row keeps the queue at one record, so front() is the record of this
        // row.
        AnalyticsALPRResult a;
        auto rec = std::make_unique<AnalyticsResultData>(MakeCopy({{"ABC", "", 0.5f, 400, 100, 6, 1}}));
        MarkSent(*rec, 0, 5, c.cornerX, c.cornerY);
        // push_copy gets a finished record without a hook, so the flag of the copy has to be set
        // here for the later check to show that the answer clears it.
        rec->isWaitingServer = true;
        a.push_copy(std::move(rec));
        a.set_recognition_result_from_other_server(0, "51A12345", c.confidence, 5, c.plateWidth, 33, c.lowConf, c.notFound,
                                                   c.px, c.py);
        const AnalyticsResultData& r = *a.resultQueue.front();
        const AnalyzeResult& e = r.results[0];
        EXPECT_FALSE(e.isWaitingServer) << c.name;
        EXPECT_FALSE(r.isWaitingServer) << c.name;
        EXPECT_FLOAT_EQ(e.confidence, c.expConf) << c.name;
        // The lowConf argument is false in every row. The row with 75 is still marked low because
        // 0.75 is under 0.8, although its text is accepted.
        EXPECT_EQ(e.isLowConf, c.expLowConf) << c.name;
        EXPECT_EQ(e.isVN, c.expVN) << c.name;
        EXPECT_EQ(e.originalX, c.expOrigX) << c.name;
        EXPECT_EQ(e.originalY, c.expOrigY) << c.name;
        EXPECT_EQ(e.isHandFormat, c.expHand) << c.name;
        EXPECT_EQ(e.detectionIndex, c.expRequest) << c.name;
        if (c.taken) {
            // An accepted text is not stored as it came: 51A12345 ends up as 51A123451234.
            EXPECT_STREQ(e.licensePlate, "51A123451234") << c.name;
            EXPECT_STREQ(e.countryCode, "VN") << c.name;
            EXPECT_EQ(e.plateWidth, c.plateWidth) << c.name;
            EXPECT_EQ(e.score3, 33) << c.name;
        } else {
            EXPECT_STREQ(e.licensePlate, "ABC") << c.name;
            EXPECT_STREQ(e.countryCode, "") << c.name;
        }
    }
}

TEST_F(AnalysisTest, AnswerTextIsCutToTheField) {
    auto rec = std::make_unique<AnalyticsResultData>(MakeCopy({{"ABC", ""}}));
    MarkSent(*rec, 0, 5);
    analytics->push_copy(std::move(rec));
    const std::string longText(100, 'Z');
    analytics->set_recognition_result_from_other_server(0, longText.c_str(), 90, 5, 100, 0, false, false, -1, -1);
    // Of the 100 characters 63 are kept, followed by the terminating null, so the field can still
    // be read as a C string.
    EXPECT_EQ(std::string(analytics->resultQueue.front()->results[0].licensePlate), std::string(63, 'Z'));
    // An answer with an id no queued reading holds changes nothing.
    analytics->set_recognition_result_from_other_server(0, "X", 90, 6, 100, 0, false, false, -1, -1);
    EXPECT_EQ(std::string(analytics->resultQueue.front()->results[0].licensePlate), std::string(63, 'Z'));
}

TEST_F(AnalysisTest, AnswerGivenInsideTheSendCallbackIsKept) {
    // The client answers synchronously inside the event that sends the plate image.
    callback.set_responder([this](uint32_t msg, const ClientObject&, const ClientObject&, int32_t v1, int32_t) {
        if (msg == DETECT_LICENSE_PLATE_BY_OTHER_SERVER_VA)
            analytics->set_recognition_result_from_other_server(0, "51A12345", 92, v1, 120, 0, false, false, -1, -1);
    });
    FakeSlot slot;
    slot.useOtherServerVA = true;
    add_plate_track(slot, 0, 10);
    // The hook marks the reading before it raises the event, since the answer arrives inside that
    // call and is looked up by id 900. The answer re-enters analytics while push is still running,
    // so push must let it reach the copy without blocking.
    analytics->push(&slot, 0, [](AnalyticsResultData& r) {
        MarkSent(r, 0, 900);
        RaiseClientEvent(DETECT_LICENSE_PLATE_BY_OTHER_SERVER_VA, {}, {}, 900, 0);
        // True says that a request was sent, but the answer is already in. push must not set the
        // copy back to waiting because of this return value.
        return true;
    });
    const AnalyticsResultData& r = *analytics->resultQueue.front();
    EXPECT_FALSE(r.isWaitingServer);
    EXPECT_STREQ(r.results[0].licensePlate, "51A123451234");
    EXPECT_TRUE(analytics->run_one_pass());  // analysed at once, without the 15 s wait
    EXPECT_EQ(callback.count(NEW_LICENSE_PLATE_DETECTED), 1u);
}

TEST_F(AnalysisTest, FailedAnalysisIsLoggedAndStillGivesTheImagesBack) {
    FakeSlot a, b;
    add_plate_track(a, 0, 10);
    b.detectionSessionId = 8;
    add_plate_track(b, 0, 20);
    analytics->push(&a, 0);
    analytics->push(&b, 0);
    std::atomic<bool> fail{true};
    // The first function loads an image and throws while fail is set; the second notes each
    // release, so the images given back can be checked even though none was loaded.
    analysis_images::SetBackend({[&](int32_t) -> cv::Mat {
                                     if (fail) throw std::runtime_error("store broke");
                                     return cv::Mat(576, 1024, CV_8UC3);
                                 },
                                 [&](int32_t id) { store.note("release " + std::to_string(id)); }});
    // An exception in the analysis stays inside the pass, which still counts as having taken the
    // record. The following record is then analysed normally.
    EXPECT_TRUE(analytics->run_one_pass());
    EXPECT_EQ(callback.count(NEW_LICENSE_PLATE_DETECTED), 0u);
    EXPECT_NE(log_text().find("store broke"), std::string::npos);
    EXPECT_EQ(store.order(), (std::vector<std::string>{"release 10", "release 11", "release 12"}));
    fail = false;
    EXPECT_TRUE(analytics->run_one_pass());
    EXPECT_EQ(callback.count(NEW_LICENSE_PLATE_DETECTED), 1u);
}

TEST_F(AnalysisTest, ThreadThatCannotStartIsReportedAndCanBeRetried) {
    analytics->threadStarter = [](std::thread&, std::function<void()>) { return false; };
    try {
        analytics->start_thread();
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Start analytics thread fail!");
    }
    // The running flag must stay false after a failed start; otherwise the second start_thread
    // would take the thread as already started and do nothing.
    EXPECT_FALSE(analytics->isRunningAnalytics);
    analytics->threadStarter = [](std::thread& t, std::function<void()> body) { return platform::StartThread(t, body); };
    analytics->start_thread();
    EXPECT_TRUE(analytics->isRunningAnalytics);
    // The thread has to be joined before the object goes away, since destroying a joinable
    // std::thread ends the program.
    analytics->release();
}

TEST_F(AnalysisTest, ThreadDeliversResultsAndReleaseJoinsIt) {
    platform::UseManualClock(nullptr);  // the thread sleeps for real
    std::atomic<int> bodies{0};
    analytics->threadStarter = [&](std::thread& t, std::function<void()> body) {
        // The count goes up on the caller's side, before the thread exists, so it is exact as soon
        // as start_thread returns. A count of 1 after two calls shows that the second call started
        // nothing.
        ++bodies;  // counted from its start to the end of its body
        return platform::StartThread(t, [&bodies, body] {
            body();
            --bodies;
        });
    };
    analytics->start_thread();
    analytics->start_thread();  // started once
    // Declared outside the worker so that the slots outlive it. The four tracks use sessions 100
    // to 103 and images starting at 10, 20, 30 and 40, so they share no image.
    std::vector<std::unique_ptr<FakeSlot>> slots;
    std::thread worker([&] {
        for (int s = 0; s < 4; ++s) {
            auto slot = std::make_unique<FakeSlot>();
            slot->detectionSessionId = 100 + s;
            add_plate_track(*slot, 0, 10 + 10 * s);
            analytics->push(slot.get(), 0);
            slots.push_back(std::move(slot));
        }
    });
    worker.join();
    ASSERT_TRUE(callback.wait_count(NEW_LICENSE_PLATE_DETECTED, 4, 10s));
    EXPECT_EQ(bodies.load(), 1);
    analytics->release();
    EXPECT_EQ(bodies.load(), 0);  // joined: the thread has ended
    EXPECT_FALSE(analytics->analyticsThread.joinable());
    // A restart after release runs exactly one thread again.
    analytics->start_thread();
    EXPECT_EQ(bodies.load(), 1);
    analytics->release();
    // A second release finds no thread to join and must return quietly.
    analytics->release();
    EXPECT_EQ(bodies.load(), 0);
    auto ev = callback.events_of(NEW_LICENSE_PLATE_DETECTED);
    for (const auto& e : ev) {
        EXPECT_TRUE(e.data2.empty());
        EXPECT_EQ(e.value1, 0);
        EXPECT_EQ(e.value2, 0);
    }
}

TEST_F(AnalysisTest, ReleaseFromInsideTheResultCallbackDoesNotHang) {
    platform::UseManualClock(nullptr);
    std::atomic<bool> released{false};
    // The callback runs on the analysis thread, and a thread cannot join itself. release must
    // therefore clear the running state here and leave the join for later.
    callback.set_responder([&](uint32_t msg, const ClientObject&, const ClientObject&, int32_t, int32_t) {
        if (msg == NEW_LICENSE_PLATE_DETECTED) {
            analytics->release();
            released = true;
        }
    });
    FakeSlot slot;
    add_plate_track(slot, 0, 10);
    analytics->start_thread();
    analytics->push(&slot, 0);
    ASSERT_TRUE(callback.wait_count(NEW_LICENSE_PLATE_DETECTED, 1, 10s));
    EXPECT_TRUE(released);
    EXPECT_FALSE(analytics->isRunningAnalytics);
    // The object must be usable again after it was stopped from its own callback, and this time
    // release is called from outside the thread.
    analytics->start_thread();
    analytics->release();
}
