// veltrane_init end to end against the simulated box, with
// /etc/veltrane.conf given in the program's private view of /etc.
#include "support/BoxFixture.h"

#include <functional>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

const std::vector<std::string> START = {"Configuring Veltrane PCA9685.", "init done.",
                                        "Setting PWM frequency to 1000 Hz.",
                                        "loading default port config from /etc/veltrane.conf"};
const std::vector<std::string> RESTART_AND_FREQUENCY = {
    "write 0x40 [00 80] = 2", "write 0x40 [01 04] = 2",  // restart
    "write 0x40 [00 10] = 2", "write 0x40 [fe 05] = 2", "write 0x40 [00 80] = 2", "write 0x40 [01 04] = 2",
};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class VeltraneInitTest : public BoxFixture {
protected:
    ProgramRun init(std::optional<std::string> config, std::vector<std::string> args = {}) {
        args.insert(args.begin(), program("veltrane_init"));
        return runCommand(args, std::move(config));
    }
    sim::ChannelState channel(uint8_t n) {
        return box.bus().withChips([n](sim::Pca9685Chip& chip, sim::Mcp3421Chip&) { return chip.channel(n); });
    }
    std::vector<sim::Transaction> writes() { return settledLog(sim::Transaction::Kind::Write); }
};

TEST_F(VeltraneInitTest, AppliesTheConfiguredOutputs) {
    const ProgramRun run = init("1:0:1:0:2048:0\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(lines(run.out), ElementsAreArray(concat(START, {"seting port 1 to on", "seting port 2 to off",
                                                                "seting port 3 to on", "seting port 4 to off",
                                                                "seting pwm1 to 2048", "seting pwm2 to 0"})));
    EXPECT_EQ(run.err, "");
    // Restart and frequency first, then the six outputs in order.
    const auto bus = transfers();
    ASSERT_EQ(bus.size(), 6u + 6 * 4);
    EXPECT_THAT(std::vector<std::string>(bus.begin(), bus.begin() + 6), ElementsAreArray(RESTART_AND_FREQUENCY));
    const std::vector<std::string> firstRegisters = {"write 0x40 [06 00] = 2", "write 0x40 [0a 00] = 2",
                                                     "write 0x40 [0e 00] = 2", "write 0x40 [12 00] = 2",
                                                     "write 0x40 [16 00] = 2", "write 0x40 [1a 00] = 2"};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(bus[6 + 4 * i], firstRegisters[i]);

    EXPECT_EQ(channel(0).mode, sim::ChannelState::Mode::FullOn);
    EXPECT_EQ(channel(1).mode, sim::ChannelState::Mode::FullOff);
    EXPECT_EQ(channel(2).mode, sim::ChannelState::Mode::FullOn);
    EXPECT_EQ(channel(3).mode, sim::ChannelState::Mode::FullOff);
    EXPECT_DOUBLE_EQ(channel(4).duty(), 0.5);
    EXPECT_EQ(channel(5).mode, sim::ChannelState::Mode::FullOff);
    box.bus().withChips([](sim::Pca9685Chip& chip, sim::Mcp3421Chip&) {
        EXPECT_NEAR(chip.frequencyHz(), 1017.25, 0.01);
        EXPECT_FALSE(chip.sleeping());
    });
}

TEST_F(VeltraneInitTest, WaitsAfterEachRestartAndFrequencyWrite) {
    ASSERT_EQ(init("0:0:0:0:0:0").status, 0);
    const auto log = writes();
    ASSERT_GE(log.size(), 7u);
    for (size_t i = 1; i <= 6; ++i)
        EXPECT_GE(log[i].time - log[i - 1].time, std::chrono::milliseconds(10)) << "before write " << i + 1;
}

TEST_F(VeltraneInitTest, OnlyExactlyOneSwitchesAPortOnAndPwmValuesPassUnchanged) {
    const ProgramRun run = init("2:-1:0:1:-5:5000", {"--ignored", "arguments"});
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(lines(run.out), ElementsAreArray(concat(START, {"seting port 1 to off", "seting port 2 to off",
                                                                "seting port 3 to off", "seting port 4 to on",
                                                                "seting pwm1 to -5", "seting pwm2 to 5000"})));
    EXPECT_EQ(channel(0).mode, sim::ChannelState::Mode::FullOff);
    EXPECT_EQ(channel(3).mode, sim::ChannelState::Mode::FullOn);
    EXPECT_EQ(channel(4).mode, sim::ChannelState::Mode::FullOff);
    EXPECT_EQ(channel(5).mode, sim::ChannelState::Mode::FullOn);
}

