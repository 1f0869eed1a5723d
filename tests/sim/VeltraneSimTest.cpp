// veltrane_sim, run as its users run it.
#include "support/BoxFixture.h"
#include "support/ScratchFolder.h"
#include "support/Signals.h"

#include "sim/Launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// These runs make their own box inside veltrane_sim; this process's box only
// gives the fixture its environment.
class VeltraneSimTest : public BoxFixture {
protected:
    ProgramRun sim(std::vector<std::string> args) {
        args.insert(args.begin(), simProgram());
        return runCommand(args);
    }
    // A file of its own for each call.
    std::string tempFile(const std::string& text) {
        return scratch.file("file" + std::to_string(++files), text);
    }
    ScratchFolder scratch;
    int files = 0;
};

TEST_F(VeltraneSimTest, RunsI2cdetectAgainstTheBox) {
    const ProgramRun run = sim({"--", "i2cdetect", "-y", "-r", "1"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("40: 40 -- -- --"));
    EXPECT_THAT(run.out, HasSubstr("60: -- -- -- -- -- -- -- -- 68"));
    // The report goes to standard error only.
    EXPECT_THAT(run.out, Not(HasSubstr("port 1")));
    EXPECT_THAT(run.err, HasSubstr("  port 1:        off\n"));
}

TEST_F(VeltraneSimTest, TracesTransfersAndReportsTheOutputs) {
    const ProgramRun run = sim({"--trace", "--", "sh", "-c", "i2cset -y 1 0x40 0x09 0x00; i2cset -y 1 0x40 0x09 0x08"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("smbus 0x40 write byte data cmd 0x09 [00] = 0"));
    EXPECT_THAT(run.err, HasSubstr("smbus 0x40 write byte data cmd 0x09 [08] = 0"));
    // A sleeping controller drives nothing, whatever its registers say.
    EXPECT_THAT(run.err, HasSubstr("  port 1:        50.0 % (OFF count 2048), off while the controller sleeps\n"
                                   "  port 2:        off\n"));
    EXPECT_THAT(run.err, HasSubstr("  frequency:     196.9 Hz\n"
                                   "  controller:    sleeping (every output is off)\n"));
}

TEST_F(VeltraneSimTest, ReportsARunningControllersOutputsAndTheInputVoltage) {
    // Port 1 fully on (full-on bit of LED0_ON_H, full-off bit of LED0_OFF_H
    // cleared), then MODE1 with SLEEP cleared.
    const ProgramRun run = sim({"--voltage", "11.5", "--", "sh", "-c",
                                "i2cset -y 1 0x40 0x07 0x10; i2cset -y 1 0x40 0x09 0x00; i2cset -y 1 0x40 0x00 0x00"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("  port 1:        on\n  port 2:        off\n"));
    EXPECT_THAT(run.err, HasSubstr("  controller:    running\n  input voltage: 11.50 V\n"));
}

// The report is veltrane_status's table: a run of veltrane_status on the
// simulated box prints the rows the report shows after it, word for word.
TEST_F(VeltraneSimTest, ReportHasTheRowsOfVeltraneStatus) {
    struct Case {
        const char* box;
        std::vector<std::string> setUp;  // veltrane_sim runs before, on the same box
        std::vector<std::string> options;
    };
    const std::string config = tempFile("1:0:1:0:2048:0\n");
    const std::vector<Case> cases = {
        {"freshly powered, a port switched on", {"veltrane_port 1 on"}, {}},
        {"after veltrane_init and a duty", {"veltrane_init", "veltrane_port pwm2 25"}, {}},
        {"without the converter", {}, {"--absent", "mcp3421"}},
        {"without the controller", {}, {"--absent", "pca9685"}},
        {"with the owner's names", {"veltrane_port 3 on"}, {"--names", tempFile("port3 = router\npwm2 = fan\n")}},
    };
    for (const Case& c : cases) {
        const std::string state = tempFile("");
        for (const std::string& command : c.setUp)
            ASSERT_EQ(sim({"--state", state, "--config", config, "--", "sh", "-c", program("") + command}).status, 0)
                << c.box << ": " << command;
        std::vector<std::string> args = {"--state", state};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"--", program("veltrane_status")});
        const ProgramRun run = sim(args);

        std::vector<std::string> report = lines(run.err);
        ASSERT_GE(report.size(), 10u) << c.box << "\n" << run.err;
        EXPECT_EQ(report[0], "veltrane_sim: box state after the command") << c.box;
        std::vector<std::string> rows;
        for (size_t i = 1; i <= 9; ++i) rows.push_back(report[i].substr(std::min<size_t>(2, report[i].size())));
        const std::vector<std::string> table = lines(run.out);
        ASSERT_GE(table.size(), 9u) << c.box << "\n" << run.out;
        EXPECT_EQ(rows, std::vector<std::string>(table.begin(), table.begin() + 9)) << c.box;
    }
}

TEST_F(VeltraneSimTest, ExitStatusIsTheCommands) {
    EXPECT_EQ(sim({"--", "sh", "-c", "exit 3"}).status, 3);
    const ProgramRun missing = sim({"--", "/nonexistent/command"});
    EXPECT_EQ(missing.status, 127);
    EXPECT_THAT(missing.err, HasSubstr("/nonexistent/command: No such file or directory"));
}

std::optional<std::string> machineConfig() {
    std::ifstream in("/etc/veltrane.conf");
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(VeltraneSimTest, ConfigIsSeenOnlyByTheCommand) {
    const auto before = machineConfig();  // a machine with the package installed has one
    const std::string config = tempFile("0:0:0:0:0:0\n");
    const ProgramRun run = sim({"--config", config, "--", "cat", "/etc/veltrane.conf"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "0:0:0:0:0:0\n");
    EXPECT_EQ(sim({"--", "test", "-e", "/etc/veltrane.conf"}).status, 1);
    EXPECT_EQ(machineConfig(), before) << "the machine's /etc was touched";
}

// As root, the tests can also be an ordinary user, who gets the private
// /etc through a user namespace of its own.
TEST_F(VeltraneSimTest, OrdinaryUserGetsThePrivateConfigToo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    // The build tree may be out of an ordinary user's reach: run a copy.
    ::chmod(scratch.path().c_str(), 0755);
    const std::string config = tempFile("1:1:1:1:0:0\n");
    ::chmod(config.c_str(), 0644);
    const std::string simCopy = scratch.path() + "/veltrane_sim";
    std::filesystem::copy_file(simProgram(), simCopy);

    const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    std::vector<std::string> args = asNobody;
    for (const std::string& a : {simCopy, std::string("--config"), config, std::string("--"), std::string("sh"),
                                 std::string("-c"), std::string("id -u; cat /etc/veltrane.conf")})
        args.push_back(a);
    const ProgramRun run = runCommand(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "65534\n1:1:1:1:0:0\n");

    // Where no namespace can be made, it says so and runs nothing.
    args = asNobody;
    for (const std::string& a : {std::string("unshare"), std::string("--user"), simCopy, std::string("--config"),
                                 config, std::string("--"), std::string("true")})
        args.push_back(a);
    const ProgramRun refused = runCommand(args);
    EXPECT_EQ(refused.status, 127);
    EXPECT_THAT(refused.err, HasSubstr("cannot give the command a private /etc (unshare user namespace"));
}

// In a chroot whose folder is not a mount point, no private /etc can be
// made even by root: veltrane_sim says so and what to do, and runs nothing.
// The chroot is made in namespaces of the test's own: the machine's folders
// bound into a plain folder, which is not a mount point itself.
TEST_F(VeltraneSimTest, ChrootWithoutAMountPointIsNamed) {
    const char* const chroot = R"(root=$1; shift
mkdir "$root" || exit 1
for entry in /*; do
  name=${entry#/}
  if [ -L "$entry" ]; then cp -P "$entry" "$root/$name"
  elif [ -d "$entry" ] && [ "$name" != lost+found ]; then mkdir "$root/$name" && mount --rbind "$entry" "$root/$name"
  fi
done
exec chroot "$root" "$@")";
    const ProgramRun run = runCommand(unshared({"--mount", "--propagation", "private"},
                                               {"sh", "-c", chroot, "sh", scratch.path() + "/root", simProgram(),
                                                "--", "echo", "ran"}));
    EXPECT_EQ(run.status, 127) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr("veltrane_sim: cannot give the command a private /etc: / is not a mount point "
                                   "here, as in a chroot or a container build"));
    EXPECT_THAT(run.err, HasSubstr("(mount --bind ROOT ROOT), or run the command outside the chroot"));
    EXPECT_THAT(run.err, Not(HasSubstr("needs root")));
}

TEST_F(VeltraneSimTest, StateFileCarriesTheBoxBetweenRuns) {
    const std::string state = tempFile("");  // an empty file starts a fresh box
    ASSERT_EQ(sim({"--state", state, "--", "true"}).status, 0);
    std::remove(state.c_str());  // and so does a missing one
    ASSERT_EQ(sim({"--state", state, "--", "i2cset", "-y", "1", "0x40", "0x06", "0x42"}).status, 0);
    const ProgramRun run = sim({"--state", state, "--", "i2cget", "-y", "1", "0x40", "0x06"});
    EXPECT_EQ(run.out, "0x42\n");
    EXPECT_EQ(sim({"--state", tempFile("nonsense"), "--", "true"}).status, 125);
}

// The outputs' record and the boot id go on with the registers: the box
// stayed up. Without the file each run is a boot of its own.
TEST_F(VeltraneSimTest, StateFileCarriesTheRecordAndTheBoot) {
    const std::string state = tempFile("");
    const std::string show = "cat /proc/sys/kernel/random/boot_id /var/lib/veltrane/outputs/record";
    ASSERT_EQ(sim({"--state", state, "--", program("veltrane_port"), "3", "on"}).status, 0);
    const ProgramRun first = sim({"--state", state, "--", "sh", "-c", show});
    const ProgramRun second = sim({"--state", state, "--", "sh", "-c", show});
    EXPECT_EQ(first.out, second.out);
    const std::vector<std::string> shown = lines(first.out);
    ASSERT_EQ(shown.size(), 3u) << first.out;
    EXPECT_THAT(shown[2], HasSubstr("port3 = counts=4096:0 by=owner "));
    EXPECT_THAT(shown[2], HasSubstr(" boot=" + shown[0]));
    EXPECT_NE(lines(sim({"--", "cat", "/proc/sys/kernel/random/boot_id"}).out), std::vector<std::string>{shown[0]});
}

// A power cut between two runs: a new boot, the controller back at its
// power-on registers (asleep, port 3's channel off), the record kept.
TEST_F(VeltraneSimTest, PowerCutMakesANewBootAndKeepsTheRecord) {
    const std::string state = tempFile("");
    const std::string show = "cat /proc/sys/kernel/random/boot_id /var/lib/veltrane/outputs/record; "
                             "i2cget -y 1 0x40 0x00; i2cget -y 1 0x40 0x0f";
    ASSERT_EQ(sim({"--state", state, "--", program("veltrane_port"), "3", "on"}).status, 0);
    const std::vector<std::string> up = lines(sim({"--state", state, "--", "sh", "-c", show}).out);
    const std::vector<std::string> cut = lines(sim({"--state", state, "--power-cut", "--", "sh", "-c", show}).out);
    ASSERT_EQ(up.size(), 5u);
    ASSERT_EQ(cut.size(), 5u);
    EXPECT_NE(cut[0], up[0]);
    EXPECT_EQ(cut[2], up[2]) << "the record is kept";
    EXPECT_EQ(up[4], "0x10") << "port 3's channel full on";
    EXPECT_EQ(cut[3], "0x11") << "asleep, as from power-on";
    EXPECT_EQ(cut[4], "0x00");
    const ProgramRun alone = sim({"--power-cut", "--", "true"});
    EXPECT_EQ(alone.status, 125);
    EXPECT_THAT(alone.err, HasSubstr("--power-cut needs --state"));
}

TEST_F(VeltraneSimTest, AbsentChipIsOffTheBus) {
    ProgramRun run = sim({"--absent", "pca9685", "--", "i2cdetect", "-y", "-r", "1"});
    EXPECT_THAT(run.out, HasSubstr("40: -- --"));
    EXPECT_THAT(run.out, HasSubstr("68"));
    // The report says so rather than show the registers of a chip nobody can reach.
    EXPECT_THAT(run.err, HasSubstr("  port 1:        unavailable\n"));
    EXPECT_THAT(run.err, HasSubstr("  controller:    unavailable\n  input voltage: 12.00 V\n"
                                   "  PCA9685 at 0x40 is absent from the bus (--absent pca9685)\n"));

    run = sim({"--absent", "mcp3421", "--", "true"});
    EXPECT_THAT(run.err, HasSubstr("  port 1:        off\n"));
    EXPECT_THAT(run.err, HasSubstr("  input voltage: unavailable\n"
                                   "  MCP3421 at 0x68 is absent from the bus (--absent mcp3421)\n"));
}

TEST_F(VeltraneSimTest, RefusesBadOptionsWithUsage) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"--absent", "pca9999", "--", "true"},
                                                                  {"--voltage", "twelve", "--", "true"},
                                                                  {"--busy", "0x80", "--", "true"},
                                                                  {"--busy", "forty", "--", "true"},
                                                                  {"--busy", "0x", "--", "true"},
                                                                  {"--busy", "-64", "--", "true"},
                                                                  {"--fail-transfer", "0", "--", "true"},
                                                                  {"--short-transfer", "-1", "--", "true"},
                                                                  {"--short-transfer", "2x", "--", "true"},
                                                                  {}}) {
        const ProgramRun run = sim(args);
        EXPECT_EQ(run.status, 125) << ::testing::PrintToString(args);
        EXPECT_THAT(run.err, HasSubstr("Usage: veltrane_sim"));
    }
    const std::pair<std::string, std::string> unknown[] = {
        {"--fail-transfer", "Option \"--fail-transfer\" needs a value"},
        {"--bogus", "Unknown option \"--bogus\""},
        {"--trac", "Unknown option \"--trac\""},
    };
    for (const auto& [option, line] : unknown) {
        const ProgramRun run = sim({option});
        EXPECT_EQ(run.status, 125) << option;
        EXPECT_EQ(run.err, line + ": try 'veltrane_sim --help'\n");
    }
}

// The converter reports at most its reference voltage, a seventh of the
// input behind the divider: anything beyond, or no number at all, is refused.
TEST_F(VeltraneSimTest, VoltageMustBeOneTheConverterCanReport) {
    const std::string refusal = "veltrane_sim: --voltage needs a number of volts from -14.336 to 14.336, what the "
                                "converter can measure, such as 12 or 11.5\n";
    for (const char* volts : {"nan", "-nan", "inf", "-inf", "1e308", "14.4", "-15", "0x10", ""}) {
        const ProgramRun run = sim({"--voltage", volts, "--", "echo", "ran"});
        EXPECT_EQ(run.status, 125) << volts;
        EXPECT_EQ(run.out, "") << volts;
        EXPECT_THAT(run.err, StartsWith(refusal)) << volts;
    }
    for (const char* volts : {"14.336", "-14.336", "0", "11.5"}) {
        const ProgramRun run = sim({"--voltage", volts, "--", "true"});
        EXPECT_EQ(run.status, 0) << volts << ": " << run.err;
    }
}

TEST_F(VeltraneSimTest, HelpAndVersion) {
    for (const char* help : {"-h", "--help"}) {
        const ProgramRun run = sim({help});
        EXPECT_EQ(run.status, 0);
        EXPECT_THAT(run.out, HasSubstr("Usage: veltrane_sim [options] -- COMMAND"));
        EXPECT_THAT(run.out, HasSubstr("--never-ready"));
    }
    const ProgramRun version = sim({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_THAT(version.out, ::testing::MatchesRegex("veltrane_sim [0-9]+\\.[0-9]+\\.[0-9]+\n"));
}

// Each fault option against what reached the bus: the trace and the end
// state, i2c-tools' own view, and the box's programs' exit status.
TEST_F(VeltraneSimTest, BusyAddressIsRefusedWithEbusy) {
    const ProgramRun detect = sim({"--busy", "0x40", "--busy", "104", "--", "i2cdetect", "-y", "-r", "1"});
    EXPECT_EQ(detect.status, 0) << detect.err;
    EXPECT_THAT(detect.out, HasSubstr("40: UU --"));
    EXPECT_THAT(detect.out, HasSubstr("60: -- -- -- -- -- -- -- -- UU"));

    const ProgramRun port = sim({"--trace", "--busy", "0x40", "--", program("veltrane_port"), "1", "on"});
    EXPECT_EQ(port.status, 255);
    EXPECT_THAT(port.err, HasSubstr("select 0x40 = -1 (Device or resource busy)"));
    EXPECT_THAT(port.err, Not(HasSubstr("write 0x40")));
    EXPECT_THAT(port.err, HasSubstr("  port 1:        off\n"));
}

TEST_F(VeltraneSimTest, NthTransferFailsOrComesBackShort) {
    const ProgramRun failed = sim({"--trace", "--fail-transfer", "2", "--", program("veltrane_port"), "1", "on"});
    EXPECT_EQ(failed.status, 255);
    EXPECT_THAT(failed.err, HasSubstr("write 0x40 [06 00] = 2\n"));
    EXPECT_THAT(failed.err, HasSubstr("write 0x40 [07 10] = -1 (Remote I/O error)\n"));

    const ProgramRun cut = sim({"--trace", "--short-transfer", "1", "--", program("veltrane_port"), "1", "on"});
    EXPECT_EQ(cut.status, 255);
    EXPECT_THAT(cut.err, HasSubstr("write 0x40 [06 00] = 1\n"));

    // Counted from the command's first transfer, whatever the state file holds.
    const std::string state = tempFile("");
    ASSERT_EQ(sim({"--state", state, "--", "i2cset", "-y", "1", "0x40", "0x06", "0x42"}).status, 0);
    EXPECT_NE(sim({"--state", state, "--fail-transfer", "1", "--", "i2cget", "-y", "1", "0x40", "0x06"}).status, 0);
    EXPECT_NE(sim({"--state", state, "--short-transfer", "1", "--", "i2cget", "-y", "1", "0x40", "0x06"}).status, 0);
    const ProgramRun later = sim({"--state", state, "--fail-transfer", "2", "--", "i2cget", "-y", "1", "0x40", "0x06"});
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(later.out, "0x42\n");
}

TEST_F(VeltraneSimTest, ConverterThatNeverFinishes) {
    const ProgramRun run = sim({"--trace", "--never-ready", "--", program("veltrane_voltage")});
    EXPECT_EQ(run.status, 255);
    // Every result read still shows the conversion running (RDY, bit 7 of the configuration byte, set).
    EXPECT_THAT(run.err, HasSubstr("read 0x68 [00 00 00 8c] = 4\n"));
    EXPECT_THAT(run.err, Not(HasSubstr(" 0c] = 4")));
}

TEST_F(VeltraneSimTest, NoNodeAtAll) {
    EXPECT_EQ(sim({"--no-node", "--", "test", "-e", "/dev/i2c-1"}).status, 1);
    const ProgramRun run = sim({"--no-node", "--", program("veltrane_port"), "1", "on"});
    EXPECT_EQ(run.status, 255);
    EXPECT_THAT(run.err, HasSubstr("box state after the command (no /dev/i2c-1: nothing reached the chips)\n"));
    EXPECT_EQ(sim({"--", "test", "-e", "/dev/i2c-1"}).status, 0);
}

TEST_F(VeltraneSimTest, UnusableStateFileStopsBeforeTheCommand) {
    for (const std::string& state : {std::string("/nonexistent/folder/box.state"), scratch.path()}) {
        const ProgramRun run = sim({"--state", state, "--", "echo", "ran"});
        EXPECT_EQ(run.status, 125) << state;
        EXPECT_EQ(run.out, "") << "the command ran";
        EXPECT_THAT(run.err, HasSubstr("cannot use " + state + " for the box state"));
    }
}

// As the box's own configuration is read: only a regular file of bounded
// size, refused without hanging on a FIFO or reading a device or a huge
// file, the reason named in one line, before the command runs.
TEST_F(VeltraneSimTest, OddConfigAndStateFilesAreRefusedUnread) {
    const std::string fifo = scratch.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string large = tempFile("");
    ASSERT_EQ(::truncate(large.c_str(), off_t{2} << 30), 0);  // sparse: 2 GiB that take no room
    const std::string folder = scratch.path() + "/folder";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::pair<std::string, std::string> oddFiles[] = {
        {fifo, "not a regular file (a FIFO)"},
        {"/dev/zero", "not a regular file (a character device)"},
        {large, "too large (more than 64 KiB)"},
        {folder, "not a regular file (a directory)"},
    };
    for (const auto& [file, reason] : oddFiles) {
        for (const std::string option : {"--config", "--names", "--boot"}) {
            const ProgramRun config = sim({option, file, "--", "echo", "ran"});
            EXPECT_EQ(config.status, 125) << option << " " << file;
            EXPECT_EQ(config.out, "") << option << " " << file;
            EXPECT_EQ(config.err, "veltrane_sim: cannot read " + option + " " + file + ": " + reason + "\n");
        }
        // A folder cannot even be opened for writing; everything else is
        // opened, found wanting and left as it was.
        const ProgramRun state = sim({"--state", file, "--", "echo", "ran"});
        EXPECT_EQ(state.status, 125) << file;
        EXPECT_EQ(state.out, "") << file;
        EXPECT_EQ(state.err, "veltrane_sim: cannot use " + file + " for the box state: " +
                                 (file == folder ? "Is a directory" : reason) + "\n");
    }
    struct stat status {};
    ASSERT_EQ(::stat(large.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, off_t{2} << 30);
}

// A working folder in /etc is entered again through the private /etc: the
// machine's own is out of reach from there too. The machine here is the
// shell's view, itself in a private /etc of this test's.
TEST_F(VeltraneSimTest, WorkingFolderInEtcIsThePrivateOne) {
    const ProgramRun run = runCommand(
        {"sh", "-c",
         "cd /etc && \"$0\" -- sh -c 'echo x >probe; pwd; cat probe' 2>/dev/null; test -e /etc/probe && echo leaked",
         simProgram()});
    EXPECT_EQ(run.out, "/etc\nx\n") << run.err;
}

// A stop for veltrane_sim goes on to the command, which it then waits for:
// the state is saved, the box's folders are removed, and the exit status
// is the command's.
TEST_F(VeltraneSimTest, StopsArePassedOnToTheCommand) {
    for (const int stop : {SIGTERM, SIGINT, SIGHUP}) {
        const std::string state = tempFile("");
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        sim::LaunchOptions options;
        options.stdoutFd = out[1];
        // The command names the box's folders (its private /etc is mounted
        // last, after the one veltrane_sim itself runs in here), switches a
        // port on, then waits.
        sim::Launch launch({simProgram(), "--state", state, "--", "sh", "-c",
                            "echo \"$UMOCKDEV_DIR\"; grep -o '/tmp/veltrane-etc-[^ /]*' /proc/self/mountinfo | "
                            "tail -n 1; \"$0\" 1 on >/dev/null; echo switched; exec sleep 60",
                            program("veltrane_port")},
                           options);
        ::close(out[1]);
        ASSERT_EQ(launch.error(), "");
        std::string text;
        char c;
        while (text.find("switched\n") == std::string::npos && ::read(out[0], &c, 1) == 1) text += c;
        const auto folders = lines(text);
        ASSERT_EQ(folders.size(), 3u) << text;
        ASSERT_TRUE(signalProcess(launch.pid(), stop));
        while (::read(out[0], &c, 1) == 1) {
        }
        ::close(out[0]);
        EXPECT_EQ(launch.wait(), 128 + stop) << strsignal(stop);
        for (size_t i = 0; i < 2; ++i) EXPECT_FALSE(std::filesystem::exists(folders[i])) << "left: " << folders[i];
        const ProgramRun after = sim({"--state", state, "--", "true"});
        EXPECT_THAT(after.err, ::testing::ContainsRegex("  port 1: +on")) << strsignal(stop);
    }
}

TEST_F(VeltraneSimTest, FindsCommandsInTheAdministrationFolders) {
    // i2c-tools live in /usr/sbin, which an ordinary user's PATH often lacks.
    const ProgramRun run = runCommand({"env", "PATH=/usr/bin:/bin", simProgram(), "--", "sh", "-c",
                                       "echo \"$PATH\"; i2cset -y 1 0x40 0x06 0x42 && i2cget -y 1 0x40 0x06"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "/usr/bin:/bin:/usr/sbin:/sbin\n0x42\n");
    const ProgramRun direct =
        runCommand({"env", "PATH=/usr/bin:/bin", simProgram(), "--", "i2cdetect", "-y", "-r", "1"});
    EXPECT_EQ(direct.status, 0) << direct.err;
}

TEST_F(VeltraneSimTest, CommandStartsWithDefaultSignalsAndNoneBlocked) {
    const ProgramRun run = sim({"--", "grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(VeltraneSimTest, CtrlCEndsTheCommand) {
    // A terminal sends Ctrl-C to its foreground process group: here
    // veltrane_sim and the command, in a session of their own.
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    sim::LaunchOptions options;
    options.stdoutFd = out[1];
    sim::Launch launch({"setsid", "-w", simProgram(), "--", "sh", "-c",
                        "read -r _ _ _ _ group _ < /proc/$$/stat; echo $group; exec sleep 30"},
                       options);
    ::close(out[1]);
    ASSERT_EQ(launch.error(), "");
    std::string text;
    char c;
    while (text.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) text += c;
    const pid_t group = std::atoi(text.c_str());
    ASSERT_GT(group, 1) << text;
    ASSERT_NE(group, ::getpgrp());
    ASSERT_TRUE(signalGroup(group, SIGINT));
    while (::read(out[0], &c, 1) == 1) {
    }
    ::close(out[0]);
    EXPECT_EQ(launch.wait(), 128 + SIGINT);
}

// What the command leaves running keeps the box up: a background cycle
// completes, or ends early at a stop passed on to it, and the report after
// it shows the port on again.
TEST_F(VeltraneSimTest, WaitsForWhatTheCommandLeftRunning) {
    const std::string waiting = "veltrane_sim: the command has ended; the box stays until what it left running has "
                                "ended too (";
    const ProgramRun done = sim({"--", program("veltrane_port"), "-b", "3", "cycle", "1"});
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_THAT(done.err, HasSubstr(waiting));
    EXPECT_THAT(done.err, HasSubstr(" veltrane_port)\n"));
    EXPECT_THAT(done.err, HasSubstr("  port 3:        on,"));

    const std::string err = scratch.path() + "/err";
    const ProgramRun stopped = runCommand(
        {"sh", "-c",
         simProgram() + " -- " + program("veltrane_port") + " -b 3 cycle 3600 2> " + err +
             " & n=0; until grep -qs 'box stays' " + err + " || [ $n -ge 1200 ]; do n=$((n + 1)); sleep 0.05; done; "
             "kill -TERM $!; wait $!; echo \"exit $?\"; cat " + err});
    EXPECT_THAT(stopped.out, HasSubstr("\nexit 0\n" + waiting)) << "the command's status";
    EXPECT_THAT(stopped.out, HasSubstr("  port 3:        on,"));
}

TEST_F(VeltraneSimTest, WritesToEtcStayInThePrivateOne) {
    // The case without --config, on a machine without /etc/veltrane.conf.
    const std::string name = "/etc/veltrane-sim-test-" + std::to_string(::getpid());
    const ProgramRun run = sim({"--", "sh", "-c", "echo written > " + name + " && cat " + name});
    const bool leaked = ::access(name.c_str(), F_OK) == 0;
    if (leaked) std::remove(name.c_str());
    EXPECT_FALSE(leaked) << "the command wrote to the machine's /etc";
    if (::geteuid() == 0) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "written\n");
    }
}

TEST_F(VeltraneSimTest, MountsBelowEtcStayVisibleAndReadOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    if (::access("/etc/hostname", F_OK) != 0) GTEST_SKIP() << "needs an /etc/hostname to mount on";
    // As a container's /etc/hosts is: an overlay alone would hide the mount.
    const std::string file = tempFile("seen through\n");
    const ProgramRun run = runCommand(
        {"unshare", "--mount", "--propagation", "private", "sh", "-c",
         "mount --bind \"$1\" /etc/hostname && exec \"$2\" -- sh -c 'cat /etc/hostname; echo changed >/etc/hostname'",
         "sh", file, simProgram()});
    EXPECT_EQ(run.out, "seen through\n");
    EXPECT_NE(run.status, 0);
    EXPECT_THAT(run.err, HasSubstr("Read-only file system"));
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "seen through");
}

TEST_F(VeltraneSimTest, OnlyTheCallersDescriptorsReachTheCommand) {
    // The caller gives veltrane_sim descriptor 5 and no standard input; the
    // box's own descriptors (umockdev's among them) stay behind.
    const ProgramRun run = runCommand(
        {"sh", "-c", "exec 5</dev/null 0<&-; exec \"$0\" -- sh -c 'ls /proc/$$/fd'", simProgram()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "1\n2\n5\n");
}

}  // namespace
