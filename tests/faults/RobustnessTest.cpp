// The programs at the edges a real box meets: started with closed
// descriptors, stopped by a signal, writing into a pipe nobody reads,
// running at the same time as each other, and given a hostile file.
#include "support/BoxFixture.h"
#include "support/LockHolder.h"
#include "support/Signals.h"

#include "common/BusLock.h"
#include "sim/Launch.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

using Mode = sim::ChannelState::Mode;

// Long enough for any run to reach a held transfer; only a hang ends there.
constexpr std::chrono::seconds HANG_GUARD{60};

const std::vector<std::string> RESTART_AND_FREQUENCY = {
    "write 0x40 [00 80] = 2", "write 0x40 [01 04] = 2",  // restart
    "write 0x40 [00 10] = 2", "write 0x40 [fe 05] = 2", "write 0x40 [00 80] = 2", "write 0x40 [01 04] = 2",
};
constexpr int PRE_SCALE_WRITE = 4;  // the transfer that the controller takes while asleep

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

// Every signal whose default action ends or stops a process and that a
// program can hold; whether it stops rather than ends it.
struct Stop {
    int signal;
    bool stops;
};
std::vector<Stop> holdableStops() {
    std::vector<Stop> stops;
    for (const int ends : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGPWR})
        stops.push_back({ends, false});
    for (const int stops_ : {SIGTSTP, SIGTTIN, SIGTTOU}) stops.push_back({stops_, true});
    return stops;
}

// Whether the process is stopped, as /proc tells ("T" after its name).
bool stopped(pid_t pid) {
    std::string stat;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
    const auto end = stat.rfind(')');
    return end != std::string::npos && stat.compare(end, 3, ") T") == 0;
}

