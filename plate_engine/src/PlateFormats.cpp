#include "PlateFormats.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

namespace plate_engine {

namespace {

// A format: the lines as drawn on the plate (L a letter, D a digit, anything else a separator)
// and the text they make (every L or D of `out` takes the next character, top line first).
struct Pattern {
    const char* iso;
    const char* country;
    const char* top;
    const char* bottom;  // empty for a one-line plate
    const char* out;
    float missingDash;   // factor when a '-' the format draws was not seen
    float prior = 1.f;   // rarer formats are a little less sure
};

const Pattern kPatterns[] = {
    // Vietnam: cars (one line, or the series over the number on square plates) and motorbikes (the
    // province and series over the number).
    {"VN", "Vietnam", "DDL-DDD.DD", "", "DDL-DDD.DD", 0.92f},
    {"VN", "Vietnam", "DDL-DDDD", "", "DDL-DDDD", 0.92f},
    {"VN", "Vietnam", "DDLL-DDD.DD", "", "DDLL-DDD.DD", 0.92f, 0.95f},
    {"VN", "Vietnam", "DDLL-DDDD", "", "DDLL-DDDD", 0.92f, 0.93f},
    {"VN", "Vietnam", "DDL", "DDD.DD", "DDL-DDD.DD", 0.92f},
    {"VN", "Vietnam", "DDL", "DDDD", "DDL-DDDD", 0.92f},
    {"VN", "Vietnam", "DDLL", "DDD.DD", "DDLL-DDD.DD", 0.92f, 0.95f},
    {"VN", "Vietnam", "DD-LD", "DDD.DD", "DDLD-DDD.DD", 0.92f},
    {"VN", "Vietnam", "DD-LD", "DDDD", "DDLD-DDDD", 0.92f},
    {"VN", "Vietnam", "DD-LL", "DDD.DD", "DDLL-DDD.DD", 0.92f},
    {"VN", "Vietnam", "DD-LL", "DDDD", "DDLL-DDDD", 0.92f, 0.97f},
    // Philippines: cars, then motorcycles.
    {"PH", "Philippines", "LLL DDDD", "", "LLL DDDD", 0.92f},
    {"PH", "Philippines", "LLL DDD", "", "LLL DDD", 0.92f},
    {"PH", "Philippines", "DDDD LL", "", "DDDD LL", 0.92f, 0.97f},
    {"PH", "Philippines", "DDD LLL", "", "DDD LLL", 0.92f, 0.97f},
    {"PH", "Philippines", "LLL", "DDDD", "LLL DDDD", 0.92f},
    {"PH", "Philippines", "DDDD", "LL", "DDDD LL", 0.92f},
    {"PH", "Philippines", "DDD", "LLL", "DDD LLL", 0.92f},
    // Japan: class number over the serial number, whose dash is large and clear.
    {"JP", "Japan", "DDD", "DD-DD", "DDD DD-DD", 0.78f},
    {"JP", "Japan", "DD", "DD-DD", "DD DD-DD", 0.78f},
};

// The letters a country's plates use in their letter places.
const char* CountryLetters(const std::string& iso) {
    // Vietnamese series never use I, J, O, Q or W (they would be mistaken for digits and each other).
    if (iso == "VN") return "ABCDEFGHKLMNPRSTUVXYZ";
    return "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
}

// The slots (L and D) of a drawn line, and the separator drawn before each.
void Slots(const char* drawn, std::string& slots, std::string& seps) {
    char sep = 0;
    for (const char* c = drawn; *c; ++c) {
        if (*c == 'L' || *c == 'D') {
            slots += *c;
            seps += sep ? sep : '\0';
            sep = 0;
        } else {
            sep = *c;
        }
    }
}

// How far the separators the recogniser saw agree with the ones the format draws.
float SeparatorFactor(const std::vector<CharHyp>& line, size_t from, const std::string& seps, float missingDash) {
    float f = 1.f;
    for (size_t k = 1; k < seps.size() && from + k < line.size(); ++k) {
        const char want = seps[k], seen = line[from + k].sepBefore;
        if (want == '-' && seen != '-') f *= missingDash;
        else if (want == '.' && seen == 0) f *= 0.96f;
        else if (want == 0 && (seen == '-' || seen == '.')) f *= 0.9f;
    }
    return f;
}

bool IsLetter(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The character a slot of the given kind takes from a hypothesis, and how sure it is; `mended` is
// set when that is not the recogniser's own choice.
ReadChar Choose(const CharHyp& h, char kind, const char* letters, bool& mended) {
    ReadChar r;
    r.left = h.left;
    r.top = h.top;
    r.width = h.width;
    r.height = h.height;
    const bool wantDigit = kind == 'D';
    auto allowed = [&](char c) { return IsLetter(c) && std::strchr(letters, c) != nullptr; };
    if (wantDigit ? IsDigit(h.best) : allowed(h.best)) {
        r.ch = h.best;
        r.confidence = h.pBest;
        return r;
    }
    mended = true;
    if (wantDigit) {
        r.ch = h.bestDigit;
        r.confidence = h.pDigit;
    } else {
        r.ch = 0;
        r.confidence = 0;
        for (const char* c = letters; *c; ++c) {
            const float p = h.letters[static_cast<size_t>(*c - 'A')];
            if (r.ch == 0 || p > r.confidence) r.ch = *c, r.confidence = p;
        }
    }
    char alike = wantDigit ? DigitLookAlike(h.best) : LetterLookAlike(h.best);
    // A letter the country never uses in that place: its look-alike that it does use.
    if (!wantDigit && IsLetter(h.best)) alike = h.best == 'O' || h.best == 'Q' ? 'D' : 0;
    if (alike && (wantDigit || allowed(alike))) {
        // A look-alike of the model's choice: the format decides, so the reading is far less sure
        // (otherwise words such as "TOYOTA" become plates).
        const bool common = (h.best == 'O' && alike == '0') || (h.best == '0' && alike == 'O') ||
                            (h.best == 'I' && alike == '1') || (h.best == '1' && alike == 'I') ||
                            (h.best == 'O' && alike == 'D');
        const float p = h.pBest * (common ? 0.75f : 0.55f);
        if (p > r.confidence) {
            r.ch = alike;
            r.confidence = p;
        }
    }
    return r;
}

float Weight(const Pattern& p, const CountryWeights& w) {
    const std::string iso = p.iso;
    if (iso == "VN") return w.vietnam;
    if (iso == "PH") return w.philippines;
    return w.japan;
}

// Reads `line` against `slots`; when the line has one character more than the slots, tries
// dropping the first or the last one (frames are often read as a 1 or a 0 at either end).
bool FillSlots(const std::vector<CharHyp>& line, const char* drawn, float missingDash, const char* letters,
               std::vector<ReadChar>& out, float& penalty, bool& mended) {
    std::string slotText, seps;
    Slots(drawn, slotText, seps);
    const char* slots = slotText.c_str();
    const size_t n = slotText.size();
    bool mendedAt[2] = {false, false};
    auto fill = [&](size_t from) {
        std::vector<ReadChar> r;
        r.reserve(n);
        for (size_t i = 0; i < n; ++i) r.push_back(Choose(line[from + i], slots[i], letters, mendedAt[from]));
        return r;
    };
    auto score = [](const std::vector<ReadChar>& r) {
        float s = 0;
        for (auto& c : r) s += c.confidence;
        return s;
    };
    if (line.size() == n) {
        out = fill(0);
        penalty = SeparatorFactor(line, 0, seps, missingDash);
        mended = mended || mendedAt[0];
        return true;
    }
    if (line.size() == n + 1 && n >= 3) {
        auto a = fill(0), b = fill(1);
        // Only drop a character the model was unsure of or that is a frame-like 1/0/I.
        auto droppable = [](const CharHyp& h) {
            return h.pBest < 0.6f || h.best == '1' || h.best == 'I' || h.best == '0' || h.best == 'L';
        };
        const bool dropLast = droppable(line.back()), dropFirst = droppable(line.front());
        if (!dropLast && !dropFirst) return false;
        if (dropLast && (!dropFirst || score(a) >= score(b))) {
            out = std::move(a);
            penalty = 0.9f * SeparatorFactor(line, 0, seps, missingDash);
            mended = mended || mendedAt[0];
        } else {
            out = std::move(b);
            penalty = 0.9f * SeparatorFactor(line, 1, seps, missingDash);
            mended = mended || mendedAt[1];
        }
        return true;
    }
    return false;
}

std::string RawText(const std::vector<std::vector<CharHyp>>& lines) {
    std::string s;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) s += ' ';
        for (auto& h : lines[i]) s += h.best;
    }
    return s;
}

}  // namespace

