/*
 * Checks how a series of plate readings is turned into "in" or "out", along with the geometry
 * helpers behind that decision. Tests build a record, run it through Decide and compare the
 * direction, the still percentage, the move count and often the whole log line. The log carries
 * the up and down votes, so a change of its wording breaks these tests just as a change of the
 * voting does. The cases go from those where the camera's setting decides to those where local
 * motion, the service's positions or the Vietnam mode do.
 */
#include <gtest/gtest.h>

#include <string>

#include "alpr/VehicleDirection.h"
#include "analysis_test_helpers.h"

using namespace analysis_test;

namespace {

struct Outcome {
    bool in;
    float standStill;
    int16_t moves;
    std::string log;
};

// The record is taken by value: what the calculation writes into it is lost to the caller, and one
// record can be decided twice under different modes.
Outcome Decide(AnalyticsResultData d, bool vietnam = false) {
    // Zeroed first, so an output that the calculation leaves untouched reads as 0.
    Outcome o{};
    o.in = calc_vehicle_direction(d, o.standStill, o.moves, vietnam, o.log);
    return o;
}

// Readings of one plate at a fixed x of 400, starting at y = 50: 6 steps of 40 px give 50, 90,
// 130, 170, 210, 250. The record must have room for all the steps, as no limit is checked.
AnalyticsResultData MovingDown(int steps, int stepPx, bool inIsDown, bool priorityEnter) {
    AnalyticsResultData d = MakeMovingCopy({});
    for (int i = 0; i < steps; ++i) d.results[d.resultCount++] = MakeEntry({"51A-123.45", "VN", 0.95f, 400, 50 + i * stepPx});
    d.inMotionDirection = inIsDown;
    d.priorityEnter = priorityEnter;
    return d;
}

}  // namespace

TEST(VehicleDirection, DetectionOffGivesSettingWithAllReadingsAsMoves) {
    // The plate moves down 240 px, yet the answer is the setting, and moves is the full count of 7
    // readings rather than the 6 steps between them.
    auto d = MovingDown(7, 40, false, true);
    d.enableMotionDirectionDetect = false;
    auto o = Decide(d);
    EXPECT_FALSE(o.in);
    EXPECT_EQ(o.moves, 7);
    EXPECT_EQ(o.standStill, 0.0f);
    EXPECT_TRUE(o.log.empty());
}

TEST(VehicleDirection, OneReadingGivesSettingAndNoOutputs) {
    // A single reading has no step to judge, so the setting is returned and the log is not
    // checked.
    auto o = Decide(MovingDown(1, 40, true, true));
    EXPECT_TRUE(o.in);
    EXPECT_EQ(o.moves, 0);
    EXPECT_EQ(o.standStill, 0.0f);
}

TEST(VehicleDirection, SteadyDownwardMoveAgainstTheSetting) {
    // The motion is the same in every case, so the answer follows inIsDown alone; priorityEnter
    // changes just the log form when both are true. The five 40 px steps count 10 down, and 11
    // where down means in. The percentage is taken over numVec: 11 / 6 is 183.3333, so it can pass
    // 100.
    struct Case {
        bool inIsDown;
        bool priorityEnter;
        bool expectIn;
        std::string expectLog;
    };
    const Case cases[] = {
        {true, true, true,
         "Ket qua xac dinh huong, huong: in, up: 0, down: 11, numVec: 6, downPercent: 183.3333, standStill:0, move: 5, "
         "id: 7"},
        {false, true, false, "Ket qua xac dinh huong, up: 0, down: 10, numVec: 6, standStill:0, move : 5, id : 7"},
        {true, false, true, "Ket qua xac dinh huong, up: 0, down: 11, numVec: 6, standStill:0, move : 5, id : 7"},
        {false, false, false, "Ket qua xac dinh huong, up: 0, down: 10, numVec: 6, standStill:0, move : 5, id : 7"},
    };
    for (const auto& c : cases) {
        auto o = Decide(MovingDown(6, 40, c.inIsDown, c.priorityEnter));
        EXPECT_EQ(o.in, c.expectIn) << c.expectLog;
        EXPECT_EQ(o.moves, 5);
        EXPECT_EQ(o.log, c.expectLog);
    }
}

TEST(VehicleDirection, WritesTheTurnedPositionOfEveryUsedReading) {
    AnalyticsResultData d = MovingDown(3, 40, true, true);
    float s = 0;
    int16_t m = 0;
    std::string log;
    // Called directly, because Decide works on a copy and the ny values would be lost. They equal
    // y here: 50, 90, 130.
    calc_vehicle_direction(d, s, m, false, log);
    EXPECT_EQ(d.results[0].ny, 50);
    EXPECT_EQ(d.results[1].ny, 90);
    EXPECT_EQ(d.results[2].ny, 130);
}

TEST(VehicleDirection, PlateThatStaysPutDecidesBySetting) {
    // Twelve readings that wander a few pixels around (400, 300). No step counts as a move, and
    // the answer is "out" because the setting is false.
    AnalyticsResultData d = MakeMovingCopy({{400, 300}, {405, 303}, {402, 298}, {398, 301}, {401, 305}, {406, 300},
                                            {403, 296}, {399, 302}, {404, 299}, {400, 304}, {397, 300}, {402, 301}});
    d.inMotionDirection = false;
    auto o = Decide(d);
    EXPECT_FALSE(o.in);
    // 11 of the 12 readings count as still: 11 / 12 is 91.66667 percent. The log prints the same
    // value with a last digit of 6.
    EXPECT_FLOAT_EQ(o.standStill, 91.66667f);
    EXPECT_EQ(o.moves, 0);
    EXPECT_EQ(o.log, "Ket qua xac dinh huong, huong: out, up: 0, down: 0, numVec: 1, standStill:91.66666, move : 0, id : 7");
}

