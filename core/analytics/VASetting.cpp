// Floor 3, analytics/ (includes platform, base).
#include "analytics/VASetting.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "base/GlobalProvider.h"
#include "platform/Platform.h"

namespace {

// Days from 1 January of the year 1 to the given date (proleptic Gregorian calendar).
int64_t DaysFromYearOne(int year, int month, int day) {
    // Days from 1970-01-01 (civil-from-days inverse), then shifted to the year 1.
    const int64_t y = static_cast<int64_t>(year) - (month <= 2 ? 1 : 0);
    // Integer division rounds towards zero, so a negative year is first moved down by 399: -1
    // gives -400 / 400 = -1, where a plain division would give 0. An era is 400 years, after which
    // the calendar repeats.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Months are counted from March, 0 to February, 11. The leap day is then the last day of the
    // counted year and shifts no other month, which is also why January and February belong to the
    // year before.
    const int64_t mp = (month + 9) % 12;
    // The fraction gives the days before a month without a table: April (1) gives 155 / 5 = 31 and
    // May (2) gives 308 / 5 = 61.
    const int64_t doy = (153 * mp + 2) / 5 + day - 1;
    // Adds a leap day every fourth year and takes back one per century; the one every 400 years is
    // contained in the era's 146097 days.
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the year is 1969, so era 4 and year 369 of it, and the day of the year is
    // 306. That makes 134685 + 92 - 3 + 306 = 135080, with 4 * 146097 = 584388 a sum of 719468,
    // and the result is 0.
    const int64_t daysFrom1970 = era * 146097 + doe - 719468;
    return daysFrom1970 + 719162;  // 0001-01-01 lies 719162 days before 1970-01-01
}

// Compares contents and not pointers, in order. A missing list and an empty one are different.
template <class T>
bool SameList(const SharedList<T>& a, const SharedList<T>& b) {
    if (!a && !b) return true;
    if (!a || !b) return false;
    return *a == *b;
}

bool SameActiveTimes(const SharedList<std::shared_ptr<ActiveTime>>& a,
                     const SharedList<std::shared_ptr<ActiveTime>>& b) {
    if (!a && !b) return true;
    if (!a || !b || a->size() != b->size()) return false;
    for (size_t i = 0; i < a->size(); ++i) {
        const auto& x = (*a)[i];
        const auto& y = (*b)[i];
        // Two missing entries at the same position are equal; one missing entry is a difference.
        if (!x || !y) {
            if (x || y) return false;
            continue;
        }
        if (!x->IsEqual(*y)) return false;
    }
    return true;
}

// Compared position by position, so the same controls in another order are a difference.
bool SameSmartControls(const SharedList<ActiveSmartControl>& a, const SharedList<ActiveSmartControl>& b) {
    if (!a && !b) return true;
    if (!a || !b || a->size() != b->size()) return false;
    for (size_t i = 0; i < a->size(); ++i)
        if ((*a)[i].IsChanged((*b)[i])) return false;
    return true;
}

// A line point counts as changed when either side lacks it.
bool LinePointChanged(const PointRef& a, const PointRef& b) {
    if (!a || !b) return true;
    return a->XPercent != b->XPercent || a->YPercent != b->YPercent;
}

// More than 0.7 apart, or not a number.
bool PercentMoved(double mine, double theirs) { return !(std::fabs(theirs - mine) <= 0.7); }

void SetPercent(VAShapePoint& p, int32_t displayWidth, int32_t displayHeight) {
    // Percentages make a point independent of the size it was drawn at: X 480 on a display 1920
    // wide is 25. The division is done in double, so a display size of 0 gives infinity or NaN and
    // does not stop the program.
    p.XPercent = static_cast<double>(p.X) * 100.0 / static_cast<double>(displayWidth);
    p.YPercent = static_cast<double>(p.Y) * 100.0 / static_cast<double>(displayHeight);
}

bool HasBehavior(const VAShape& s, BEHAVIOR_ENUM b) {
    if (!s.Behaviors) return false;
    for (BEHAVIOR_ENUM x : *s.Behaviors)
        if (x == b) return true;
    return false;
}

bool IsAreaType(VA_SHAPE_TYPE_ENUM t) {
    return t == VA_SHAPE_TYPE_ENUM::RECTANGLE || t == VA_SHAPE_TYPE_ENUM::POLYGON ||
           t == VA_SHAPE_TYPE_ENUM::CROSS_LINE;
}

// Unlike the function of this name in the hand-off, this one lets a mask through; the callers here
// rule masks out with IsAreaType first.
bool HasGeometry(const VAShape& s) {
    if (s.ShapeType == VA_SHAPE_TYPE_ENUM::POLYGON) return s.Points != nullptr;
    if (s.ShapeType == VA_SHAPE_TYPE_ENUM::CROSS_LINE) return s.P1 && s.P2 && s.Arrow1 && s.Arrow2;
    return true;
}

// Reads a whole text as a decimal int32: blanks around it and one sign allowed, nothing else.
bool ParseInt32(const std::string& text, int32_t& out) {
    size_t b = 0, e = text.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (b < e && blank(text[b])) ++b;
    while (e > b && blank(text[e - 1])) --e;
    bool negative = false;
    if (b < e && (text[b] == '+' || text[b] == '-')) negative = text[b++] == '-';
    // from_chars takes a minus sign by itself, so without this check "--5" or "+-5" would be read
    // as a number.
    if (b >= e || text[b] < '0' || text[b] > '9') return false;
    int64_t v = 0;
    auto r = std::from_chars(text.data() + b, text.data() + e, v);
    // The end pointer must reach the end of the text, so "5s" is refused; a number too long for 64
    // bits is refused through the error code.
    if (r.ec != std::errc() || r.ptr != text.data() + e) return false;
    // The sign is applied in 64 bits before the range check, so -2147483648 is accepted although
    // its positive value does not fit an int32.
    if (negative) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
}

}  // namespace

