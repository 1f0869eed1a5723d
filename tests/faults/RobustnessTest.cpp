// The programs at the edges a real box meets: started with closed
// descriptors, stopped by a signal, writing into a pipe nobody reads,
// running at the same time as each other, and given a hostile file.
#include "support/BoxFixture.h"

#include "common/BusLock.h"
#include "sim/Launch.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

using Mode = sim::ChannelState::Mode;

// Long enough for any run to reach a held transfer; only a hang ends there.
constexpr std::chrono::seconds HANG_GUARD{60};

const std::vector<std::string> RESTART_AND_FREQUENCY = {
    "write 0x40 [00 80] = 2", "write 0x40 [01 04] = 2",  // restart
    "write 0x40 [00 10] = 2", "write 0x40 [fe 05] = 2", "write 0x40 [00 80] = 2", "write 0x40 [01 04] = 2",
};
constexpr int PRE_SCALE_WRITE = 4;  // the transfer that the controller takes while asleep

// The one process this one has started and not yet waited for.
pid_t onlyChild() {
    const std::string parent = std::to_string(::getpid());
    pid_t found = -1;
    DIR* proc = ::opendir("/proc");
    while (const dirent* entry = proc ? ::readdir(proc) : nullptr) {
        std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
        for (std::string line; std::getline(status, line);)
            if (line == "PPid:\t" + parent) found = std::atoi(entry->d_name);
    }
    if (proc) ::closedir(proc);
    return found;
}

// Runs a command whose standard output is a pipe that nobody reads any more,
// with SIGPIPE's default action as a shell gives it (this process ignores
// the signal, and children inherit that): its exit status.
int runWithReaderGone(std::vector<std::string> argv, std::optional<std::string> config) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return -1;
    ::close(out[0]);
    sim::LaunchOptions options;
    options.config = std::move(config);
    options.stdoutFd = out[1];
    argv.insert(argv.begin(), {"env", "--default-signal=PIPE"});
    sim::Launch launch(argv, options);
    ::close(out[1]);
    return launch.error().empty() ? launch.wait() : -1;
}

class RobustnessTest : public BoxFixture {
protected:
    // The converter finishes at its second read.
    void powerOn() { BoxFixture::powerOn(1); }
    std::future<ProgramRun> start(std::vector<std::string> argv, std::optional<std::string> config = {}) {
        return std::async(std::launch::async, [argv, config] { return runCommand(argv, config); });
    }
    // A second writer meets the first, whose transfer n the bus holds back.
    // The hold ends once the second has ended, or has had half the lock's
    // wait to get in: it must then be waiting for the lock.
    std::pair<ProgramRun, ProgramRun> overlap(int n, std::vector<std::string> first, std::optional<std::string> config,
                                              std::vector<std::string> second) {
        box.bus().holdTransfer(n);
        auto delayed = start(first, config);
        EXPECT_TRUE(box.bus().waitUntilHeld(HANG_GUARD));
        auto other = start(second);
        other.wait_for(BUS_LOCK_WAIT / 2);
        box.bus().releaseHeld();
        ProgramRun a = delayed.get();
        return {a, other.get()};
    }
};

TEST_F(RobustnessTest, ClosedStandardDescriptorsNeverBecomeTheNode) {
    struct Case {
        std::vector<std::string> command;
        const char* closing;
    };
    const Case cases[] = {
        {{program("veltrane_voltage")}, ">&-"},
        {{program("veltrane_voltage")}, "<&- >&-"},  // umockdev's socket for /dev/null would take 1
        {{program("veltrane_voltage")}, "<&- >&- 2>&-"},
        {{program("veltrane_init")}, ">&-"},
        {{program("veltrane_port"), "pwm1", "50"}, ">&-"},
        {{program("veltrane_port"), "2", "on"}, "<&- >&- 2>&-"},
        {{program("veltrane_status")}, ">&-"},
    };
    for (const auto& c : cases) {
        const std::string what = c.command[0] + " " + c.closing;
        powerOn();
        ASSERT_EQ(runCommand(c.command, "1:0:1:0:2048:0").status, 0) << what;
        const auto clean = transfers();
        powerOn();
        std::vector<std::string> shell = {"sh", "-c", std::string("exec \"$0\" \"$@\" ") + c.closing};
        shell.insert(shell.end(), c.command.begin(), c.command.end());
        const ProgramRun run = runCommand(shell, "1:0:1:0:2048:0");
        EXPECT_EQ(run.status, 0) << what;
        EXPECT_THAT(transfers(), ElementsAreArray(clean)) << what;
        EXPECT_EQ(box.strayBytes(), "") << what;
    }
}

