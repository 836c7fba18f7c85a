// The per-camera store for camera ids 0 to 99.
#pragma once

class CameraProvider {
public:
    CameraProvider() = default;
};
