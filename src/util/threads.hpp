// Work shared among a few threads of our own: each gets its number, and the first failure of
// any of them is rethrown in the caller once all have ended.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace kova {

// The cores this process may run on, at least 1: its affinity mask where the system keeps one
// (a container, or a worker pinned to some cores, is given fewer than the machine has).
inline unsigned usable_cores() {
#if defined(__linux__)
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof mask, &mask) == 0 && CPU_COUNT(&mask) > 0)
        return static_cast<unsigned>(CPU_COUNT(&mask));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

// Runs work(t) on threads t = 0 … threads − 1 (on the calling thread alone when threads is 1)
// and rethrows the first failure.
template <class Work>
void run_on_threads(unsigned threads, Work work) {
    if (threads <= 1) {
        work(0u);
        return;
    }
    std::vector<std::exception_ptr> failures(threads);
    std::vector<std::thread> pool;
    pool.reserve(threads);
    try {
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                try {
                    work(t);
                } catch (...) {
                    failures[t] = std::current_exception();
                }
            });
    } catch (...) {
        // A thread that could not be started: the started ones must end before unwinding.
        for (std::thread& thread : pool) thread.join();
        throw;
    }
    for (std::thread& thread : pool) thread.join();
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

// A few threads kept for a series of short jobs, where starting threads for each would cost
// more than the job (a tenth of a millisecond a thread on some machines). run(count, work),
// count at most size(), runs work(t) for t = 0 … count − 1, t = 0 on the calling thread, and
// returns once all have ended, rethrowing the first failure.
class ThreadCrew {
public:
    explicit ThreadCrew(unsigned size) : failures_(size == 0 ? 1 : size) {
        try {
            for (unsigned t = 1; t < failures_.size(); ++t) threads_.emplace_back([this, t] { serve(t); });
        } catch (...) {
            stop();  // the started ones end before unwinding
            throw;
        }
    }
    ~ThreadCrew() { stop(); }
    ThreadCrew(const ThreadCrew&) = delete;
    ThreadCrew& operator=(const ThreadCrew&) = delete;

    unsigned size() const { return static_cast<unsigned>(failures_.size()); }

    template <class Work>
    void run(unsigned count, Work work) {
        if (count > size()) throw std::logic_error("ThreadCrew::run: more jobs than threads");
        if (count <= 1) {
            if (count == 1) work(0u);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = [&work](unsigned t) { work(t); };
            count_ = count;
            pending_ = count - 1;
            ++generation_;
        }
        started_.notify_all();
        try {
            work(0u);
        } catch (...) {
            failures_[0] = std::current_exception();
        }
        std::unique_lock<std::mutex> lock(mutex_);
        ended_.wait(lock, [this] { return pending_ == 0; });
        job_ = nullptr;
        // Every failure cleared, the first rethrown: one left behind would fail the next run.
        std::exception_ptr first;
        for (std::exception_ptr& failure : failures_)
            if (std::exception_ptr held = std::exchange(failure, nullptr); held && !first) first = held;
        if (first) std::rethrow_exception(first);
    }

private:
    void serve(unsigned t) {
        std::size_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            started_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            if (t >= count_) continue;
            lock.unlock();
            try {
                job_(t);
            } catch (...) {
                failures_[t] = std::current_exception();
            }
            lock.lock();
            if (--pending_ == 0) ended_.notify_one();
        }
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        started_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }

    std::mutex mutex_;
    std::condition_variable started_, ended_;
    std::function<void(unsigned)> job_;
    unsigned count_ = 0, pending_ = 0;
    std::size_t generation_ = 0;
    bool stopping_ = false;
    std::vector<std::exception_ptr> failures_;  // by thread
    std::vector<std::thread> threads_;
};

}  // namespace kova