char DigitLookAlike(char c) {
    switch (c) {
        case 'O': case 'D': case 'Q': case 'U': return '0';
        case 'I': case 'L': case 'J': case 'T': return '1';
        case 'Z': return '2';
        case 'A': return '4';
        case 'S': return '5';
        case 'G': case 'C': return '6';
        case 'B': return '8';
        default: return 0;
    }
}

char LetterLookAlike(char c) {
    switch (c) {
        case '0': return 'O';
        case '1': return 'I';
        case '2': return 'Z';
        case '4': return 'A';
        case '5': return 'S';
        case '6': return 'G';
        case '7': return 'T';
        case '8': return 'B';
        default: return 0;
    }
}

FormatRead MatchFormats(const std::vector<std::vector<CharHyp>>& lines, const CountryWeights& weights) {
    FormatRead best;
    float bestRank = -1.f;
    if (lines.empty() || lines.size() > 2) return best;
    const float siteWeight = std::max({weights.vietnam, weights.philippines, weights.japan});
    for (const auto& p : kPatterns) {
        const bool twoLines = p.bottom[0] != 0;
        if (twoLines != (lines.size() == 2)) continue;
        const float w = Weight(p, weights);
        if (w <= 0.f) continue;
        const bool own = w >= siteWeight;
        const char* letters = CountryLetters(p.iso);
        std::vector<ReadChar> top, bottom;
        float pen1 = 1.f, pen2 = 1.f;
        bool mended = false;
        if (!FillSlots(lines[0], p.top, p.missingDash, letters, top, pen1, mended)) continue;
        if (twoLines && !FillSlots(lines[1], p.bottom, p.missingDash, letters, bottom, pen2, mended)) continue;
        // Another country's format takes a text only as read, and never surely.
        if (!own && mended) continue;
        std::vector<ReadChar> chars = top;
        chars.insert(chars.end(), bottom.begin(), bottom.end());
        float sum = 0, mn = 1.f;
        for (auto& c : chars) {
            sum += c.confidence;
            mn = std::min(mn, c.confidence);
        }
        // Characters no plate of these countries uses (%, &, letters of other scripts) mark other text;
        // Japanese plates carry their region and a kana.
        int foreign = 0;
        if (std::string(p.iso) != "JP")
            for (auto& line : lines)
                for (auto& h : line) foreign += h.foreign;
        for (int f = 0; f < foreign; ++f) pen1 *= 0.7f;
        const float mean = sum / static_cast<float>(chars.size());
        float conf = std::clamp((0.4f * mean + 0.6f * mn) * pen1 * pen2 * p.prior, 0.f, 1.f);
        if (!own) conf = std::min(conf, kOtherCountryConfidence);
        const float rank = conf * (0.9f + 0.1f * w) + (own ? 1.f : 0.f);
        if (rank <= bestRank) continue;
        bestRank = rank;
        FormatRead r;
        size_t k = 0;
        for (const char* o = p.out; *o; ++o) {
            if (*o == 'L' || *o == 'D') r.text += chars[k++].ch;
            else r.text += *o;
        }
        r.iso = p.iso;
        r.country = p.country;
        r.confidence = conf;
        r.chars = std::move(chars);
        r.valid = true;
        best = std::move(r);
    }
    if (best.valid && best.confidence >= 0.2f) return best;

    // No format: report a plate-like text (letters and digits, not a phone number or a word) with a
    // confidence that stays clearly below that of a formatted reading.
    FormatRead r;
    int letters = 0, digits = 0;
    float sum = 0, mn = 1.f;
    for (auto& line : lines)
        for (auto& h : line) {
            letters += IsLetter(h.best);
            digits += IsDigit(h.best);
            sum += h.pBest;
            mn = std::min(mn, h.pBest);
            r.chars.push_back(ReadChar{h.best, h.pBest, h.left, h.top, h.width, h.height});
        }
    const int n = letters + digits;
    if (n < 4 || n > 10 || letters < 1 || digits < 2) return FormatRead{};
    r.text = RawText(lines);
    r.confidence = std::clamp(0.55f * (0.5f * sum / n + 0.5f * mn), 0.f, 1.f);
    r.valid = true;
    return r;
}

}  // namespace plate_engine
