/*
 * Reads a JSON list of watch areas and turns each object into a shape for the analytics. Parser
 * builds a tree of Json values that remember their lines, and Area then checks each object field
 * by field and fills a VAShape. Both report trouble by throwing ParseError, which ReadAreasFile
 * alone catches and turns into a message with path, line and field. AreasOfCamera afterwards picks
 * the shapes that apply to one camera.
 */
#include "AreasFile.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace {

// A JSON value with the line it starts on.
struct Json {
    // Tells which of the members below holds the value; the others keep their defaults. Null needs
    // no member of its own.
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    int line = 1;
    bool b = false;
    double n = 0;
    std::string s;
    std::vector<Json> items;
    // A list and not a map: fields keep the file's order and a repeated key stays in it. Area
    // walks them in turn, so the last of two equal number fields wins.
    std::vector<std::pair<std::string, Json>> fields;
};

// Line and field travel apart from the message, because the parser does not know the path that has
// to stand before them.
struct ParseError : std::runtime_error {
    ParseError(int l, std::string f, const std::string& what) : std::runtime_error(what), line(l), field(std::move(f)) {}
    int line;
    std::string field;
};

class Parser {
public:
    explicit Parser(const std::string& text) : t_(text) {}
    Json document() {
        Json v = value();
        blank();
        if (i_ < t_.size()) fail("text after the end of the list");
        return v;
    }

private:
    [[noreturn]] void fail(const std::string& what) { throw ParseError(line_, "", what); }
    void blank() {
        while (i_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[i_]))) {
            if (t_[i_] == '\n') ++line_;
            ++i_;
        }
    }
    // Skips blanks even when the character is not there, but consumes the character only on a
    // match, so a caller can try one and then another.
    bool take(char c) {
        blank();
        if (i_ < t_.size() && t_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!take(c)) fail(std::string("'") + c + "' expected");
    }
    std::string text() {
        expect('"');
        std::string out;
        while (i_ < t_.size() && t_[i_] != '"') {
            char c = t_[i_++];
            if (c == '\n') fail("line break in a text");
            if (c == '\\' && i_ < t_.size()) {
                char e = t_[i_++];
                out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
            } else {
                out += c;
            }
        }
        if (i_ >= t_.size()) fail("unterminated text");
        ++i_;
        return out;
    }
    // Reads one value by its first character and calls itself for the members of lists and
    // objects. The line is taken after the blanks are skipped, so an error points at the value and
    // not at the end of the line before it.
    Json value() {
        blank();
        Json v;
        v.line = line_;
        if (i_ >= t_.size()) fail("a value expected");
        const char c = t_[i_];
        if (c == '[') {
            ++i_;
            v.kind = Json::Array;
            if (take(']')) return v;
            do v.items.push_back(value());
            while (take(','));
            expect(']');
        } else if (c == '{') {
            ++i_;
            v.kind = Json::Object;
            if (take('}')) return v;
            do {
                blank();
                std::string key = text();
                expect(':');
                v.fields.emplace_back(std::move(key), value());
            } while (take(','));
            expect('}');
        } else if (c == '"') {
            v.kind = Json::String;
            v.s = text();
        } else if (t_.compare(i_, 4, "true") == 0 || t_.compare(i_, 5, "false") == 0) {
            v.kind = Json::Bool;
            v.b = t_[i_] == 't';
            i_ += v.b ? 4 : 5;
        } else if (t_.compare(i_, 4, "null") == 0) {
            i_ += 4;
        } else {
            char* end = nullptr;
            // strtod stops at the first character that is no part of a number; an end equal to the
            // start means that nothing was read.
            v.n = std::strtod(t_.c_str() + i_, &end);
            if (end == t_.c_str() + i_) fail("a value expected");
            v.kind = Json::Number;
            i_ = static_cast<size_t>(end - t_.c_str());
        }
        return v;
    }

    // Held by reference, so the text must outlive the parser. The Json values own their strings
    // and do not depend on it.
    const std::string& t_;
    size_t i_ = 0;
    int line_ = 1;
};

[[noreturn]] void Bad(const Json& v, const std::string& field, const std::string& what) {
    throw ParseError(v.line, field, what);
}

double Number(const Json& v, const std::string& field, double lo, double hi) {
    if (v.kind != Json::Number) Bad(v, field, "a number expected");
    // Both limits are allowed. The test is negated as a whole so that NaN, which strtod accepts as
    // "nan", is refused too: each comparison with it is false.
    if (!(v.n >= lo && v.n <= hi)) Bad(v, field, "out of range");
    return v.n;
}

int Integer(const Json& v, const std::string& field, double lo, double hi) {
    const double n = Number(v, field, lo, hi);
    // 3 and 3.0 pass, 3.5 is refused instead of being cut to 3.
    if (n != std::floor(n)) Bad(v, field, "a whole number expected");
    return static_cast<int>(n);
}

