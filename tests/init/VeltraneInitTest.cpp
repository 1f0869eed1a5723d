// veltrane_init end to end against the simulated box, with
// /etc/veltrane.conf given in the program's private view of /etc.
#include "support/BoxFixture.h"

#include "common/Version.h"
#include "support/ScratchFolder.h"
#include "support/UnreachableNode.h"

#include "init/PortConfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <fstream>
#include <sstream>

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

class VeltraneInitTest : public BoxFixture {
protected:
    ProgramRun init(std::optional<std::string> config, std::vector<std::string> args = {}) {
        args.insert(args.begin(), program("veltrane_init"));
        return runCommand(args, std::move(config));
    }
    std::vector<sim::Transaction> writes() { return settledLog(sim::Transaction::Kind::Write); }
};

std::string shippedConfig() {
    std::ifstream shipped(VELTRANE_SOURCE_DIR "/init/veltrane.conf");
    std::ostringstream text;
    text << shipped.rdbuf();
    return text.str();
}

// Each configuration's six lines after the start, and the share of each
// period that each of the six channels is then on.
TEST_F(VeltraneInitTest, AppliesTheConfiguredOutputs) {
    struct Case {
        const char* what;
        std::string config;
        std::vector<std::string> lines;
        std::vector<double> duties;
    };
    const std::vector<std::string> typical = {"seting port 1 to on", "seting port 2 to off", "seting port 3 to on",
                                              "seting port 4 to off", "seting pwm1 to 2048", "seting pwm2 to 0"};
    const Case cases[] = {
        {"typical", "1:0:1:0:2048:0\n", typical, {1, 0, 1, 0, 0.5, 0}},
        {"only exactly 1 switches a port on; PWM levels pass unchanged", "2:-1:0:1:-5:5000",
         {"seting port 1 to off", "seting port 2 to off", "seting port 3 to off", "seting port 4 to on",
          "seting pwm1 to -5", "seting pwm2 to 5000"},
         {0, 0, 0, 1, 0, 1}},
        {"comments explain the file",
         "# Default state of the box's outputs at boot.\n"
         "1:  # port 1 on\n"
         "0:  # port 2\n"
         "1:0:# ports 3 and 4: a colon before the comment ends the field\n"
         "2048:0 # pwm1 at half duty, pwm2 off\n"
         "#1:1:1:1:1:1\n",
         typical,
         {1, 0, 1, 0, 0.5, 0}},
        {"the shipped file switches everything off", shippedConfig(),
         {"seting port 1 to off", "seting port 2 to off", "seting port 3 to off", "seting port 4 to off",
          "seting pwm1 to 0", "seting pwm2 to 0"},
         {0, 0, 0, 0, 0, 0}},
    };
    ASSERT_NE(cases[3].config.find('#'), std::string::npos) << "the shipped file explains itself";
    for (const auto& c : cases) {
        powerOn();
        const ProgramRun run = init(c.config);
        EXPECT_EQ(run.status, 0) << c.what;
        EXPECT_THAT(lines(run.out), ElementsAreArray(joined(START, c.lines))) << c.what;
        EXPECT_EQ(run.err, "") << c.what;
        for (uint8_t n = 0; n < 6; ++n)
            EXPECT_DOUBLE_EQ(channel(n).duty(), c.duties[n]) << c.what << " channel " << int(n);
        box.bus().withChips([&](sim::Pca9685Chip& chip, sim::Mcp3421Chip&) {
            EXPECT_NEAR(chip.frequencyHz(), 1017.25, 0.01) << c.what;
            EXPECT_FALSE(chip.sleeping()) << c.what;
        });
    }
}

// Restart and frequency first, then the six outputs in order.
TEST_F(VeltraneInitTest, WritesTheRestartTheFrequencyThenEachOutput) {
    ASSERT_EQ(init("1:0:1:0:2048:0\n").status, 0);
    const auto bus = transfers();
    ASSERT_EQ(bus.size(), 6u + 6 * 4);
    EXPECT_THAT(std::vector<std::string>(bus.begin(), bus.begin() + 6), ElementsAreArray(RESTART_AND_FREQUENCY));
    const std::vector<std::string> firstRegisters = {"write 0x40 [06 00] = 2", "write 0x40 [0a 00] = 2",
                                                     "write 0x40 [0e 00] = 2", "write 0x40 [12 00] = 2",
                                                     "write 0x40 [16 00] = 2", "write 0x40 [1a 00] = 2"};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(bus[6 + 4 * i], firstRegisters[i]);
}

