/*
 * Checks how one plate is chosen from a track's readings, by calling the choice functions directly
 * on hand-built copies, with no queue, thread or files. choose_vn_plate lets readings vote by
 * text, weighing confidence and text score, and choose_other_server_plate goes by answered
 * requests, plate width, confidence and position. Both return the chosen index, the outcome, one
 * record per reading and a picture fetched through a lookup function. The copy is passed so that
 * it can be changed, because the local choice may repair a reading in place. The score functions
 * behind the limits are checked at the end.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "alpr/ALPRCore.h"
#include "alpr/PlateTextChoice.h"
#include "analysis_test_helpers.h"

using namespace analysis_test;

namespace {

// Every image id names a stored 1024 x 576 image, except the ones listed as gone.
struct Images {
    // Only the keys matter: an id listed here counts as gone whatever its bool says.
    std::map<int, bool> gone;
    ImageLookup lookup() const {
        // The function keeps a pointer to this object, so the object must live as long as the
        // function is used. A temporary such as Images{}.lookup() works as an argument because it
        // lives until the full call has ended.
        return [this](int32_t id) {
            if (id <= 0 || gone.count(id)) return cv::Mat(0, 0, CV_8UC3);
            return cv::Mat(576, 1024, CV_8UC3, cv::Scalar(id % 255, 0, 0));
        };
    }
};

}  // namespace

TEST(PlateTextChoiceLocal, VoteCases) {
    struct Case {
        const char* name;
        AnalyticsResultData copy;
        // Without a winner, the summed list scores are compared with n / 1.5 * 10. Four readings
        // give the limit 26.7: 20 + 5 + 0 + 0 = 25 ends as NoResult, while 20 + 5 + 5 + 0 = 30
        // ends as NotFound. With three readings the limit is 20 and a sum of exactly 20 is enough.
        PlateOutcome outcome;
        int best;
        std::optional<std::string> text;
        float confidence;
    };
    // Readings with the same search key add up their text scores. In the case with a reading above
    // 0.9, the weak reading of the same text joins it, and 12 + 12 = 24 beats 9 + 9 = 18; with 12
    // alone it would lose.
    const Case cases[] = {
        {"one confident local reading", MakeCopy({{"51A-123.45", "VN", 0.95f, 100, 100, 21}}), PlateOutcome::Found, 0,
         "51A-123.45", 0.95f},
        {"one reading without country", MakeCopy({{"51A-123.45", "", 0.95f}}), PlateOutcome::NoResult, -1, std::nullopt, 0},
        {"weak reading supports a strong key",
         MakeCopy({{"51A-123.45", "VN", 0.95f, 100, 100, 21}, {"51A-123.45", "VN", 0.75f, 100, 100, 21},
                   {"51A-123.46", "VN", 0.85f, 100, 100, 21}}),
         PlateOutcome::Found, 0, "51A-123.45", 0.95f},
        {"tie goes to the higher confidence (added first)",
         MakeCopy({{"51A-111.11", "VN", 0.95f}, {"51A-222.22", "VN", 0.85f}}), PlateOutcome::Found, 0, "51A-111.11", 0.95f},
        {"tie goes to the higher confidence (added second)",
         MakeCopy({{"51A-111.11", "VN", 0.85f}, {"51A-222.22", "VN", 0.95f}}), PlateOutcome::Found, 1, "51A-222.22", 0.95f},
        {"tie with equal confidences goes to the key added second",
         MakeCopy({{"51A-111.11", "VN", 0.85f}, {"51A-222.22", "VN", 0.85f}}), PlateOutcome::Found, 1, "51A-222.22", 0.85f},
        // A plate the engine reads weakly from most distances: one reading of another text above
        // 0.8 outweighs any number of readings at or below it, unless a reading of the plate's
        // own text passes 0.8 too (and one above 0.9 gathers the weak readings behind it).
        {"a lone reading above 0.8 outweighs weaker readings of another text",
         MakeCopy({{"KEJ 1219", "VN", 0.78f, 100, 100, 12}, {"KEJ 1219", "VN", 0.79f, 100, 100, 12},
                   {"KEI 219", "VN", 0.83f, 100, 100, 9}, {"KEJ 1219", "VN", 0.8f, 100, 100, 12},
                   {"KEJ 1219", "VN", 0.78f, 100, 100, 12}, {"KEI 219", "VN", 0.58f, 100, 100, 9}}),
         PlateOutcome::Found, 2, "KEI 219", 0.83f},
        {"one reading of the plate's text above 0.8 outscores it",
         MakeCopy({{"KEJ 1219", "VN", 0.78f, 100, 100, 12}, {"KEI 219", "VN", 0.83f, 100, 100, 9},
                   {"KEJ 1219", "VN", 0.82f, 100, 100, 12}, {"KEJ 1219", "VN", 0.79f, 100, 100, 12}}),
         PlateOutcome::Found, 2, "KEJ 1219", 0.82f},
        {"a close reading above 0.9 gathers the weak ones",
         MakeCopy({{"KEJ 1219", "VN", 0.97f, 100, 100, 12}, {"KEI 219", "VN", 0.83f, 100, 100, 9},
                   {"KEI 219", "VN", 0.84f, 100, 100, 9}, {"KEJ 1219", "VN", 0.78f, 100, 100, 12}}),
         PlateOutcome::Found, 0, "KEJ 1219", 0.97f},
        {"weak readings only: last tier",
         MakeCopy({{"51A-123.45", "VN", 0.55f}, {"51A-123.45", "VN", 0.55f}, {"51A-999.99", "VN", 0.55f}}),
         PlateOutcome::Found, 0, "51A-123.45", 0.55f},
        {"repeated dash text becomes local",
         MakeCopy({{"51A-12345", ""}, {"51A-12345", ""}, {"51A-12345", ""}, {"51A-12345", ""}, {"51A-12345", ""}}),
         PlateOutcome::Found, 3, "51A-12345", 0.98f},
        {"no winner, list score below n/1.5*10",
         MakeCopy({{"51A123", ""}, {"5A1", ""}, {"AB", ""}, {"AB", ""}}), PlateOutcome::NoResult, -1, std::nullopt, 0},
        {"no winner, list score reaches n/1.5*10",
         MakeCopy({{"51A123", ""}, {"5A1", ""}, {"5A1", ""}, {"AB", ""}}), PlateOutcome::NotFound, -1, std::nullopt, 0.4f},
        {"no winner with three readings exactly at the limit 20",
         MakeCopy({{"51A123", ""}, {"AB", ""}, {"AB", ""}}), PlateOutcome::NotFound, -1, std::nullopt, 0.4f},
        {"no winner with three readings below the limit",
         MakeCopy({{"5A1", ""}, {"5A1", ""}, {"5A1", ""}}), PlateOutcome::NoResult, -1, std::nullopt, 0},
    };
    Images images;
    for (const auto& c : cases) {
        // The choice can write into its copy, so the table entry is duplicated and stays as
        // declared.
        AnalyticsResultData d = c.copy;
        PlateChoice ch = choose_vn_plate(d, images.lookup());
        EXPECT_EQ(ch.outcome, c.outcome) << c.name;
        // Without a result the remaining fields carry no meaning and are not compared.
        if (ch.outcome == PlateOutcome::NoResult) continue;
        EXPECT_EQ(ch.best, c.best) << c.name;
        EXPECT_EQ(ch.licensePlateNumber, c.text) << c.name;
        EXPECT_FLOAT_EQ(ch.confidence, c.confidence) << c.name;
        EXPECT_EQ(ch.notFoundPlate, c.outcome == PlateOutcome::NotFound) << c.name;
        EXPECT_EQ(ch.records.size(), static_cast<size_t>(d.resultCount)) << c.name;
    }
}

TEST(PlateTextChoiceLocal, TotalsStayWithTheRepresentative) {
    auto d = MakeCopy({{"51A-123.45", "VN", 0.95f, 100, 100, 21},
                       {"51A-123.45", "VN", 0.75f, 100, 100, 21},
                       {"51A-123.46", "VN", 0.85f, 100, 100, 21}});
    PlateChoice ch = choose_vn_plate(d, Images{}.lookup());
    ASSERT_EQ(ch.records.size(), 3u);
    // The weak second reading adds its 21 to the first one's 21, giving 42, and keeps 0 itself.
    // The other text stays at 21.
    EXPECT_EQ(ch.records[0]->totalScore, 42);
    EXPECT_EQ(ch.records[1]->totalScore, 0);
    EXPECT_EQ(ch.records[2]->totalScore, 21);
    EXPECT_EQ(*ch.records[0]->licensePlateSearch, "51A12345");
    EXPECT_EQ(*ch.records[0]->licensePlate, "51A-123.45");
    EXPECT_TRUE(ch.records[0]->isVN);
    // A reading marked local scores a flat 10, whatever its position or size.
    EXPECT_EQ(ch.records[0]->score, 10);
    EXPECT_EQ(ch.consoleLine, "plate = 51A-123.45, confidence = 0.95, country = VN");
    EXPECT_EQ(ch.mainImageId, 1);
    EXPECT_EQ(ch.image.cols, 1024);

    // A stronger later reading takes over its key's total; the earlier one keeps what it had.
    auto d2 = MakeCopy({{"51A-123.45", "VN", 0.85f, 100, 100, 21}, {"51A-123.45", "VN", 0.95f, 100, 100, 10}});
    PlateChoice ch2 = choose_vn_plate(d2, Images{}.lookup());
    // The first reading keeps the 21 it had when it was replaced. The second takes that over and
    // adds its own 10, which makes 31, and so becomes the representative of the key.
    EXPECT_EQ(ch2.records[0]->totalScore, 21);
    EXPECT_EQ(ch2.records[1]->totalScore, 31);
    EXPECT_EQ(ch2.best, 1);
}

TEST(PlateTextChoiceLocal, RepairChangesOnlyTheDecisiveSighting) {
    auto d = MakeCopy({{"51A-12345", ""}, {"51A-12345", ""}, {"51A-12345", ""}, {"51A-12345", ""}, {"51A-12345", ""}});
    choose_vn_plate(d, Images{}.lookup());
    // The fourth of five equal sightings is the one changed: it gets the country, the local mark
    // and a confidence raised from 0.9 to 0.98. The change is made in the caller's copy, where
    // later steps can see it.
    EXPECT_STREQ(d.results[3].countryCode, "VN");
    EXPECT_FLOAT_EQ(d.results[3].confidence, 0.98f);
    EXPECT_TRUE(d.results[3].isVN);
    EXPECT_STREQ(d.results[4].countryCode, "");
    // Low text scores and texts without a dash are never repaired.
    auto low = MakeCopy({{"51A-12345", "", 0.9f, 100, 100, 9}, {"51A-12345", "", 0.9f, 100, 100, 9},
                         {"51A-12345", "", 0.9f, 100, 100, 9}});
    EXPECT_EQ(choose_vn_plate(low, Images{}.lookup()).best, -1);
}

TEST(PlateTextChoiceLocal, LogEntryListsEveryReading) {
    auto d = MakeCopy({{"51A-123.45", "", 0.95f, 12, 34, 21, 5}});
    PlateChoice ch = choose_vn_plate(d, Images{}.lookup());
    // The entry is compared as a whole, a header followed by one line per reading, so a change of
    // wording, spacing or number format shows up here. The reading has no country and gathers no
    // votes, hence score 0, index -1 and count 0.
    EXPECT_EQ(ch.logEntry,
              "Nhan dien duoc bien so cameraId 3, numResult: 1, score: 0, best index: -1, count: 0, id: 7"
              "\n Res 0: 0.95, x = 12, y = 34, plate = 51A-123.45, score = 21, vn = False, matIndex = 5, ny = -1");
    auto d2 = MakeCopy({{"51A-123.45", "VN", 0.95f}, {"51A-123.45", "VN", 0.9f}});
    EXPECT_NE(choose_vn_plate(d2, Images{}.lookup()).logEntry.find("best index: 0, count: 2, id: 7"), std::string::npos);
}

TEST(PlateTextChoiceLocal, PictureFallsBackToAnotherStoredImage) {
    struct Case {
        const char* name;
        AnalyticsResultData copy;
        std::map<int, bool> gone;
        int expectMainId;
    };
    // In the second case image 4 is gone. The reading at y = 10 lies in the top tenth of the
    // picture, which ends at 576 / 10 = 57.6, and is passed over; the one at y = 60 lies below it,
    // so image 6 is used.
    const Case cases[] = {
        {"best image stored", MakeCopy({{"51A-123.45", "VN", 0.95f, 100, 100, 21, 4}, {"X", "", 0.5f, 100, 100, 0, 5}}),
         {}, 4},
        {"best image gone: first record passing the position pass",
         MakeCopy({{"51A-123.45", "VN", 0.95f, 100, 100, 21, 4}, {"51A-123.45", "VN", 0.6f, 100, 10, 21, 5},
                   {"51A-123.45", "VN", 0.6f, 100, 60, 21, 6}}),
         {{4, true}}, 6},
        {"every image gone", MakeCopy({{"51A-123.45", "VN", 0.95f, 100, 100, 21, 4}}), {{4, true}}, -1},
    };
    for (const auto& c : cases) {
        AnalyticsResultData d = c.copy;
        Images images{c.gone};
        PlateChoice ch = choose_vn_plate(d, images.lookup());
        // A replaced picture does not move the choice: the index still names the reading that won
        // the vote, even when no image is left.
        EXPECT_EQ(ch.best, 0) << c.name;
        EXPECT_EQ(ch.mainImageId, c.expectMainId) << c.name;
        EXPECT_EQ(ch.image.empty(), c.expectMainId == -1) << c.name;
    }
}

namespace {

AnalyticsResultData OutsideCopy(int n) {
    AnalyticsResultData d = MakeCopy({});
    // Reading i lies in image i + 1. The boxes start at 20, 20, inside the top and left tenth of
    // the rectangle, so a test has to move a reading before it can win by position.
    for (int i = 0; i < n; ++i) d.results[d.resultCount++] = MakeEntry({"ABC" + std::to_string(i), "", 0.5f, 20, 20, 6, i + 1});
    for (int i = 0; i < n; ++i) d.results[i].isVN = false;
    d.useOtherServerVA = true;
    return d;
}

void Answer(AnalyzeResult& e, int plateWidth, float conf) {
    // Brings a reading into the state of an accepted answer. The id is derived from the image id,
    // so reading 5, in image 6, gets 106.
    e.detectionIndex = 100 + e.matIndex;
    e.isWaitingServer = false;
    e.isVN = true;
    e.plateWidth = static_cast<int16_t>(plateWidth);
    e.confidence = conf;
}

}  // namespace

TEST(PlateTextChoiceOutside, Cases) {
    Images images;
    // Fewer than 20 readings and none answered: no result; one accepted answer: a result.
    auto d = OutsideCopy(12);
    EXPECT_EQ(choose_other_server_plate(d, images.lookup()).outcome, PlateOutcome::NoResult);
    Answer(d.results[5], 0, 0.9f);
    d.results[5].y = 200;
    auto ch = choose_other_server_plate(d, images.lookup());
    EXPECT_EQ(ch.outcome, PlateOutcome::Found);
    EXPECT_EQ(ch.best, 5);
    // As in the delivered result, a found plate is named by its index alone; text and confidence
    // stay unfilled.
    EXPECT_FALSE(ch.licensePlateNumber.has_value());
    EXPECT_EQ(ch.confidence, 0.0f);
    EXPECT_FALSE(ch.notFoundPlate);
    EXPECT_EQ(ch.records[0]->totalScore, -1);  // no plate width came with it
    EXPECT_EQ(ch.records[5]->JPDetectionIndex, 106);

    // 25 readings, none local: not found with entry 0's text; best by position.
    auto d25 = OutsideCopy(25);
    d25.results[7].x = 150;
    d25.results[7].y = 80;
    d25.results[9].x = 300;
    d25.results[9].y = 300;
    auto nf = choose_other_server_plate(d25, images.lookup());
    EXPECT_EQ(nf.outcome, PlateOutcome::NotFound);
    EXPECT_FLOAT_EQ(nf.confidence, 0.4f);
    // The text comes from entry 0 although the index names reading 7.
    EXPECT_EQ(nf.licensePlateNumber, "ABC0");
    EXPECT_EQ(nf.licensePlateNumberSearch, "ABC0");
    // Readings 7 and 9 both lie clear of the top and left edges, and the earlier one is taken. Its
    // image id is 7 + 1 = 8.
    EXPECT_EQ(nf.best, 7);
    EXPECT_EQ(nf.mainImageId, 8);

    // Plate widths 120 and 140, the 140 one in the top 10 % of the rectangle: pass 1 takes 120.
    auto dw = OutsideCopy(4);
    Answer(dw.results[1], 120, 0.9f);
    dw.results[1].y = 200;
    Answer(dw.results[2], 140, 0.9f);
    dw.results[2].y = 40;
    auto w = choose_other_server_plate(dw, images.lookup());
    // The wider plate loses because of its place: y = 40 is above the line at 57.6, so the first
    // pass skips it and takes the 120 one at y = 200.
    EXPECT_EQ(w.best, 1);
    EXPECT_EQ(w.outcome, PlateOutcome::Found);

    // Without plate widths: the first local reading above 0.9, else 0.85 ...
    auto dc = OutsideCopy(4);
    dc.results[1].isVN = true;
    dc.results[1].confidence = 0.86f;
    dc.results[2].isVN = true;
    dc.results[2].confidence = 0.88f;
    dc.results[3].isVN = true;
    dc.results[3].confidence = 0.95f;
    dc.results[3].detectionIndex = 9;
    // The limit of 0.9 is tried on all the readings first, so 0.95 at index 3 wins over earlier
    // readings that pass only 0.85.
    EXPECT_EQ(choose_other_server_plate(dc, images.lookup()).best, 3);
    dc.results[3].confidence = 0.5f;
    // With 0.9 out of reach the first reading above 0.85 is taken, not the best one: 0.86 at index
    // 1 comes before 0.88 at index 2.
    EXPECT_EQ(choose_other_server_plate(dc, images.lookup()).best, 1);

    // Nothing chosen and fewer than 3 readings: no result.
    auto d2 = OutsideCopy(2);
    // A request id alone does not count as an answer; the reading is still not marked local, so it
    // cannot be chosen.
    d2.results[0].detectionIndex = 9;
    EXPECT_EQ(choose_other_server_plate(d2, images.lookup()).outcome, PlateOutcome::NoResult);
}

TEST(PlateTextChoiceOutside, PictureIsADeepCopyAndFallsBack) {
    cv::Mat stored(100, 200, CV_8UC3, cv::Scalar(1, 2, 3));
    // Copying a cv::Mat shares its pixels, so the lookup hands out the buffer of the stored image
    // itself. A different data pointer in the result proves a real copy, which stays valid after
    // the stored image is given back.
    ImageLookup lookup = [&](int32_t id) { return id == 3 ? stored : cv::Mat(0, 0, CV_8UC3); };
    // Of 21 readings only the one in image 3 has a picture, so the chosen reading 0, in image 1,
    // must borrow it.
    auto d = OutsideCopy(21);
    auto ch = choose_other_server_plate(d, lookup);
    ASSERT_FALSE(ch.image.empty());
    EXPECT_NE(ch.image.data, stored.data);
    EXPECT_EQ(ch.best, 0);  // the fallback image does not change the chosen reading
}

TEST(PlateTextChoiceOutside, LogEntryAfterDirection) {
    auto d = OutsideCopy(1);
    d.results[0].isVN = true;
    d.results[0].ny = 42;
    // The index and the direction are passed in, so the entry can be written once both are known;
    // false prints as out. The ny value of each reading is printed as it stands in the copy.
    EXPECT_EQ(other_server_log_entry(d, 0, false),
              "Ket qua camId: 3, numResult: 1, huong: out, best index: 0, id: 7"
              "\n Res 0: 0.5, x = 20, y = 20, plate = ABC0, score = 6, vn = True, matIndex = 1, ny = 42");
}

TEST(PlateScores, ScoreTables) {
    struct One {
        std::string plate;
        bool isVN;
        int y, w, h;
        int expect;
    };
    // The row scoring 6 is the base for those after it, which change one thing each: a letter at
    // the end, a text cut to two characters, y = 0 and a width of 4. Each of these alone brings
    // the score down to 0.
    for (const auto& c : {One{"51A12345", true, 0, 0, 0, 10}, One{"51A12345", false, 10, 100, 30, 6},
                          One{"51A1234X", false, 10, 100, 30, 0}, One{"51", false, 10, 100, 30, 0},
                          One{"51A12345", false, 0, 100, 30, 0}, One{"51A12345", false, 10, 4, 30, 0}}) {
        AnalyzeResultCS r;
        r.licensePlateSearch = c.plate;
        r.isVN = c.isVN;
        r.y = c.y;
        EXPECT_EQ(calc_score2(r, c.w, c.h, false), c.expect) << c.plate;
    }
    struct List {
        std::string search;
        int expect;
    };
    // These are the contributions that the not-found limit adds up: 20 for 51A123, 5 for 5A1 and
    // nothing for AB.
    for (const auto& c : {List{"51A12345", 40}, List{"51A123", 20}, List{"5A1", 5}, List{"AB", 0}, List{"5A12", 5},
                          List{"ABC1234", 30}, List{"12A1234X", 15}}) {
        auto r = std::make_shared<AnalyzeResultCS>();
        r->licensePlateSearch = c.search;
        // A list of one makes the total equal to the score of that single text.
        EXPECT_EQ(calc_score(std::vector<std::shared_ptr<AnalyzeResultCS>>{r}, false), c.expect) << c.search;
    }
    // Dash, dot and space are dropped and the letters and digits keep their order, so differently
    // punctuated readings of one plate share a key.
    EXPECT_EQ(plate_search_key("51A-123.45 X"), "51A12345X");
}
