// Country plate formats: turning the recogniser's per-character hypotheses into a plate text.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace plate_engine {

// One character the recogniser emitted, with its best letter and digit alternatives.
struct CharHyp {
    char best = 0;          // the most likely plate character
    float pBest = 0.f;
    char bestLetter = 0;    // the most likely letter A-Z
    float pLetter = 0.f;
    char bestDigit = 0;     // the most likely digit 0-9
    float pDigit = 0.f;
    int left = 0, top = 0, width = 0, height = 0;  // box in pixels of the analysed image
    char sepBefore = 0;     // '-', '.' or ' ' when the recogniser saw one between this and the last character
    int foreign = 0;        // characters that no plate uses seen before this one (after it, for the last)
    std::array<float, 26> letters{};  // the probability of each letter A-Z
};

struct ReadChar {
    char ch = 0;
    float confidence = 0.f;
    int left = 0, top = 0, width = 0, height = 0;
};

struct FormatRead {
    std::string text;      // the plate text with the format's separators
    std::string iso;       // "VN", "PH", "JP", or empty when no format matched
    std::string country;   // "Vietnam", "Philippines", "Japan", or empty
    float confidence = 0.f;
    std::vector<ReadChar> chars;  // one per character of text that is a letter or digit
    bool valid = false;    // false: nothing worth reporting
};

// Weights 0..1 of the countries' formats; 0 turns a country's formats off. The countries of the
// highest weight are the site's own: their formats mend characters by position (a letter where the
// format has a letter, a digit where it has a digit). A text read in the format of another country
// is taken only as the recogniser read it, and never sure.
struct CountryWeights {
    float vietnam = 1.f;
    float philippines = 1.f;
    float japan = 1.f;
};

// The confidence that a reading in another country's format never exceeds.
constexpr float kOtherCountryConfidence = 0.25f;

// Reads one line (lines.size() == 1) or a two-line plate (top line first).
FormatRead MatchFormats(const std::vector<std::vector<CharHyp>>& lines, const CountryWeights& weights);

// Known look-alikes between letters and digits: the digit a letter is mistaken for, or 0.
char DigitLookAlike(char letter);
char LetterLookAlike(char digit);

}  // namespace plate_engine
