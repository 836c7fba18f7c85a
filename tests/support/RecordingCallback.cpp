/*
 * Turns the client callback, a plain function, into calls on the one active recorder. An event
 * passes from Trampoline to on_event, which runs the responder, stores the event and wakes the
 * waiting tests. g_active names the recorder in use, while each recorder's m_ guards its own
 * events and responder.
 */
#include "support/RecordingCallback.h"

#include <atomic>

namespace {
std::atomic<RecordingCallback*> g_active{nullptr};
std::mutex g_activeMutex;  // held while an event is delivered, so uninstall never races a callback
}  // namespace

void RecordingCallback::install() {
    std::lock_guard<std::mutex> g(g_activeMutex);
    g_active.store(this);
    SetCSWrapperFuntion(&RecordingCallback::Trampoline);
}

void RecordingCallback::uninstall() {
    std::lock_guard<std::mutex> g(g_activeMutex);
    g_active.store(nullptr);
    SetCSWrapperFuntion(nullptr);
}

RecordingCallback::~RecordingCallback() {
    std::lock_guard<std::mutex> g(g_activeMutex);
    RecordingCallback* self = this;
    // Only the active recorder is taken out: if another was installed since, the exchange fails
    // and the callback stays as it is.
    if (g_active.compare_exchange_strong(self, nullptr)) SetCSWrapperFuntion(nullptr);
}

void RecordingCallback::Trampoline(uint32_t msg, const ClientObject& d1, const ClientObject& d2, int32_t v1, int32_t v2) {
    // Events are delivered from several threads at once; the active recorder is only swapped by
    // the test thread between deliveries.
    RecordingCallback* r = g_active.load();
    if (r) r->on_event(msg, d1, d2, v1, v2);
}

void RecordingCallback::on_event(uint32_t msg, const ClientObject& d1, const ClientObject& d2, int32_t v1, int32_t v2) {
    // The responder is copied under the lock but called without it, so it may itself use events(),
    // count() or set_responder() without a deadlock.
    std::function<void(uint32_t, const ClientObject&, const ClientObject&, int32_t, int32_t)> responder;
    {
        std::lock_guard<std::mutex> g(m_);
        responder = responder_;
    }
    if (responder) responder(msg, d1, d2, v1, v2);
    {
        // Stored after the responder has returned, so a test that sees the event knows its answer
        // was already given.
        std::lock_guard<std::mutex> g(m_);
        events_.push_back({msg, d1, d2, v1, v2});
    }
    cv_.notify_all();
}

void RecordingCallback::set_responder(
    std::function<void(uint32_t, const ClientObject&, const ClientObject&, int32_t, int32_t)> f) {
    std::lock_guard<std::mutex> g(m_);
    responder_ = std::move(f);
}

std::vector<RecordedEvent> RecordingCallback::events() const {
    std::lock_guard<std::mutex> g(m_);
    return events_;
}

std::vector<RecordedEvent> RecordingCallback::events_of(uint32_t msg) const {
    std::lock_guard<std::mutex> g(m_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_)
        if (e.msg == msg) out.push_back(e);
    return out;
}

size_t RecordingCallback::count(uint32_t msg) const { return events_of(msg).size(); }

void RecordingCallback::clear() {
    std::lock_guard<std::mutex> g(m_);
    events_.clear();
}

bool RecordingCallback::wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                                 std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(m_);
    // pred runs with m_ held and must work on the vector it is given; calling events() or count()
    // of this recorder from it would deadlock.
    return cv_.wait_for(lk, timeout, [&] { return pred(events_); });
}

bool RecordingCallback::wait_count(uint32_t msg, size_t n, std::chrono::milliseconds timeout) {
    // Counts over the whole history since the last clear(), so events that came before the call
    // count too.
    return wait_for(
        [&](const std::vector<RecordedEvent>& ev) {
            size_t c = 0;
            for (const auto& e : ev) c += e.msg == msg;
            return c >= n;
        },
        timeout);
}