PointRef Point(const Json& v, const std::string& field) {
    if (v.kind != Json::Array || v.items.size() != 2) Bad(v, field, "a point [x, y] in percent expected");
    auto p = std::make_shared<VAShapePoint>();
    p->XPercent = Number(v.items[0], field, 0, 100);
    p->YPercent = Number(v.items[1], field, 0, 100);
    return p;
}

const std::map<std::string, BEHAVIOR_ENUM>& Behaviours() {
    static const std::map<std::string, BEHAVIOR_ENUM> names = {
        {"ENTER_AREA", BEHAVIOR_ENUM::ENTER_AREA},       {"LEAVE_AREA", BEHAVIOR_ENUM::LEAVE_AREA},
        {"PASSING_AREA", BEHAVIOR_ENUM::PASSING_AREA},   {"STAND_IN_AREA", BEHAVIOR_ENUM::STAND_IN_AREA},
        {"CROWD", BEHAVIOR_ENUM::CROWD},                 {"FACE_DETECTOR", BEHAVIOR_ENUM::FACE_DETECTOR},
        {"PARKING_LOT", BEHAVIOR_ENUM::PARKING_LOT}};
    return names;
}

// Builds one area from its object. Defaults are set first and fields overwrite them: the first
// area, index 0, gets id 1001 and the name "area 1" unless the file gives its own.
WatchArea Area(const Json& o, int index) {
    if (o.kind != Json::Object) Bad(o, "", "each area is an object");
    WatchArea a;
    auto s = std::make_shared<VAShape>();
    s->Id = 1001 + index;
    s->Name = "area " + std::to_string(index + 1);
    s->AccuracyPercent = 50;
    s->MinObjWidth = s->MinObjHeight = 0;
    s->MaxObjWidth = s->MaxObjHeight = 100;
    s->Behaviors = std::make_shared<std::vector<BEHAVIOR_ENUM>>();
    const Json* type = nullptr;
    // The type is looked up ahead of the other fields because it decides which of them are
    // allowed, and it may stand anywhere in the object.
    for (const auto& [key, v] : o.fields)
        if (key == "type") type = &v;
    if (!type) Bad(o, "type", "missing");
    if (type->kind != Json::String) Bad(*type, "type", "a text expected");
    if (type->s == "rectangle") s->ShapeType = VA_SHAPE_TYPE_ENUM::RECTANGLE;
    else if (type->s == "polygon") s->ShapeType = VA_SHAPE_TYPE_ENUM::POLYGON;
    else if (type->s == "line") s->ShapeType = VA_SHAPE_TYPE_ENUM::CROSS_LINE;
    else Bad(*type, "type", "rectangle, polygon or line expected, not \"" + type->s + "\"");
    const bool rect = s->ShapeType == VA_SHAPE_TYPE_ENUM::RECTANGLE;
    const bool polygon = s->ShapeType == VA_SHAPE_TYPE_ENUM::POLYGON;
    const bool line = s->ShapeType == VA_SHAPE_TYPE_ENUM::CROSS_LINE;
    // These tables lead from a field's name to the member it fills. The pointers reach into *s,
    // which stays alive for the whole function.
    std::map<std::string, float*> floats = {{"accuracy", &s->AccuracyPercent}, {"minWidth", &s->MinObjWidth},
                                            {"maxWidth", &s->MaxObjWidth},     {"minHeight", &s->MinObjHeight},
                                            {"maxHeight", &s->MaxObjHeight},   {"minRatio", &s->MinRadio},
                                            {"maxRatio", &s->MaxRatio}};
    std::map<std::string, int32_t*> ints = {{"scanTime", &s->ScanTime}, {"intVal1", &s->IntVal1}, {"intVal2", &s->IntVal2},
                                            {"intVal3", &s->IntVal3},   {"intVal4", &s->IntVal4}, {"intVal5", &s->IntVal5}};
    std::map<std::string, double*> rectangle = {{"x", &s->XPercent}, {"y", &s->YPercent}, {"width", &s->WidthPercent},
                                                {"height", &s->HeightPercent}};
    for (const auto& [key, v] : o.fields) {
        if (key == "type") continue;
        if (key == "id") s->Id = Integer(v, key, 1, 9e15);
        else if (key == "name") {
            if (v.kind != Json::String) Bad(v, key, "a text expected");
            s->Name = v.s;
        } else if (key == "strVal2") {
            if (v.kind != Json::String) Bad(v, key, "a text expected");
            s->StrVal2 = v.s;
        } else if (key == "display") {
            if (v.kind != Json::Bool) Bad(v, key, "true or false expected");
            s->DisplayInCamera = v.b;
        } else if (key == "camera") a.camera = Integer(v, key, 0, 99);
        else if (floats.count(key)) *floats[key] = static_cast<float>(Number(v, key, 0, key == "maxRatio" ? 1e6 : 1e4));
        else if (ints.count(key)) *ints[key] = Integer(v, key, -1e9, 1e9);
        else if (rect && rectangle.count(key)) *rectangle[key] = Number(v, key, 0, 100);
        else if (key == "behaviors") {
            if (v.kind != Json::Array) Bad(v, key, "a list of behaviour names expected");
            for (const auto& b : v.items) {
                auto it = b.kind == Json::String ? Behaviours().find(b.s) : Behaviours().end();
                if (it == Behaviours().end()) Bad(b, key, "unknown behaviour " + (b.kind == Json::String ? "\"" + b.s + "\"" : "(not a text)"));
                s->Behaviors->push_back(it->second);
            }
        } else if (key == "objects") {
            if (v.kind != Json::Array) Bad(v, key, "a list of class ids expected");
            // A new list is made here, so a repeated "objects" starts over, whereas repeated
            // "behaviors" add to the list made at the top.
            s->Objects = std::make_shared<std::vector<int32_t>>();
            for (const auto& c : v.items) s->Objects->push_back(Integer(c, key, 0, 79));
        } else if (polygon && key == "points") {
            if (v.kind != Json::Array || v.items.size() < 3) Bad(v, key, "at least three points expected");
            s->Points = std::make_shared<std::vector<PointRef>>();
            for (const auto& p : v.items) s->Points->push_back(Point(p, key));
        } else if (line && key == "p1") s->P1 = Point(v, key);
        else if (line && key == "p2") s->P2 = Point(v, key);
        else if (line && key == "arrow1") s->Arrow1 = Point(v, key);
        else if (line && key == "arrow2") s->Arrow2 = Point(v, key);
        else Bad(v, key, "not a field of a " + type->s);
    }
    // Required fields can be checked only now, when the whole object has been walked, as they may
    // come in any order.
    if (polygon && !s->Points) Bad(o, "points", "missing");
    if (line && (!s->P1 || !s->P2)) Bad(o, s->P1 ? "p2" : "p1", "missing");
    // Number lets a width or height of 0 through; the rectangle it would give has no surface and
    // is refused here.
    if (rect && (s->WidthPercent <= 0 || s->HeightPercent <= 0)) Bad(o, "width", "a rectangle needs a width and a height");
    if (line && (!s->Arrow1 || !s->Arrow2)) {
        // The arrow only shows the counting direction: from the line's middle towards the side
        // counted into.
        auto mid = std::make_shared<VAShapePoint>();
        mid->XPercent = (s->P1->XPercent + s->P2->XPercent) / 2;
        mid->YPercent = (s->P1->YPercent + s->P2->YPercent) / 2;
        auto tip = std::make_shared<VAShapePoint>(*mid);
        // The tip is the middle moved at right angles to the line by a tenth of its length. From
        // p1 (20, 50) to p2 (80, 50) the middle is (50, 50) and the tip (50, 56); with p1 and p2
        // swapped it is (50, 44), so their order sets the direction.
        tip->XPercent -= (s->P2->YPercent - s->P1->YPercent) / 10;
        tip->YPercent += (s->P2->XPercent - s->P1->XPercent) / 10;
        // Each end is filled on its own, so one given in the file is kept.
        if (!s->Arrow1) s->Arrow1 = mid;
        if (!s->Arrow2) s->Arrow2 = tip;
    }
    a.shape = s;
    return a;
}

}  // namespace

