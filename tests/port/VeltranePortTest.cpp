// veltrane_port end to end: a separate process against the simulated box.
#include "support/BoxFixture.h"

#include <functional>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Word for word, and no more: scripts compare it line by line.
const std::vector<std::string> USAGE = {
    "Usage : veltrane_port <port number> <value>",
    "   port number from 1 to 4 or pwm1, pwm2",
    "   value is on or off for power port, a percentage for pwm",
    "   example : ",
    "     veltrane_port 1 on",
    "     veltrane_port pwm1 50",
};
// --help: the six lines first.
const std::vector<std::string> HELP = joined(USAGE, {
    "     veltrane_port [--background | -b] 3 cycle 10",
    "   cycle switches a power port off, waits (5 s unless given, at most 3600)",
    "   and switches it on; --background goes on in the background once it is off",
    "   a port may also be given by its name in /etc/veltrane-names.conf",
    "   --help, -h   this text",
    "   --version    the program's version",
});

// One open, one address selection, the four registers of one channel.
std::vector<std::string> channelBus(int channel, std::vector<int> values) {
    std::vector<std::string> bus = {"open", "select 0x40 = 0"};
    char text[64];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(text, sizeof text, "write 0x40 [%02x %02x] = 2", 6 + 4 * channel + i, values[i]);
        bus.push_back(text);
    }
    return bus;
}
const std::vector<int> FULL_ON = {0x00, 0x10, 0x00, 0x00};
const std::vector<int> FULL_OFF = {0x00, 0x00, 0x00, 0x10};

// A command, the line it prints and the channel registers it writes.
struct Command {
    std::vector<std::string> args;
    std::string line;
    int channel;
    std::vector<int> values;
};

class VeltranePortTest : public BoxFixture {};

TEST_F(VeltranePortTest, SwitchesPowerPorts) {
    const Command cases[] = {
        {{"1", "on"}, "Setting PCA9685 power port 1 state to on", 0, FULL_ON},
        {{"1", "off"}, "Setting PCA9685 power port 1 state to off", 0, FULL_OFF},
        {{"4", "ON"}, "Setting PCA9685 power port 4 state to ON", 3, FULL_ON},
        {{"3", "Off"}, "Setting PCA9685 power port 3 state to Off", 2, FULL_OFF},
        {{"02", "on"}, "Setting PCA9685 power port 2 state to on", 1, FULL_ON},
        {{"+2", "off"}, "Setting PCA9685 power port 2 state to off", 1, FULL_OFF},
        {{"2", "on", "extra"}, "Setting PCA9685 power port 2 state to on", 1, FULL_ON},
    };
    for (const auto& c : cases) {
        box.bus().clearLog();
        const ProgramRun run = port(c.args);
        EXPECT_EQ(run.status, 0) << c.line;
        EXPECT_EQ(run.out, c.line + "\n");
        EXPECT_EQ(run.err, "");
        EXPECT_THAT(settledBus(), ElementsAreArray(channelBus(c.channel, c.values))) << c.line;
    }
    EXPECT_EQ(channel(3).mode, sim::ChannelState::Mode::FullOn);
    EXPECT_EQ(channel(2).mode, sim::ChannelState::Mode::FullOff);
}

