// veltrane_port PORT cycle: off, a wait of at least the seconds asked for,
// on again, whatever the terminal or a stop does meanwhile.
#include "support/BoxFixture.h"
#include "support/ScratchFolder.h"
#include "support/Signals.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <fstream>
#include <thread>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

using sim::ChannelState;
using std::chrono::seconds;

const std::string OFF_LINE = "Setting PCA9685 power port 3 state to off";
const std::string ON_LINE = "Setting PCA9685 power port 3 state to on";

// The four register writes of port 3 (channel 2) fully off and fully on.
const std::vector<std::string> PORT3_OFF = {"write 0x40 [0e 00] = 2", "write 0x40 [0f 00] = 2",
                                            "write 0x40 [10 00] = 2", "write 0x40 [11 10] = 2"};
const std::vector<std::string> PORT3_ON = {"write 0x40 [0e 00] = 2", "write 0x40 [0f 10] = 2",
                                           "write 0x40 [10 00] = 2", "write 0x40 [11 00] = 2"};

std::vector<std::string> offThenOn() {
    std::vector<std::string> both = PORT3_OFF;
    both.insert(both.end(), PORT3_ON.begin(), PORT3_ON.end());
    return both;
}

// A system log of the test's own: a datagram socket that a command launched
// with it finds as /dev/log.
class SystemLog {
public:
    explicit SystemLog(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) return;
        std::copy(path.begin(), path.end(), address.sun_path);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~SystemLog() {
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
    }
    SystemLog(const SystemLog&) = delete;
    SystemLog& operator=(const SystemLog&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }
    // The next message, or "" when none comes within a minute.
    std::string next() {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, 60000) != 1) return "";
        char message[2048];
        const ssize_t n = ::recv(fd_, message, sizeof message, 0);
        return n > 0 ? std::string(message, static_cast<size_t>(n)) : "";
    }

private:
    std::string path_;
    int fd_ = -1;
};

// What a message says after the syslog header's "IDENTITY[PID]: ", or "" for
// another identity.
std::string textFrom(const std::string& message, const std::string& identity) {
    const size_t start = message.find(" " + identity + "[");
    const size_t colon = message.find("]: ", start);
    if (start == std::string::npos || colon == std::string::npos) return "";
    return message.substr(colon + 3);
}

class PowerCycleTest : public BoxFixture {
protected:
    // Starts veltrane_port with args in a shell, sends it the signal once
    // the port is off, and prints its exit status then its lines.
    // Each run has a file of its own: the shell's child makes it, so a
    // file from an earlier run could show that run's line too early.
    ProgramRun signalledDuringTheWait(const std::string& args, int signal) {
        const std::string out = folder.path() + "/out" + std::to_string(++runs);
        const std::string script = program("veltrane_port") + " " + args + " > " + out +
                                   " & pid=$!; until grep -qs 'state to off' " + out + "; do sleep 0.05; done; kill -" +
                                   std::to_string(signal) + " $pid; wait $pid; echo \"exit $?\"; cat " + out;
        return runCommand({"sh", "-c", script});
    }
    ChannelState port3() {
        return box.bus().withChips([](sim::Pca9685Chip& chip, sim::Mcp3421Chip&) { return chip.channel(2); });
    }
    std::vector<sim::Transaction> writes() { return settledLog(sim::Transaction::Kind::Write); }
    // The time between the last write of the off switch and the first of the on switch.
    sim::Transaction::Clock::duration gap() {
        const auto log = writes();
        if (log.size() < 8) return {};
        return log[4].time - log[3].time;
    }
    void switchPort3On() {
        ASSERT_EQ(port({"3", "on"}).status, 0);
        box.bus().clearLog();
    }

    ScratchFolder folder;
    int runs = 0;
};

TEST_F(PowerCycleTest, SwitchesOffWaitsAndSwitchesOn) {
    for (const bool wasOn : {true, false}) {
        if (wasOn) switchPort3On();
        box.bus().clearLog();
        const ProgramRun run = port({"3", "cycle", "2"});
        EXPECT_EQ(run.status, 0);
        EXPECT_THAT(lines(run.out), ElementsAre(OFF_LINE, ON_LINE));
        EXPECT_THAT(transfers(), ElementsAreArray(offThenOn()));
        EXPECT_GE(gap(), seconds(2));
        EXPECT_EQ(port3().mode, ChannelState::Mode::FullOn) << "was on: " << wasOn;
    }
}