// The local time as a count of 100 ns steps since the start of the year 1. Since it is local time,
// it can jump back when the clock is changed, so it does not rise steadily by itself; NewId makes
// up for that.
int64_t LocalNowTicks() {
    const platform::LocalDateTime t = platform::GetLocalTime();
    const int64_t days = DaysFromYearOne(t.year, t.month, t.day);
    // days is 64 bits wide and carries the whole sum with it. One day and one second give
    // 86,401,000 ms, which become 864,010,000,000 ticks.
    const int64_t ms = ((days * 24 + t.hour) * 60 + t.minute) * 60'000 + t.second * 1000 + t.millisecond;
    return ms * 10'000;
}

// ---- VAShapePoint ----

bool VAShapePoint::IsChanged(const VAShapePoint& src) const {
    // Only the percentages count, and exactly. The pixel values are not looked at, so the same
    // point on a display of another size is unchanged.
    return XPercent != src.XPercent || YPercent != src.YPercent;
}

// ---- VAShapeExtActionSetting ----

void VAShapeExtActionSetting::CopyFrom(const VAShapeExtActionSetting& src) {
    EnableTTSServer = src.EnableTTSServer;
    SpeakContent = src.SpeakContent;
    SpeakOnlyIdenityfingCustomer = src.SpeakOnlyIdenityfingCustomer;
}

bool VAShapeExtActionSetting::IsChanged(const VAShapeExtActionSetting& src) const {
    return EnableTTSServer != src.EnableTTSServer || SpeakContent != src.SpeakContent ||
           SpeakOnlyIdenityfingCustomer != src.SpeakOnlyIdenityfingCustomer;
}

// ---- ActiveTime ----

bool ActiveTime::IsEqual(const ActiveTime& src) const {
    return FromHour == src.FromHour && FromMinute == src.FromMinute && ToHour == src.ToHour &&
           ToMinute == src.ToMinute;
}

