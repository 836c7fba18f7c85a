// A double of the outside recognition service for end-to-end tests: records every image the core
// sends, and answers each one from a thread of its own after a delay, with a text that names the
// plate session and track, unless it is silent.
#pragma once

#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/Base64.h"
#include "base/Callback.h"
#include "base/ClientObject.h"
#include "base/ClientRecords.h"
#include "client/CameraWrapper.h"

namespace zt {

using Zelmor_ALPR_Core::DetectOtherServerVAParams;
using Zelmor_ALPR_Core::RecognitionResultFromOtherServer;

// The service's answer for an image of plate session sid, track t.
inline std::string AnswerText(int32_t sid, int32_t t) { return "S" + std::to_string(sid) + "T" + std::to_string(t); }

// A double of the outside service: records every image, and answers each one from its own
// thread after delayMs unless it is silent.
class ServiceDouble {
public:
    ServiceDouble(bool answers, int delayMs) : answers_(answers), delayMs_(delayMs) {
        if (answers_) thread_ = std::thread([this] { run(); });
    }
    ~ServiceDouble() {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    struct Image {
        uint32_t code;
        DetectOtherServerVAParams params;
        cv::Size size;  // of the decoded JPEG, empty when it did not decode
    };

    void on_event(uint32_t msg, const ClientObject& d1) {
        if (msg != DETECT_PLATE_BY_LPR_SERVER && msg != DETECT_LICENSE_PLATE_BY_OTHER_SERVER_VA) return;
        const auto* p = d1.get<DetectOtherServerVAParams>();
        Image im{msg, p ? *p : DetectOtherServerVAParams{}, {}};
        const auto jpeg = p ? base64_decode(p->imageData) : std::nullopt;
        if (jpeg) {
            const cv::Mat decoded = cv::imdecode(*jpeg, cv::IMREAD_COLOR);
            im.size = decoded.size();
        }
        im.params.imageData.clear();
        std::lock_guard<std::mutex> g(m_);
        images_.push_back(im);
        pending_.push_back({im.params, std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs_)});
        cv_.notify_all();
    }

    std::vector<Image> images() const {
        std::lock_guard<std::mutex> g(m_);
        return images_;
    }

private:
    void run() {
        std::unique_lock<std::mutex> g(m_);
        while (!stop_) {
            if (pending_.empty()) {
                cv_.wait(g);
                continue;
            }
            const auto due = pending_.front().second;
            if (std::chrono::steady_clock::now() < due) {
                cv_.wait_until(g, due);
                continue;
            }
            const DetectOtherServerVAParams p = pending_.front().first;
            pending_.pop_front();
            g.unlock();
            RecognitionResultFromOtherServer r;
            r.licensePlateNumber = AnswerText(p.detectionSessionId, p.plateIndex);
            r.confidence = 95;
            r.vaIndex = 0;
            r.detectionIndex = p.detectionIndex;
            r.plateIndex = p.plateIndex;
            r.detectedSessionId = 150;  // the plate's width
            Zelmor_ALPR_Core::CameraWrapper::SetRecognitionResultFromOtherServer(ClientObject::Box(r));
            g.lock();
        }
    }

    const bool answers_;
    const int delayMs_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<Image> images_;
    std::deque<std::pair<DetectOtherServerVAParams, std::chrono::steady_clock::time_point>> pending_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace zt