TEST_F(VeltraneInitTest, WithoutAUsableConfigNoChannelIsWritten) {
    for (const auto& config : std::vector<std::optional<std::string>>{std::nullopt, "", "1:0:1:0\n2048:0\n",
                                                                      "1:0:1:0:2048:x", "1::1:0:2048:0"}) {
        box.bus().clearLog();
        const ProgramRun run = init(config);
        EXPECT_EQ(run.status, 255) << config.value_or("(no file)");
        EXPECT_THAT(lines(run.out), ElementsAreArray(concat(START, {"No config found."})));
        EXPECT_THAT(transfers(), ElementsAreArray(RESTART_AND_FREQUENCY));
    }
}

TEST_F(VeltraneInitTest, ControllerFailuresStopAtTheirLine) {
    const std::vector<std::string> initFailed = {"Configuring Veltrane PCA9685.", "Error opening i2C device 40"};
    struct Case {
        const char* what;
        std::function<void(sim::Bus&)> fault;
        std::vector<std::string> lines;
        size_t writesMade;
    };
    const Case cases[] = {
        {"controller absent", [](sim::Bus& b) { b.setAbsent(sim::Chip::Pca9685, true); }, initFailed, 1},
        {"address refused", [](sim::Bus& b) { b.refuseSelect(0x40, true); }, initFailed, 0},
        {"restart write failed", [](sim::Bus& b) { b.failTransfer(1); }, initFailed, 1},
        {"MODE2 write failed", [](sim::Bus& b) { b.failTransfer(2); }, initFailed, 2},
        // The PRE_SCALE write: every frequency write is still made.
        {"frequency write failed", [](sim::Bus& b) { b.failTransfer(4, sim::Fault::Short); },
         {START[0], START[1], START[2], "Error setting PC9685 frequency"}, 6},
    };
    for (const auto& c : cases) {
        box.bus().clearLog();
        box.bus().setAbsent(sim::Chip::Pca9685, false);
        box.bus().refuseSelect(0x40, false);
        c.fault(box.bus());
        const ProgramRun run = init("1:1:1:1:1:1");
        EXPECT_EQ(run.status, 255) << c.what;
        EXPECT_THAT(lines(run.out), ElementsAreArray(c.lines)) << c.what;
        EXPECT_EQ(writes().size(), c.writesMade) << c.what;
    }
}

TEST_F(VeltraneInitTest, FailedChannelWriteIsReportedAndTheRestStillSet) {
    box.bus().failTransfer(6 + 4 + 2);  // the second register of port 2
    const ProgramRun run = init("1:1:1:1:4095:4095");
    EXPECT_EQ(run.status, 255);
    EXPECT_THAT(lines(run.out),
                ElementsAreArray(concat(START, {"seting port 1 to on", "seting port 2 to on", "Error setting port 2",
                                                "seting port 3 to on", "seting port 4 to on", "seting pwm1 to 4095",
                                                "seting pwm2 to 4095"})));
    for (uint8_t ch : {uint8_t{0}, uint8_t{2}, uint8_t{3}, uint8_t{4}, uint8_t{5}})
        EXPECT_EQ(channel(ch).mode, sim::ChannelState::Mode::FullOn) << "channel " << int(ch);
}

class VeltraneInitMissingNodeTest : public BoxFixture {
protected:
    VeltraneInitMissingNodeTest() : BoxFixture(sim::SimulatedBox::Node::Missing) {}
};

TEST_F(VeltraneInitMissingNodeTest, StopsAtInit) {
    const ProgramRun run = runCommand({program("veltrane_init")}, "0:0:0:0:0:0");
    EXPECT_EQ(run.status, 255);
    EXPECT_THAT(lines(run.out), ElementsAre("Configuring Veltrane PCA9685.", "Error opening i2C device 40"));
}

}  // namespace
