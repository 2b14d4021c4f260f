// A fixed number of workers over one job, for the accumulation's sweeps. Internal to
// src/accumulate.
#pragma once

#include <exception>
#include <thread>
#include <vector>

namespace kova {
namespace {

// Runs work(t) on threads t = 0 … threads − 1 and rethrows the first failure.
template <class Work>
void run_on_threads(unsigned threads, Work work) {
    if (threads == 1) {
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

}  // namespace
}  // namespace kova
