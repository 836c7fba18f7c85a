// Reading a fixed number of characters from a recogniser's per-step probabilities.
#if ZELMOR_HAVE_PLATE_READER
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "PlateReader.h"

using namespace plate_engine;

namespace {

int Index(char c) { return c >= '0' && c <= '9' ? 26 + (c - '0') : std::toupper(c) - 'A'; }

// Steps written one character each: '_' no character, an upper-case letter or a digit a clear
// character (0.9), a lower-case letter a faint one (0.3, the rest no character).
void Steps(const std::string& steps, std::vector<std::array<float, 36>>& lp, std::vector<float>& lg) {
    lp.clear();
    lg.clear();
    for (char s : steps) {
        std::array<float, 36> p;
        p.fill(0.001f);
        if (s != '_') p[static_cast<size_t>(Index(s))] = std::islower(static_cast<unsigned char>(s)) ? 0.3f : 0.9f;
        float sum = 0;
        for (float v : p) sum += v;
        std::array<float, 36> l;
        for (size_t i = 0; i < 36; ++i) l[i] = std::log(p[i]);
        lp.push_back(l);
        lg.push_back(std::log(1.f - sum));
    }
}

struct DecodeCase {
    const char* name;
    const char* steps;
    size_t n;
    const char* text;   // expected characters; empty: no reading
    const char* split;  // per place, '1' where it was split off a run of the same character
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, ReadsExactlyTheAskedNumberOfCharacters) {
    const DecodeCase& c = GetParam();
    std::vector<std::array<float, 36>> lp;
    std::vector<float> lg;
    Steps(c.steps, lp, lg);
    const auto places = DecodeCharacters(lp, lg, c.n);
    std::string text, split;
    for (auto& p : places) {
        text += p.ch;
        split += p.split ? '1' : '0';
        EXPECT_LE(p.first, p.last);
    }
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(split, c.split);
    for (size_t i = 1; i < places.size(); ++i) EXPECT_LT(places[i - 1].last, places[i].first) << "places overlap";
}

INSTANTIATE_TEST_SUITE_P(Table, Decode, ::testing::Values(
    DecodeCase{"AsSeen", "_99_77_", 2, "97", "00"},
    DecodeCase{"EqualNeighboursRunTogether", "_9999_7_", 3, "997", "010"},
    DecodeCase{"EqualNeighboursApart", "_99_99_", 2, "99", "00"},
    DecodeCase{"FaintCharacterUnderTheBlank", "_5_a_7_", 3, "5A7", "000"},
    DecodeCase{"OneStepEach", "5A7", 3, "5A7", "000"},
    DecodeCase{"MoreThanTheStepsHold", "_5", 3, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Decode, PlacesCoverTheirSteps) {
    std::vector<std::array<float, 36>> lp;
    std::vector<float> lg;
    Steps("__88__1_", lp, lg);
    const auto places = DecodeCharacters(lp, lg, 2);
    ASSERT_EQ(places.size(), 2u);
    EXPECT_EQ(places[0].first, 2);
    EXPECT_EQ(places[0].last, 3);
    EXPECT_EQ(places[1].first, 6);
    EXPECT_EQ(places[1].last, 6);
}

}  // namespace
#endif