TEST_F(VeltranePortTest, SetsPwmOutputsFromPercentages) {
    const Command cases[] = {
        {{"pwm1", "50"}, "Setting PCA9685 port pwm1(5) PWM to 50% (2048)", 4, {0x00, 0x00, 0x00, 0x08}},
        {{"pwm2", "25"}, "Setting PCA9685 port pwm2(6) PWM to 25% (1024)", 5, {0x00, 0x00, 0x00, 0x04}},
        {{"pwm1", "0"}, "Setting PCA9685 port pwm1(5) PWM to 0% (0)", 4, FULL_OFF},
        {{"pwm1", "1"}, "Setting PCA9685 port pwm1(5) PWM to 1% (40)", 4, {0x00, 0x00, 0x28, 0x00}},
        {{"pwm1", "99"}, "Setting PCA9685 port pwm1(5) PWM to 99% (4055)", 4, {0x00, 0x00, 0xD7, 0x0F}},
        {{"pwm1", "100"}, "Setting PCA9685 port pwm1(5) PWM to 100% (4096)", 4, FULL_ON},
        {{"pwm1", "150"}, "Setting PCA9685 port pwm1(5) PWM to 150% (6144)", 4, FULL_ON},
        {{"pwm1", "-10"}, "Setting PCA9685 port pwm1(5) PWM to -10% (-409)", 4, FULL_OFF},
        {{"pwm2", "050"}, "Setting PCA9685 port pwm2(6) PWM to 50% (2048)", 5, {0x00, 0x00, 0x00, 0x08}},
        {{"pwm2", "+50"}, "Setting PCA9685 port pwm2(6) PWM to 50% (2048)", 5, {0x00, 0x00, 0x00, 0x08}},
        {{"pwm2", "50%"}, "Setting PCA9685 port pwm2(6) PWM to 50% (2048)", 5, {0x00, 0x00, 0x00, 0x08}},
        {{"pwm2", "2147483647"}, "Setting PCA9685 port pwm2(6) PWM to 2147483647% (2147483647)", 5, FULL_ON},
        {{"pwm2", "-2147483648"}, "Setting PCA9685 port pwm2(6) PWM to -2147483648% (-2147483648)", 5, FULL_OFF},
        // A fraction is cut off, and a percent sign may follow it.
        {{"pwm1", "50.5"}, "Setting PCA9685 port pwm1(5) PWM to 50% (2048)", 4, {0x00, 0x00, 0x00, 0x08}},
        {{"pwm1", "50.5%"}, "Setting PCA9685 port pwm1(5) PWM to 50% (2048)", 4, {0x00, 0x00, 0x00, 0x08}},
        {{"pwm1", " 50.99"}, "Setting PCA9685 port pwm1(5) PWM to 50% (2048)", 4, {0x00, 0x00, 0x00, 0x08}},
        {{"pwm2", "-0.5"}, "Setting PCA9685 port pwm2(6) PWM to 0% (0)", 5, FULL_OFF},
        {{"pwm2", "100%"}, "Setting PCA9685 port pwm2(6) PWM to 100% (4096)", 5, FULL_ON},
    };
    for (const auto& c : cases) {
        box.bus().clearLog();
        const ProgramRun run = port(c.args);
        EXPECT_EQ(run.status, 0) << c.line;
        EXPECT_EQ(run.out, c.line + "\n");
        EXPECT_THAT(settledBus(), ElementsAreArray(channelBus(c.channel, c.values))) << c.line;
    }
}

TEST_F(VeltranePortTest, PwmOutputEndsAtItsDuty) {
    ASSERT_EQ(port({"pwm2", "25"}).status, 0);
    EXPECT_EQ(channel(5).mode, sim::ChannelState::Mode::Pwm);
    EXPECT_DOUBLE_EQ(channel(5).duty(), 0.25);
}

TEST_F(VeltranePortTest, MissingArgumentsPrintUsageWithoutDeviceAccess) {
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"1"}}) {
        const ProgramRun run = port(args);
        EXPECT_EQ(run.status, 255);
        EXPECT_THAT(lines(run.out), ElementsAreArray(USAGE));
    }
    EXPECT_THAT(settledBus(), ElementsAre());
}

