// veltrane_port with /etc/veltrane-names.conf: a name does what its number
// does, and the numbers never depend on the file.
#include "support/BoxFixture.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

const std::string NAMES = "# the owner's devices\nport1 = mount\nport3 = router\nport4=heater\npwm1 = fan\n";

class PortNamesTest : public BoxFixture {};

TEST_F(PortNamesTest, ANameDoesWhatItsNumberDoes) {
    struct Case {
        std::vector<std::string> byName;
        std::vector<std::string> byNumber;
    };
    const Case cases[] = {
        {{"router", "off"}, {"3", "off"}},
        {{"router", "ON"}, {"3", "ON"}},
        {{"mount", "on"}, {"1", "on"}},
        {{"heater", "Off"}, {"4", "Off"}},
        {{"fan", "50"}, {"pwm1", "50"}},
        {{"fan", "-10%"}, {"pwm1", "-10%"}},
        {{"router", "on", "extra"}, {"3", "on"}},
    };
    for (const auto& c : cases) {
        box.bus().clearLog();
        const ProgramRun byNumber = port(c.byNumber, NAMES);
        const std::vector<std::string> numberBus = transfers();
        box.bus().clearLog();
        const ProgramRun byName = port(c.byName, NAMES);
        EXPECT_EQ(byName.status, 0) << c.byName[0];
        EXPECT_EQ(byName.status, byNumber.status) << c.byName[0];
        EXPECT_EQ(byName.out, byNumber.out) << c.byName[0];
        EXPECT_THAT(transfers(), ElementsAreArray(numberBus)) << c.byName[0];
        EXPECT_THAT(numberBus, testing::SizeIs(4));
    }
}

TEST_F(PortNamesTest, AnUnknownNameOrAFaultyFileGetsOneLineAndNoBus) {
    const std::string rule = "a lower-case letter, then lower-case letters, digits, - or _, at most 32";
    struct Case {
        std::optional<std::string> names;
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {NAMES, {"routr", "on"},
         "Unknown port \"routr\": give a port number from 1 to 4, pwm1, pwm2 or a name from "
         "/etc/veltrane-names.conf (mount, router, heater, fan)"},
        {NAMES, {"Router", "on"},
         "Unknown port \"Router\": give a port number from 1 to 4, pwm1, pwm2 or a name from "
         "/etc/veltrane-names.conf (mount, router, heater, fan)"},
        {"port3 = router\nport4 = Heater\n", {"router", "on"},
         "/etc/veltrane-names.conf:2: \"Heater\" is not a name (" + rule + ")"},
        {"port3 = router\nport2 = router\n", {"router", "cycle"},
         "/etc/veltrane-names.conf:2: \"router\" is the name of port3 already (line 1)"},
        {"port3 = on\n", {"router", "on"},
         "/etc/veltrane-names.conf:1: \"on\" is a word of veltrane_port's command line, not a name"},
        {"port3 router\n", {"pwm3", "50"}, "/etc/veltrane-names.conf:1: no \"=\" in \"port3 router\""},
    };
    for (const auto& c : cases) {
        const ProgramRun run = port(c.args, c.names);
        EXPECT_EQ(run.status, 255) << c.line;
        EXPECT_THAT(lines(run.out), ElementsAre(c.line));
    }
    EXPECT_THAT(settledBus(), ElementsAre());
}

TEST_F(PortNamesTest, NumbersWorkBesideABrokenFile) {
    const std::string broken = "port3 = router\nport3 = modem\n";
    const std::vector<std::vector<std::string>> commands = {{"3", "off"}, {"+3", "on"}, {"pwm1", "50"}, {"pwm2", "0"}};
    for (const auto& args : commands) {
        const ProgramRun run = port(args, broken);
        EXPECT_EQ(run.status, 0) << args[0] << ": " << run.out;
    }
    EXPECT_EQ(transfers().size(), 4 * commands.size());
    const auto port3 = box.bus().withChips([](sim::Pca9685Chip& chip, sim::Mcp3421Chip&) { return chip.channel(2); });
    EXPECT_EQ(port3.mode, sim::ChannelState::Mode::FullOn);
}

// No names at all (no file, or the shipped one, all comments): a word is a
// mistyped port as it always was, with the usage text after the line.
TEST_F(PortNamesTest, WithoutNamesAWordIsAnUnknownPortAsBefore) {
    for (const std::optional<std::string>& names :
         {std::optional<std::string>(), std::optional<std::string>("# port3 = router\n")}) {
        const ProgramRun run = port({"router", "on"}, names);
        EXPECT_EQ(run.status, 255);
        const auto out = lines(run.out);
        ASSERT_GT(out.size(), 2u);
        EXPECT_EQ(out[0], "Unknown port \"router\": give a port number from 1 to 4, pwm1 or pwm2");
        EXPECT_EQ(out[1], "Usage : veltrane_port <port number> <value>");
    }
    EXPECT_THAT(settledBus(), ElementsAre());
}

TEST_F(PortNamesTest, APwmOutputByNameCannotBeCycled) {
    const ProgramRun run = port({"fan", "cycle"}, NAMES);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(lines(run.out).at(0), "Cannot cycle pwm1: cycle is for power ports 1 to 4");
    EXPECT_THAT(settledBus(), ElementsAre());
}

}  // namespace
