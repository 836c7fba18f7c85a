// Stand-in bodies of the live reading calls until the engine wrapper lands (delete at merge).
#include "alpr/SimpleLPR_API.h"

#include <algorithm>

float ConvertOriginal::get_ratio() const {
    if (workWidth <= 0 || workHeight <= 0) return 1.0f;
    return std::min(static_cast<float>(fullWidth) / workWidth, static_cast<float>(fullHeight) / workHeight);
}

bool SimpleLPR_API::AnalyzeFromMat(const cv::Mat&) { return false; }
bool SimpleLPR_API::AnalyzeFromMatNoise(const cv::Mat&, bool) { return false; }
AnalyzeResult* SimpleLPR_API::GetResult(ConvertOriginal*) { return nullptr; }
