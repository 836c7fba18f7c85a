// Floor 3, analytics/ (includes platform, base).
// The per-camera analytics and plate-recognition settings that the client draws and hands in:
// one VASetting per camera with its shapes, their points, time windows and companions.
//
// Null and empty stay distinct: lists are std::shared_ptr<std::vector<...>> (nullptr = none), texts
// that may be missing are std::optional. CopyFrom copies the records themselves but shares their
// lists of plain values and their point records, so whoever holds a copy treats those as read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

enum class VA_SHAPE_TYPE_ENUM : int32_t { NONE = 0, RECTANGLE = 1, MASK = 2, POLYGON = 3, CROSS_LINE = 4 };

enum class BEHAVIOR_ENUM : int32_t {
    ENTER_AREA = 0,
    LEAVE_AREA = 1,
    PASSING_AREA = 2,
    STAND_IN_AREA = 3,
    CROWD = 4,
    FACE_DETECTOR = 5,
    PARKING_LOT = 6,
    MAX_ENUM = 7  // count marker, never a behaviour
};

enum class MOTION_DIRECTION_ENUM : int32_t { NONE = 0, TOP_DOWN = 1, DOWN_TOP = 2 };

enum class PARKING_LOT_STATUS_ENUM : int32_t { NONE = 0, ENTER = 1, LEAVE = 2 };

// The not-set value of a shape's free integer values.
inline constexpr int32_t VA_UNSET = -44234;

template <class T>
using SharedList = std::shared_ptr<std::vector<T>>;

template <class T, class... A>
SharedList<T> MakeList(A&&... items) {
    return std::make_shared<std::vector<T>>(std::vector<T>{std::forward<A>(items)...});
}

// The current local time as a tick count: 100 ns units since 1 January of the year 1.
int64_t LocalNowTicks();

class VAShapePoint {
public:
    int32_t X = 0;  // editor pixels
    int32_t Y = 0;
    double XPercent = 0;  // percent of the frame width
    double YPercent = 0;  // percent of the frame height

    VAShapePoint() = default;
    // A point of the editor's screen; the percentages stay 0.
    VAShapePoint(int32_t x, int32_t y) : X(x), Y(y) {}

    bool IsChanged(const VAShapePoint& src) const;
};
using PointRef = std::shared_ptr<VAShapePoint>;

class VAShapeExtActionSetting {
public:
    bool EnableTTSServer = false;
    std::string SpeakContent;
    bool SpeakOnlyIdenityfingCustomer = true;

    void CopyFrom(const VAShapeExtActionSetting& src);
    bool IsChanged(const VAShapeExtActionSetting& src) const;
};

class ActiveTime {
public:
    int32_t FromHour = 0;
    int32_t FromMinute = 0;
    int32_t ToHour = 0;
    int32_t ToMinute = 0;
    bool IsActive = true;  // stored and copied only

    // True when the four numbers are equal.
    bool IsEqual(const ActiveTime& src) const;
    // "HH:mm  -  HH:mm".
    std::string ToTimeString() const;
};

class ActiveSmartControl {
public:
    std::optional<std::string> SmartControlId;
    // Comma-separated entries, fields separated by "_": contact id first, switch-off time third.
    std::optional<std::string> SmartControlContacts;

    bool IsChanged(const ActiveSmartControl& src) const;
    // The automatic switch-off time of the contact: 5 when there are no contacts or none matches.
    // Throws std::invalid_argument when the matching entry has no numeric third field.
    int32_t GetAutoOffContactTime(const std::string& contactId) const;
    int32_t GetAutoOffContactTime(int32_t contactId) const { return GetAutoOffContactTime(std::to_string(contactId)); }
};

class AnotherServerVASetting {
public:
    bool DetectPlateByAnotherServer = false;
    bool EnableAdvancedDetectPlate = false;
    std::string ServerAddress;  // comma-separated
    std::string Username;
    std::string Password;
    int32_t HttpContentEncoding = 0;
    bool SendOriginalImageSize = false;

    AnotherServerVASetting() = default;
    // A copy made by the language keeps the fields and drops the cached address list.
    AnotherServerVASetting(const AnotherServerVASetting& o);
    AnotherServerVASetting& operator=(const AnotherServerVASetting& o);

    void CopyFrom(const AnotherServerVASetting& src);
    bool IsChanged(const AnotherServerVASetting& src) const;
    // ServerAddress split at every "," (no trimming, empty entries kept), cached until the next
    // CopyFrom; nullptr (nothing cached) when ServerAddress is empty.
    std::shared_ptr<const std::vector<std::string>> GetServerAddressList() const;

private:
    void copyFields(const AnotherServerVASetting& o);
    mutable std::mutex cacheLock_;
    mutable std::shared_ptr<const std::vector<std::string>> addressList_;
};

