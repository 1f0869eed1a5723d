// The login limit's schedule, on times of the test's choosing: the waits a
// run of failures earns cannot be waited out in an end-to-end test.
#include "web/LoginLimit.h"

#include <gtest/gtest.h>

namespace {

TEST(LoginLimit, FiveFailuresAMinuteThenAWaitThatDoublesUpToAnHour) {
    LoginLimit limit;
    const std::string client = "192.0.2.7";
    for (int64_t at = 0; at < 4; ++at) {
        EXPECT_EQ(limit.failed(client, 100 + at * 10), 0) << at;
        EXPECT_EQ(limit.waitFor(client, 100 + at * 10), 0) << at;
    }
    EXPECT_EQ(limit.failed(client, 140), 60);
    EXPECT_EQ(limit.waitFor(client, 150), 50);
    EXPECT_EQ(limit.waitFor("192.0.2.8", 150), 0);  // another address is not held back
    // Each failure after the wait waits twice as long, at most an hour.
    int64_t now = 200;
    for (const int64_t wait : {120, 240, 480, 960, 1920, 3600, 3600}) {
        EXPECT_EQ(limit.waitFor(client, now), 0);
        EXPECT_EQ(limit.failed(client, now), wait) << now;
        now += wait;
    }
    // A day without a failure forgets the address; so does a success.
    now += LOGIN_FORGET_SECONDS;
    for (int failure = 0; failure < 4; ++failure) EXPECT_EQ(limit.failed(client, now + failure), 0);
    limit.succeeded(client);
    for (int failure = 0; failure < 4; ++failure) EXPECT_EQ(limit.failed(client, now + 10 + failure), 0);
}

TEST(LoginLimit, FailuresFurtherApartThanTheMinuteNeverAddUp) {
    LoginLimit limit;
    for (int64_t at = 0; at < 100; ++at) EXPECT_EQ(limit.failed("2001:db8::1", at * 15), 0) << at;
}

}  // namespace