// The answer decides whether areas may be used: a text that does not parse leaves the list as it
// was, but an error in a later area leaves the ones already read in it. A failure reads like
// areas.json:7: field "minWidth": out of range.
bool ReadAreasFile(const std::string& path, std::vector<WatchArea>& areas, std::string& error) {
    std::ifstream f(path);
    if (!f) {
        error = path + ": cannot be read";
        return false;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string text = ss.str();
    try {
        Json doc = Parser(text).document();
        if (doc.kind != Json::Array) Bad(doc, "", "a list of areas expected");
        areas.clear();
        for (size_t i = 0; i < doc.items.size(); ++i) areas.push_back(Area(doc.items[i], static_cast<int>(i)));
        return true;
    } catch (const ParseError& e) {
        error = path + ":" + std::to_string(e.line) + ": " + (e.field.empty() ? "" : "field \"" + e.field + "\": ") + e.what();
        return false;
    }
}

// An area without a camera belongs to all of them. The shapes are shared, not copied, so a change
// made through one camera's list shows in the others. With no match the list is empty, not null.
std::shared_ptr<std::vector<VAShapeRef>> AreasOfCamera(const std::vector<WatchArea>& areas, int camera) {
    auto out = std::make_shared<std::vector<VAShapeRef>>();
    for (const auto& a : areas)
        if (!a.camera || *a.camera == camera) out->push_back(a.shape);
    return out;
}