TEST(VehicleDirection, StillCountRisesWhileNearItsAnchorAndFallsWhenLeft) {
    // Three readings 5 px apart, then three 40 px apart: +1, +1, -1 -> 1 of 6 still.
    AnalyticsResultData d = MakeMovingCopy({{400, 100}, {400, 105}, {400, 110}, {400, 150}, {400, 190}, {400, 230}});
    auto o = Decide(d);
    EXPECT_FLOAT_EQ(o.standStill, 16.66667f);
    // One move for each 40 px step. The series holds 4 positions, one more than the moves, just as
    // 5 moves go with numVec 6 in the steady case.
    EXPECT_EQ(o.moves, 3);
    EXPECT_NE(o.log.find("numVec: 4"), std::string::npos) << o.log;
    EXPECT_EQ(d.results[1].ny, -1);  // small steps add nothing to the series
}

TEST(VehicleDirection, ConfirmedRemotePositionsDecideWhenFarEnoughApart) {
    struct Case {
        int secondRemoteY;
        bool expectIn;
        bool remoteDecides;
    };
    // The first remote y is 200, so the cases are 35 px and 30 px apart: 35 is enough to decide,
    // 30 is not, and then the setting gives "in".
    const Case cases[] = {{165, false, true}, {170, true, false}};
    for (const auto& c : cases) {
        // The local box does not move; the service's positions move up the picture.
        AnalyticsResultData d = MakeMovingCopy({{400, 300}, {400, 300}, {400, 300}});
        d.useOtherServerVA = true;
        d.inMotionDirection = true;
        // The middle reading gets no remote position and is left out, which is why bestNumVec is 2
        // although moves is 3.
        d.results[0].originalX = 380;
        d.results[0].originalY = 200;
        d.results[2].originalX = 380;
        d.results[2].originalY = static_cast<int16_t>(c.secondRemoteY);
        auto o = Decide(d);
        EXPECT_EQ(o.in, c.expectIn) << c.secondRemoteY;
        if (c.remoteDecides) {
            EXPECT_EQ(o.log, "Ket qua xac dinh huong, up: 1, down: 0, bestNumVec: 2, standStill:0, move : 3, id : 7");
            EXPECT_EQ(o.moves, 3);
            EXPECT_EQ(o.standStill, 0.0f);
        } else {
            EXPECT_EQ(o.log.find("bestNumVec"), std::string::npos) << o.log;
        }
    }
}

TEST(VehicleDirection, VietnamModeMonotoneSeriesDecidesAtOnce) {
    // Moving up 25 px per reading: five steps of weight 1, all the same way.
    auto d = MovingDown(6, 0, true, true);
    // Overwrites the flat series with 400, 375, 350, 325, 300, 275. Down means in here, so moving
    // up gives "out".
    for (int i = 0; i < 6; ++i) d.results[i].y = static_cast<int16_t>(400 - i * 25);
    auto o = Decide(d, true);
    EXPECT_FALSE(o.in);
    EXPECT_EQ(o.log, "Ket qua xac dinh huong, up: 5, down: 0, numVec: 6, standStill:0, move : 5, id : 7");
    // Vietnam mode's runs: a series of three or more steps of 10 px or more the same way counts extra
    // when the series is not all one way.
    AnalyticsResultData mixed = MakeMovingCopy({{400, 400}, {400, 375}, {400, 350}, {400, 325}, {400, 340}, {400, 315}});
    auto o2 = Decide(mixed, true);
    EXPECT_FALSE(o2.in);
    EXPECT_EQ(o2.log, "Ket qua xac dinh huong, up: 9, down: 1, numVec: 6, standStill:0, move : 4, id : 7");
    auto o3 = Decide(mixed, false);
    EXPECT_EQ(o3.log, "Ket qua xac dinh huong, up: 4, down: 1, numVec: 6, standStill:0, move : 4, id : 7");
}

TEST(VehicleDirection, Geometry) {
    struct AngleCase {
        int16_t pos;
        double deg;
    };
    // The angle falls as the position grows, passes 0 at 157 and stays at -55 from 320 on;
    // positions 0 and 1 give the same angle.
    for (auto c : {AngleCase{0, 54.649682}, {1, 54.649682}, {100, 19.968153}, {157, 0}, {163, -2.02454},
                   {240, -28.006135}, {320, -55}, {400, -55}})
        EXPECT_NEAR(convert_cam_pos_to_ang(c.pos), c.deg, 1e-6) << c.pos;

    // An exact quarter turn of (200, 100) about (100, 100) lands on (100, 200). The expected 99
    // and 199 pin the whole-number result, one below on each axis.
    auto p = move_point_to_angle(200, 100, 100, 100, 90);
    EXPECT_EQ(p.index, 99);
    EXPECT_EQ(p.y, 199);
    // This helper takes radians, unlike the degrees of the next one: 100 * cos(-30°) + 200 *
    // sin(-30°) = 86.6 - 100 = -13.4, cut to -13.
    EXPECT_EQ(get_y_after_rotate(100, 200, -30 * 0.017453293005625408), -13);
    EXPECT_EQ(get_y_after_angle(200, 100, 100, 100, 90), 199);
    EXPECT_FLOAT_EQ(calc_distance(0, 0, 3, 4), 5.0f);
    // Picture y grows downward, so a target 10 px higher gives a positive angle.
    EXPECT_FLOAT_EQ(calculate_angle(0, 0, 10, -10), 45.0f);
    EXPECT_FLOAT_EQ(calculate_angle(0, 0, -10, 0), 180.0f);
    SortAnalyticsResultData fresh;
    EXPECT_EQ(fresh.index, 0);
    EXPECT_EQ(fresh.y, -1);
}