const std::vector<std::string> READ_MODE_AND_PRE_SCALE = {
    "write 0x40 [00] = 1", "read 0x40 [00] = 1", "write 0x40 [fe] = 1", "read 0x40 [05] = 1"};

// --reload on a box whose controller runs as veltrane_init left it: the
// controller is only read, then the six outputs are written; no restart,
// no sleep, so no output is cut on the way.
TEST_F(VeltraneInitTest, ReloadOnARunningControllerSetsOnlyTheOutputs) {
    ASSERT_EQ(init("1:1:1:1:4095:4095").status, 0);
    box.bus().clearLog();
    const ProgramRun run = init("1:0:1:0:2048:0\n", {"--reload"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_THAT(lines(run.out), ElementsAre("Reloading Veltrane PCA9685.",
                                            "loading default port config from /etc/veltrane.conf",
                                            "The controller runs at PRE_SCALE 5: setting the outputs only",
                                            "seting port 1 to on", "seting port 2 to off", "seting port 3 to on",
                                            "seting port 4 to off", "seting pwm1 to 2048", "seting pwm2 to 0"));
    const auto bus = transfers();
    ASSERT_EQ(bus.size(), 4u + 6 * 4);
    EXPECT_THAT(std::vector<std::string>(bus.begin(), bus.begin() + 4), ElementsAreArray(READ_MODE_AND_PRE_SCALE));
    for (const auto& t : writes()) {
        if (t.bytes.size() < 2) continue;  // a register pointer for a read
        EXPECT_NE(t.bytes.front(), 0x00) << "MODE1 written";
        EXPECT_NE(t.bytes.front(), 0xfe) << "PRE_SCALE written";
    }
    EXPECT_EQ(channel(0).mode, sim::ChannelState::Mode::FullOn);
    EXPECT_EQ(channel(1).mode, sim::ChannelState::Mode::FullOff);
    EXPECT_DOUBLE_EQ(channel(4).duty(), 0.5);
    EXPECT_EQ(channel(5).mode, sim::ChannelState::Mode::FullOff);

    // A configuration that cannot be read changes nothing at all.
    box.bus().clearLog();
    const ProgramRun broken = init("1:0:on:0:0:0\n", {"--reload"});
    EXPECT_EQ(broken.status, 255);
    EXPECT_THAT(lines(broken.out), ElementsAre("Reloading Veltrane PCA9685.",
                                               "loading default port config from /etc/veltrane.conf",
                                               "No config found.",
                                               "/etc/veltrane.conf: field 3 \"on\" is not a number"));
    EXPECT_THAT(settledBus(), ElementsAre());
}

// The configuration is read before the bus: one that cannot be read leaves
// every controller as it was, even one that would get the full start-up.
TEST_F(VeltraneInitTest, ReloadWithAnUnreadableConfigurationTouchesNothing) {
    struct Controller {
        const char* what;
        std::vector<std::pair<const char*, const char*>> writes;  // register, value
    };
    const Controller controllers[] = {
        {"running as the start-up left it", {}},
        {"asleep, its outputs kept for a restart", {{"0x00", "0x10"}}},
        {"running at PRE_SCALE 30", {{"0x00", "0x10"}, {"0xfe", "0x1e"}, {"0x00", "0x80"}}},
    };
    const std::pair<std::optional<std::string>, std::string> configs[] = {
        {std::nullopt, "/etc/veltrane.conf: missing"},
        {"1:1:1:1:0\n", "/etc/veltrane.conf: only 5 fields (6 needed)"},
    };
    const auto registers = [this] {
        return box.bus().withChips([](sim::Pca9685Chip& chip, sim::Mcp3421Chip&) { return chip.registers(); });
    };
    for (const auto& controller : controllers) {
        for (const auto& [config, reason] : configs) {
            powerOn();
            ASSERT_EQ(init("1:0:1:0:4095:0").status, 0);  // ports 1 and 3 and pwm1 on
            for (const auto& [reg, value] : controller.writes)
                ASSERT_EQ(runCommand({"i2cset", "-y", "1", "0x40", reg, value}).status, 0);
            const auto before = registers();
            box.bus().clearLog();
            const ProgramRun run = init(config, {"--reload"});
            EXPECT_EQ(run.status, 255) << controller.what << ", " << reason;
            EXPECT_THAT(lines(run.out), ElementsAre("Reloading Veltrane PCA9685.",
                                                    "loading default port config from /etc/veltrane.conf",
                                                    "No config found.", reason));
            EXPECT_THAT(settledBus(), ElementsAre()) << controller.what << ", " << reason;
            EXPECT_TRUE(registers() == before) << controller.what << ", " << reason;
        }
    }
}

// A controller that does not run as the start-up leaves it gets the whole
// start-up, and the line before it says why.
TEST_F(VeltraneInitTest, ReloadOnAnyOtherControllerDoesTheFullStartUp) {
    struct Case {
        uint8_t mode1, preScale;
        std::string why;
    };
    const Case cases[] = {
        {0x11, 0x1e, "The controller sleeps: full start-up"},  // as after power-on
        {0x10, 0x05, "The controller sleeps: full start-up"},
        {0x00, 0x1e, "The controller runs at PRE_SCALE 30, not 5: full start-up"},
        {0x01, 0x03, "The controller runs at PRE_SCALE 3, not 5: full start-up"},
    };
    for (const auto& c : cases) {
        box.bus().withChips([&](sim::Pca9685Chip& chip, sim::Mcp3421Chip&) {
            auto registers = sim::Pca9685Chip().registers();
            registers[0x00] = c.mode1;
            registers[0xfe] = c.preScale;
            chip.setRegisters(registers);
        });
        box.bus().clearLog();
        const ProgramRun run = init("1:0:1:0:2048:0\n", {"--reload"});
        EXPECT_EQ(run.status, 0) << c.why;
        EXPECT_THAT(lines(run.out),
                    ElementsAre("Reloading Veltrane PCA9685.", "loading default port config from /etc/veltrane.conf",
                                c.why, "init done.", "Setting PWM frequency to 1000 Hz.", "seting port 1 to on",
                                "seting port 2 to off", "seting port 3 to on", "seting port 4 to off",
                                "seting pwm1 to 2048", "seting pwm2 to 0"));
        const auto bus = transfers();
        ASSERT_EQ(bus.size(), 4u + 6 + 6 * 4) << c.why;
        EXPECT_THAT(std::vector<std::string>(bus.begin() + 4, bus.begin() + 10),
                    ElementsAreArray(RESTART_AND_FREQUENCY))
            << c.why;
        box.bus().withChips([&](sim::Pca9685Chip& chip, sim::Mcp3421Chip&) {
            EXPECT_FALSE(chip.sleeping()) << c.why;
            EXPECT_NEAR(chip.frequencyHz(), 1017.25, 0.01) << c.why;
        });
    }
}

// Put to sleep over the bus with its outputs running, the controller keeps
// them for a restart (RESTART set), and still waits for one once woken
// without it: either way --reload does the whole start-up, whose restart
// clears the bit.
TEST_F(VeltraneInitTest, ReloadAfterASleepWithOutputsRunningRestarts) {
    struct Case {
        std::vector<const char*> mode1Writes;
        uint8_t found;
        std::string why;
    };
    const Case cases[] = {
        {{"0x10"}, 0x90, "The controller sleeps: full start-up"},
        {{"0x10", "0x00"}, 0x80, "The controller waits for a restart: full start-up"},
    };
    const auto mode1 = [this] {
        return box.bus().withChips([](sim::Pca9685Chip& chip, sim::Mcp3421Chip&) { return chip.registers()[0x00]; });
    };
    for (const auto& c : cases) {
        powerOn();
        ASSERT_EQ(init("1:1:1:1:4095:4095").status, 0);
        for (const char* value : c.mode1Writes)
            ASSERT_EQ(runCommand({"i2cset", "-y", "1", "0x40", "0x00", value}).status, 0);
        ASSERT_EQ(mode1(), c.found) << c.why;
        box.bus().clearLog();
        const ProgramRun run = init("1:0:1:0:2048:0\n", {"--reload"});
        EXPECT_EQ(run.status, 0) << c.why;
        ASSERT_GE(lines(run.out).size(), 3u) << run.out;
        EXPECT_EQ(lines(run.out)[2], c.why);
        const auto bus = transfers();
        ASSERT_EQ(bus.size(), 4u + 6 + 6 * 4) << c.why;
        EXPECT_THAT(std::vector<std::string>(bus.begin() + 4, bus.begin() + 10), ElementsAreArray(RESTART_AND_FREQUENCY))
            << c.why;
        EXPECT_EQ(mode1(), 0x00) << c.why;
        EXPECT_EQ(channel(1).mode, sim::ChannelState::Mode::FullOff) << c.why;
        EXPECT_DOUBLE_EQ(channel(4).duty(), 0.5) << c.why;
    }
}

// Where the controller cannot be read, nothing is written: a guess either
// way could cut a live box's power.
TEST_F(VeltraneInitTest, ReloadThatCannotReadTheControllerWritesNothing) {
    ASSERT_EQ(init("1:1:1:1:0:0").status, 0);
    for (int n = 1; n <= 4; ++n) {
        box.bus().clearLog();
        box.bus().failTransfer(n);
        const ProgramRun run = init("1:1:1:1:0:0", {"--reload"});
        EXPECT_EQ(run.status, 255) << n;
        ASSERT_EQ(lines(run.out).size(), 4u) << run.out;
        EXPECT_EQ(lines(run.out)[2], "Cannot tell whether the controller runs: nothing set") << n;
        EXPECT_EQ(writes().size(), static_cast<size_t>((n + 1) / 2)) << n << ": only register pointers";
        EXPECT_EQ(channel(0).mode, sim::ChannelState::Mode::FullOn) << n;
    }
}

TEST_F(VeltraneInitTest, WaitsAfterEachRestartAndFrequencyWrite) {
    ASSERT_EQ(init("0:0:0:0:0:0").status, 0);
    const auto log = writes();
    ASSERT_GE(log.size(), 7u);
    for (size_t i = 1; i <= 6; ++i)
        EXPECT_GE(log[i].time - log[i - 1].time, std::chrono::milliseconds(10)) << "before write " << i + 1;
}

TEST_F(VeltraneInitTest, WithoutAUsableConfigNoChannelIsWrittenAndTheReasonFollows) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "/etc/veltrane.conf: missing"},
        {"", "/etc/veltrane.conf: no fields (6 needed)"},
        {"# nothing but a comment\n", "/etc/veltrane.conf: no fields (6 needed)"},
        {"1:0:1:0\n2048:0\n", "/etc/veltrane.conf: only 5 fields (6 needed)"},
        {"1:0:1:0:2048:x", "/etc/veltrane.conf: field 6 \"x\" is not a number"},
        {"1::1:0:2048:0", "/etc/veltrane.conf: field 2 \"\" is not a number"},
        {"1:0:1:0:2048:0::", "/etc/veltrane.conf: field 7 \"\" is not a number"},
        {"1:0:1:0:2048:0:on", "/etc/veltrane.conf: field 7 \"on\" is not a number"},
    };
    for (const auto& [config, reason] : cases) {
        box.bus().clearLog();
        const ProgramRun run = init(config);
        EXPECT_EQ(run.status, 255) << reason;
        EXPECT_THAT(lines(run.out), ElementsAreArray(joined(START, {"No config found.", reason})));
        EXPECT_THAT(transfers(), ElementsAreArray(RESTART_AND_FREQUENCY));
    }
}