std::string ActiveTime::ToTimeString() const {
    // Two digits at least, the sign in front of them for a negative value.
    auto d2 = [](int32_t v) {
        char buf[16];
        // Widened before the sign is turned, because the smallest int32 has no positive
        // counterpart in 32 bits.
        if (v < 0)
            std::snprintf(buf, sizeof buf, "-%02lld", -static_cast<long long>(v));
        else
            std::snprintf(buf, sizeof buf, "%02d", v);
        return std::string(buf);
    };
    // From 8:05 to 17:30 reads "08:05  -  17:30". Values are not checked, so an hour of 25 is
    // printed as it is.
    return d2(FromHour) + ":" + d2(FromMinute) + "  -  " + d2(ToHour) + ":" + d2(ToMinute);
}

// ---- ActiveSmartControl ----

bool ActiveSmartControl::IsChanged(const ActiveSmartControl& src) const {
    return SmartControlId != src.SmartControlId || SmartControlContacts != src.SmartControlContacts;
}

// The contacts are one text of entries separated by commas, each with fields separated by "_": the
// contact's id first and its switch-off time third. In "12_1_30,7_0_8" contact 12 gives 30 and
// contact 7 gives 8. The first matching entry decides, and a contact that is not listed gets 5. An
// entry that matches but is malformed throws std::invalid_argument and does not fall back to 5, so
// callers must be ready for that.
int32_t ActiveSmartControl::GetAutoOffContactTime(const std::string& contactId) const {
    if (!SmartControlContacts || SmartControlContacts->empty()) return 5;
    const std::string& all = *SmartControlContacts;
    // The "_" belongs to the comparison, otherwise contact 1 would also match the entry of contact
    // 12.
    const std::string prefix = contactId + "_";
    size_t start = 0;
    while (start <= all.size()) {
        size_t comma = all.find(',', start);
        if (comma == std::string::npos) comma = all.size();
        const std::string entry = all.substr(start, comma - start);
        if (entry.compare(0, prefix.size(), prefix) == 0) {
            // Third "_"-separated field.
            size_t f1 = entry.find('_');
            // Fields are counted from the start of the entry and not from the end of the id, so a
            // contact id must not contain "_" itself.
            size_t f2 = entry.find('_', f1 + 1);
            if (f2 == std::string::npos)
                throw std::invalid_argument("smart control contact entry without a switch-off time");
            size_t f3 = entry.find('_', f2 + 1);
            // Ends at a further "_" if there is one, so extra fields after the time are ignored.
            const std::string field = entry.substr(f2 + 1, f3 == std::string::npos ? std::string::npos : f3 - f2 - 1);
            int32_t value = 0;
            if (!ParseInt32(field, value))
                throw std::invalid_argument("smart control contact entry with a switch-off time that is not a number");
            return value;
        }
        start = comma + 1;
    }
    return 5;
}

// ---- AnotherServerVASetting ----

AnotherServerVASetting::AnotherServerVASetting(const AnotherServerVASetting& o) { copyFields(o); }

AnotherServerVASetting& AnotherServerVASetting::operator=(const AnotherServerVASetting& o) {
    if (this != &o) CopyFrom(o);
    return *this;
}

// Copied by hand because the class holds a mutex, which cannot be copied. The mutex and the cached
// address list are left out on purpose; a new field has to be added here and in IsChanged.
void AnotherServerVASetting::copyFields(const AnotherServerVASetting& o) {
    DetectPlateByAnotherServer = o.DetectPlateByAnotherServer;
    EnableAdvancedDetectPlate = o.EnableAdvancedDetectPlate;
    ServerAddress = o.ServerAddress;
    Username = o.Username;
    Password = o.Password;
    HttpContentEncoding = o.HttpContentEncoding;
    SendOriginalImageSize = o.SendOriginalImageSize;
}

void AnotherServerVASetting::CopyFrom(const AnotherServerVASetting& src) {
    copyFields(src);
    std::lock_guard<std::mutex> g(cacheLock_);
    // The list was made from the old address, so it is dropped and built again on the next
    // request. Whoever still holds the old list keeps it alive through the shared pointer.
    addressList_.reset();
}

bool AnotherServerVASetting::IsChanged(const AnotherServerVASetting& src) const {
    return DetectPlateByAnotherServer != src.DetectPlateByAnotherServer || ServerAddress != src.ServerAddress ||
           Username != src.Username || Password != src.Password || HttpContentEncoding != src.HttpContentEncoding ||
           SendOriginalImageSize != src.SendOriginalImageSize ||
           EnableAdvancedDetectPlate != src.EnableAdvancedDetectPlate;
}

