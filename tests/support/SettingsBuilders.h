// Small builders of analytics settings records for tests.
#pragma once

#include <memory>
#include <utility>

#include "analytics/VASetting.h"

namespace zt {

inline PointRef Pt(double xp, double yp) {
    auto p = std::make_shared<VAShapePoint>();
    p->XPercent = xp;
    p->YPercent = yp;
    return p;
}

// A daily window from fh:fm to th:tm.
inline std::shared_ptr<ActiveTime> Window(int fh, int fm, int th, int tm) {
    auto w = std::make_shared<ActiveTime>();
    w->FromHour = fh;
    w->FromMinute = fm;
    w->ToHour = th;
    w->ToMinute = tm;
    return w;
}

inline VAShapeRef Shape(VA_SHAPE_TYPE_ENUM type, bool active = true, SharedList<BEHAVIOR_ENUM> behaviors = nullptr) {
    auto s = std::make_shared<VAShape>();
    s->ShapeType = type;
    s->ActiveArea = active;
    s->Behaviors = std::move(behaviors);
    return s;
}

}  // namespace zt