TEST_F(RobustnessTest, StopSignalsWaitUntilTheControllerRunsAgain) {
    const rlimit noCore{0, 0};  // SIGQUIT's default action dumps core
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &noCore), 0);
    for (const int stop : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        powerOn();
        box.bus().holdTransfer(PRE_SCALE_WRITE);
        auto init = start({program("veltrane_init")}, "1:1:1:1:1:1");
        ASSERT_TRUE(box.bus().waitUntilHeld(HANG_GUARD)) << strsignal(stop);
        ASSERT_EQ(::kill(onlyChild(), stop), 0);
        box.bus().releaseHeld();
        const ProgramRun run = init.get();

        // The frequency sequence ends; then the signal stops the program.
        EXPECT_EQ(run.status, 128 + stop) << strsignal(stop);
        EXPECT_THAT(lines(run.out), ElementsAre("Configuring Veltrane PCA9685.", "init done.",
                                                "Setting PWM frequency to 1000 Hz."))
            << strsignal(stop);
        EXPECT_THAT(transfers(), ElementsAreArray(RESTART_AND_FREQUENCY)) << strsignal(stop);
        box.bus().withChips([stop](sim::Pca9685Chip& chip, sim::Mcp3421Chip&) {
            EXPECT_FALSE(chip.sleeping()) << strsignal(stop);
            EXPECT_NEAR(chip.frequencyHz(), 1017.25, 0.01) << strsignal(stop);
        });
    }
}

TEST_F(RobustnessTest, AReaderThatGoesAwayCutsNoBusWorkShort) {
    EXPECT_EQ(runWithReaderGone({program("veltrane_init")}, "1:0:1:0:2048:4095"), 0);
    EXPECT_EQ(channel(0).mode, Mode::FullOn);
    EXPECT_EQ(channel(3).mode, Mode::FullOff);
    EXPECT_DOUBLE_EQ(channel(4).duty(), 0.5);
    EXPECT_EQ(channel(5).mode, Mode::FullOn);

    EXPECT_EQ(runWithReaderGone({program("veltrane_port"), "pwm2", "25"}, std::nullopt), 0);
    EXPECT_DOUBLE_EQ(channel(5).duty(), 0.25);

    box.bus().withChips([](sim::Pca9685Chip&, sim::Mcp3421Chip& adc) { adc.setConversionPolls(0); });
    box.bus().clearLog();
    EXPECT_EQ(runWithReaderGone({program("veltrane_voltage")}, std::nullopt), 0);
    EXPECT_THAT(transfers(), ElementsAre("smbus 0x68 write byte cmd 0x8c = 0", "read 0x68 [00 00 00 0c] = 4"));

    // veltrane_status's work is what it shows: the failed write is its
    // failure, told by its exit status rather than by the signal.
    box.bus().clearLog();
    EXPECT_EQ(runWithReaderGone({program("veltrane_status")}, std::nullopt), 255);
    EXPECT_THAT(transfers(), Contains("read 0x68 [00 00 00 0c] = 4"));  // the voltage, read after the controller
}

TEST_F(RobustnessTest, OverlappingPortCommandsApplyOneAfterTheOther) {
    // Held before its last register, the first command would leave ON 0 and
    // OFF 0 behind the second's four writes: neither value.
    const auto [first, second] =
        overlap(4, {program("veltrane_port"), "pwm1", "100"}, std::nullopt, {program("veltrane_port"), "pwm1", "50"});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(second.status, 0);
    EXPECT_THAT(transfers(), ElementsAre("write 0x40 [16 00] = 2", "write 0x40 [17 10] = 2", "write 0x40 [18 00] = 2",
                                         "write 0x40 [19 00] = 2", "write 0x40 [16 00] = 2", "write 0x40 [17 00] = 2",
                                         "write 0x40 [18 00] = 2", "write 0x40 [19 08] = 2"));
    EXPECT_EQ(channel(4).mode, Mode::Pwm);
    EXPECT_DOUBLE_EQ(channel(4).duty(), 0.5);
}

