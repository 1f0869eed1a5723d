// The guard's and the watcher's state files, as text and back: what one
// run writes, the next (and veltrane_status) reads as it was; what no run
// writes is refused with the line.
#include "common/GuardState.h"
#include "common/UtcText.h"
#include "common/WatchState.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

const box::Output* const PORT3 = &box::OUTPUTS[2];
const box::Output* const PWM1 = &box::OUTPUTS[4];

const char* const GUARD_TEXT =
    "# veltrane_guard's state, rewritten by its runs; see veltrane_guard(1).\n"
    "low_readings = 0\n"
    "high_readings = 1\n"
    "high_since = 5321\n"
    "boot_id = 0f3c59d2-5d33-4c3e-9d37-bb1ab2c4e8f1\n"
    "shed_since = 2026-12-18T21:04:10Z\n"
    "shed = pwm1:0:1515:off port3:4096:0:shedding\n";

TEST(GuardStateFile, WhatIsWrittenIsReadBackAsItWas) {
    GuardState state;
    std::string reason;
    ASSERT_TRUE(parseGuardState(GUARD_TEXT, "guard.state", state, reason)) << reason;
    EXPECT_EQ(state.highReadings, 1);
    EXPECT_EQ(state.highSince, 5321);
    EXPECT_EQ(state.bootId, "0f3c59d2-5d33-4c3e-9d37-bb1ab2c4e8f1");
    EXPECT_EQ(utcText(*state.shedSince), "2026-12-18T21:04:10Z");
    ASSERT_EQ(state.shed.size(), 2u);
    EXPECT_EQ(state.shed[0].output, PWM1);
    EXPECT_EQ(state.shed[0].offCount, 1515);
    EXPECT_EQ(state.shed[1].output, PORT3);
    EXPECT_EQ(state.shed[1].onCount, 4096);
    EXPECT_EQ(state.shed[1].mark, ShedOutput::Mark::Shedding);
    EXPECT_EQ(formatGuardState(state), GUARD_TEXT);

    // A fresh state, and the restore marks, make the trip too.
    for (GuardState written : {GuardState{}, state}) {
        for (auto& entry : written.shed) entry.mark = ShedOutput::Mark::Restoring;
        GuardState read;
        ASSERT_TRUE(parseGuardState(formatGuardState(written), "guard.state", read, reason)) << reason;
        EXPECT_EQ(read, written);
    }
}

TEST(GuardStateFile, WhatNoRunWritesIsRefusedWithItsLine) {
    const std::string complete = "low_readings = 0\nhigh_readings = 0\nhigh_since =\nshed_since =\nshed =\n";
    const struct {
        std::string text;
        std::string reason;
    } cases[] = {
        {"low_readings = -1\n", "s:1: unreadable low_readings \"-1\""},
        {"colour = red\n", "s:1: unknown key \"colour\""},
        {"low_readings = 0\nhigh_readings = 0\nhigh_since =\nshed_since =\n", "s: no shed"},
        {"boot_id = ABC\n" + complete, "s:1: unreadable boot_id \"ABC\""},
        {complete + "x = 1\n", "s:6: unknown key \"x\""},
        {"shed = pwm1:0:8192:off\nlow_readings = 0\nhigh_readings = 0\nhigh_since =\n"
         "shed_since = 2026-12-18T21:04:10Z\n",
         "s:1: unreadable shed \"pwm1:0:8192:off\""},
        {"shed = pwm1:0:4096:off pwm1:0:4096:off\n", "s:1: unreadable shed \"pwm1:0:4096:off pwm1:0:4096:off\""},
        {"shed_since = 2026-02-30T00:00:00Z\n", "s:1: unreadable shed_since \"2026-02-30T00:00:00Z\""},
        // Counts and times that contradict each other.
        {"low_readings = 0\nhigh_readings = 1\nhigh_since =\nshed_since =\nshed =\n",
         "s: its counts and times contradict each other"},
        {"low_readings = 0\nhigh_readings = 0\nhigh_since =\nshed_since =\nshed = pwm1:0:4096:off\n",
         "s: its counts and times contradict each other"},
        {"low_readings = 0\nhigh_readings = 0\nhigh_since =\nshed_since = 2026-12-18T21:04:10Z\n"
         "shed = pwm1:0:4096:off pwm2:0:4096:restoring\n",
         "s: its counts and times contradict each other"},
    };
    for (const auto& c : cases) {
        GuardState state;
        std::string reason;
        EXPECT_FALSE(parseGuardState(c.text, "s", state, reason)) << c.text;
        EXPECT_EQ(reason, c.reason) << c.text;
    }
    // Entries without a mark were written by runs that had switched them off.
    GuardState old;
    std::string reason;
    ASSERT_TRUE(parseGuardState("low_readings = 0\nhigh_readings = 0\nhigh_since =\n"
                                "shed_since = 2026-12-18T21:04:10Z\nshed = pwm1:0:1515\n",
                                "s", old, reason))
        << reason;
    EXPECT_EQ(old.shed.at(0).mark, ShedOutput::Mark::Off);
    EXPECT_TRUE(old.bootId.empty()) << "a file without boot_id is of an unknown boot";
}

