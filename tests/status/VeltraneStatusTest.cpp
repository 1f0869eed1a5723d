// veltrane_status end to end: a separate process against the simulated box,
// its output read as people, scripts and Prometheus read it.
#include "StatusTest.h"
#include "support/LockHolder.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <tuple>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;
using Registers = sim::Pca9685Chip::Registers;

namespace {

TEST_F(VeltraneStatusTest, ShowsTheBoxAsInitAndPortLeftIt) {
    setUpBox();
    const ProgramRun run = status();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(lines(run.out), ElementsAreArray(SET_UP_TABLE));
    EXPECT_EQ(run.err, "");
}

TEST_F(VeltraneStatusTest, ReadsEachOutputStateBack) {
    struct Case {
        const char* what;
        uint16_t on, off;
        const char* line;
        const char* state;
        bool drivenOn;
        double duty;
    };
    const Case cases[] = {
        {"on", 0x1000, 0, "on", "on", true, 1.0},
        {"off", 0, 0x1000, "off", "off", false, 0.0},
        {"level 2", 0, 2, "0.0 % (OFF count 2)", "pwm", false, 2 / 4096.0},
        {"level 2048", 0, 2048, "50.0 % (OFF count 2048)", "pwm", false, 0.5},
        {"level 4094", 0, 4094, "100.0 % (OFF count 4094)", "pwm", false, 4094 / 4096.0},
        {"full off wins over full on", 0x1000, 0x1000, "off", "off", false, 0.0},
        {"late start", 1024, 3072, "50.0 % (ON count 1024, OFF count 3072)", "pwm", false, 0.5},
        {"across the period's end", 3072, 1024, "50.0 % (ON count 3072, OFF count 1024)", "pwm", false, 0.5},
        {"equal counts", 100, 100, "0.0 % (ON count 100, OFF count 100)", "pwm", false, 0.0},
    };
    setUpBox();
    for (const auto& c : cases) {
        setCounts(4, c.on, c.off);
        const ProgramRun table = status({"--no-voltage"});
        EXPECT_EQ(table.status, 0) << c.what;
        EXPECT_THAT(lines(table.out), ::testing::Contains(std::string("pwm1:          ") + c.line)) << c.what;

        const json object = json::parse(status({"--json", "--no-voltage"}).out);
        const json& pwm1 = object.at("outputs").at("pwm1");
        EXPECT_EQ(pwm1.at("state"), c.state) << c.what;
        EXPECT_EQ(pwm1.at("on"), c.drivenOn) << c.what;
        EXPECT_EQ(pwm1.at("duty_ratio").get<double>(), c.duty) << c.what;
        EXPECT_EQ(pwm1.at("on_count"), c.on) << c.what;
        EXPECT_EQ(pwm1.at("off_count"), c.off) << c.what;

        const auto metrics = samples(status({"--prometheus", "--no-voltage"}).out);
        EXPECT_EQ(metrics.at("veltrane_output_on{output=\"pwm1\"}"), c.drivenOn ? "1" : "0") << c.what;
        EXPECT_EQ(std::stod(metrics.at("veltrane_output_duty_ratio{output=\"pwm1\"}")), c.duty) << c.what;
    }
}

TEST_F(VeltraneStatusTest, SleepingControllerDrivesEveryOutputOff) {
    powerOn();
    setCounts(0, 0x1000, 0);  // port 1 set on while the controller sleeps
    setCounts(4, 0, 2048);
    const ProgramRun run = status();
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(lines(run.out), ElementsAre("port 1:        on, off while the controller sleeps", "port 2:        off",
                                            "port 3:        off", "port 4:        off",
                                            "pwm1:          50.0 % (OFF count 2048), off while the controller sleeps",
                                            "pwm2:          off", "frequency:     196.9 Hz",
                                            "controller:    sleeping (every output is off)",
                                            "input voltage: 12.00 V"));

    const json object = json::parse(status({"--json"}).out);
    EXPECT_EQ(object.at("controller_sleeping"), true);
    EXPECT_EQ(object.at("outputs").at("port1").at("state"), "on");
    EXPECT_EQ(object.at("outputs").at("port1").at("on"), false);
    EXPECT_EQ(object.at("outputs").at("pwm1").at("duty_ratio"), 0);

    const auto metrics = samples(status({"--prometheus"}).out);
    EXPECT_EQ(metrics.at("veltrane_controller_sleeping"), "1");
    EXPECT_EQ(metrics.at("veltrane_output_on{output=\"port1\"}"), "0");
    EXPECT_EQ(metrics.at("veltrane_output_duty_ratio{output=\"pwm1\"}"), "0");

    EXPECT_EQ(status({"--as-config"}).out, "0:0:0:0:0:0\n");
}

TEST_F(VeltraneStatusTest, FrequencyFollowsPreScale) {
    const std::pair<uint8_t, const char*> cases[] = {
        {0x1E, "196.9"},  // power-on
        {5, "1017.3"},    // veltrane_init's 1000 Hz
        {3, "1525.9"},    // the smallest the chip takes
        {121, "50.0"},
        {0xFF, "23.8"},
    };
    for (const auto& [prescale, hertz] : cases) {
        changeRegisters([prescale = prescale](Registers& r) { r[0xFE] = prescale; });
        const ProgramRun table = status({"--no-voltage"});
        EXPECT_THAT(lines(table.out), ::testing::Contains(std::string("frequency:     ") + hertz + " Hz"))
            << int(prescale);
        const json object = json::parse(status({"--json", "--no-voltage"}).out);
        EXPECT_EQ(object.at("frequency_hz").get<double>(), std::stod(hertz)) << int(prescale);
        EXPECT_EQ(object.at("prescale"), prescale);
        EXPECT_EQ(samples(status({"--prometheus", "--no-voltage"}).out).at("veltrane_pwm_frequency_hertz"), hertz);
    }
}

// Each controller register is one SMBus read, and the whole report, the
// conversion included, is made on the one descriptor that holds the bus
// lock: nothing is written to the controller.
TEST_F(VeltraneStatusTest, ReadsEachRegisterOnceOnOneLockedDescriptor) {
    setUpBox();
    const Registers before = registers();
    std::vector<std::string> expected = {"open", "select 0x40 = 0"};
    char text[64];
    auto read = [&](unsigned reg) {
        std::snprintf(text, sizeof text, "smbus 0x40 read byte data cmd 0x%02x [%02x] = 0", reg, before[reg]);
        expected.push_back(text);
    };
    read(0x00);  // MODE1
    read(0xFE);  // PRE_SCALE
    for (unsigned reg = 6; reg < 6 + 6 * 4; ++reg) read(reg);

    for (const char* format : {"--no-voltage", "--json", "--prometheus", "--as-config"}) {
        box.bus().clearLog();
        EXPECT_EQ(status({format}).status, 0) << format;
        const auto log = sim::describe(settledLog());
        ASSERT_GE(log.size(), expected.size()) << format;
        EXPECT_THAT(std::vector<std::string>(log.begin(), log.begin() + static_cast<long>(expected.size())),
                    ElementsAreArray(expected))
            << format;
        const std::vector<std::string> converter(log.begin() + static_cast<long>(expected.size()), log.end());
        if (std::string(format) == "--no-voltage")
            EXPECT_THAT(converter, ElementsAre()) << format;
        else
            EXPECT_THAT(converter, ::testing::Each(::testing::HasSubstr(" 0x68 "))) << format;
    }
    EXPECT_EQ(registers(), before);
}

TEST_F(VeltraneStatusTest, MeasuresTheVoltageWithOneConversion) {
    setUpBox();
    ASSERT_EQ(status().status, 0);
    std::vector<std::string> converter;
    for (const auto& t : transfers())
        if (t.find(" 0x68 ") != std::string::npos) converter.push_back(t);
    EXPECT_THAT(converter, ElementsAre("smbus 0x68 write byte cmd 0x8c = 0", "read 0x68 [00 00 00 8c] = 4",
                                       "read 0x68 [00 00 00 8c] = 4", "read 0x68 [01 ac 92 0c] = 4"));

    // As veltrane_voltage computes and rounds it, also for a code that
    // rounds to zero from below.
    for (const auto& [volts, shown] : std::vector<std::pair<double, const char*>>{
             {11.5, "11.50 V"}, {-0.001, "0.00 V"}, {-3.0, "-3.00 V"}}) {
        box.setInputVoltage(volts);
        EXPECT_EQ(lines(status().out).back(), std::string("input voltage: ") + shown);
    }
}

TEST_F(VeltraneStatusTest, JsonParsesAndMatchesTheBox) {
    setUpBox();
    const ProgramRun run = status({"--json"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const json object = json::parse(run.out);
    const std::map<std::string, std::tuple<const char*, bool, double, int, int>> outputs = {
        {"port1", {"on", true, 1.0, 4096, 0}},   {"port2", {"off", false, 0.0, 0, 4096}},
        {"port3", {"on", true, 1.0, 4096, 0}},   {"port4", {"off", false, 0.0, 0, 4096}},
        {"pwm1", {"pwm", false, 0.5, 0, 2048}},  {"pwm2", {"pwm", false, 0.25, 0, 1024}},
    };
    ASSERT_EQ(object.at("outputs").size(), outputs.size());
    for (const auto& [key, values] : outputs) {
        const json& o = object.at("outputs").at(key);
        EXPECT_EQ(o.at("state"), std::get<0>(values)) << key;
        EXPECT_EQ(o.at("on"), std::get<1>(values)) << key;
        EXPECT_EQ(o.at("duty_ratio").get<double>(), std::get<2>(values)) << key;
        EXPECT_EQ(o.at("on_count"), std::get<3>(values)) << key;
        EXPECT_EQ(o.at("off_count"), std::get<4>(values)) << key;
        EXPECT_TRUE(o.at("name").is_null()) << key << ": no names file";
    }
    EXPECT_EQ(object.at("frequency_hz").get<double>(), 1017.3);
    EXPECT_EQ(object.at("prescale"), 5);
    EXPECT_EQ(object.at("controller_sleeping"), false);
    EXPECT_EQ(object.at("input_volts").get<double>(), 12.0);
    EXPECT_TRUE(object.contains("guard"));  // its values: the guard's own tests
    EXPECT_TRUE(object.contains("watch"));  // and the watcher's
    EXPECT_EQ(object.size(), 7u);
    EXPECT_FALSE(json::parse(status({"--json", "--no-voltage"}).out).contains("input_volts"));
}

TEST_F(VeltraneStatusTest, PrometheusHasTheBoxsSamples) {
    setUpBox();
    const ProgramRun run = status({"--prometheus"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const std::map<std::string, std::string> expected = {
        {"veltrane_chip_up{chip=\"pca9685\"}", "1"},
        {"veltrane_chip_up{chip=\"mcp3421\"}", "1"},
        {"veltrane_controller_sleeping", "0"},
        {"veltrane_pwm_frequency_hertz", "1017.3"},
        {"veltrane_output_on{output=\"port1\"}", "1"},
        {"veltrane_output_on{output=\"port2\"}", "0"},
        {"veltrane_output_on{output=\"port3\"}", "1"},
        {"veltrane_output_on{output=\"port4\"}", "0"},
        {"veltrane_output_on{output=\"pwm1\"}", "0"},
        {"veltrane_output_on{output=\"pwm2\"}", "0"},
        {"veltrane_output_duty_ratio{output=\"port1\"}", "1"},
        {"veltrane_output_duty_ratio{output=\"port2\"}", "0"},
        {"veltrane_output_duty_ratio{output=\"port3\"}", "1"},
        {"veltrane_output_duty_ratio{output=\"port4\"}", "0"},
        {"veltrane_output_duty_ratio{output=\"pwm1\"}", "0.5"},
        {"veltrane_output_duty_ratio{output=\"pwm2\"}", "0.25"},
        {"veltrane_input_voltage_volts", "12.00"},
        {"veltrane_guard_failed", "0"},  // also before the guard's first run
    };
    EXPECT_EQ(samples(run.out), expected);
    EXPECT_EQ(samples(status({"--prometheus", "--no-voltage"}).out).count("veltrane_chip_up{chip=\"mcp3421\"}"), 0u);
}

// The line, given to veltrane_init on a box fresh from power-on, sets the
// same six outputs.
TEST_F(VeltraneStatusTest, AsConfigRoundTripsThroughVeltraneInit) {
    struct Case {
        const char* what;
        std::function<void()> setUp;
        const char* line;
    };
    const Case cases[] = {
        {"after init and port", [&] { setUpBox(); }, SET_UP_CONFIG},
        {"all on", [&] { initBox("1:1:1:1:5000:4095\n"); }, "1:1:1:1:4095:4095\n"},
        {"set by hand",
         [&] {
             initBox("0:1:0:0:0:0\n");
             setCounts(0, 0x1000, 0x1000);  // full off wins
             setCounts(2, 0, 2048);         // a port at a duty is not fully on
             setCounts(4, 1000, 3048);      // a late start, the same duty
             setCounts(5, 0, 2);
         },
         "0:1:0:0:2048:2\n"},
    };
    for (const auto& c : cases) {
        c.setUp();
        const ProgramRun run = status({"--as-config"});
        EXPECT_EQ(run.status, 0) << c.what;
        EXPECT_EQ(run.out, c.line) << c.what;
        EXPECT_EQ(run.err, "") << c.what;
        for (const auto& t : settledLog()) EXPECT_NE(t.address, 0x68) << c.what << ": measured the voltage";
        std::vector<sim::ChannelState> before;
        for (uint8_t n = 0; n < 6; ++n) before.push_back(channel(n));

        powerOn();
        ASSERT_EQ(runCommand({program("veltrane_init")}, run.out).status, 0) << c.what;
        for (uint8_t n = 0; n < 6; ++n) {
            const bool portAtADuty = n < 4 && before[n].mode == sim::ChannelState::Mode::Pwm;
            if (portAtADuty) {
                EXPECT_EQ(channel(n).mode, sim::ChannelState::Mode::FullOff) << c.what << " channel " << int(n);
                continue;
            }
            EXPECT_EQ(channel(n).mode, before[n].mode) << c.what << " channel " << int(n);
            EXPECT_DOUBLE_EQ(channel(n).duty(), before[n].duty()) << c.what << " channel " << int(n);
        }
    }
}

// A PWM output at a duty that the configuration's levels would turn into
// something else is not written as a level at all: the line would set the
// output differently from the chip.
TEST_F(VeltraneStatusTest, AsConfigRefusesADutyNoLevelKeeps) {
    struct Case {
        uint8_t channel;
        uint16_t on, off;
        std::string refusal;  // empty: kept as the line ends
        std::string tail;
    };
    const Case cases[] = {
        {4, 0, 1, "Cannot keep pwm1 in /etc/veltrane.conf: its duty of 1/4096 would be off, as level 1 is", ""},
        {5, 0, 4095,
         "Cannot keep pwm2 in /etc/veltrane.conf: its duty of 4095/4096 would be fully on, as level 4095 is", ""},
        {4, 4000, 4001, "Cannot keep pwm1 in /etc/veltrane.conf: its duty of 1/4096 would be off, as level 1 is", ""},
        {5, 100, 99,
         "Cannot keep pwm2 in /etc/veltrane.conf: its duty of 4095/4096 would be fully on, as level 4095 is", ""},
        {4, 0, 2, "", "2:0"},
        {5, 0, 4094, "", "0:4094"},
        {4, 7, 7, "", "0:0"},  // ON equal to OFF: never on
    };
    const std::string dir = scratch.path();
    for (const auto& c : cases) {
        initBox("0:0:0:0:0:0\n");
        setCounts(c.channel, c.on, c.off);
        const std::string what = "channel " + std::to_string(c.channel) + " ON " + std::to_string(c.on) + " OFF " +
                                 std::to_string(c.off);
        const ProgramRun run = status({"--as-config"});
        if (c.refusal.empty()) {
            EXPECT_EQ(run.status, 0) << what;
            EXPECT_EQ(run.out, "0:0:0:0:" + c.tail + "\n") << what;
            continue;
        }
        EXPECT_EQ(run.status, 255) << what;
        EXPECT_EQ(run.out, "") << what;
        EXPECT_EQ(run.err, c.refusal + "\n") << what;
        // The README's idiom keeps the old file.
        std::ofstream(dir + "/veltrane.conf") << "1:1:1:1:0:0\n";
        EXPECT_EQ(status({"--as-config", "--output", dir + "/veltrane.conf"}).status, 255) << what;
        EXPECT_EQ(readFile(dir + "/veltrane.conf"), "1:1:1:1:0:0\n") << what;
    }
}

TEST_F(VeltraneStatusTest, WaitsForTheBusLockAndNamesItsHolder) {
    const LockHolder holder("a-holder");
    ASSERT_GT(holder.pid(), 0);
    const ProgramRun run = status();
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(lines(run.out).back(), "Cannot lock /dev/i2c-1: could not get the lock within 5 s; last seen held by "
                                     "a-holder (pid " + std::to_string(holder.pid()) + ")");
    EXPECT_THAT(transfers(), ElementsAre());
}

TEST_F(VeltraneStatusTest, RefusesBadCommandLinesBeforeTheBus) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
        bool usage;  // the usage text follows the line
    };
    const std::string tryHelp = ": try 'veltrane_status --help'";
    const Case cases[] = {
        {{"--bogus"}, "Unknown option \"--bogus\"" + tryHelp, false},
        {{"-j"}, "Unknown option \"-j\"" + tryHelp, false},
        {{"--out", "a"}, "Unknown option \"--out\"" + tryHelp, false},
        {{"--json=yes"}, "Unknown option \"--json=yes\"" + tryHelp, false},
        {{"--output"}, "Option \"--output\" needs a value" + tryHelp, false},
        {{"--json", "--prometheus"}, "A second format \"--prometheus\" after \"--json\": give one", true},
        {{"--as-config", "--no-voltage", "--json"}, "A second format \"--json\" after \"--as-config\": give one", true},
        {{"--output", ""}, "--output needs a file", true},
        {{"--output", "a", "--output", "b"}, "A second --output \"b\": give one file", true},
        {{"status"}, "Unexpected argument \"status\": veltrane_status takes options only", true},
    };
    const ProgramRun help = status({"--help"});
    ASSERT_THAT(help.out, StartsWith("Usage: veltrane_status [--json | --prometheus | --as-config]"));
    for (const auto& c : cases) {
        const ProgramRun run = status(c.args);
        EXPECT_EQ(run.status, 255) << c.line;
        EXPECT_EQ(run.out, "") << c.line;
        EXPECT_EQ(run.err, c.line + "\n" + (c.usage ? help.out : ""));
    }
    EXPECT_THAT(settledBus(), ElementsAre()) << "the bus was touched";
}

TEST_F(VeltraneStatusTest, TheSameFormatTwiceIsOneFormat) {
    EXPECT_EQ(status({"--as-config", "--as-config"}).out, "0:0:0:0:0:0\n");
}

TEST_F(VeltraneStatusTest, OutputReplacesTheFileAtOnce) {
    setUpBox();
    const std::string path = scratch.path() + "/veltrane.prom";
    std::ofstream(path) << "old\n";
    struct stat old {};
    ASSERT_EQ(::stat(path.c_str(), &old), 0);

    // The boot unit's umask leaves no mark on the file.
    const ProgramRun run = runCommand({"sh", "-c", "umask 077; exec \"$@\"", "sh", program("veltrane_status"),
                                       "--prometheus", "--output", path});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(readFile(path), status({"--prometheus"}).out);
    struct stat now {};
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode & 07777, 0644u);
    EXPECT_NE(now.st_ino, old.st_ino) << "written in place, not renamed over";
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.path()))
        names.push_back(entry.path().filename());
    EXPECT_THAT(names, ElementsAre("veltrane.prom"));