TEST_F(VeltraneInitTest, ControllerFailuresStopAtTheirLine) {
    const std::vector<std::string> initFailed = {"Configuring Veltrane PCA9685.", "Error opening i2C device 40"};
    const std::string noAnswer = "No answer from 0x40 at register 0x00 (is the controller connected?)";
    struct Case {
        const char* what;
        std::function<void(sim::Bus&)> fault;
        std::vector<std::string> lines;
        size_t writesMade;
    };
    const Case cases[] = {
        {"controller absent", [](sim::Bus& b) { b.setAbsent(sim::Chip::Pca9685, true); },
         joined(initFailed, {noAnswer}), 1},
        {"address owned by a kernel driver", [](sim::Bus& b) { b.refuseSelect(0x40, true); },
         joined(initFailed, {"Cannot select address 0x40: Device or resource busy (a kernel driver owns it)"}), 0},
        {"restart write failed", [](sim::Bus& b) { b.failTransfer(1); }, joined(initFailed, {noAnswer}), 1},
        {"MODE2 write failed", [](sim::Bus& b) { b.failTransfer(2); },
         joined(initFailed, {"No answer from 0x40 at register 0x01 (is the controller connected?)"}), 2},
        // The PRE_SCALE write: every frequency write is still made.
        {"frequency write failed", [](sim::Bus& b) { b.failTransfer(4, sim::Fault::Short); },
         {START[0], START[1], START[2], "Error setting PC9685 frequency",
          "Short write to 0x40 at register 0xfe (1 of 2 bytes)"},
         6},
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
                ElementsAreArray(joined(START, {"seting port 1 to on", "seting port 2 to on", "Error setting port 2",
                                                "No answer from 0x40 at register 0x0b (is the controller connected?)",
                                                "seting port 3 to on", "seting port 4 to on", "seting pwm1 to 4095",
                                                "seting pwm2 to 4095"})));
    for (uint8_t ch : {uint8_t{0}, uint8_t{2}, uint8_t{3}, uint8_t{4}, uint8_t{5}})
        EXPECT_EQ(channel(ch).mode, sim::ChannelState::Mode::FullOn) << "channel " << int(ch);
}