std::shared_ptr<const std::vector<std::string>> AnotherServerVASetting::GetServerAddressList() const {
    std::lock_guard<std::mutex> g(cacheLock_);
    // Once built, the list is returned without another look at ServerAddress. A new address
    // therefore has to come in through CopyFrom or an assignment, which drop the list.
    if (addressList_) return addressList_;
    // Without an address the answer is null, not an empty list, and nothing is cached.
    if (ServerAddress.empty()) return nullptr;
    auto list = std::make_shared<std::vector<std::string>>();
    size_t start = 0;
    for (;;) {
        size_t comma = ServerAddress.find(',', start);
        // The last part has no comma after it and ends the loop. Parts are neither trimmed nor
        // skipped: "a,,b" gives three entries with an empty one in the middle, and "a," gives two.
        if (comma == std::string::npos) {
            list->push_back(ServerAddress.substr(start));
            break;
        }
        list->push_back(ServerAddress.substr(start, comma - start));
        start = comma + 1;
    }
    addressList_ = list;
    return addressList_;
}

// ---- VAShape ----

int64_t VAShape::NewId() {
    // Shared by all threads, so ids are unique within one run of the program even when shapes are
    // made at the same moment.
    static std::atomic<int64_t> last{0};
    const int64_t now = LocalNowTicks();
    int64_t prev = last.load();
    int64_t next;
    do {
        // Ids only rise: with the last id 1000 and the clock at 1000 or earlier the next is 1001.
        // If another thread got in first, the failed exchange puts its id into prev and the loop
        // works out a new one from that.
        next = now > prev ? now : prev + 1;
    } while (!last.compare_exchange_weak(prev, next));
    return next;
}

VAShape::VAShape() { Reset(); }

// The default constructor runs first and gives the id and the default values, with ShapeType NONE.
// The caller still has to set POLYGON, since CopyFrom and IsChanged handle the points only for
// that type. The percentages are written into the caller's own point objects, which the shape
// shares.
VAShape::VAShape(SharedList<PointRef> points, int32_t displayWidth, int32_t displayHeight) : VAShape() {
    Points = std::move(points);
    if (Points)
        for (auto& p : *Points)
            if (p) SetPercent(*p, displayWidth, displayHeight);
}

VAShape::VAShape(PointRef p1, PointRef p2, PointRef arrow1, PointRef arrow2, int32_t displayWidth,
                 int32_t displayHeight)
    : VAShape() {
    // The type stays NONE here too, so CROSS_LINE has to be set before the line is copied or
    // compared. Points that are missing are skipped.
    P1 = std::move(p1);
    P2 = std::move(p2);
    Arrow1 = std::move(arrow1);
    Arrow2 = std::move(arrow2);
    for (PointRef* p : {&P1, &P2, &Arrow1, &Arrow2})
        if (*p) SetPercent(**p, displayWidth, displayHeight);
}

void VAShape::Reset() {
    // Each reset makes a new identity. CopyFrom replaces it with the source's id, so a copy stands
    // for the same shape.
    Id = NewId();
    Name = "No Name";
    ActiveArea = true;
    ActiveTimes.reset();
    AccuracyPercent = 97;
    StandInAreaSeconds = 5;
    MinObjectCrowd = 10;
    ScanTime = 300;
    IgnoreTime = 20000;
    MinObjWidth = 1;
    MaxObjWidth = 90;
    MinObjHeight = 1;
    MaxObjHeight = 90;
    MinRadio = 0.05f;
    MaxRatio = 20;
    EnablePlayAudio = false;
    AudioPath = "Alarm.mp3";
    EnableSnapshotCamera = false;
    EnableRecordCamera = false;
    RecordTimeSeconds = 5;
    EnableActiveSmartControl = false;
    GroupAllObjectCount = true;
    EnableExecuteAction = false;
    ExtActionSetting = VAShapeExtActionSetting();
    EnableSendApi = false;
    SendApiList.clear();
    SendApiContentType = 0;
    SendApiContentEncoding = 0;
    SendApiMinConf = 80;
    SendApiBase64Img = false;
    SendApiWhenObjEnter = true;
    SendApiWhenObjLeave = true;
    IntVal1 = IntVal2 = IntVal3 = IntVal4 = IntVal5 = VA_UNSET;
    StrVal1.clear();
    StrVal2.clear();
    ShapeType = VA_SHAPE_TYPE_ENUM::NONE;
    DisplayInCamera = true;
    XPercent = YPercent = WidthPercent = HeightPercent = 0;
    X = Y = Width = Height = 0;
}