    // The table keeps its failure line in the file.
    box.bus().setAbsent(sim::Chip::Mcp3421, true);
    EXPECT_EQ(status({"--output", path}).status, 255);
    EXPECT_THAT(readFile(path), EndsWith("input voltage: unavailable\nNo answer from 0x68 (is the converter connected?)\n"));
}

TEST_F(VeltraneStatusTest, OutputLeavesTheFileAloneWhenNothingIsToBeWritten) {
    const std::string path = scratch.path() + "/veltrane.conf";
    std::ofstream(path) << "1:1:1:1:0:0\n";
    box.bus().setAbsent(sim::Chip::Pca9685, true);
    const ProgramRun run = status({"--as-config", "--output", path});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, "No answer from 0x40 at register 0x00 (is the controller connected?)\n");
    EXPECT_EQ(readFile(path), "1:1:1:1:0:0\n");
}

TEST_F(VeltraneStatusTest, OutputFailuresAreNamedAndLeaveNoTemporaryFile) {
    const std::string dir = scratch.path();
    ProgramRun run = status({"--no-voltage", "--output", dir + "/missing/veltrane.prom"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, "Cannot write " + dir + "/missing/veltrane.prom: No such file or directory\n");

    // A folder in the way, with something in it.
    ASSERT_EQ(::mkdir((dir + "/taken").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir + "/taken/inside").c_str(), 0755), 0);
    run = status({"--json", "--no-voltage", "--output", dir + "/taken"});
    EXPECT_EQ(run.status, 255);
    EXPECT_THAT(run.err, StartsWith("Cannot write " + dir + "/taken: "));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    EXPECT_THAT(names, ElementsAre("taken"));
}

