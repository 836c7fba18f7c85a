// A debug window sink for tests: records every picture it is asked to show.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "base/DebugWindows.h"

// Keeps the name, picture and wait time of each show() call in order, behind one mutex, for tests
// to look up afterwards.
class RecordingSink : public DebugWindowSink {
public:
    struct Shown {
        std::string name;
        cv::Mat image;
        int waitMs;
    };
    void show(const std::string& name, const cv::Mat& image, int waitMs) override {
        std::lock_guard<std::mutex> g(m_);
        // Copying a cv::Mat shares its pixels; the clone keeps this picture as it was even if the
        // caller draws into its buffer again.
        shown_.push_back({name, image.clone(), waitMs});
    }
    std::vector<Shown> shown() const {
        std::lock_guard<std::mutex> g(m_);
        return shown_;
    }
    std::set<std::string> names() const {
        std::set<std::string> out;
        // shown() takes the lock itself; locking m_ here as well would deadlock.
        for (const auto& s : shown()) out.insert(s.name);
        return out;
    }
    const Shown* last(const std::string& name) const {
        std::lock_guard<std::mutex> g(m_);
        for (auto it = shown_.rbegin(); it != shown_.rend(); ++it)
            if (it->name == name) return &*it;
        return nullptr;
    }

private:
    mutable std::mutex m_;
    std::vector<Shown> shown_;
};