const std::vector<std::string> USAGE = {
    "Usage : veltrane_init [--reload | --check [FILE]]",
    "   restarts the PCA9685, sets 1000 Hz and the six outputs from /etc/veltrane.conf",
    "   --reload        only sets the six outputs when the controller already runs at",
    "                   1000 Hz, without the restart that cuts every output for a moment",
    "   --check [FILE]  reads FILE (default /etc/veltrane.conf) and shows what it would set,",
    "                   without touching the bus, and checks /etc/veltrane-names.conf",
    "   --help, -h      this text",
    "   --version       the program's version",
};

TEST_F(VeltraneInitTest, HelpPrintsTheUsageAndUnknownArgumentsLeaveTheBusAlone) {
    for (const std::string help : {"--help", "-h"})
        EXPECT_THAT(lines(init("1:1:1:1:1:1", {help}).out), ElementsAreArray(USAGE)) << help;

    // Options first: --help or --version wherever it stands among them.
    const ProgramRun first = init("1:1:1:1:1:1", {"--version", "--help"});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, "veltrane_init " VELTRANE_VERSION "\n");

    const std::pair<std::vector<std::string>, std::string> unknownOptions[] = {
        {{"--ignored", "arguments"}, "--ignored"},
        {{"-c"}, "-c"},
        {{"--che"}, "--che"},
    };
    for (const auto& [args, named] : unknownOptions) {
        const ProgramRun run = init("1:1:1:1:1:1", args);
        EXPECT_EQ(run.status, 255) << named;
        EXPECT_EQ(run.out, "Unknown option \"" + named + "\": try 'veltrane_init --help'\n");
    }
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"now"}, "now"},
        {{""}, ""},
        {{"--check", "/etc/veltrane.conf", "again"}, "again"},
        {{"--reload", "now"}, "now"},
        {{"\x1b[2J\xff"}, "\\x1b[2J\\xff"},
    };
    for (const auto& [args, named] : refused) {
        const ProgramRun run = init("1:1:1:1:1:1", args);
        EXPECT_EQ(run.status, 255) << named;
        EXPECT_THAT(lines(run.out),
                    ElementsAreArray(joined({"Unknown argument \"" + named +
                                             "\": give --reload, --check [FILE], --help, --version or nothing"},
                                            USAGE)));
    }
    EXPECT_THAT(settledBus(), ElementsAre());
}