// A language copy of a shape shares every list and point; CopyFrom is the copy that the rest of
// the system makes.
class VAShape {
public:
    int64_t Id = 0;
    std::string Name;
    bool ActiveArea = true;
    SharedList<std::shared_ptr<ActiveTime>> ActiveTimes;
    SharedList<BEHAVIOR_ENUM> Behaviors;
    float AccuracyPercent = 97;
    int32_t StandInAreaSeconds = 5;
    int32_t MinObjectCrowd = 10;
    int32_t ScanTime = 300;
    int32_t IgnoreTime = 20000;
    float MinObjWidth = 1;
    float MaxObjWidth = 90;
    float MinObjHeight = 1;
    float MaxObjHeight = 90;
    float MinRadio = 0.05f;
    float MaxRatio = 20;
    SharedList<int32_t> Objects;  // detector class ids; null accepts all, empty none
    bool EnablePlayAudio = false;
    std::string AudioPath;
    bool EnableSnapshotCamera = false;
    SharedList<int32_t> SnapshotCameraIds;
    bool EnableRecordCamera = false;
    SharedList<int32_t> RecordCameraIds;
    int32_t RecordTimeSeconds = 5;
    bool EnableActiveSmartControl = false;
    SharedList<ActiveSmartControl> ActiveSmartControls;
    bool GroupAllObjectCount = true;
    bool EnableExecuteAction = false;
    VAShapeExtActionSetting ExtActionSetting;
    bool EnableSendApi = false;
    std::string SendApiList;
    int32_t SendApiContentType = 0;
    int32_t SendApiContentEncoding = 0;
    int32_t SendApiMinConf = 80;
    bool SendApiBase64Img = false;
    bool SendApiWhenObjEnter = true;
    bool SendApiWhenObjLeave = true;
    int32_t IntVal1 = VA_UNSET;
    int32_t IntVal2 = VA_UNSET;
    int32_t IntVal3 = VA_UNSET;
    int32_t IntVal4 = VA_UNSET;
    int32_t IntVal5 = VA_UNSET;
    std::string StrVal1;
    std::string StrVal2;
    VA_SHAPE_TYPE_ENUM ShapeType = VA_SHAPE_TYPE_ENUM::NONE;
    bool DisplayInCamera = true;
    double XPercent = 0;
    double YPercent = 0;
    double WidthPercent = 0;
    double HeightPercent = 0;
    int32_t X = 0;
    int32_t Y = 0;
    int32_t Width = 0;
    int32_t Height = 0;
    SharedList<PointRef> Points;  // corners of a POLYGON in drawing order
    PointRef P1;                   // a CROSS_LINE from P1 to P2, crossing direction Arrow1 -> Arrow2
    PointRef P2;
    PointRef Arrow1;
    PointRef Arrow2;

    VAShape();
    // Keeps the given list itself and gives every point its percentages of the display size.
    VAShape(SharedList<PointRef> points, int32_t displayWidth, int32_t displayHeight);
    // Keeps the four given points themselves and gives them their percentages.
    VAShape(PointRef p1, PointRef p2, PointRef arrow1, PointRef arrow2, int32_t displayWidth, int32_t displayHeight);

    // Every field back to its default, with a new Id; Behaviors, Objects, SnapshotCameraIds,
    // RecordCameraIds, ActiveSmartControls, Points and the line points are left as they are.
    void Reset();
    void CopyFrom(const VAShape& src);
    bool IsChanged(const VAShape& src) const;

    // The Id a new shape gets: the local time in ticks, and always above every Id handed out
    // before in this process, so two shapes made within one clock tick never share it.
    static int64_t NewId();
};
using VAShapeRef = std::shared_ptr<VAShape>;
using VAShapeList = std::vector<VAShapeRef>;

class VASetting {
public:
    bool EnablePlateDetect = true;
    bool EnableMotionDirectionDetect = true;
    bool EnableMotionRecord = false;
    int32_t MotionRecordTime = 5;
    MOTION_DIRECTION_ENUM MotionDirection = MOTION_DIRECTION_ENUM::NONE;
    bool InMotionDirection = false;
    bool AutoLightBalance = false;
    int32_t VAProcessingTimeMS = 100;
    int32_t VAIndex = -1;
    bool UseLocalVA = true;
    int16_t CameraPosition = 157;
    int16_t Steep = 0;
    bool PriorityEnter = true;
    bool VerifyBadPlate = false;
    std::string FromVerifyTime = "19:00:00";
    std::string ToVerifyTime = "06:00:00";
    std::optional<std::string> ProvincePriority;
    std::string CameraVAFTPUserName;
    std::unique_ptr<AnotherServerVASetting> anotherServerVASetting = std::make_unique<AnotherServerVASetting>();
    SharedList<VAShapeRef> VaShapes;

    VASetting() = default;
    VASetting(const VASetting&) = delete;  // copy with CopyFrom
    VASetting& operator=(const VASetting&) = delete;
    VASetting(VASetting&&) = default;
    VASetting& operator=(VASetting&&) = default;

    void CopyFrom(const VASetting& src);
    // Creates a missing anotherServerVASetting first.
    bool IsChanged(const VASetting& src);

    // Copies of the active RECTANGLE, POLYGON (with Points) and CROSS_LINE (with all four line
    // points) shapes, in order; nullptr without VaShapes.
    std::shared_ptr<VAShapeList> GetImageProcessingVAShapes() const;
    bool IsEnableFaceDetection() const;
    bool IsEnableImageProcessing() const;
    bool IsVaShapeEnableMotionRecord(int32_t cameraId) const;
};

// True when the shape can drive analytics: an active RECTANGLE, POLYGON or CROSS_LINE with
// behaviours and the geometry its type needs.
bool IsUsableVAShape(const VAShape& shape);