TEST_F(VeltranePortTest, RefusesBadArgumentsBeforeAnythingElse) {
    const std::string ports = ": give a port number from 1 to 4, pwm1 or pwm2";
    const std::string percent = ": give a number of percent, such as 50, 12.5 or 75%";
    struct Refusal {
        std::vector<std::string> args;
        std::string line;
    };
    const Refusal cases[] = {
        {{"pwm", "50"}, "Unknown port \"pwm\"" + ports},
        {{"pwm3", "50"}, "Unknown port \"pwm3\"" + ports},
        {{"xpwm", "50"}, "Unknown port \"xpwm\"" + ports},
        {{"pwm12", "50"}, "Unknown port \"pwm12\"" + ports},
        {{"PWM1", "50"}, "Unknown port \"PWM1\"" + ports},
        {{"0", "on"}, "Unknown port \"0\"" + ports},
        {{"5", "on"}, "Unknown port \"5\"" + ports},
        {{"6", "off"}, "Unknown port \"6\"" + ports},
        {{"62", "on"}, "Unknown port \"62\"" + ports},
        {{"63", "on"}, "Unknown port \"63\"" + ports},
        {{"one", "on"}, "Unknown port \"one\"" + ports},
        {{"", "on"}, "Unknown port \"\"" + ports},
        {{"99999999999", "on"}, "Unknown port \"99999999999\"" + ports},
        {{"1", "none"}, "Invalid state \"none\" for power port 1: give on, off or cycle"},
        {{"1", "online"}, "Invalid state \"online\" for power port 1: give on, off or cycle"},
        {{"2", "1"}, "Invalid state \"1\" for power port 2: give on, off or cycle"},
        {{"2", ""}, "Invalid state \"\" for power port 2: give on, off or cycle"},
        {{"pwm1", "half"}, "Invalid percentage \"half\" for pwm1" + percent},
        {{"pwm2", ""}, "Invalid percentage \"\" for pwm2" + percent},
        {{"pwm2", "-"}, "Invalid percentage \"-\" for pwm2" + percent},
        {{"pwm1", "2147483648"}, "Invalid percentage \"2147483648\" for pwm1" + percent},
        // Loose numbers: each is read in whole or not at all.
        {{"2pwm1", "on"}, "Unknown port \"2pwm1\"" + ports},
        {{"1pwm", "on"}, "Unknown port \"1pwm\"" + ports},
        {{"1abc", "on"}, "Unknown port \"1abc\"" + ports},
        {{"4 pwm2", "on"}, "Unknown port \"4 pwm2\"" + ports},
        {{"1.5", "on"}, "Unknown port \"1.5\"" + ports},
        {{"1 ", "on"}, "Unknown port \"1 \"" + ports},
        {{"1e0", "on"}, "Unknown port \"1e0\"" + ports},
        {{"0x1", "on"}, "Unknown port \"0x1\"" + ports},
        {{"+", "on"}, "Unknown port \"+\"" + ports},
        // A port is an operand even where it looks like an option.
        {{"-1", "on"}, "Unknown port \"-1\"" + ports},
        {{"-5", "off"}, "Unknown port \"-5\"" + ports},
        {{"-x", "1", "on"}, "Unknown port \"-x\"" + ports},
        {{"-b", "-1", "cycle"}, "Unknown port \"-1\"" + ports},
        {{"pwm1", "1e2"}, "Invalid percentage \"1e2\" for pwm1" + percent},
        {{"pwm2", "0x20"}, "Invalid percentage \"0x20\" for pwm2" + percent},
        {{"pwm1", "50x"}, "Invalid percentage \"50x\" for pwm1" + percent},
        {{"pwm1", "50 "}, "Invalid percentage \"50 \" for pwm1" + percent},
        {{"pwm1", "50%%"}, "Invalid percentage \"50%%\" for pwm1" + percent},
        {{"pwm1", "50%.5"}, "Invalid percentage \"50%.5\" for pwm1" + percent},
        {{"pwm1", "50."}, "Invalid percentage \"50.\" for pwm1" + percent},
        {{"pwm1", ".5"}, "Invalid percentage \".5\" for pwm1" + percent},
        {{"pwm1", "50.5.5"}, "Invalid percentage \"50.5.5\" for pwm1" + percent},
        {{"pwm2", "5,5"}, "Invalid percentage \"5,5\" for pwm2" + percent},
    };
    // Each refusal line comes before the usage text, and none of the
    // commands reaches the bus.
    for (const auto& c : cases) {
        const ProgramRun run = port(c.args);
        EXPECT_EQ(run.status, 255) << c.line;
        std::vector<std::string> expected = {c.line};
        expected.insert(expected.end(), USAGE.begin(), USAGE.end());
        EXPECT_THAT(lines(run.out), ElementsAreArray(expected));
    }
    EXPECT_THAT(settledBus(), ElementsAre());
}