// The copy goes to different depths. Plain fields are independent, the value lists are shared
// outright, and windows and points get a list of their own holding the same objects. Adding a
// point to one shape therefore leaves the other alone, but moving an existing point changes both.
void VAShape::CopyFrom(const VAShape& src) {
    if (&src == this) {
        // Copying a shape onto itself only turns missing windows into an empty list.
        if (!ActiveTimes) ActiveTimes = std::make_shared<std::vector<std::shared_ptr<ActiveTime>>>();
        return;
    }
    Id = src.Id;
    Name = src.Name;
    ActiveArea = src.ActiveArea;
    AccuracyPercent = src.AccuracyPercent;
    StandInAreaSeconds = src.StandInAreaSeconds;
    MinObjectCrowd = src.MinObjectCrowd;
    ScanTime = src.ScanTime;
    IgnoreTime = src.IgnoreTime;
    MinObjWidth = src.MinObjWidth;
    MaxObjWidth = src.MaxObjWidth;
    MinObjHeight = src.MinObjHeight;
    MaxObjHeight = src.MaxObjHeight;
    MinRadio = src.MinRadio;
    MaxRatio = src.MaxRatio;
    EnablePlayAudio = src.EnablePlayAudio;
    AudioPath = src.AudioPath;
    EnableSnapshotCamera = src.EnableSnapshotCamera;
    EnableRecordCamera = src.EnableRecordCamera;
    RecordTimeSeconds = src.RecordTimeSeconds;
    EnableActiveSmartControl = src.EnableActiveSmartControl;
    GroupAllObjectCount = src.GroupAllObjectCount;
    EnableExecuteAction = src.EnableExecuteAction;
    EnableSendApi = src.EnableSendApi;
    SendApiList = src.SendApiList;
    SendApiContentType = src.SendApiContentType;
    SendApiContentEncoding = src.SendApiContentEncoding;
    SendApiMinConf = src.SendApiMinConf;
    SendApiBase64Img = src.SendApiBase64Img;
    SendApiWhenObjEnter = src.SendApiWhenObjEnter;
    SendApiWhenObjLeave = src.SendApiWhenObjLeave;
    IntVal1 = src.IntVal1;
    IntVal2 = src.IntVal2;
    IntVal3 = src.IntVal3;
    IntVal4 = src.IntVal4;
    IntVal5 = src.IntVal5;
    StrVal1 = src.StrVal1;
    StrVal2 = src.StrVal2;
    ShapeType = src.ShapeType;
    DisplayInCamera = src.DisplayInCamera;
    XPercent = src.XPercent;
    YPercent = src.YPercent;
    WidthPercent = src.WidthPercent;
    HeightPercent = src.HeightPercent;
    X = src.X;
    Y = src.Y;
    Width = src.Width;
    Height = src.Height;

    // Shared lists of plain values.
    Behaviors = src.Behaviors;
    Objects = src.Objects;
    SnapshotCameraIds = src.SnapshotCameraIds;
    RecordCameraIds = src.RecordCameraIds;
    ActiveSmartControls = src.ActiveSmartControls;

    ExtActionSetting.CopyFrom(src.ExtActionSetting);

    // A new list of the same window records.
    auto times = std::make_shared<std::vector<std::shared_ptr<ActiveTime>>>();
    // The copy gets a list in either case, an empty one when the source has none.
    if (src.ActiveTimes) *times = *src.ActiveTimes;
    ActiveTimes = std::move(times);

    // Geometry is taken over only when it belongs to the type and is complete; otherwise this
    // shape keeps the points it had, which for a newly made one means none.
    if (ShapeType == VA_SHAPE_TYPE_ENUM::POLYGON && src.Points) {
        Points = std::make_shared<std::vector<PointRef>>(*src.Points);  // a new list of the same points
    } else if (ShapeType == VA_SHAPE_TYPE_ENUM::CROSS_LINE && src.P1 && src.P2 && src.Arrow1 && src.Arrow2) {
        P1 = src.P1;
        P2 = src.P2;
        Arrow1 = src.Arrow1;
        Arrow2 = src.Arrow2;
    }
}

