// Floor 5, alpr/ (includes nothing of ours).
#include "alpr/DetectPlateResult.h"

// Zero-fills the scores and every box; release() nulls both pointers after freeing them, so a
// second call on the same record does nothing.
DetectPlateResult::DetectPlateResult() : count(0), boxes(new int16_t*[maxPlates]), confidences(new float[maxPlates]()) {
    for (int i = 0; i < maxPlates; ++i) boxes[i] = new int16_t[4]();
}

void DetectPlateResult::release() {
    if (boxes) {
        for (int i = 0; i < maxPlates; ++i) delete[] boxes[i];
        delete[] boxes;
    }
    delete[] confidences;
    boxes = nullptr;
    confidences = nullptr;
}
