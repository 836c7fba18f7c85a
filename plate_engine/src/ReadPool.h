// The threads that share the reading of one image.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace plate_engine {

// A fixed set of helper threads that read the lines of one image side by side with the thread
// that asked for the image. Helpers sleep on a condition while there is nothing to do: they never
// spin, so an idle engine costs no processor time. The asking thread always takes part, so a
// call finishes even when every helper is busy with the images of other callers.
//
// Safe to use from several threads at once; each call of forEach waits only for its own items.
class ReadPool {
public:
    // helpers: threads besides the callers (0: every item runs on its caller's thread).
    explicit ReadPool(unsigned helpers);
    ~ReadPool();
    ReadPool(const ReadPool&) = delete;
    ReadPool& operator=(const ReadPool&) = delete;

    unsigned helpers() const { return static_cast<unsigned>(threads_.size()); }

    // Runs item(0) .. item(n - 1), each once, on the caller and the free helpers, and returns when
    // all have ended. An exception thrown by an item is caught and the first one is thrown again
    // here after all items have ended.
    void forEach(size_t n, const std::function<void(size_t)>& item);

private:
    struct Call;
    void helperLoop();
    // Runs the items of call that nobody has taken yet; true when this thread ran at least one.
    static bool runItems(Call& call);

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Call>> calls_;  // calls with items nobody has taken yet
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace plate_engine
