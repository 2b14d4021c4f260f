// A crew of threads kept for several runs: each run's failures reach its caller, and only its.
#include "util/threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

TEST(ThreadCrew, AFailedRunLeavesNoFailureForTheNext) {
    kova::ThreadCrew crew(4);
    // Every job fails, on the caller's thread and the crew's.
    EXPECT_THROW(crew.run(4, [](unsigned t) { throw std::runtime_error("job " + std::to_string(t)); }),
                 std::runtime_error);
    std::atomic<unsigned> done{0};
    EXPECT_NO_THROW(crew.run(4, [&](unsigned) { ++done; }));
    EXPECT_EQ(done.load(), 4u);
}

TEST(ThreadCrew, RefusesMoreJobsThanThreads) {
    kova::ThreadCrew crew(2);
    EXPECT_THROW(crew.run(3, [](unsigned) {}), std::logic_error);
}