// Sends the stop to the run whose transfer the bus holds, lets the transfer
// go and returns the run. A stop that halts the process is let go on once
// it has halted, after check has looked at the box in that state.
ProgramRun stopAtHeldTransfer(sim::Bus& bus, std::future<ProgramRun>& run, const Stop& stop,
                              const std::function<void()>& check) {
    EXPECT_TRUE(bus.waitUntilHeld(HANG_GUARD)) << strsignal(stop.signal);
    const pid_t pid = onlyChild();
    EXPECT_TRUE(signalProcess(pid, stop.signal));
    bus.releaseHeld();
    if (stop.stops) {
        const auto deadline = std::chrono::steady_clock::now() + HANG_GUARD;
        while (!stopped(pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(stopped(pid)) << strsignal(stop.signal);
        check();
        signalProcess(pid, SIGCONT);
    }
    return run.get();
}

class StopSignalsTest : public RobustnessTest {
protected:
    void SetUp() override {
        RobustnessTest::SetUp();
        const rlimit noCore{0, 0};  // SIGQUIT's default action dumps core
        ASSERT_EQ(::setrlimit(RLIMIT_CORE, &noCore), 0);
        // The kernel discards SIGTSTP, SIGTTIN and SIGTTOU sent to a process
        // group that no process outside it in the session holds on to, as a
        // test run started in the background or by CI may be. A group of
        // this test's own, whose parent stays outside it, keeps them.
        ::setpgid(0, 0);
    }
};

TEST_F(StopSignalsTest, InitsFrequencyWindowEndsBeforeAStop) {
    for (const Stop& stop : holdableStops()) {
        const std::string what = strsignal(stop.signal);
        powerOn();
        box.bus().holdTransfer(PRE_SCALE_WRITE);
        auto init = start({program("veltrane_init")}, "1:1:1:1:1:1");
        const auto runsAt1017Hz = [&] {
            EXPECT_THAT(transfers(), ElementsAreArray(RESTART_AND_FREQUENCY)) << what;
            box.bus().withChips([&](sim::Pca9685Chip& chip, sim::Mcp3421Chip&) {
                EXPECT_FALSE(chip.sleeping()) << what;
                EXPECT_NEAR(chip.frequencyHz(), 1017.25, 0.01) << what;
            });
        };
        const ProgramRun run = stopAtHeldTransfer(box.bus(), init, stop, runsAt1017Hz);

        if (stop.stops) {
            // Halted after the sequence, it goes on to the end once continued.
            EXPECT_EQ(run.status, 0) << what;
            EXPECT_EQ(channel(5).mode, Mode::FullOff) << what;
            continue;
        }
        // The frequency sequence ends; then the signal ends the program.
        EXPECT_EQ(run.status, 128 + stop.signal) << what;
        EXPECT_THAT(lines(run.out), ElementsAre("Configuring Veltrane PCA9685.", "init done.",
                                                "Setting PWM frequency to 1000 Hz."))
            << what;
        runsAt1017Hz();
    }
}

// A stop at any of a channel's four writes waits for the fourth: the
// channel ends at the value asked for, never at a mix of old and new.
TEST_F(StopSignalsTest, PortsFourWritesEndBeforeAStop) {
    struct Change {
        std::vector<std::string> before, command;
        uint8_t channel;
        Mode mode;
        double duty;
    };
    const Change changes[] = {
        {{"1", "on"}, {"1", "off"}, 0, Mode::FullOff, 0.0},
        {{"pwm1", "100"}, {"pwm1", "50"}, 4, Mode::Pwm, 0.5},
    };
    for (const Change& change : changes) {
        for (const Stop& stop : holdableStops()) {
            for (int n = 1; n <= 4; ++n) {
                const std::string what = change.command[0] + " " + change.command[1] + ", " +
                                         strsignal(stop.signal) + " at write " + std::to_string(n);
                powerOn();
                std::vector<std::string> before = {program("veltrane_port")};
                before.insert(before.end(), change.before.begin(), change.before.end());
                ASSERT_EQ(runCommand(before).status, 0) << what;
                box.bus().clearLog();

                box.bus().holdTransfer(n);
                std::vector<std::string> command = {program("veltrane_port")};
                command.insert(command.end(), change.command.begin(), change.command.end());
                auto port = start(command);
                const auto endsAsAsked = [&] {
                    EXPECT_EQ(transfers().size(), 4u) << what;
                    EXPECT_EQ(channel(change.channel).mode, change.mode) << what;
                    EXPECT_DOUBLE_EQ(channel(change.channel).duty(), change.duty) << what;
                };
                const ProgramRun run = stopAtHeldTransfer(box.bus(), port, stop, endsAsAsked);
                EXPECT_EQ(run.status, stop.stops ? 0 : 128 + stop.signal) << what;
                endsAsAsked();
            }
        }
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

const std::string LOCK_TIMEOUT =
    "Cannot lock /dev/i2c-1: could not get the lock within " + std::to_string(BUS_LOCK_WAIT.count()) + " s";

TEST_F(RobustnessTest, ALockNotHadInTimeTouchesNothing) {
    const LockHolder holder("a-holder");
    ASSERT_GT(holder.pid(), 0);
    const std::string reason = LOCK_TIMEOUT + "; last seen held by a-holder (pid " + std::to_string(holder.pid()) + ")";
    // Each waits out the whole bound, so they wait together.
    auto init = start({program("veltrane_init")}, "1:1:1:1:1:1");
    auto port = start({program("veltrane_port"), "pwm1", "50"});
    auto voltage = start({program("veltrane_voltage")});
    const ProgramRun runs[] = {init.get(), port.get(), voltage.get()};

    EXPECT_THAT(lines(runs[0].out),
                ElementsAre("Configuring Veltrane PCA9685.", "Error opening i2C device 40", reason));
    EXPECT_THAT(lines(runs[1].out), ElementsAre("Setting PCA9685 port pwm1(5) PWM to 50% (2048)", reason));
    EXPECT_THAT(lines(runs[2].out), ElementsAre(reason));
    for (const auto& run : runs) EXPECT_EQ(run.status, 255) << run.out;
    EXPECT_THAT(transfers(), ElementsAre());
}

// The holder is the process that has the lock now, not the one that took
// it (flock, long gone, its pid free for anyone), named in full from its
// command line rather than by the kernel's 15 characters.
TEST_F(RobustnessTest, LockHolderIsTheProcessThatHoldsItNow) {
    const LockHolder holder("a-holder-with-a-long-name");
    ASSERT_GT(holder.pid(), 0);
    const ProgramRun run = runCommand({program("veltrane_port"), "1", "on"});
    EXPECT_EQ(run.status, 255);
    EXPECT_THAT(lines(run.out),
                ElementsAre("Setting PCA9685 power port 1 state to on",
                            LOCK_TIMEOUT + "; last seen held by a-holder-with-a-long-name (pid " +
                                std::to_string(holder.pid()) + ")"));
    EXPECT_THAT(transfers(), ElementsAre());
}

// A name with control characters and bytes that are not UTF-8 reaches
// neither the terminal nor a JSON reader raw, in any of the formats.
TEST_F(RobustnessTest, HostileHolderNamesAreShownEscaped) {
    const LockHolder holder("\xff\xfe\x1b[2J\x1b[31mX\a\xe2\x80\xae");
    ASSERT_GT(holder.pid(), 0);
    const std::string line = LOCK_TIMEOUT + "; last seen held by \\xff\\xfe\\x1b[2J\\x1b[31mX\\x07\\u202e (pid " +
                             std::to_string(holder.pid()) + ")";
    auto port = start({program("veltrane_port"), "pwm1", "50"});
    auto table = start({program("veltrane_status"), "--no-voltage"});
    auto json = start({program("veltrane_status"), "--json", "--no-voltage"});
    EXPECT_EQ(lines(port.get().out).back(), line);
    EXPECT_EQ(lines(table.get().out).back(), line);
    const ProgramRun parsed = json.get();
    EXPECT_EQ(parsed.err, line + "\n");
    const auto document = nlohmann::json::parse(parsed.out);  // throws on bytes that are not UTF-8
    EXPECT_EQ(document["prescale_error"], line);
}

// An argument that is refused is named in its line as safe text: a
// terminal never receives its control characters or stray bytes raw.
TEST_F(RobustnessTest, RefusedArgumentsAreNamedEscaped) {
    struct Case {
        std::vector<std::string> command;
        std::string raw, shown;
    };
    const Case cases[] = {
        {{program("veltrane_port"), "\x1b[2J", "on"}, "\x1b[2J", "\"\\x1b[2J\""},
        {{program("veltrane_port"), "1", "o\xffn"}, "o\xffn", "\"o\\xffn\""},
        {{program("veltrane_port"), "pwm1", "5\a0"}, "5\a0", "\"5\\x070\""},
        {{program("veltrane_voltage"), "\xe2\x80\xae" "abc"}, "\xe2\x80\xae", "\"\\u202eabc\""},
        {{program("veltrane_init"), "\r\x1b[31m"}, "\x1b[31m", "\"\\r\\x1b[31m\""},
        {{program("veltrane_status"), "--\xff"}, "--\xff", "\"--\\xff\""},
        {{program("veltrane_status"), "now\x9b"}, "now\x9b", "\"now\\x9b\""},
        {{program("veltrane_guard"), "\x1b[31mX"}, "\x1b[31m", "\"\\x1b[31mX\""},
        {{program("veltrane_mqtt"), "a\xff\x1b]0;t\a"}, "\x1b]0", "\"a\\xff\\x1b]0;t\\x07\""},
    };
    for (const auto& c : cases) {
        const ProgramRun run = runCommand(c.command);
        const std::string text = run.out + run.err;
        EXPECT_EQ(run.status, 255) << c.shown;
        EXPECT_THAT(text, HasSubstr(c.shown));
        EXPECT_EQ(text.find(c.raw), std::string::npos) << c.shown << ": shown raw";
    }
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
