// Floor 1, platform/ (includes nothing of ours).
#include "platform/MyCriticalSection.h"

#include <system_error>
#include <unordered_map>

namespace {
// Enters that failed on this thread, per lock, still to be matched by a Leave. Keeping this per
// thread means one thread's failure never makes another thread's Leave skip its unlock.
thread_local std::unordered_map<const MyCriticalSection*, int> t_failedEnters;
thread_local bool t_failNextEnter = false;
}

void MyCriticalSection::SimulateEnterFailureOnThisThread() { t_failNextEnter = true; }  // namespace

MyCriticalSection::MyCriticalSection(uint32_t) {}
MyCriticalSection::~MyCriticalSection() = default;

void MyCriticalSection::Enter() {
    try {
        if (t_failNextEnter) {
            t_failNextEnter = false;
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        mutex_.lock();
        isEnterFailed.store(false);
    } catch (const std::system_error&) {
        isEnterFailed.store(true);
        ++t_failedEnters[this];
    }
}

bool MyCriticalSection::TryEnter() {
    try {
        if (!mutex_.try_lock()) return false;
        isEnterFailed.store(false);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void MyCriticalSection::Leave() {
    auto it = t_failedEnters.find(this);
    if (it != t_failedEnters.end()) {
        if (--it->second == 0) t_failedEnters.erase(it);
        return;
    }
    try {
        mutex_.unlock();
    } catch (...) {
    }
}