TEST_F(RobustnessTest, PortCommandDuringInitAppliesAfterIt) {
    const auto [init, port] =
        overlap(PRE_SCALE_WRITE, {program("veltrane_init")}, "0:0:0:0:0:0", {program("veltrane_port"), "1", "on"});
    EXPECT_EQ(init.status, 0);
    EXPECT_EQ(port.status, 0);
    const auto bus = transfers();
    ASSERT_EQ(bus.size(), 6u + 6 * 4 + 4);
    EXPECT_THAT(std::vector<std::string>(bus.end() - 4, bus.end()),
                ElementsAre("write 0x40 [06 00] = 2", "write 0x40 [07 10] = 2", "write 0x40 [08 00] = 2",
                            "write 0x40 [09 00] = 2"));
    EXPECT_EQ(channel(0).mode, Mode::FullOn);
}

TEST_F(RobustnessTest, ALockNotHadInTimeTouchesNothing) {
    const int held = ::open(box::I2C_DEVICE, O_RDWR);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    std::string holder;
    std::getline(std::ifstream("/proc/self/comm"), holder);
    const std::string reason = "Cannot lock /dev/i2c-1: " + holder + " (pid " + std::to_string(::getpid()) +
                               ") has held it for over " + std::to_string(BUS_LOCK_WAIT.count()) + " s";
    // Each waits out the whole bound, so they wait together.
    auto init = start({program("veltrane_init")}, "1:1:1:1:1:1");
    auto port = start({program("veltrane_port"), "pwm1", "50"});
    auto voltage = start({program("veltrane_voltage")});
    const ProgramRun runs[] = {init.get(), port.get(), voltage.get()};
    ::close(held);

    EXPECT_THAT(lines(runs[0].out),
                ElementsAre("Configuring Veltrane PCA9685.", "Error opening i2C device 40", reason));
    EXPECT_THAT(lines(runs[1].out), ElementsAre("Setting PCA9685 port pwm1(5) PWM to 50% (2048)", reason));
    EXPECT_THAT(lines(runs[2].out), ElementsAre(reason));
    for (const auto& run : runs) EXPECT_EQ(run.status, 255) << run.out;
    EXPECT_THAT(transfers(), ElementsAre());
}

// As a box's timers and people may start them: whichever applies last, the
// output ends at one of the two values.
TEST_F(RobustnessTest, RacingPortCommandsLeaveOneOfTheirValues) {
    for (int i = 0; i < 10; ++i) {
        const ProgramRun run = runCommand({simProgram(), "--", "sh", "-c",
                                           "\"$0\" pwm1 100 & \"$0\" pwm1 50; wait", program("veltrane_port")});
        EXPECT_EQ(run.status, 0) << run.err;
        // A fresh box's controller sleeps: the report adds that to the registers' state.
        const bool one = run.err.find("pwm1:          on, off while") != std::string::npos;
        const bool other = run.err.find("pwm1:          50.0 % (OFF count 2048), off while") != std::string::npos;
        EXPECT_TRUE(one || other) << run.err;
    }
}

TEST_F(RobustnessTest, ConfigurationOverTheLimitIsNotRead) {
    // Valid in itself: six fields, then more than 64 KiB of unused ones.
    std::string config = "1:1:1:1:4095:4095";
    while (config.size() <= 64 * 1024) config += ":0";
    const ProgramRun run = runCommand({program("veltrane_init")}, config);
    EXPECT_EQ(run.status, 255);
    EXPECT_THAT(lines(run.out), ElementsAre("Configuring Veltrane PCA9685.", "init done.",
                                            "Setting PWM frequency to 1000 Hz.",
                                            "loading default port config from /etc/veltrane.conf", "No config found.",
                                            "/etc/veltrane.conf: too large (more than 64 KiB)"));
    EXPECT_THAT(transfers(), ElementsAreArray(RESTART_AND_FREQUENCY));
}

}  // namespace
