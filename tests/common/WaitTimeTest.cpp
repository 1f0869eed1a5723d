// How long a daemon's wait lasts to reach its next due time.
#include "common/WaitTime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace {

using namespace std::chrono_literals;

TEST(WaitTime, RoundsUpSoThatAWaitNeverWakesEarly) {
    const auto now = std::chrono::steady_clock::now();
    const struct {
        std::chrono::steady_clock::duration ahead;
        int milliseconds;
    } cases[] = {
        {-5s, 0},          // overdue
        {0ns, 0},          // due now
        {1ns, 1},          // a nanosecond still waits a whole millisecond
        {999us, 1},
        {1ms, 1},
        {1001us, 2},
        {90s, 90000},
        {24h * 30, INT32_MAX},  // beyond what poll() takes
    };
    for (const auto& c : cases)
        EXPECT_EQ(millisecondsUntil(now + c.ahead, now), c.milliseconds) << c.ahead.count() << " ns ahead";
}

}  // namespace