TEST_F(PowerCycleTest, ByNameWithTheDefaultTime) {
    const ProgramRun run = port({"router", "cycle"}, "port3 = router\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(lines(run.out), ElementsAre(OFF_LINE, ON_LINE));
    EXPECT_THAT(transfers(), ElementsAreArray(offThenOn()));
    EXPECT_GE(gap(), seconds(5));
}

TEST_F(PowerCycleTest, TakesTheTimeInThePortsForm) {
    const ProgramRun run = port({"3", "cycle", " +01"});
    EXPECT_EQ(run.status, 0);
    EXPECT_GE(gap(), seconds(1));
}

// Each switch holds the bus by itself: another command made during the
// wait goes through between them.
TEST_F(PowerCycleTest, LeavesTheBusFreeDuringTheWait) {
    const std::string out = folder.path() + "/out";
    const std::string script = program("veltrane_port") + " 3 cycle 3 > " + out + " & until grep -qs 'state to off' " +
                               out + "; do sleep 0.05; done; " + program("veltrane_port") + " 1 on; wait";
    ASSERT_EQ(runCommand({"sh", "-c", script}).status, 0);
    const auto bus = transfers();
    ASSERT_EQ(bus.size(), 12u);
    EXPECT_THAT(std::vector<std::string>(bus.begin(), bus.begin() + 4), ElementsAreArray(PORT3_OFF));
    EXPECT_EQ(bus[4], "write 0x40 [06 00] = 2") << "port 1's writes come next";
    EXPECT_THAT(std::vector<std::string>(bus.begin() + 8, bus.end()), ElementsAreArray(PORT3_ON));
}

// Every signal that would end the program, but KILL: the port goes on
// first, then the line names the signal.
const std::vector<std::pair<int, std::string>>& stopRequests() {
    static const std::vector<std::pair<int, std::string>> requests = {
        {SIGTERM, "SIGTERM"},   {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"},
        {SIGUSR1, "SIGUSR1"},   {SIGUSR2, "SIGUSR2"},     {SIGALRM, "SIGALRM"},
        {SIGPROF, "SIGPROF"},   {SIGVTALRM, "SIGVTALRM"}, {SIGXCPU, "SIGXCPU"},
        {SIGXFSZ, "SIGXFSZ"},   {SIGPWR, "SIGPWR"},       {SIGSYS, "SIGSYS"},
        {SIGTRAP, "SIGTRAP"},   {SIGABRT, "SIGABRT"},     {SIGPOLL, "SIGPOLL"},
        {SIGSEGV, "SIGSEGV"},   {SIGRTMIN, "SIGRTMIN"},   {SIGRTMIN + 3, "SIGRTMIN+3"},
        {SIGRTMAX, "SIGRTMIN+" + std::to_string(SIGRTMAX - SIGRTMIN)},
    };
    return requests;
}

TEST_F(PowerCycleTest, AnyStopDuringTheWaitSwitchesThePortOnAtOnce) {
    for (const auto& [signal, name] : stopRequests()) {
        if (!reachesAsSent(program("veltrane_port"), signal))
            continue;
        box.bus().clearLog();
        const ProgramRun run = signalledDuringTheWait("3 cycle 3600", signal);
        EXPECT_THAT(lines(run.out),
                    ElementsAre("exit 255", OFF_LINE, ON_LINE,
                                "The cycle of power port 3 was cut short by " + name + ": the port is on again"));
        EXPECT_THAT(transfers(), ElementsAreArray(offThenOn())) << name;
        EXPECT_EQ(port3().mode, ChannelState::Mode::FullOn) << name;
    }
}

// A stop at each register write of the cycle: one during the off switch
// waits for its fourth write and then ends the wait at once; one during
// the on switch changes nothing. The port ends on either way.
TEST_F(PowerCycleTest, AStopAtEachWriteEndsWithThePortOn) {
    for (size_t n = 1; n <= offThenOn().size(); ++n) {
        const bool duringOff = n <= PORT3_OFF.size();
        switchPort3On();
        box.bus().holdTransfer(static_cast<int>(n));
        auto run = std::async(std::launch::async, [&] { return port({"3", "cycle", duringOff ? "3600" : "1"}); });
        const bool held = box.bus().waitUntilHeld(std::chrono::seconds(60));
        const pid_t cycle = held ? onlyChild() : -1;
        const bool sent = cycle > 0 && signalProcess(cycle, SIGUSR1);
        box.bus().releaseHeld();
        const ProgramRun stopped = run.get();
        ASSERT_TRUE(held && sent) << "write " << n << ": " << stopped.out;
        EXPECT_EQ(stopped.status, duringOff ? 255 : 0) << "write " << n << ": " << stopped.out;
        EXPECT_THAT(transfers(), ElementsAreArray(offThenOn())) << "write " << n;
        EXPECT_EQ(port3().mode, ChannelState::Mode::FullOn) << "write " << n;
    }
}

TEST_F(PowerCycleTest, ALostTerminalChangesNothing) {
    for (const int signal : {SIGHUP, SIGPIPE, SIGTSTP, SIGTTOU}) {
        box.bus().clearLog();
        const ProgramRun run = signalledDuringTheWait("3 cycle 2", signal);
        EXPECT_THAT(lines(run.out), ElementsAre("exit 0", OFF_LINE, ON_LINE)) << signal;
        EXPECT_THAT(transfers(), ElementsAreArray(offThenOn())) << signal;
        EXPECT_GE(gap(), seconds(2)) << signal;
    }
}

TEST_F(PowerCycleTest, InTheBackgroundReturnsOnceThePortIsOff) {
    switchPort3On();
    SystemLog log(folder.path() + "/log");
    ASSERT_TRUE(log.ok());
    sim::LaunchOptions options;
    options.systemLog = log.path();
    const ProgramRun run = runCommand({program("veltrane_port"), "--background", "3", "cycle", "2"}, options);
    EXPECT_EQ(run.status, 0);
    // The run is over once its streams are closed: the cycle goes on with
    // them on /dev/null.
    EXPECT_THAT(lines(run.out),
                ElementsAre(OFF_LINE, "Power port 3 goes on again in 2 s in the background; the lines follow in the "
                                      "system log"));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(port3().mode, ChannelState::Mode::FullOff) << "the command returned before the wait was over";

    // The cycle's next line comes in the system log, just before its on switch.
    EXPECT_EQ(textFrom(log.next(), "veltrane_port"), ON_LINE);
    for (int tenths = 0; tenths < 600 && transfers().size() < 8; ++tenths)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_THAT(transfers(), ElementsAreArray(offThenOn()));
    EXPECT_GE(gap(), seconds(2));
    EXPECT_EQ(port3().mode, ChannelState::Mode::FullOn);
}

// Stopped in the background, the cycle switches the port on all the same;
// its lines go to the system log.
TEST_F(PowerCycleTest, AStopOfTheBackgroundCycleSwitchesThePortOn) {
    SystemLog log(folder.path() + "/log");
    ASSERT_TRUE(log.ok());
    sim::LaunchOptions options;
    options.systemLog = log.path();
    // The cycle's process becomes ours once the command has returned.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const ProgramRun run = runCommand({program("veltrane_port"), "-b", "3", "cycle", "3600"}, options);
    const pid_t cycle = onlyChild();
    const bool stopped = cycle > 0 && signalProcess(cycle, SIGUSR1);
    int status = 0;
    const bool ended = stopped && ::waitpid(cycle, &status, 0) == cycle;
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_EQ(run.status, 0);
    ASSERT_TRUE(ended) << "cycle " << cycle;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
    EXPECT_EQ(textFrom(log.next(), "veltrane_port"), ON_LINE);
    EXPECT_EQ(textFrom(log.next(), "veltrane_port"),
              "The cycle of power port 3 was cut short by SIGUSR1: the port is on again");
    EXPECT_THAT(transfers(), ElementsAreArray(offThenOn()));
    EXPECT_EQ(port3().mode, ChannelState::Mode::FullOn);
}

// The background cycle's hold is its own process's, which lives on after
// the command has returned: veltrane_status tells the hold as live; once
// that process is killed, as ended without the on switch.
TEST_F(PowerCycleTest, TheBackgroundCyclesHoldIsItsOwnProcesss) {
    SystemLog log(folder.path() + "/log");
    ASSERT_TRUE(log.ok());
    sim::LaunchOptions options;
    options.systemLog = log.path();
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const ProgramRun run = runCommand({program("veltrane_port"), "-b", "3", "cycle", "3600"}, options);
    const pid_t cycle = onlyChild();
    const std::string record = readFile(box.recordFolder() + "/record");
    const std::string shown = runCommand({program("veltrane_status"), "--no-voltage"}).out;
    const bool killed = cycle > 0 && signalProcess(cycle, SIGKILL) && ::waitpid(cycle, nullptr, 0) == cycle;
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_EQ(run.status, 0);
    ASSERT_TRUE(killed) << "cycle " << cycle;
    EXPECT_THAT(record, ::testing::HasSubstr(" held_by=cycle until=")) << record;
    EXPECT_THAT(record, ::testing::HasSubstr(" pid=" + std::to_string(cycle) + " ")) << record;
    EXPECT_THAT(shown, ::testing::ContainsRegex("\nport 3: +off \\(a cycle, on again at [0-9:]+\\)\n"));
    EXPECT_THAT(runCommand({program("veltrane_status"), "--no-voltage"}).out,
                ::testing::HasSubstr("\nport 3:        off (a cycle ended without switching it on)\n"));
    EXPECT_EQ(port3().mode, ChannelState::Mode::FullOff);
}

TEST_F(PowerCycleTest, RefusesOtherFormsBeforeTheBus) {
    const std::string times = ": give a whole number of seconds from 1 to 3600";
    const std::string states = ": give on, off or cycle";
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"pwm1", "cycle"}, "Cannot cycle pwm1: cycle is for power ports 1 to 4"},
        {{"pwm2", "cycle", "5"}, "Cannot cycle pwm2: cycle is for power ports 1 to 4"},
        {{"3", "Cycle"}, "Invalid state \"Cycle\" for power port 3" + states},
        {{"3", "cycles"}, "Invalid state \"cycles\" for power port 3" + states},
        {{"3", "cycle", ""}, "Invalid time \"\" for the cycle of power port 3" + times},
        {{"3", "cycle", "0"}, "Invalid time \"0\" for the cycle of power port 3" + times},
        {{"3", "cycle", "3601"}, "Invalid time \"3601\" for the cycle of power port 3" + times},
        {{"3", "cycle", "-5"}, "Invalid time \"-5\" for the cycle of power port 3" + times},
        {{"3", "cycle", "5s"}, "Invalid time \"5s\" for the cycle of power port 3" + times},
        {{"3", "cycle", "1.5"}, "Invalid time \"1.5\" for the cycle of power port 3" + times},
        {{"3", "cycle", "5 "}, "Invalid time \"5 \" for the cycle of power port 3" + times},
        {{"3", "cycle", "99999999999"}, "Invalid time \"99999999999\" for the cycle of power port 3" + times},
        {{"-b", "3", "on"}, "--background goes with cycle only: veltrane_port --background PORT cycle [SECONDS]"},
        {{"--background", "pwm1", "50"},
         "--background goes with cycle only: veltrane_port --background PORT cycle [SECONDS]"},
        {{"3", "-b", "cycle"}, "Invalid state \"-b\" for power port 3" + states},
    };
    for (const auto& c : cases) {
        const ProgramRun run = port(c.args);
        EXPECT_EQ(run.status, 255) << c.line;
        const auto out = lines(run.out);
        ASSERT_EQ(out.size(), 7u) << c.line;  // the line, then the six of the usage text
        EXPECT_EQ(out[0], c.line);
        EXPECT_EQ(out[1], "Usage : veltrane_port <port number> <value>") << c.line;
    }
    EXPECT_THAT(settledBus(), ElementsAre());
}