// What is at an --output path besides a regular file is refused and left
// as it was; a symbolic link is followed, and the file it names replaced.
TEST_F(VeltraneStatusTest, OutputReplacesOnlyARegularFile) {
    const std::string dir = scratch.path();
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0644), 0);
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/socket", dir.c_str());
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::mkdir((dir + "/folder").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("/dev/null", (dir + "/null").c_str()), 0);
    ASSERT_EQ(::symlink("folder", (dir + "/to-folder").c_str()), 0);

    struct Refused {
        std::string name, shown, kind;
    };
    const Refused refused[] = {
        {"fifo", "fifo", "a FIFO"},
        {"socket", "socket", "a socket"},
        {"folder", "folder", "a directory"},
        {"null", "null (/dev/null)", "a character device"},
        {"to-folder", "to-folder (" + dir + "/folder)", "a directory"},
    };
    const auto entries = [&] {
        std::map<std::string, std::pair<ino_t, mode_t>> seen;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            struct stat status {};
            ::lstat(entry.path().c_str(), &status);
            seen[entry.path().filename()] = {status.st_ino, status.st_mode};
        }
        return seen;
    };
    const auto before = entries();
    struct stat null {};
    ASSERT_EQ(::stat("/dev/null", &null), 0);
    for (const auto& r : refused) {
        const ProgramRun run = status({"--prometheus", "--no-voltage", "--output", dir + "/" + r.name});
        EXPECT_EQ(run.status, 255) << r.name;
        EXPECT_EQ(run.err, "Cannot write " + dir + "/" + r.shown + ": it is " + r.kind +
                               ", not a regular file; left as it is\n");
    }
    EXPECT_EQ(entries(), before);
    struct stat nullAfter {};
    ASSERT_EQ(::stat("/dev/null", &nullAfter), 0);
    EXPECT_TRUE(S_ISCHR(nullAfter.st_mode));
    EXPECT_EQ(nullAfter.st_ino, null.st_ino);
    ::close(listening);

    // Links to a file, relative and through a second link, and to a name
    // where nothing is yet: the links stay, the files they name are written.
    ASSERT_EQ(::mkdir((dir + "/real").c_str(), 0755), 0);
    std::ofstream(dir + "/real/veltrane.prom") << "old\n";
    ASSERT_EQ(::symlink("real/veltrane.prom", (dir + "/link").c_str()), 0);
    ASSERT_EQ(::symlink((dir + "/link").c_str(), (dir + "/link-to-link").c_str()), 0);
    ASSERT_EQ(::symlink("real/new.prom", (dir + "/dangling").c_str()), 0);
    const std::string expected = status({"--prometheus", "--no-voltage"}).out;
    for (const std::string link : {"link", "link-to-link", "dangling"}) {
        const ProgramRun run = status({"--prometheus", "--no-voltage", "--output", dir + "/" + link});
        EXPECT_EQ(run.status, 0) << link << ": " << run.err;
        struct stat status {};
        ASSERT_EQ(::lstat((dir + "/" + link).c_str(), &status), 0);
        EXPECT_TRUE(S_ISLNK(status.st_mode)) << link;
        EXPECT_EQ(readFile(dir + "/" + link), expected) << link;
    }
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir + "/real")) names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"veltrane.prom", "new.prom"}));
}