// Compares in three steps: whether the shape is displayed, then the analytics settings with the
// lists and points, and last the box of shapes that are not drawn by points. The id and the pixel
// values take no part, so a shape redrawn at another display size is not a change by itself.
bool VAShape::IsChanged(const VAShape& src) const {
    if (DisplayInCamera != src.DisplayInCamera) return true;

    // Without support for image processing these settings have no say, so editing them alone
    // reports no change.
    if (GlobalProvider::IsSupportImageProcessing.load()) {
        if (Name != src.Name || ActiveArea != src.ActiveArea || AccuracyPercent != src.AccuracyPercent ||
            StandInAreaSeconds != src.StandInAreaSeconds || MinObjectCrowd != src.MinObjectCrowd ||
            ScanTime != src.ScanTime || IgnoreTime != src.IgnoreTime || MinObjWidth != src.MinObjWidth ||
            MaxObjWidth != src.MaxObjWidth || MinObjHeight != src.MinObjHeight || MaxObjHeight != src.MaxObjHeight ||
            MinRadio != src.MinRadio || MaxRatio != src.MaxRatio || EnablePlayAudio != src.EnablePlayAudio ||
            AudioPath != src.AudioPath || EnableSnapshotCamera != src.EnableSnapshotCamera ||
            EnableRecordCamera != src.EnableRecordCamera || RecordTimeSeconds != src.RecordTimeSeconds ||
            EnableActiveSmartControl != src.EnableActiveSmartControl ||
            GroupAllObjectCount != src.GroupAllObjectCount || EnableExecuteAction != src.EnableExecuteAction ||
            ExtActionSetting.IsChanged(src.ExtActionSetting) || EnableSendApi != src.EnableSendApi ||
            SendApiList != src.SendApiList || SendApiContentType != src.SendApiContentType ||
            SendApiContentEncoding != src.SendApiContentEncoding || SendApiMinConf != src.SendApiMinConf ||
            SendApiBase64Img != src.SendApiBase64Img || SendApiWhenObjEnter != src.SendApiWhenObjEnter ||
            SendApiWhenObjLeave != src.SendApiWhenObjLeave || IntVal1 != src.IntVal1 || IntVal2 != src.IntVal2 ||
            IntVal3 != src.IntVal3 || IntVal4 != src.IntVal4 || IntVal5 != src.IntVal5 || StrVal1 != src.StrVal1 ||
            StrVal2 != src.StrVal2)
            return true;

        if (!SameActiveTimes(ActiveTimes, src.ActiveTimes) || !SameList(Behaviors, src.Behaviors) ||
            !SameList(Objects, src.Objects) || !SameList(SnapshotCameraIds, src.SnapshotCameraIds) ||
            !SameList(RecordCameraIds, src.RecordCameraIds) ||
            !SameSmartControls(ActiveSmartControls, src.ActiveSmartControls))
            return true;

        if (ShapeType == VA_SHAPE_TYPE_ENUM::POLYGON) {
            // Missing points count as a change, even on both sides.
            if (!Points || !src.Points || Points->size() != src.Points->size()) return true;
            // The sizes were found equal above, so one index serves both lists. Points are
            // compared exactly, without the tolerance the box below has.
            for (size_t i = 0; i < Points->size(); ++i) {
                const PointRef& a = (*Points)[i];
                const PointRef& b = (*src.Points)[i];
                if (!a || !b || a->IsChanged(*b)) return true;
            }
        } else if (ShapeType == VA_SHAPE_TYPE_ENUM::CROSS_LINE) {
            if (LinePointChanged(P1, src.P1) || LinePointChanged(P2, src.P2) ||
                LinePointChanged(Arrow1, src.Arrow1) || LinePointChanged(Arrow2, src.Arrow2))
                return true;
        }
    }

    // Polygons and lines are placed by their points, so the box counts only for the other types.
    // It may differ by up to 0.7 percentage points: from 10.0 to 10.6 is unchanged, to 10.8 is a
    // change.
    if (ShapeType != VA_SHAPE_TYPE_ENUM::POLYGON && ShapeType != VA_SHAPE_TYPE_ENUM::CROSS_LINE) {
        if (PercentMoved(XPercent, src.XPercent) || PercentMoved(YPercent, src.YPercent) ||
            PercentMoved(WidthPercent, src.WidthPercent) || PercentMoved(HeightPercent, src.HeightPercent))
            return true;
    }
    return false;
}