TEST_F(PowerCycleTest, AFailedOffSwitchEndsTheCycle) {
    box.bus().setAbsent(sim::Chip::Pca9685, true);
    for (const auto& args : std::vector<std::vector<std::string>>{{"3", "cycle", "2"}, {"-b", "3", "cycle", "2"}}) {
        const ProgramRun run = port(args);
        EXPECT_EQ(run.status, 255);
        EXPECT_THAT(lines(run.out),
                    ElementsAre(OFF_LINE, "No answer from 0x40 at register 0x11 (is the controller connected?)"));
    }
    EXPECT_THAT(writes(), testing::SizeIs(8)) << "the off switch's four writes each, no on switch";
}

TEST_F(PowerCycleTest, AFailedOnSwitchSaysThePortIsLeftOff) {
    switchPort3On();
    box.bus().failTransfer(6);  // the on switch's ON_H write, which carries the full-on flag
    const ProgramRun run = port({"3", "cycle", "1"});
    EXPECT_EQ(run.status, 255);
    EXPECT_THAT(lines(run.out), ElementsAre(OFF_LINE, ON_LINE,
                                            "No answer from 0x40 at register 0x0f (is the controller connected?)",
                                            "Power port 3 is left off"));
    EXPECT_DOUBLE_EQ(port3().duty(), 0.0) << "no part of the period is on";
}

}  // namespace
