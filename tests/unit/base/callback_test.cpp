#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "base/Callback.h"
#include "base/GlobalProvider.h"
#include "support/RecordingCallback.h"

namespace {

struct CodeCase {
    CS_MSG_ENUM code;
    uint32_t number;
    const char* name;
};

const CodeCase kCodes[] = {
    {NEW_LICENSE_PLATE_DETECTED, 0, "NEW_LICENSE_PLATE_DETECTED"},
    {CAMERA_CONNECTED, 1, "CAMERA_CONNECTED"},
    {CAMERA_LOST_CONNECTION, 2, "CAMERA_LOST_CONNECTION"},
    {NEW_FRAME, 3, "NEW_FRAME"},
    {RESTART_CAMERA, 4, "RESTART_CAMERA"},
    {DETECT_LICENSE_PLATE_BY_OTHER_SERVER_VA, 5, "DETECT_LICENSE_PLATE_BY_OTHER_SERVER_VA"},
    {CAMERA_MOTIONING, 6, "CAMERA_MOTIONING"},
    {UPDATE_CAMERA_RESOLUTION, 7, "UPDATE_CAMERA_RESOLUTION"},
    {UPDATE_PLAYBACK_TIME, 8, "UPDATE_PLAYBACK_TIME"},
    {GOTO_NEXT_PLAYBACK_MIN, 9, "GOTO_NEXT_PLAYBACK_MIN"},
    {RESET_PLAYBACK, 10, "RESET_PLAYBACK"},
    {RESET_CHANNEL_HANDLE, 11, "RESET_CHANNEL_HANDLE"},
    {ANALYZE_FROM_MAT, 12, "ANALYZE_FROM_MAT"},
    {GET_ANALYZE_RESULT, 13, "GET_ANALYZE_RESULT"},
    {LOAD_PLAYBACK_DATA, 14, "LOAD_PLAYBACK_DATA"},
    {GET_ENABLE_PLATE_DETECT, 15, "GET_ENABLE_PLATE_DETECT"},
    {LOG_D, 16, "LOG_D"},
    {RESTART_APP, 17, "RESTART_APP"},
    {DETECT_FACE, 18, "DETECT_FACE"},
    {FACE_DETECTING, 19, "FACE_DETECTING"},
    {DETECT_LICENSE_PLATE_BY_OTHER_SERVER_VA_SYNC, 20, "DETECT_LICENSE_PLATE_BY_OTHER_SERVER_VA_SYNC"},
    {PARKING_LOT, 21, "PARKING_LOT"},
    {PARKING_LOT_LISTEN_CHECKOUT_CAMERA, 22, "PARKING_LOT_LISTEN_CHECKOUT_CAMERA"},
    {CAMERA_SUPPORT_AUDIO, 23, "CAMERA_SUPPORT_AUDIO"},
    {GET_ENABLE_AUDIO, 24, "GET_ENABLE_AUDIO"},
    {UPDATE_CAMERA_VA_INDEX, 25, "UPDATE_CAMERA_VA_INDEX"},
    {DOWNLOAD_ADVANCE_IMAGE_PROCESSING_LIB, 100, "DOWNLOAD_ADVANCE_IMAGE_PROCESSING_LIB"},
    {EXPORT_PROCESS, 101, "EXPORT_PROCESS"},
    {MERGE_JP_DETECTION_RESULT, 102, "MERGE_JP_DETECTION_RESULT"},
    {IMAGE_PROCESSING_DETECT_RESULT, 103, "IMAGE_PROCESSING_DETECT_RESULT"},
    {DETECT_PLATE_BY_LPR_SERVER, 104, "DETECT_PLATE_BY_LPR_SERVER"},
};

TEST(MessageCodes, EveryCodeHasItsFixedNumberAndName) {
    for (const auto& c : kCodes) {
        EXPECT_EQ(static_cast<uint32_t>(c.code), c.number) << c.name;
        ASSERT_NE(CsMsgName(c.number), nullptr) << c.number;
        EXPECT_STREQ(CsMsgName(c.number), c.name);
    }
    for (uint32_t n : {26u, 99u, 105u, 0xFFFFFFFFu}) EXPECT_EQ(CsMsgName(n), nullptr) << n;
}

TEST(Callback, EventWithoutCallbackIsDroppedAndQuestionReadsFalse) {
    RecordingCallback::uninstall();
    RaiseClientEvent(CAMERA_CONNECTED, {}, {}, 3, 1);
    CSWrapperReturnResult answer = AskClient(GET_ENABLE_PLATE_DETECT, 3, 0);
    EXPECT_FALSE(answer.boolValue);
    EXPECT_FALSE(answer.boolValue2);
}

TEST(Callback, DeliversFiveValuesAndQuestionAnswers) {
    RecordingCallback rec;
    rec.install();
    RaiseClientEvent(CAMERA_LOST_CONNECTION, ClientObject::Text("x"), ClientObject::Box<int64_t>(42), 7, 1);
    auto ev = rec.events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].msg, CAMERA_LOST_CONNECTION);
    EXPECT_EQ(*ev[0].data1.get<std::string>(), "x");
    EXPECT_EQ(*ev[0].data2.get<int64_t>(), 42);
    EXPECT_EQ(ev[0].data2.get<int32_t>(), nullptr);  // payloads are type-checked
    EXPECT_EQ(ev[0].value1, 7);
    EXPECT_EQ(ev[0].value2, 1);

    // An untouched answer stays false; a set one is read back by the sender.
    EXPECT_FALSE(AskClient(GET_ENABLE_PLATE_DETECT, 1, 0).boolValue);
    rec.set_responder([](uint32_t msg, const ClientObject& d1, const ClientObject&, int32_t, int32_t) {
        if (auto* r = d1.get<CSWrapperReturnResult>(); r && msg == GET_ENABLE_PLATE_DETECT) r->boolValue = true;
    });
    EXPECT_TRUE(AskClient(GET_ENABLE_PLATE_DETECT, 1, 0).boolValue);
}

