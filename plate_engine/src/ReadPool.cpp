#include "ReadPool.h"

#include <algorithm>
#include <atomic>
#include <exception>

namespace plate_engine {

struct ReadPool::Call {
    const std::function<void(size_t)>* item = nullptr;  // used only while items remain untaken
    size_t count = 0;
    std::atomic<size_t> next{0};  // the next item nobody has taken
    std::mutex lock;              // guards done and error
    std::condition_variable ended;
    size_t done = 0;
    std::exception_ptr error;
};

ReadPool::ReadPool(unsigned helpers) {
    threads_.reserve(helpers);
    try {
        for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back([this] { helperLoop(); });
    } catch (...) {
        // Fewer helpers than asked for: the callers read the rest themselves.
    }
}

ReadPool::~ReadPool() {
    {
        std::lock_guard<std::mutex> g(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

bool ReadPool::runItems(Call& call) {
    bool ran = false;
    for (size_t k; (k = call.next.fetch_add(1)) < call.count;) {
        ran = true;
        std::exception_ptr error;
        try {
            (*call.item)(k);
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> g(call.lock);
        if (error && !call.error) call.error = error;
        if (++call.done == call.count) call.ended.notify_all();
    }
    return ran;
}

void ReadPool::helperLoop() {
    for (;;) {
        std::shared_ptr<Call> call;
        {
            std::unique_lock<std::mutex> g(lock_);
            for (;;) {
                // Calls whose items have all been taken are finished by those who took them.
                while (!calls_.empty() && calls_.front()->next.load() >= calls_.front()->count) calls_.pop_front();
                if (!calls_.empty()) {
                    call = calls_.front();
                    break;
                }
                if (stopping_) return;
                wake_.wait(g);
            }
        }
        runItems(*call);
    }
}

void ReadPool::forEach(size_t n, const std::function<void(size_t)>& item) {
    if (n == 0) return;
    if (threads_.empty() || n == 1) {
        for (size_t k = 0; k < n; ++k) item(k);
        return;
    }
    auto call = std::make_shared<Call>();
    call->item = &item;
    call->count = n;
    {
        std::lock_guard<std::mutex> g(lock_);
        calls_.push_back(call);
    }
    // As many helpers as there are items besides the caller's first.
    const size_t wanted = std::min(n - 1, threads_.size());
    for (size_t i = 0; i < wanted; ++i) wake_.notify_one();
    runItems(*call);
    {
        std::lock_guard<std::mutex> g(lock_);
        while (!calls_.empty() && calls_.front()->next.load() >= calls_.front()->count) calls_.pop_front();
    }
    std::unique_lock<std::mutex> g(call->lock);
    call->ended.wait(g, [&] { return call->done == call->count; });
    if (call->error) std::rethrow_exception(call->error);
}

}  // namespace plate_engine