TEST(WatchStateFile, EachPortsGroupMakesTheTrip) {
    WatchState state;
    WatchPortState router;
    router.output = PORT3;
    router.check = "ping 192.168.1.1";
    router.answering = false;
    router.failures = 2;
    router.cyclesInRow = 1;
    router.cycles = 5;
    std::time_t when = 0;
    ASSERT_TRUE(parseUtcText("2026-12-19T14:02:11Z", when));
    router.lastCycle = when;
    router.cycling = true;
    router.until = when + 10;
    WatchPortState fresh;
    fresh.output = &box::OUTPUTS[0];
    fresh.check = "http http://10.0.0.7/status#top";
    fresh.paused = WatchPortState::Paused::Owner;
    state.ports = {router, fresh};

    const std::string text = formatWatchState(state);
    EXPECT_NE(text.find("port3.last_cycle = 2026-12-19T14:02:11Z\n"), std::string::npos) << text;
    EXPECT_NE(text.find("port1.answering =\n"), std::string::npos) << "no check made yet: empty";
    WatchState read;
    std::string reason;
    ASSERT_TRUE(parseWatchState(text, "w", read, reason)) << reason;
    EXPECT_EQ(formatWatchState(read), text);
    ASSERT_EQ(read.ports.size(), 2u);
    EXPECT_EQ(read.ports[0].output, PORT3);
    EXPECT_EQ(read.ports[0].answering, false);
    EXPECT_EQ(read.ports[0].lastCycle, when);
    EXPECT_EQ(read.ports[0].until, when + 10);
    EXPECT_FALSE(read.ports[1].answering.has_value());
    EXPECT_EQ(read.ports[1].check, "http http://10.0.0.7/status#top") << "a URL keeps its fragment";
    EXPECT_EQ(read.ports[1].paused, WatchPortState::Paused::Owner);
}

// Older versions wrote neither until nor paused.
TEST(WatchStateFile, AnOlderVersionsFileIsRead) {
    const std::string text =
        "port3.check = ping 192.168.1.1\nport3.answering = yes\nport3.failures = 0\nport3.cycles_in_a_row = 0\n"
        "port3.cycles = 1\nport3.last_cycle =\nport3.gave_up = no\nport3.cycling = yes\n";
    WatchState read;
    std::string reason;
    ASSERT_TRUE(parseWatchState(text, "w", read, reason)) << reason;
    ASSERT_EQ(read.ports.size(), 1u);
    EXPECT_TRUE(read.ports[0].cycling);
    EXPECT_FALSE(read.ports[0].until.has_value());
    EXPECT_EQ(read.ports[0].paused, WatchPortState::Paused::No);
}

TEST(WatchStateFile, WhatNoRunWritesIsRefusedWithItsLine) {
    const struct {
        std::string text;
        std::string reason;
    } cases[] = {
        {"pwm1.check = ping 10.0.0.1\n", "w:1: unknown key \"pwm1.check\""},
        {"port3.colour = red\n", "w:1: unknown key \"port3.colour\""},
        {"port3.failures = many\n", "w:1: unreadable port3.failures \"many\""},
        {"port3.gave_up = maybe\n", "w:1: unreadable port3.gave_up \"maybe\""},
        {"port3.check =\n", "w:1: unreadable port3.check \"\""},
        {"port3.check = ping 10.0.0.1\n", "w: no port3.answering"},
        {"port3.paused = maybe\n", "w:1: unreadable port3.paused \"maybe\""},
        {"port3.until = soon\n", "w:1: unreadable port3.until \"soon\""},
        {"", "w: empty"},
    };
    for (const auto& c : cases) {
        WatchState state;
        std::string reason;
        EXPECT_FALSE(parseWatchState(c.text, "w", state, reason)) << c.text;
        EXPECT_EQ(reason, c.reason) << c.text;
    }
}

TEST(UtcText, OnlyTheOneSpellingIsRead) {
    std::time_t time = 0;
    ASSERT_TRUE(parseUtcText("1970-01-01T00:00:00Z", time));
    EXPECT_EQ(time, 0);
    ASSERT_TRUE(parseUtcText("2028-02-29T23:59:59Z", time));
    EXPECT_EQ(utcText(time), "2028-02-29T23:59:59Z");
    for (const char* other : {"2026-12-18 21:04:10Z", "2026-12-18T21:04:10", "2026-12-18T21:04:10+00:00",
                              "2026-12-18T21:04:10Zx", "2026-12-18T24:00:00Z", "2026-06-31T00:00:00Z",
                              "2026-2-8T1:4:1Z", "", "2027-02-29T00:00:00Z", "2100-02-29T00:00:00Z",
                              "2026-00-10T00:00:00Z", "2026-13-10T00:00:00Z", "2026-12-00T00:00:00Z",
                              "2026-12-18T21:60:00Z", "2026-12-18T21:04:60Z", "02026-12-18T21:04:10Z",
                              "0999-12-18T21:04:10Z", "+2026-12-18T21:04:10Z", "2026-12-18T21:04:1aZ"})
        EXPECT_FALSE(parseUtcText(other, time)) << other;
}

// The time the text names, for times across leap years, centuries and the
// widest years: what utcText writes reads back as the same second.
TEST(UtcText, WhatIsWrittenReadsBackAsTheSameTime) {
    for (const std::time_t written : {std::time_t{0}, std::time_t{-1}, std::time_t{951782400} /* 2000-02-29 */,
                                      std::time_t{4107542399} /* 2100-02-28T23:59:59 */,
                                      std::time_t{-2208988800} /* 1900-01-01 */, std::time_t{1798761599},
                                      std::time_t{-30610224000} /* 1000-01-01 */, std::time_t{-62135596800} /* 1-01-01 */,
                                      std::time_t{253402300799} /* 9999-12-31T23:59:59 */}) {
        std::time_t read = 0;
        EXPECT_TRUE(parseUtcText(utcText(written), read)) << utcText(written);
        EXPECT_EQ(read, written) << utcText(written);
    }
}

}  // namespace