// --check on files of the test's own.
class VeltraneInitCheckTest : public VeltraneInitTest {
protected:
    void SetUp() override {
        VeltraneInitTest::SetUp();
        ASSERT_NE(scratch.path(), "");
    }
    std::string file(const std::string& name, const std::string& text) { return scratch.file(name, text); }
    ProgramRun check(const std::string& path) { return init(std::nullopt, {"--check", path}); }
    ScratchFolder scratch;
    const std::string& folder = scratch.path();
};

TEST_F(VeltraneInitCheckTest, ShowsTheSixOutputsItWouldSet) {
    const ProgramRun run = check(file("good.conf", "# ports, then pwm1 and pwm2\n1:0:1:2:\n2048:-5:7\n"));
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(lines(run.out),
                ElementsAre("port 1: on", "port 2: off", "port 3: on", "port 4: off", "pwm1: 2048", "pwm2: -5"));
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(settledBus(), ElementsAre());
}

TEST_F(VeltraneInitCheckTest, NamesWhatIsWrongWithTheFile) {
    const std::string big(PORT_CONFIG_MAX_BYTES + 1, ' ');
    const std::pair<std::string, std::string> cases[] = {
        {file("few.conf", "1:0:1:0\n2048:0\n"), "only 5 fields (6 needed)"},
        {file("one.conf", "1"), "only 1 field (6 needed)"},
        {file("empty.conf", ""), "no fields (6 needed)"},
        {file("word.conf", "1:0:1:0:2048:half\n"), "field 6 \"half\" is not a number"},
        {file("seventh.conf", "0:0:0:0:0:0:x\n"), "field 7 \"x\" is not a number"},
        {file("range.conf", "0:0:0:99999999999:0:0"),
         "field 4 \"99999999999\" is out of range (-2147483648 to 2147483647)"},
        {file("control.conf", "0:0:\x01\t\"\\:0:0:0"), R"(field 3 "\x01\t\"\\" is not a number)"},
        {file("large.conf", big), "too large (more than 64 KiB)"},
        {folder, "not a regular file (a directory)"},
        {folder + "/none.conf", "missing"},
    };
    for (const auto& [path, what] : cases) {
        const ProgramRun run = check(path);
        EXPECT_EQ(run.status, 255) << what;
        EXPECT_THAT(lines(run.out), ElementsAre(path + ": " + what));
    }
    EXPECT_THAT(settledBus(), ElementsAre());
}

