// A start line for thread tests: every thread waits at it until all have
// arrived, so their calls overlap instead of running one after another.
#pragma once

#include <atomic>
#include <thread>

namespace vt {

class StartLine {
public:
    explicit StartLine(int n) : waiting_(n) {}
    void arrive_and_wait() {
        waiting_.fetch_sub(1);
        while (waiting_.load() > 0) std::this_thread::yield();
    }

private:
    std::atomic<int> waiting_;
};

}  // namespace vt