// ---- VASetting ----

void VASetting::CopyFrom(const VASetting& src) {
    if (&src == this) {
        // Nothing to take over; clearing the shapes first would lose them.
        if (!anotherServerVASetting) anotherServerVASetting = std::make_unique<AnotherServerVASetting>();
        return;
    }
    EnablePlateDetect = src.EnablePlateDetect;
    EnableMotionDirectionDetect = src.EnableMotionDirectionDetect;
    EnableMotionRecord = src.EnableMotionRecord;
    MotionRecordTime = src.MotionRecordTime;
    MotionDirection = src.MotionDirection;
    InMotionDirection = src.InMotionDirection;
    AutoLightBalance = src.AutoLightBalance;
    VAProcessingTimeMS = src.VAProcessingTimeMS;
    VAIndex = src.VAIndex;
    UseLocalVA = src.UseLocalVA;
    CameraPosition = src.CameraPosition;
    Steep = src.Steep;
    PriorityEnter = src.PriorityEnter;
    VerifyBadPlate = src.VerifyBadPlate;
    FromVerifyTime = src.FromVerifyTime;
    ToVerifyTime = src.ToVerifyTime;
    ProvincePriority = src.ProvincePriority;
    CameraVAFTPUserName = src.CameraVAFTPUserName;

    // Built aside and moved in when complete, so a failure on the way leaves the old shapes in
    // place. Each shape is a new object, so replacing a field in one setting does not reach the
    // other.
    SharedList<VAShapeRef> shapes;
    if (src.VaShapes) {
        shapes = std::make_shared<VAShapeList>();
        shapes->reserve(src.VaShapes->size());
        for (const VAShapeRef& s : *src.VaShapes) {
            auto copy = std::make_shared<VAShape>();
            // A missing entry becomes a default shape of type NONE with its own id, which keeps
            // the positions in both lists the same.
            if (s) copy->CopyFrom(*s);
            shapes->push_back(std::move(copy));
        }
    }
    VaShapes = std::move(shapes);

    if (!anotherServerVASetting) anotherServerVASetting = std::make_unique<AnotherServerVASetting>();
    // When the source has no server settings, the ones already here stay.
    if (src.anotherServerVASetting) anotherServerVASetting->CopyFrom(*src.anotherServerVASetting);
}

