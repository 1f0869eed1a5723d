// What every program of the box does alike: --help and --version answer
// without the bus, and a node that is missing or refused is named with its
// remedy after the program's own lines.
#include "support/BoxFixture.h"
#include "support/UnreachableNode.h"

#include "common/Version.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

namespace {

struct Program {
    const char* name;
    // A run that opens the node, with the configuration it reads.
    std::vector<std::string> args;
    std::optional<std::string> config;
    // The lines the run prints before the reason, and after it.
    std::vector<std::string> linesBefore;
    std::vector<std::string> linesAfter = {};
};

void PrintTo(const Program& p, std::ostream* out) { *out << p.name; }

const std::vector<std::string> INIT_FAILED = {"Configuring Veltrane PCA9685.", "Error opening i2C device 40"};

// The programs that work the bus.
const Program BUS_PROGRAMS[] = {
    {"veltrane_init", {}, "0:0:0:0:0:0", INIT_FAILED},
    {"veltrane_port", {"3", "on"}, std::nullopt, {"Setting PCA9685 power port 3 state to on"}},
    {"veltrane_voltage", {}, std::nullopt, {}},
    {"veltrane_status", {}, std::nullopt,
     {"port 1:        unavailable", "port 2:        unavailable", "port 3:        unavailable",
      "port 4:        unavailable", "pwm1:          unavailable", "pwm2:          unavailable",
      "frequency:     unavailable", "controller:    unavailable", "input voltage: unavailable"}},
    {"veltrane_guard", {"--config", VELTRANE_SOURCE_DIR "/guard/veltrane-guard.conf"}, std::nullopt, {},
     {"No reading: nothing switched, the counts kept"}},
};

// With the simulator, which opens no node of its own, the broker bridge,
// which works the bus only once a broker has answered, the watcher,
// which waits for the node as a service does, and the page's server.
std::vector<Program> everyProgram() {
    std::vector<Program> all(std::begin(BUS_PROGRAMS), std::end(BUS_PROGRAMS));
    all.push_back({"veltrane_sim", {}, std::nullopt, {}});
    all.push_back({"veltrane_mqtt", {}, std::nullopt, {}});
    all.push_back({"veltrane_watch", {}, std::nullopt, {}});
    all.push_back({"veltrane_web", {}, std::nullopt, {}});
    return all;
}

std::string path(const Program& p) {
    return std::string(p.name) == "veltrane_sim" ? simProgram() : program(p.name);
}

std::vector<std::string> withReason(const Program& p, const std::string& reason) {
    std::vector<std::string> expected = p.linesBefore;
    expected.push_back(reason);
    expected.insert(expected.end(), p.linesAfter.begin(), p.linesAfter.end());
    return expected;
}

class EveryProgramTest : public BoxFixture, public ::testing::WithParamInterface<Program> {};

TEST_P(EveryProgramTest, HelpAndVersionLeaveTheBusAlone) {
    const Program& p = GetParam();
    const ProgramRun help = runCommand({path(p), "--help"});
    EXPECT_EQ(help.status, 0);
    // veltrane_init, veltrane_port and veltrane_voltage keep the spacing
    // that owners' scripts match; every later program writes "Usage:".
    const std::string name = p.name;
    const bool firstThree = name == "veltrane_init" || name == "veltrane_port" || name == "veltrane_voltage";
    EXPECT_THAT(lines(help.out).at(0), StartsWith((firstThree ? "Usage : " : "Usage: ") + name));
    EXPECT_EQ(help.err, "");
    const ProgramRun h = runCommand({path(p), "-h"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out, help.out);

    const ProgramRun version = runCommand({path(p), "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string(p.name) + " " VELTRANE_VERSION "\n");
    EXPECT_EQ(version.err, "");
    EXPECT_THAT(settledBus(), ElementsAre());
}

std::string testName(const ::testing::TestParamInfo<Program>& param) { return param.param.name; }

INSTANTIATE_TEST_SUITE_P(Programs, EveryProgramTest, ::testing::ValuesIn(everyProgram()), testName);

class BusProgramTest : public BoxFixture, public ::testing::WithParamInterface<Program> {};

TEST_P(BusProgramTest, NodeTheUserMayNotOpenIsNamed) {
    const Program& p = GetParam();
    const UnreachableNode node;
    ASSERT_EQ(node.error(), "");
    // The node is opened for writing. Bound in reading too, root could not
    // enter a checkout in another user's home of mode 0700.
    const ProgramRun run = runCommand(boundByFileModes(program(p.name), p.args, ModesHold::Writes), p.config);
    EXPECT_EQ(run.status, 255) << run.err;
    const std::string reason = "Cannot open /dev/i2c-1: Permission denied (add the user to group i2c)";
    EXPECT_THAT(lines(run.out), ElementsAreArray(withReason(p, reason)));
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(transfers(), ElementsAre());
}

INSTANTIATE_TEST_SUITE_P(Programs, BusProgramTest, ::testing::ValuesIn(BUS_PROGRAMS), testName);

class BusProgramWithoutNodeTest : public MissingNodeFixture, public ::testing::WithParamInterface<Program> {};

TEST_P(BusProgramWithoutNodeTest, MissingNodeIsNamed) {
    const Program& p = GetParam();
    std::vector<std::string> argv = p.args;
    argv.insert(argv.begin(), program(p.name));
    const ProgramRun run = runCommand(argv, p.config);
    EXPECT_EQ(run.status, 255);
    const std::string reason = "Cannot open /dev/i2c-1: No such file or directory (is i2c-dev loaded?)";
    EXPECT_THAT(lines(run.out), ElementsAreArray(withReason(p, reason)));
    EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(Programs, BusProgramWithoutNodeTest, ::testing::ValuesIn(BUS_PROGRAMS), testName);

}  // namespace