// The temporary file's name fits wherever the target's does.
TEST_F(VeltraneStatusTest, OutputTakesTheLongestNameTheFolderTakes) {
    const std::string dir = scratch.path();
    for (const size_t length : {size_t{250}, size_t{255}}) {
        const std::string path = dir + "/" + std::string(length - 5, 'v') + ".prom";
        const ProgramRun run = status({"--no-voltage", "--output", path});
        EXPECT_EQ(run.status, 0) << length << ": " << run.err;
        EXPECT_EQ(readFile(path), status({"--no-voltage"}).out) << length;
    }
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) count += entry.is_regular_file();
    EXPECT_EQ(count, 2u);
}

// Temporary files that runs killed with SIGKILL left are removed once they
// are a minute old; a young one may be another run's that goes on.
TEST_F(VeltraneStatusTest, OutputRemovesItsOwnStaleTemporaryFiles) {
    const std::string dir = scratch.path();
    const auto make = [&](const std::string& name, int ageSeconds) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << "partial";
        const timespec times[2] = {{::time(nullptr) - ageSeconds, 0}, {::time(nullptr) - ageSeconds, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    };
    make(".veltrane.prom.Ab12Cd", 120);  // stale, ours
    make(".veltrane.prom.Xy34Zw", 5);    // young, ours
    make(".other.prom.Ab12Cd", 120);     // another target's
    make(".veltrane.prom.tooLong1", 120);  // not a name of ours
    const ProgramRun run = status({"--prometheus", "--no-voltage", "--output", dir + "/veltrane.prom"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"veltrane.prom", ".veltrane.prom.Xy34Zw", ".other.prom.Ab12Cd",
                                            ".veltrane.prom.tooLong1"}));
}

