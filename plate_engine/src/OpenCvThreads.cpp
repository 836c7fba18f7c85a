/*
 * Counts live holders under one mutex, so that only the first and last of overlapping holders
 * touch OpenCV's thread count.
 */
#include "OpenCvThreads.h"

#include <mutex>

#include <opencv2/core/utility.hpp>

namespace plate_engine {

namespace {
std::mutex holdersLock;
int holders = 0;
int hostThreads = -1;  // OpenCV's count before the first holder
}  // namespace

SerialOpenCv::SerialOpenCv() {
    std::lock_guard<std::mutex> l(holdersLock);
    if (holders++ > 0) return;
    // Saved before the next call, or the destructor would put back 1.
    hostThreads = cv::getNumThreads();
    cv::setNumThreads(1);
}

SerialOpenCv::~SerialOpenCv() {
    std::lock_guard<std::mutex> l(holdersLock);
    if (--holders > 0) return;
    if (cv::getNumThreads() == 1) cv::setNumThreads(hostThreads);
}

}  // namespace plate_engine