// An option that is not veltrane_port's is named alone; options come
// before the port only, so that after it a word is a value. An option is
// a word that starts with "--", or with "-h" or "-b".
TEST_F(VeltranePortTest, NamesAnUnknownOptionAlone) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"--bogus"}, "Unknown option \"--bogus\": try 'veltrane_port --help'"},
        {{"--bogus", "1", "on"}, "Unknown option \"--bogus\": try 'veltrane_port --help'"},
        {{"-bx", "1", "on"}, "Unknown option \"-x\": try 'veltrane_port --help'"},
        {{"--help2", "on"}, "Unknown option \"--help2\": try 'veltrane_port --help'"},
        {{"-b", "--bogus", "1", "cycle"}, "Unknown option \"--bogus\": try 'veltrane_port --help'"},
    };
    for (const auto& c : cases) {
        const ProgramRun run = port(c.args);
        EXPECT_EQ(run.status, 255) << c.line;
        EXPECT_THAT(lines(run.out), ElementsAre(c.line));
    }
    const ProgramRun value = port({"1", "--bogus"});
    EXPECT_EQ(lines(value.out).at(0), "Invalid state \"--bogus\" for power port 1: give on, off or cycle");
    const ProgramRun ended = port({"--", "-1", "on"});
    EXPECT_EQ(lines(ended.out).at(0), "Unknown port \"-1\": give a port number from 1 to 4, pwm1 or pwm2");
    EXPECT_THAT(settledBus(), ElementsAre());
    const ProgramRun negative = port({"pwm1", "-10"});
    EXPECT_EQ(negative.status, 0);
    EXPECT_EQ(negative.out, "Setting PCA9685 port pwm1(5) PWM to -10% (-409)\n");
}

// Help in the place of the port is help, whatever follows it.
TEST_F(VeltranePortTest, HelpPrintsTheUsage) {
    for (const std::string help : {"--help", "-h"}) {
        for (const auto& args : std::vector<std::vector<std::string>>{{help}, {help, "on"}}) {
            const ProgramRun run = port(args);
            EXPECT_EQ(run.status, 0) << help;
            EXPECT_THAT(lines(run.out), ElementsAreArray(HELP));
        }
    }
    EXPECT_THAT(settledBus(), ElementsAre());
}

TEST_F(VeltranePortTest, BusFailuresSayWhyAfterTheLine) {
    struct Case {
        const char* what;
        std::function<void(sim::Bus&)> fault;
        std::vector<std::string> args;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"controller absent", [](sim::Bus& b) { b.setAbsent(sim::Chip::Pca9685, true); }, {"1", "on"},
         {"Setting PCA9685 power port 1 state to on",
          "No answer from 0x40 at register 0x09 (is the controller connected?)"}},
        {"address owned by a kernel driver", [](sim::Bus& b) { b.refuseSelect(0x40, true); }, {"2", "off"},
         {"Setting PCA9685 power port 2 state to off",
          "Cannot select address 0x40: Device or resource busy (a kernel driver owns it)"}},
        {"one write fails", [](sim::Bus& b) { b.failTransfer(3); }, {"pwm1", "50"},
         {"Setting PCA9685 port pwm1(5) PWM to 50% (2048)",
          "No answer from 0x40 at register 0x18 (is the controller connected?)"}},
        {"one write comes back short", [](sim::Bus& b) { b.failTransfer(2, sim::Fault::Short); }, {"pwm2", "25"},
         {"Setting PCA9685 port pwm2(6) PWM to 25% (1024)", "Short write to 0x40 at register 0x1b (1 of 2 bytes)"}},
    };
    for (const auto& c : cases) {
        box.bus().setAbsent(sim::Chip::Pca9685, false);
        box.bus().refuseSelect(0x40, false);
        c.fault(box.bus());
        const ProgramRun run = port(c.args);
        EXPECT_EQ(run.status, 255) << c.what;
        EXPECT_THAT(lines(run.out), ElementsAreArray(c.lines)) << c.what;
        EXPECT_EQ(run.err, "") << c.what;
    }
}

}  // namespace
