// Floor 1, platform/ (includes nothing of ours).
// The lock of every native object, and its scope guard.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

class MyCriticalSection {
public:
    // The spin count is accepted for every caller's sake and not applied.
    explicit MyCriticalSection(uint32_t spinCount = 4000);
    ~MyCriticalSection();
    MyCriticalSection(const MyCriticalSection&) = delete;
    MyCriticalSection& operator=(const MyCriticalSection&) = delete;

    // Re-entrant for the owning thread. A failed enter sets isEnterFailed and returns; the next
    // successful enter clears it again, so the lock stays usable.
    void Enter();
    // Does nothing after a failed enter; otherwise leaves.
    void Leave();
    // Tries to enter without waiting; true when entered.
    bool TryEnter();

    std::atomic<bool> isEnterFailed{false};

    // Makes this thread's next Enter on any lock fail as a refused system lock would (tests).
    static void SimulateEnterFailureOnThisThread();

private:
    std::recursive_mutex mutex_;
};

class SmartLocker {
public:
    explicit SmartLocker(MyCriticalSection& lock) : lock_(lock) { lock_.Enter(); }
    ~SmartLocker() { lock_.Leave(); }
    SmartLocker(const SmartLocker&) = delete;
    SmartLocker& operator=(const SmartLocker&) = delete;

private:
    MyCriticalSection& lock_;
};
