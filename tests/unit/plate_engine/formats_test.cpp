// Country formats: from the recogniser's characters to plate texts.
#if ZELMOR_HAVE_PLATE_READER
#include <gtest/gtest.h>

#include "PlateFormats.h"

using namespace plate_engine;

namespace {

// A line as the recogniser would give it: "51F-123.45" gives 8 characters, with '-' and '.' seen
// before the characters that follow them; '?' before a character marks it unsure (0.5).
std::vector<CharHyp> Line(const std::string& s, float p = 0.99f) {
    std::vector<CharHyp> out;
    char sep = 0;
    bool unsure = false;
    for (char c : s) {
        if (c == '-' || c == '.' || c == ' ') {
            sep = c;
            continue;
        }
        if (c == '?') {
            unsure = true;
            continue;
        }
        CharHyp h;
        h.best = c;
        h.pBest = unsure ? 0.5f : p;
        const bool digit = c >= '0' && c <= '9';
        h.bestDigit = digit ? c : '0';
        h.pDigit = digit ? h.pBest : 0.001f;
        h.bestLetter = digit ? 'A' : c;
        h.pLetter = digit ? 0.001f : h.pBest;
        h.letters[static_cast<size_t>(h.bestLetter - 'A')] = h.pLetter;
        if (c == 'O') h.letters['D' - 'A'] = 0.005f;  // the letter an O most often is on plates without one
        h.sepBefore = out.empty() ? 0 : sep;
        h.left = static_cast<int>(out.size()) * 10 + 7;
        sep = 0;
        unsure = false;
        out.push_back(h);
    }
    return out;
}

}  // namespace

TEST(PlateFormats, Table) {
    struct Case {
        std::vector<std::string> lines;
        const char* text;
        const char* iso;
        float minConf, maxConf;
    };
    const Case cases[] = {
        {{"51F-123.45"}, "51F-123.45", "VN", 0.95f, 1.f},
        {{"51F-1234"}, "51F-1234", "VN", 0.95f, 1.f},
        {{"30A-123.45"}, "30A-123.45", "VN", 0.95f, 1.f},
        {{"51F12345"}, "51F-123.45", "VN", 0.8f, 1.f},             // separators not seen: a little less sure
        {{"59-X1", "123.45"}, "59X1-123.45", "VN", 0.95f, 1.f},
        {{"59-X1", "1234"}, "59X1-1234", "VN", 0.95f, 1.f},
        {{"29-BN", "023.71"}, "29BN-023.71", "VN", 0.95f, 1.f},  // a two-letter series
        {{"51A", "123.45"}, "51A-123.45", "VN", 0.95f, 1.f},    // a square car plate
        {{"51A", "1234"}, "51A-1234", "VN", 0.95f, 1.f},
        {{"60LD-001.30"}, "60LD-001.30", "VN", 0.9f, 1.f},
        {{"29O-502.50"}, "29D-502.50", "VN", 0.5f, 0.9f},         // no O in a Vietnamese series
        {{"ABC 1234"}, "ABC 1234", "PH", 0.95f, 1.f},
        {{"ABC 123"}, "ABC 123", "PH", 0.95f, 1.f},
        {{"1234 AB"}, "1234 AB", "PH", 0.95f, 1.f},
        {{"123 ABC"}, "123 ABC", "PH", 0.95f, 1.f},
        {{"500", "12-34"}, "500 12-34", "JP", 0.95f, 1.f},
        {{"33", "12-34"}, "33 12-34", "JP", 0.95f, 1.f},
        {{"500", "1234"}, "500 12-34", "JP", 0.5f, 0.8f},           // a JP serial shows its dash
        {{"51F-12O.45"}, "51F-120.45", "VN", 0.5f, 0.9f},          // O in a digit place
        {{"5?1F-123.45"}, "51F-123.45", "VN", 0.3f, 0.7f},          // one unsure character
        {{"151F-123.45"}, "51F-123.45", "VN", 0.6f, 0.9f},          // the frame read as a 1
        {{"TOYOTA"}, "TOY 014", "PH", 0.f, 0.8f},                   // a word is not a sure plate
        {{"AB12"}, "AB12", "", 0.f, 0.6f},                          // no format
        {{"HELLO"}, "", "", 0.f, 0.f},                              // not plate-like at all
        {{"0903123456"}, nullptr, nullptr, 0.f, 0.4f},              // a phone number: never sure
    };
    for (const auto& c : cases) {
        std::vector<std::vector<CharHyp>> lines;
        std::string name;
        for (auto& l : c.lines) {
            lines.push_back(Line(l));
            name += l + " / ";
        }
        SCOPED_TRACE(name);
        FormatRead r = MatchFormats(lines, {});
        if (c.text) EXPECT_EQ(r.text, c.text);
        if (c.iso) EXPECT_EQ(r.iso, c.iso);
        EXPECT_GE(r.confidence, c.minConf);
        EXPECT_LE(r.confidence, c.maxConf);
        if (r.valid && !r.iso.empty()) {
            size_t slots = 0;
            for (char ch : r.text) slots += std::isalnum(static_cast<unsigned char>(ch)) != 0;
            EXPECT_EQ(r.chars.size(), slots) << "one element per character";
        }
    }
}

TEST(PlateFormats, WeightsTurnCountriesOff) {
    CountryWeights w;
    w.philippines = 0;
    FormatRead r = MatchFormats({Line("ABC 1234")}, w);
    EXPECT_NE(r.iso, "PH");
    EXPECT_LT(r.confidence, 0.7f) << "only a forced reading in another format";
    EXPECT_EQ(MatchFormats({Line("51F-123.45")}, w).iso, "VN");
}

TEST(PlateFormats, ElementsCarryTheLeftEdge) {
    FormatRead r = MatchFormats({Line("51F-123.45")}, {});
    ASSERT_EQ(r.chars.size(), 8u);
    for (size_t i = 0; i < r.chars.size(); ++i) EXPECT_EQ(r.chars[i].left, static_cast<int>(i) * 10 + 7);
}
#endif