// A stop that arrives while the temporary file is synced (strace sends it
// as fsync starts) takes effect once the file has its name: the target is
// whole and no temporary file is left.
TEST_F(VeltraneStatusTest, StopDuringOutputLeavesNoTemporaryFile) {
    const std::string dir = scratch.path();
    const std::string path = dir + "/veltrane.prom";
    const std::pair<const char*, int> stops[] = {
        {"TERM", SIGTERM}, {"HUP", SIGHUP}, {"INT", SIGINT}, {"USR1", SIGUSR1}, {"ALRM", SIGALRM}};
    for (const auto& [stop, number] : stops) {
        ::unlink(path.c_str());
        const ProgramRun run =
            runCommand({"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                        std::string("inject=fsync:signal=") + stop + ":when=1", program("veltrane_status"),
                        "--prometheus", "--no-voltage", "--output", path});
        EXPECT_EQ(run.status, 128 + number) << stop << ": " << run.err;
        EXPECT_EQ(readFile(path), status({"--prometheus", "--no-voltage"}).out) << stop;
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
        EXPECT_THAT(names, ElementsAre("veltrane.prom")) << stop;
    }
}

TEST_F(VeltraneStatusTest, StandardOutputThatCannotBeWrittenIsNamed) {
    const ProgramRun run =
        runCommand({"sh", "-c", "\"$0\" --no-voltage >/dev/full", program("veltrane_status")});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, "Cannot write to standard output: No space left on device\n");
}

}  // namespace
