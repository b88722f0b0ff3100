// The clock counts from the system's file time, not the C runtime's time(),
// whose width differs between the 32-bit and 64-bit runtimes: both must
// still tell the same second.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "platform/platform.h"

namespace sorvik {
namespace {

TEST(Clock, CountsSecondsSince1970Utc) {
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    const int64_t now = platform::currentTime();
    const int64_t after = static_cast<int64_t>(std::time(nullptr));
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

// The steady clock, by which the ages of liveness reports are told, counts
// the seconds as they pass.
TEST(Clock, TheSteadyClockCountsTheSecondsThatPass) {
    const int64_t first = platform::steadyTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    const int64_t second = platform::steadyTime();
    EXPECT_GE(second - first, 2);
    EXPECT_LE(second - first, 4);
}

}  // namespace
}  // namespace sorvik
