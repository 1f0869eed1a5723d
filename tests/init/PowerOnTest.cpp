// veltrane_init with /etc/veltrane-boot.conf: the outputs' power-on states
// and delays at boot, what --check shows of them, and the refusals of a
// faulty file, against the simulated box.
#include "support/BoxFixture.h"
#include "support/RunningProgram.h"
#include "support/Waits.h"

#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

namespace {

const std::vector<std::string> START = {"Configuring Veltrane PCA9685.", "init done.",
                                        "Setting PWM frequency to 1000 Hz.",
                                        "loading default port config from /etc/veltrane.conf"};

std::string sourceFile(const std::string& path) {
    std::ifstream file(VELTRANE_SOURCE_DIR "/" + path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

class PowerOnTest : public BoxFixture {
protected:
    ProgramRun init(const std::string& config, std::optional<std::string> boot, std::vector<std::string> args = {},
                    std::optional<std::string> names = std::nullopt) {
        args.insert(args.begin(), program("veltrane_init"));
        sim::LaunchOptions options;
        options.config = config;
        options.names = std::move(names);
        options.boot = std::move(boot);
        return runCommand(args, options);
    }
    ProgramRun delays(std::vector<std::string> prefix = {}) {
        prefix.push_back(program("veltrane_init"));
        prefix.push_back("--delays");
        return runCommand(prefix);
    }
    // A power cut and the power back: both chips as from power-on, and a
    // new boot of the board.
    void powerCut() {
        powerOn();
        ASSERT_EQ(box.newBoot(), 0);
    }
    // When the channel's first register was written since the log began:
    // the start of its switch.
    std::optional<Clock::time_point> switchedAt(uint8_t channel) {
        const uint8_t first = static_cast<uint8_t>(0x06 + 4 * channel);
        for (const auto& t : settledLog(sim::Transaction::Kind::Write))
            if (t.address == 0x40 && t.bytes.size() == 2 && t.bytes[0] == first) return t.time;
        return std::nullopt;
    }
    std::pair<uint16_t, uint16_t> counts(uint8_t n) {
        const sim::ChannelState state = channel(n);
        return {state.onCount, state.offCount};
    }
};

// Every form of a line, by key and by name, and what --check makes of it.
TEST_F(PowerOnTest, CheckShowsTheBootFilesEffectBesideEachOutput) {
    const std::string boot =
        "# power-on\n"
        "port1 = off\n"
        "router = on after 30 s   # after the modem\n"
        "port4 = last after 5s\r\n"
        "pwm1 = as \t configured after 0 s\n"
        "pwm2 = on\n";
    const ProgramRun run = init("1:0:1:0:2048:0\n", boot, {"--check"}, "port3 = router\n");
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_THAT(lines(run.out),
                ElementsAre("port 1: off", "port 2: off", "port 3: on after 30 s",
                            "port 4: off after 5 s (last: no record of it, so as configured)", "pwm1: 2048",
                            "pwm2: 4096", "/etc/veltrane-names.conf: router (port 3)"));
    EXPECT_THAT(settledBus(), ElementsAre());
}

// A faulty line is named with its file and line, by --check and at boot,
// where it keeps every output as it is: not one transfer is made.
TEST_F(PowerOnTest, AFaultyBootFileIsRefusedBeforeTheBus) {
    const std::string delay = "give \"after N s\", N from 0 to 3600";
    const std::string notAnOutput = "\"port9\" is not an output (port1 to port4, pwm1 or pwm2)";
    struct Case {
        std::string boot;
        std::optional<std::string> names;
        std::string reason;
    };
    const Case cases[] = {
        {"port3 = soon\n", std::nullopt, "1: \"soon\" is not a power-on state (as configured, on, off or last)"},
        {"port3 = On\n", std::nullopt, "1: \"On\" is not a power-on state (as configured, on, off or last)"},
        {"port3 =\n", std::nullopt, "1: \"\" is not a power-on state (as configured, on, off or last)"},
        {"port1 = on\nport3 = on after 30\n", std::nullopt, "2: \"after 30\" is not a delay: " + delay},
        {"port3 = on in 5 s\n", std::nullopt, "1: \"in 5 s\" is not a delay: " + delay},
        {"port3 = on after -1 s\n", std::nullopt, "1: \"after -1 s\" is not a delay: " + delay},
        {"port3 = last after 3601 s\n", std::nullopt, "1: the delay of 3601 s is too long: " + delay},
        {"port3 on\n", std::nullopt, "1: no \"=\" in \"port3 on\""},
        {"port9 = on\n", std::nullopt, "1: " + notAnOutput + " nor a name in /etc/veltrane-names.conf"},
        {"port3 = on\nport3 = off\n", std::nullopt, "2: port3 is given twice (first on line 1)"},
        {"port3 = on\nrouter = off\n", "port3 = router\n", "2: router is port3, set on line 1 already"},
        {"port9 = on\n", "port3 = Router\n",
         "1: " + notAnOutput +
             ", and no name can be looked up: /etc/veltrane-names.conf:1: \"Router\" is not a name (a lower-case "
             "letter, then lower-case letters, digits, - or _, at most 32)"},
    };
    for (const auto& c : cases) {
        const std::string reason = "/etc/veltrane-boot.conf:" + c.reason;
        const ProgramRun checked = init("1:1:1:1:0:0", c.boot, {"--check"}, c.names);
        EXPECT_EQ(checked.status, 255) << c.boot;
        ASSERT_FALSE(lines(checked.out).empty()) << c.boot;
        EXPECT_EQ(lines(checked.out).front(), reason);

        const ProgramRun boot = init("1:1:1:1:0:0", c.boot, {}, c.names);
        EXPECT_EQ(boot.status, 255) << c.boot;
        EXPECT_THAT(lines(boot.out), ElementsAre("Configuring Veltrane PCA9685.", reason));
        EXPECT_THAT(settledBus(), ElementsAre()) << c.boot;
    }
    // A faulty names file matters only where a line names an output.
    const ProgramRun keys = init("1:1:1:1:0:0", "port3 = off\n", {}, "port3 = Router\n");
    EXPECT_EQ(keys.status, 0) << keys.out;
    EXPECT_EQ(channel(2).mode, sim::ChannelState::Mode::FullOff);
}

// The shipped file keeps veltrane_init as it was without one: the same
// lines, exit status and transfers, at boot, for --reload and for --check.
TEST_F(PowerOnTest, TheShippedBootFileChangesNothing) {
    const std::string shipped = sourceFile("init/veltrane-boot.conf");
    ASSERT_NE(shipped.find("as configured"), std::string::npos);
    const std::vector<std::string> modes[] = {{}, {"--reload"}, {"--check"}};
    for (const auto& args : modes) {
        const std::string mode = args.empty() ? "boot" : args.front();
        std::vector<std::string> busOf[2];
        std::vector<std::string> outOf[2];
        for (int withFile = 0; withFile < 2; ++withFile) {
            powerOn();
            const ProgramRun run = init("1:0:1:0:2048:4095\n", withFile ? std::optional(shipped) : std::nullopt, args);
            EXPECT_EQ(run.status, 0) << mode << "\n" << run.out;
            outOf[withFile] = lines(run.out);
            busOf[withFile] = transfers();
        }
        EXPECT_EQ(outOf[1], outOf[0]) << mode;
        EXPECT_EQ(busOf[1], busOf[0]) << mode;
    }
}

// At boot the outputs without a delay take their power-on state at once;
// a delayed one is switched off, whatever its state, and says when it
// comes. The writes are those of every boot: six channels in order.
TEST_F(PowerOnTest, BootSetsTheStatesAndLeavesDelayedOutputsOff) {
    const std::string boot =
        "port1 = off\n"
        "port2 = on\n"
        "port3 = on after 30 s\n"
        "port4 = as configured after 12 s\n"
        "pwm1 = last\n"
        "pwm2 = last after 600 s\n";
    const ProgramRun run = init("1:0:0:1:2048:3000\n", boot);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_THAT(lines(run.out),
                ElementsAreArray(joined(START, {"seting port 1 to off", "seting port 2 to on",
                                                "port 3 stays off for 30 s, then on",
                                                "port 4 stays off for 12 s, then on",
                                                "pwm1: no record of its last state, as configured",
                                                "seting pwm1 to 2048",
                                                "pwm2: no record of its last state, as configured",
                                                "pwm2 stays off for 600 s, then 3000"})));
    EXPECT_EQ(transfers().size(), 6u + 6 * 4);
    const std::vector<double> duties = {0, 1, 0, 0, 0.5, 0};
    for (uint8_t n = 0; n < 6; ++n) EXPECT_DOUBLE_EQ(channel(n).duty(), duties[n]) << "channel " << int(n);

    // --reload is no power-on: /etc/veltrane.conf alone, at once.
    const ProgramRun reload = init("1:0:0:1:2048:3000\n", boot, {"--reload"});
    EXPECT_EQ(reload.status, 0) << reload.out;
    EXPECT_THAT(lines(reload.out),
                ElementsAre("Reloading Veltrane PCA9685.", "loading default port config from /etc/veltrane.conf",
                            "The controller runs at PRE_SCALE 5: setting the outputs only", "seting port 1 to on",
                            "seting port 2 to off", "seting port 3 to off", "seting port 4 to on",
                            "seting pwm1 to 2048", "seting pwm2 to 3000"));
}

// After a power cut "last" gives every output back as it was left: the
// owner's off, a PWM level to the count, and a port that was off for a
// power cycle when the power went comes back on.
TEST_F(PowerOnTest, LastBringsEveryOutputBackAsItWasLeft) {
    const std::string config = "1:1:1:1:4095:4095\n";
    const std::string boot = "port1 = last\nport2 = last\nport3 = last\nport4 = last\npwm1 = last\npwm2 = last\n";
    const ProgramRun first = init(config, boot);
    ASSERT_EQ(first.status, 0) << first.out;
    EXPECT_THAT(lines(first.out), ::testing::Contains("pwm2: no record of its last state, as configured"));

    ASSERT_EQ(port({"1", "off"}).status, 0);
    ASSERT_EQ(port({"pwm1", "37"}).status, 0);
    ASSERT_EQ(port({"pwm2", "0"}).status, 0);
    const auto pwm1 = counts(4);
    ASSERT_EQ(pwm1, (std::pair<uint16_t, uint16_t>{0, 1515}));
    {
        // The power goes while port 3 is off for its cycle.
        RunningProgram cycle({program("veltrane_port"), "3", "cycle", "60"});
        ASSERT_TRUE(cycle.waitForLine("state to off")) << cycle.output();
        // The cycle's hold is in the record once its off switch is.
        const auto held = [](const std::string& text) {
            for (const auto& line : lines(text))
                if (line.rfind("port3 = ", 0) == 0 && line.find("held_by=cycle") != std::string::npos) return true;
            return false;
        };
        ASSERT_TRUE(waitForFile(box.recordFolder() + "/record", held)) << readFile(box.recordFolder() + "/record");
        cycle.signal(SIGKILL);
        cycle.wait();
    }
    ASSERT_EQ(channel(2).mode, sim::ChannelState::Mode::FullOff);
    const ProgramRun check = init(config, boot, {"--check"});
    EXPECT_THAT(lines(check.out), ElementsAre("port 1: off (last)", "port 2: on (last)", "port 3: on (last)",
                                              "port 4: on (last)", "pwm1: 1515 (last)", "pwm2: 0 (last)"));

    powerCut();
    const ProgramRun run = init(config, boot);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_THAT(lines(run.out), ElementsAreArray(joined(START, {"seting port 1 to off", "seting port 2 to on",
                                                                "seting port 3 to on", "seting port 4 to on",
                                                                "seting pwm1 to 1515", "seting pwm2 to 0"})));
    EXPECT_EQ(channel(0).mode, sim::ChannelState::Mode::FullOff);
    for (uint8_t n = 1; n < 4; ++n) EXPECT_EQ(channel(n).mode, sim::ChannelState::Mode::FullOn) << int(n);
    EXPECT_EQ(counts(4), pwm1);
    EXPECT_EQ(channel(5).mode, sim::ChannelState::Mode::FullOff);
    EXPECT_EQ(transfers().size(), 6u + 6 * 4) << "the boot's transfers, as ever";
}

// The delayed outputs wait off, shown as the boot's, and --delays switches
// them in the order of their times, none before it; a second run finds
// nothing left to do and leaves the bus alone.
TEST_F(PowerOnTest, DelaysSwitchInOrderAtTheirTimes) {
    const std::string boot = "port1 = on after 1 s\nport2 = on\nport3 = on after 3 s\npwm1 = last after 2 s\n";
    const Clock::time_point start = Clock::now();
    const ProgramRun run = init("0:0:0:0:2048:0\n", boot);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_THAT(lines(run.out),
                ElementsAreArray(joined(START, {"port 1 stays off for 1 s, then on", "seting port 2 to on",
                                                "port 3 stays off for 3 s, then on", "seting port 4 to off",
                                                "pwm1: no record of its last state, as configured",
                                                "pwm1 stays off for 2 s, then 2048", "seting pwm2 to 0"})));
    for (uint8_t n : {uint8_t{0}, uint8_t{2}, uint8_t{4}})
        EXPECT_EQ(channel(n).mode, sim::ChannelState::Mode::FullOff) << int(n);
    const json waiting = json::parse(runCommand({program("veltrane_status"), "--json", "--no-voltage"}).out);
    for (const char* key : {"port1", "port3", "pwm1"}) {
        EXPECT_EQ(waiting.at("outputs").at(key).at("held_by"), "boot") << key;
        EXPECT_TRUE(waiting.at("outputs").at(key).at("until").is_string()) << key;
    }
    EXPECT_TRUE(waiting.at("outputs").at("port2").at("held_by").is_null());

    box.bus().clearLog();
    const ProgramRun made = delays();
    EXPECT_EQ(made.status, 0) << made.out;
    EXPECT_THAT(lines(made.out),
                ElementsAre(HasSubstr("port 1: on in "), HasSubstr("pwm1: 2048 in "), HasSubstr("port 3: on in "),
                            "seting port 1 to on (power-on delay over)", "seting pwm1 to 2048 (power-on delay over)",
                            "seting port 3 to on (power-on delay over)"));
    EXPECT_EQ(channel(0).mode, sim::ChannelState::Mode::FullOn);
    EXPECT_EQ(channel(2).mode, sim::ChannelState::Mode::FullOn);
    EXPECT_DOUBLE_EQ(channel(4).duty(), 0.5);
    // The nearest whole second of the boot clock: a switch may come up to
    // half a second before its time, never more.
    const std::pair<uint8_t, int> due[] = {{0, 1}, {4, 2}, {2, 3}};
    std::optional<Clock::time_point> before;
    for (const auto& [n, seconds] : due) {
        const auto at = switchedAt(n);
        ASSERT_TRUE(at) << "channel " << int(n) << " not switched";
        EXPECT_GE(*at - start, std::chrono::milliseconds(1000 * seconds - 500)) << "channel " << int(n);
        if (before) {
            EXPECT_GT(*at, *before) << "channel " << int(n);
        }
        before = at;
    }
    const json after = json::parse(runCommand({program("veltrane_status"), "--json", "--no-voltage"}).out);
    EXPECT_TRUE(after.at("outputs").at("port3").at("held_by").is_null());
    EXPECT_EQ(after.at("outputs").at("port3").at("switched_by"), "boot");

    box.bus().clearLog();
    const ProgramRun again = delays();
    EXPECT_EQ(again.status, 0);
    EXPECT_THAT(lines(again.out), ElementsAre("No output waits for its power-on delay."));
    EXPECT_THAT(transfers(), ElementsAre());
}

// The boot clock, not the time of day: a clock set an hour ahead (a box
// without a real-time clock once the network is up) brings no delayed
// switch forward.
TEST_F(PowerOnTest, DelaysKeepTheirTimesWhenTheClockIsSet) {
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(init("0:0:0:0:0:0\n", "port2 = on after 2 s\n").status, 0);
    box.bus().clearLog();
    const ProgramRun made = delays({"sh", "-c", "LD_PRELOAD=\"$LD_PRELOAD:$0\" VELTRANE_CLOCK_AHEAD=3600 exec \"$@\"",
                                    VELTRANE_CLOCK_AHEAD_LIBRARY});
    EXPECT_EQ(made.status, 0) << made.out;
    const auto at = switchedAt(1);
    ASSERT_TRUE(at);
    EXPECT_GE(*at - start, std::chrono::seconds(1));
    EXPECT_EQ(channel(1).mode, sim::ChannelState::Mode::FullOn);
}

// What the owner does during a delay stands: the delayed switch is dropped
// with one line, the other delayed outputs still come.
TEST_F(PowerOnTest, ASwitchDuringTheDelayDropsIt) {
    ASSERT_EQ(init("0:0:0:0:0:0\n",
                   "port1 = on after 10 s\nport3 = on after 10 s\nport4 = on after 10 s\npwm2 = on after 10 s\n")
                  .status,
              0);
    RunningProgram waiting({program("veltrane_init"), "--delays"});
    ASSERT_TRUE(waiting.waitForLine("pwm2: 4096 in ")) << waiting.output();
    ASSERT_EQ(port({"3", "off"}).status, 0);
    ASSERT_EQ(port({"pwm2", "10"}).status, 0);
    // A cycle that has ended holds nothing, but its on switch was not the boot's.
    ASSERT_EQ(port({"4", "cycle", "1"}).status, 0);
    const auto pwm2 = counts(5);
    EXPECT_EQ(waiting.wait(), 0) << waiting.output();
    EXPECT_THAT(lines(waiting.output()),
                ElementsAre(HasSubstr("port 1: on in "), HasSubstr("port 3: on in "), HasSubstr("port 4: on in "),
                            HasSubstr("pwm2: 4096 in "), "seting port 1 to on (power-on delay over)",
                            "port 3: the delayed switch is dropped: its owner switched it meanwhile",
                            "port 4: the delayed switch is dropped: a power cycle switched it meanwhile",
                            "pwm2: the delayed switch is dropped: its owner switched it meanwhile"));
    EXPECT_EQ(channel(0).mode, sim::ChannelState::Mode::FullOn);
    EXPECT_EQ(channel(2).mode, sim::ChannelState::Mode::FullOff);
    EXPECT_EQ(channel(3).mode, sim::ChannelState::Mode::FullOn);
    EXPECT_EQ(counts(5), pwm2);
}

// A reload in the delay sets the configured value, and the delayed switch
// is dropped as made meanwhile.
TEST_F(PowerOnTest, AReloadDuringTheDelayDropsIt) {
    ASSERT_EQ(init("0:0:0:0:0:0\n", "port3 = on after 10 s\n").status, 0);
    RunningProgram waiting({program("veltrane_init"), "--delays"});
    ASSERT_TRUE(waiting.waitForLine("port 3: on in ")) << waiting.output();
    ASSERT_EQ(init("0:0:0:0:0:0\n", "port3 = on after 10 s\n", {"--reload"}).status, 0);
    EXPECT_EQ(waiting.wait(), 0) << waiting.output();
    EXPECT_THAT(lines(waiting.output()),
                ElementsAre(HasSubstr("port 3: on in "),
                            "port 3: the delayed switch is dropped: veltrane_init switched it meanwhile"));
    EXPECT_EQ(channel(2).mode, sim::ChannelState::Mode::FullOff);
}

// Without a place for the record no run could switch a delayed output on
// later: it takes its state at once, and the boot says why.
TEST_F(PowerOnTest, WithoutARecordNothingIsDelayed) {
    for (const sim::RecordPlace place : {sim::RecordPlace::ReadOnly, sim::RecordPlace::Missing}) {
        powerOn();
        sim::LaunchOptions options;
        options.config = "0:0:0:0:0:0\n";
        options.boot = "port3 = on after 30 s\n";
        options.record = place;
        const ProgramRun run = runCommand({program("veltrane_init")}, options);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_THAT(lines(run.out),
                    ElementsAreArray(joined(START, {"seting port 1 to off", "seting port 2 to off",
                                                    "port 3 stays off for 30 s, then on",
                                                    "port 3: no record to keep its delay in, so at once",
                                                    "seting port 3 to on", "seting port 4 to off", "seting pwm1 to 0",
                                                    "seting pwm2 to 0"})));
        EXPECT_THAT(run.err, HasSubstr("The outputs' record cannot be kept"));
        EXPECT_EQ(channel(2).mode, sim::ChannelState::Mode::FullOn);
    }
}

// --delays is a mode of its own, refused beside another before the bus.
TEST_F(PowerOnTest, DelaysTakeNoOtherMode) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--delays", "--reload"}, "--delays and --reload: give one"},
        {{"--delays", "--check"}, "--delays and --check: give one"},
    };
    for (const auto& [args, reason] : cases) {
        const ProgramRun run = init("0:0:0:0:0:0\n", std::nullopt, args);
        EXPECT_EQ(run.status, 255) << reason;
        ASSERT_FALSE(lines(run.out).empty());
        EXPECT_EQ(lines(run.out).front(), reason);
    }
    EXPECT_THAT(settledBus(), ElementsAre());
}

// A run killed while it waits leaves its holds in the record: the next
// run, as the unit's restart starts it, makes what is still due.
TEST_F(PowerOnTest, AKilledDelayRunLeavesNoOutputOff) {
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(init("0:0:0:0:0:0\n", "port1 = on after 1 s\nport4 = on after 3 s\n").status, 0);
    box.bus().clearLog();
    {
        RunningProgram waiting({program("veltrane_init"), "--delays"});
        ASSERT_TRUE(waiting.waitForLine("port 4: on in")) << waiting.output();
        waiting.signal(SIGKILL);
        EXPECT_EQ(waiting.wait(), 128 + SIGKILL);
    }
    EXPECT_EQ(channel(3).mode, sim::ChannelState::Mode::FullOff);
    const ProgramRun restarted = delays();
    EXPECT_EQ(restarted.status, 0) << restarted.out;
    EXPECT_THAT(lines(restarted.out), ::testing::Contains("seting port 4 to on (power-on delay over)"));
    EXPECT_EQ(channel(0).mode, sim::ChannelState::Mode::FullOn);
    EXPECT_EQ(channel(3).mode, sim::ChannelState::Mode::FullOn);
    const auto at = switchedAt(3);
    ASSERT_TRUE(at);
    EXPECT_GE(*at - start, std::chrono::seconds(2)) << "at its first time";
}

}  // namespace