TEST(Callback, ClientExceptionIsContained) {
    RecordingCallback rec;
    rec.install();
    rec.set_responder([](uint32_t, const ClientObject&, const ClientObject&, int32_t, int32_t) {
        throw std::runtime_error("client bug");
    });
    EXPECT_NO_THROW(RaiseClientEvent(CAMERA_CONNECTED, {}, {}, 0, 1));
}

std::atomic<int> g_firstCalls{0}, g_secondCalls{0};
void First(uint32_t, const ClientObject&, const ClientObject&, int32_t, int32_t) { ++g_firstCalls; }
void Second(uint32_t, const ClientObject&, const ClientObject&, int32_t, int32_t) { ++g_secondCalls; }

TEST(Callback, SecondCallbackReplacesFirstOnAllThreads) {
    SetCSWrapperFuntion(&First);
    std::atomic<bool> swapped{false}, stop{false};
    std::atomic<int> afterSwap{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i)
        senders.emplace_back([&] {
            while (!stop) {
                bool s = swapped.load();
                RaiseClientEvent(LOG_D);
                if (s) ++afterSwap;
                std::this_thread::yield();
            }
        });
    while (g_firstCalls < 100) std::this_thread::yield();
    SetCSWrapperFuntion(&Second);
    int firstAtSwap = g_firstCalls.load();
    swapped = true;
    while (afterSwap < 200) std::this_thread::yield();
    int firstLater = g_firstCalls.load();
    stop = true;
    for (auto& t : senders) t.join();
    SetCSWrapperFuntion(nullptr);
    // Only events already on their way when the swap happened can still reach the first callback.
    EXPECT_LE(firstLater - firstAtSwap, 4);
    EXPECT_GE(g_secondCalls.load(), 200);
}

}  // namespace