TEST_F(VeltraneInitCheckTest, NamesAFileItMayNotRead) {
    const std::string path = file("secret.conf", "1:1:1:1:1:1");
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    const ProgramRun run = runCommand(boundByFileModes(program("veltrane_init"), {"--check", path}));
    EXPECT_EQ(run.status, 255) << run.err;
    EXPECT_THAT(lines(run.out), ElementsAre(path + ": cannot be opened: Permission denied"));
}

TEST_F(VeltraneInitCheckTest, ReadsEtcWithoutAFile) {
    ProgramRun run = init("0:0:0:0:4095:1\n", {"--check"});
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(lines(run.out),
                ElementsAre("port 1: off", "port 2: off", "port 3: off", "port 4: off", "pwm1: 4095", "pwm2: 1"));
    run = init(std::nullopt, {"--check"});
    EXPECT_EQ(run.status, 255);
    EXPECT_THAT(lines(run.out), ElementsAre("/etc/veltrane.conf: missing"));
    EXPECT_THAT(settledBus(), ElementsAre());
}

// The names file, read by the other programs, is checked beside the
// configuration whenever it exists, and --check says what it found.
TEST_F(VeltraneInitCheckTest, ChecksTheNamesFileToo) {
    const std::string good = file("good.conf", "1:0:1:0:2048:0\n");
    const std::vector<std::string> six = {"port 1: on", "port 2: off", "port 3: on",
                                          "port 4: off", "pwm1: 2048", "pwm2: 0"};
    const auto with = [&six](const std::string& line) {
        std::vector<std::string> all = six;
        all.push_back(line);
        return all;
    };
    struct Case {
        std::optional<std::string> names;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {std::nullopt, {"--check", good}, 0, six},
        {"port3 = router\npwm1 = fan\n", {"--check", good}, 0,
         with("/etc/veltrane-names.conf: router (port 3), fan (pwm1)")},
        {"# port3 = router\n", {"--check", good}, 0, with("/etc/veltrane-names.conf: no names")},
        {"port3 = router\nport2 = router\n", {"--check", good}, 255,
         with("/etc/veltrane-names.conf:2: \"router\" is the name of port3 already (line 1)")},
        // Without FILE, and with a configuration that is wrong too: both are named.
        {"port3 = cycle\n", {"--check"}, 255,
         {"/etc/veltrane.conf: missing",
          "/etc/veltrane-names.conf:1: \"cycle\" is a word of veltrane_port's command line, not a name"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), program("veltrane_init"));
        const ProgramRun run = runCommand(args, std::nullopt, c.names);
        EXPECT_EQ(run.status, c.status) << c.names.value_or("no names file");
        EXPECT_THAT(lines(run.out), ElementsAreArray(c.lines));
    }
    EXPECT_THAT(settledBus(), ElementsAre());
}

// Neither a FIFO without a writer nor an endless device holds --check up.
// A guard ends a run that hangs all the same, so that the suite goes on.
TEST_F(VeltraneInitCheckTest, RefusesFifosAndDevicesWithoutWaitingOnThem) {
    const std::string fifo = folder + "/fifo.conf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero = folder + "/zero.conf";
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    const std::pair<std::string, std::string> cases[] = {
        {fifo, "not a regular file (a FIFO)"},
        {zero, "not a regular file (a character device)"},
    };
    for (const auto& [path, what] : cases) {
        const ProgramRun run = runCommand({"timeout", "30", program("veltrane_init"), "--check", path});
        EXPECT_EQ(run.status, 255) << what << (run.status == 124 ? ": hung" : "");
        EXPECT_THAT(lines(run.out), ElementsAre(path + ": " + what));
    }
}

}  // namespace