bool VASetting::IsChanged(const VASetting& src) {
    // Made if missing, because the comparison at the end reads it; this is why the method is not
    // const.
    if (!anotherServerVASetting) anotherServerVASetting = std::make_unique<AnotherServerVASetting>();
    if (EnablePlateDetect != src.EnablePlateDetect || EnableMotionDirectionDetect != src.EnableMotionDirectionDetect ||
        EnableMotionRecord != src.EnableMotionRecord || MotionRecordTime != src.MotionRecordTime ||
        MotionDirection != src.MotionDirection || AutoLightBalance != src.AutoLightBalance ||
        InMotionDirection != src.InMotionDirection || VAProcessingTimeMS != src.VAProcessingTimeMS ||
        UseLocalVA != src.UseLocalVA || CameraVAFTPUserName != src.CameraVAFTPUserName || VAIndex != src.VAIndex ||
        CameraPosition != src.CameraPosition || Steep != src.Steep || PriorityEnter != src.PriorityEnter ||
        VerifyBadPlate != src.VerifyBadPlate || FromVerifyTime != src.FromVerifyTime ||
        ToVerifyTime != src.ToVerifyTime || ProvincePriority != src.ProvincePriority)
        return true;

    // The two negations compare only whether a list is there. After this line both lists exist or
    // neither does, so testing one is enough before reading both.
    if (!VaShapes != !src.VaShapes) return true;
    if (VaShapes) {
        // Shapes are compared by position and not by id, so putting differing shapes in another
        // order is a change.
        if (VaShapes->size() != src.VaShapes->size()) return true;
        for (size_t i = 0; i < VaShapes->size(); ++i) {
            const VAShapeRef& a = (*VaShapes)[i];
            const VAShapeRef& b = (*src.VaShapes)[i];
            if (!a || !b) {
                if (a || b) return true;
                continue;
            }
            if (a->IsChanged(*b)) return true;
        }
    }

    // A source without server settings is not compared and counts as no change, matching CopyFrom,
    // which would take nothing over.
    if (src.anotherServerVASetting && anotherServerVASetting->IsChanged(*src.anotherServerVASetting)) return true;
    return false;
}

// Picks the shapes to hand to the analytics. Without a shape list the answer is null, which
// set_camera_area_info treats as an error; when no shape qualifies it is an empty list, which is
// valid there. Shapes without behaviours are included, unlike in IsUsableVAShape, because the
// hand-off can still use them, for instance to display them.
std::shared_ptr<VAShapeList> VASetting::GetImageProcessingVAShapes() const {
    if (!VaShapes) return nullptr;
    auto list = std::make_shared<VAShapeList>();
    for (const VAShapeRef& s : *VaShapes) {
        if (!s || !IsAreaType(s->ShapeType) || !s->ActiveArea || !HasGeometry(*s)) continue;
        auto copy = std::make_shared<VAShape>();
        // The shape is a copy, so replacing its fields later does not touch the setting, though
        // the lists inside are shared as CopyFrom describes.
        copy->CopyFrom(*s);
        list->push_back(std::move(copy));
    }
    return list;
}

// Stricter than the choice in GetImageProcessingVAShapes: at least one behaviour is needed, so a
// shape that is merely displayed does not switch image processing on.
bool IsUsableVAShape(const VAShape& s) {
    return IsAreaType(s.ShapeType) && s.ActiveArea && s.Behaviors && !s.Behaviors->empty() && HasGeometry(s);
}

// Looks only at whether a shape is active and has the face behaviour, not at its type or its
// points.
bool VASetting::IsEnableFaceDetection() const {
    if (!VaShapes) return false;
    for (const VAShapeRef& s : *VaShapes)
        if (s && s->ActiveArea && HasBehavior(*s, BEHAVIOR_ENUM::FACE_DETECTOR)) return true;
    return false;
}

bool VASetting::IsEnableImageProcessing() const {
    if (!VaShapes) return false;
    for (const VAShapeRef& s : *VaShapes)
        if (s && IsUsableVAShape(*s)) return true;
    return false;
}

// A usable shape with face detection answers true for whichever camera is asked about. Otherwise
// the camera has to be in the list of a usable shape that has recording switched on: with cameras
// 3 and 7 listed, 7 gives true and 5 false.
bool VASetting::IsVaShapeEnableMotionRecord(int32_t cameraId) const {
    if (!GlobalProvider::IsSupportImageProcessing.load() || !VaShapes) return false;
    for (const VAShapeRef& s : *VaShapes) {
        if (!s || !IsUsableVAShape(*s)) continue;
        if (HasBehavior(*s, BEHAVIOR_ENUM::FACE_DETECTOR)) return true;
        if (s->EnableRecordCamera && s->RecordCameraIds)
            for (int32_t id : *s->RecordCameraIds)
                if (id == cameraId) return true;
    }
    return false;
}
