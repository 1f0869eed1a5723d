// veltrane_watch's own loop against what others do meanwhile: a resolver
// that never answers, the bus lock held by another program, a kill at the
// first write of the off switch, a device that answers now and then, a
// second watcher, and a state it cannot keep.
#include "WatchTest.h"

#include "support/LockHolder.h"
#include "support/NotifySocket.h"
#include "support/UnreachableNode.h"

#include "bus/BusSession.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

namespace {

// Port 3's full-off write of the off switch, and the last write of the on switch.
const std::vector<uint8_t> PORT3_FULL_OFF = {0x11, 0x10};
const std::vector<uint8_t> PORT3_LAST_ON = {0x11, 0x00};

const std::string QUICK = "interval_seconds = 2\ntimeout_seconds = 1\nfailures = 1\ngrace_seconds = 0\n";

}  // namespace

class WatchLoopTest : public WatchTest {
protected:
    // How long port 3 was off on the bus, from the off switch's full-off
    // write to the on switch's last write; negative when either is missing.
    std::chrono::milliseconds port3OffOnTheBus() {
        std::optional<sim::Transaction::Clock::time_point> off;
        for (const sim::Transaction& t : transferLog()) {
            if (t.kind != sim::Transaction::Kind::Write) continue;
            if (t.bytes == PORT3_FULL_OFF) off = t.time;
            if (t.bytes == PORT3_LAST_ON && off)
                return std::chrono::duration_cast<std::chrono::milliseconds>(t.time - *off);
        }
        return std::chrono::milliseconds(-1);
    }
    // The watcher of port 3, whose device refuses every check, stopped in
    // its 2 s off time: after its off switch is recorded and the bus lock
    // it held for it is let go. Null when it does not get there.
    std::unique_ptr<RunningProgram> frozenInTheOffTime() {
        TcpListener closed;
        closed.close();
        auto watcher =
            watch(config("watch.3 = tcp 127.0.0.1:" + std::to_string(closed.port()), QUICK + "off_seconds = 2\n"));
        const bool off = watcher->waitForLine("power-cycling it, off for 2 s") &&
                         waitForFile(box.recordFolder() + "/record", [](const std::string& text) {
                             return text.find("held_by=watch") != std::string::npos;
                         });
        EXPECT_TRUE(off) << watcher->output();
        {
            BusSession bus;
            EXPECT_EQ(bus.open(), 0);
        }
        if (!off || !watcher->freeze()) return nullptr;
        return watcher;
    }
};

// The HTTP check of a name whose resolver reads every query and answers
// none (two tries of 30 s each) ends by its deadline as the others do; the
// other port's cycles and the watchdog's pings go on meanwhile, and a stop
// is taken at once. The
// watcher runs in a network namespace of the test's own, whose loopback
// holds the silent name server, with that server in its resolv.conf.
TEST_F(WatchLoopTest, AResolverThatNeverAnswersHoldsNothingBack) {
    if (runCommand(unshared({"--net", "--mount"}, {"true"})).status != 0)
        GTEST_SKIP() << "cannot make a network namespace of the test's own (unshare --map-root-user --net --mount): "
                        "unprivileged user namespaces are off";
    TcpListener closed;
    closed.close();
    const std::string path = config("watch.1 = http http://nosuch.example:27141/\nwatch.3 = tcp 127.0.0.1:" +
                                        std::to_string(closed.port()),
                                    "interval_seconds = 2\ntimeout_seconds = 1\nfailures = 2\noff_seconds = 1\n"
                                    "grace_seconds = 0\nmax_cycles = 100\n");
    const std::string resolv = folder.file("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n");
    const std::string nsswitch = folder.file("nsswitch.conf", "hosts: files dns\n");
    std::string script = "ip link set lo up || exit 1; ";
    for (const auto& [file, target] : {std::pair{resolv, "/etc/resolv.conf"}, std::pair{nsswitch, "/etc/nsswitch.conf"}})
        script += std::string("if [ -e ") + target + " ]; then mount --bind " + file + " " + target + "; else cp " +
                  file + " " + target + "; fi || exit 1; ";
    script += std::string("exec ") + SILENT_RESOLVER;
    for (const std::string& arg : watchArgs(path)) script += " " + arg;
    NotifySocket notify;
    ASSERT_TRUE(notify.ok());
    // Pings every 0.2 s, half of this; the watcher takes its environment at its start.
    ::setenv("NOTIFY_SOCKET", notify.address().c_str(), 1);
    ::setenv("WATCHDOG_USEC", "400000", 1);
    RunningProgram watcher(unshared({"--net", "--mount"}, {"sh", "-c", script}));
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");

    ASSERT_TRUE(watcher.waitForLine("port 1: http http://nosuch.example:27141/: no answer in 1 s")) << watcher.output();
    const size_t pings = notify.pings();
    ASSERT_TRUE(watcher.waitForLine("port 3: on again after 1 s off (1 cycle in a row of at most 100)"))
        << watcher.output();
    ASSERT_TRUE(watcher.waitForLine("port 1: no answer from http http://nosuch.example:27141/ for 2 checks"))
        << watcher.output();
    ASSERT_TRUE(watcher.waitForLine("port 3: on again after 1 s off (2 cycles in a row of at most 100)"))
        << watcher.output();
    // Some 30 in the seconds of the two cycles; a loop held by the lookup would make none.
    EXPECT_GE(notify.pings() - pings, 3u);
    watcher.signal(SIGTERM);
    EXPECT_EQ(watcher.wait(), 0) << watcher.output();
    EXPECT_THAT(watcher.output(), HasSubstr("Stopped by SIGTERM"));
    EXPECT_EQ(port(1), ChannelState::Mode::FullOn);
    EXPECT_EQ(port(3), ChannelState::Mode::FullOn);
}

// The port read before the off switch is held back on the bus as long as
// another program waits for the lock meanwhile (and gives up after 5 s):
// the port stays off its whole off time from the off switch's write on, as
// the bus shows and the line says.
TEST_F(WatchLoopTest, TheOffTimeStartsAtTheOffSwitch) {
    TcpListener device;
    auto watcher = watch(config("watch.3 = tcp 127.0.0.1:" + std::to_string(device.port()), QUICK + "off_seconds = 2\n"));
    ASSERT_TRUE(stateComes("port3.answering = yes")) << watcher->output();
    box.bus().clearLog();
    box.bus().holdTransfer(1);
    device.close();
    ASSERT_TRUE(box.bus().waitUntilHeld(std::chrono::seconds(20))) << watcher->output();
    const ProgramRun other = runCommand({program("veltrane_port"), "2", "on"});
    EXPECT_THAT(other.out, HasSubstr("could not get the lock within 5 s")) << other.out;
    box.bus().releaseHeld();
    ASSERT_TRUE(watcher->waitForLine("port 3: on again after 2 s off")) << watcher->output();
    EXPECT_GE(port3OffOnTheBus().count(), 2000) << watcher->output();
    watcher->signal(SIGTERM);
    EXPECT_EQ(watcher->wait(), 0);
}

// The state says the cycle is under way before the off switch's first
// write reaches the chip: a kill held at that write leaves the next start
// to switch the port on.
TEST_F(WatchLoopTest, AKillAtTheFirstWriteOfTheOffSwitchLeavesThePortToTheNextStart) {
    TcpListener device;
    const std::string path = config("watch.3 = tcp 127.0.0.1:" + std::to_string(device.port()),
                                    QUICK + "off_seconds = 3600\n");
    auto watcher = watch(path);
    ASSERT_TRUE(stateComes("port3.answering = yes")) << watcher->output();
    // The port read (MODE1, then its four registers), then the off switch.
    constexpr int PORT_READ_TRANSFERS = 5;
    box.bus().holdTransfer(PORT_READ_TRANSFERS + 1);
    device.close();
    ASSERT_TRUE(box.bus().waitUntilHeld(std::chrono::seconds(20))) << watcher->output();
    EXPECT_TRUE(stateHas("port3.cycling = yes")) << state();
    watcher->signal(SIGKILL);
    watcher->wait();
    box.bus().releaseHeld();

    device.open();
    auto next = watch(path);
    ASSERT_TRUE(stateComes("port3.cycling = no")) << state();
    EXPECT_TRUE(portIs(3, ChannelState::Mode::FullOn)) << next->output();
    next->signal(SIGTERM);
    EXPECT_EQ(next->wait(), 0);
}

// A stop that cannot switch the port on, as the lock stays held, says so
// and fails, so that the unit starts the watcher again; that start
// switches the port on. In the off time, veltrane_status tells of it.
TEST_F(WatchLoopTest, AStopThatLeavesThePortOffFailsAndTheNextStartSwitchesItOn) {
    TcpListener closed;
    closed.close();
    const std::string path = config("watch.3 = tcp 127.0.0.1:" + std::to_string(closed.port()),
                                    QUICK + "off_seconds = 3600\n");
    auto watcher = watch(path);
    ASSERT_TRUE(watcher->waitForLine("power-cycling it, off for 3600 s")) << watcher->output();
    ASSERT_TRUE(portIs(3, ChannelState::Mode::FullOff));
    ASSERT_TRUE(stateComes("port3.cycling = yes")) << state();

    const auto json = nlohmann::json::parse(status({"--json"}).out);
    const auto& watched = json.at("watch").at("port3");
    EXPECT_EQ(watched.at("cycling"), true);
    EXPECT_THAT(watched.at("until").get<std::string>(), MatchesRegex("20[-0-9T:]+Z"));
    EXPECT_EQ(watched.at("paused"), false);
    EXPECT_THAT(status({"--prometheus"}).out, HasSubstr("veltrane_watch_cycling{output=\"port3\"} 1\n"));
    EXPECT_THAT(lines(status({}).out), ::testing::Contains(HasSubstr("port 3: tcp 127.0.0.1:" +
                                                                      std::to_string(closed.port()) +
                                                                      " off for a cycle")));
    {
        LockHolder holder("lock-holder");
        ASSERT_GT(holder.pid(), 0);
        watcher->signal(SIGTERM);
        EXPECT_EQ(watcher->wait(), 255) << watcher->output();
    }
    const std::vector<std::string> said = lines(watcher->output());
    ASSERT_GE(said.size(), 4u) << watcher->output();
    EXPECT_EQ(said[said.size() - 4], "port 3: stopped by SIGTERM during its cycle: switching it on");
    EXPECT_THAT(said[said.size() - 3], MatchesRegex("port 3: Cannot lock /dev/i2c-1: could not get the lock within 5 s.*"));
    EXPECT_EQ(said[said.size() - 2], "Power port 3 is left off");
    EXPECT_EQ(said.back(), "Stopped by SIGTERM");
    EXPECT_EQ(port(3), ChannelState::Mode::FullOff);

    auto next = watch(path);
    ASSERT_TRUE(next->waitForLine("port 3: the last run ended while it was off for a cycle: switching it on"))
        << next->output();
    EXPECT_TRUE(portIs(3, ChannelState::Mode::FullOn));
    next->signal(SIGTERM);
    EXPECT_EQ(next->wait(), 0);
}

// A device that answers a check now and then has not recovered: its cycles
// count on to max_cycles, then the watcher gives up, until it answers
// recovered_checks checks in a row.
TEST_F(WatchLoopTest, ADeviceThatAnswersNowAndThenIsGivenUpOn) {
    TcpListener device;
    device.close();
    const std::string check = "tcp 127.0.0.1:" + std::to_string(device.port());
    auto watcher = watch(config("watch.3 = " + check, QUICK + "off_seconds = 1\nmax_cycles = 2\nrecovered_checks = 2\n"));
    ASSERT_TRUE(watcher->waitForLine("port 3: on again after 1 s off (1 cycle in a row of at most 2)"))
        << watcher->output();
    device.open();
    ASSERT_TRUE(watcher->waitForLine("port 3: " + check + " answers again after 1 cycle")) << watcher->output();
    device.close();
    ASSERT_TRUE(watcher->waitForLine("port 3: on again after 1 s off (2 cycles in a row of at most 2)"))
        << watcher->output();
    device.open();
    ASSERT_TRUE(watcher->waitForLine("port 3: " + check + " answers again after 2 cycles")) << watcher->output();
    device.close();
    ASSERT_TRUE(watcher->waitForLine("port 3: no answer from " + check +
                                     " after 2 cycles in a row: giving up until it answers; the port stays on"))
        << watcher->output();
    EXPECT_EQ(port(3), ChannelState::Mode::FullOn);
    ASSERT_TRUE(stateComes("port3.gave_up = yes"));

    device.open();
    ASSERT_TRUE(stateComes("port3.cycles_in_a_row = 0")) << state();
    EXPECT_TRUE(stateHas("port3.gave_up = no")) << state();
    EXPECT_TRUE(stateHas("port3.cycles = 2")) << state();
    watcher->signal(SIGTERM);
    EXPECT_EQ(watcher->wait(), 0);
}

// A second watcher with the same state is refused before any bus access,
// and names the first.
TEST_F(WatchLoopTest, ASecondWatcherIsRefused) {
    TcpListener device;
    const std::string path = config("watch.3 = tcp 127.0.0.1:" + std::to_string(device.port()), QUICK + "off_seconds = 1\n");
    auto first = watch(path);
    ASSERT_TRUE(stateComes("port3.answering = yes")) << first->output();
    box.bus().clearLog();
    const ProgramRun second = runCommand(watchArgs(path));
    EXPECT_EQ(second.status, 255);
    EXPECT_THAT(lines(second.out), ElementsAre("Another veltrane_watch runs already (pid " +
                                               std::to_string(first->pid()) + ") with the state " + statePath() +
                                               ": not started"));
    EXPECT_THAT(settledLog(), IsEmpty()) << "not even an open of the bus";
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(), 0);
}

// A state that cannot be kept would leave a killed cycle's port off for
// good: a missing or read-only folder is refused before any bus access.
TEST_F(WatchLoopTest, AStateFolderThatCannotBeWrittenIsRefused) {
    const std::string path = config("watch.3 = ping 127.0.0.1");
    const std::string missing = folder.path() + "/none/watch.state";
    const std::string readOnly = folder.path() + "/read-only";
    std::filesystem::create_directory(readOnly);
    ::chmod(readOnly.c_str(), 0555);
    struct Case {
        std::string state;
        std::string reason;
    };
    for (const Case& c : {Case{missing, "No such file or directory"}, Case{readOnly + "/watch.state", "Permission denied"}}) {
        box.bus().clearLog();
        const ProgramRun run = runCommand(boundByFileModes(program("veltrane_watch"),
                                                           {"--config", path, "--state", c.state}));
        EXPECT_EQ(run.status, 255) << c.state;
        EXPECT_THAT(lines(run.out), ElementsAre("Cannot keep the state in " + c.state + ": " + c.state + ".lock: " +
                                                c.reason + " (a cycle cut short could not be ended at the next start)"));
        EXPECT_THAT(settledLog(), IsEmpty()) << c.state;
    }
}

// A state file it cannot read is set aside, never over an earlier one,
// with one line, and the watcher starts afresh.
TEST_F(WatchLoopTest, AStateFileItCannotReadIsSetAside) {
    TcpListener device;
    const std::string path = config("watch.3 = tcp 127.0.0.1:" + std::to_string(device.port()), QUICK + "off_seconds = 1\n");
    struct Case {
        std::string what;
        std::string text;
        std::string reason;  // after the path
    };
    const Case cases[] = {
        {"empty", "", ": empty"},
        {"a NUL", std::string("port3.check = a\0b\n", 18), ":1: the value of port3.check holds a control character"},
        {"an unknown key", "port3.colour = red\n", ":1: unknown key \"port3.colour\""},
        {"a truncated line", "port3.check = tcp 127.0.0.1:1\nport3.answ", ":2: no \"=\" in \"port3.answ\""},
        {"over 8 KiB", std::string(8193, '#'), ": too large (more than 8 KiB)"},
    };
    int number = 0;
    for (const Case& c : cases) {
        folder.file("watch.state", c.text);
        auto watcher = watch(path);
        const std::string aside = statePath() + ".bad" + (number == 0 ? "" : "." + std::to_string(number));
        ASSERT_TRUE(watcher->waitForLine(": set aside as " + aside + ", starting afresh")) << c.what << "\n"
                                                                                           << watcher->output();
        EXPECT_THAT(lines(watcher->output()), ::testing::Contains(::testing::StartsWith(statePath() + c.reason)))
            << c.what;
        EXPECT_EQ(readFile(aside), c.text) << c.what;
        ASSERT_TRUE(stateComes("port3.answering = yes")) << c.what;
        watcher->signal(SIGTERM);
        EXPECT_EQ(watcher->wait(), 0);
        ++number;
    }
    std::filesystem::remove(statePath());
    std::filesystem::create_directory(statePath());
    auto watcher = watch(path);
    ASSERT_TRUE(watcher->waitForLine(statePath() + ": not a regular file (a directory): set aside as " + statePath() +
                                     ".bad." + std::to_string(number) + ", starting afresh"))
        << watcher->output();
    EXPECT_TRUE(std::filesystem::is_directory(statePath() + ".bad." + std::to_string(number)));
    ASSERT_TRUE(stateComes("port3.answering = yes"));
    watcher->signal(SIGTERM);
    EXPECT_EQ(watcher->wait(), 0);
}

// An owner's switch ends the watcher's hold: a port its owner switched off
// in the off time stays off, and is not watched until it is on again.
TEST_F(WatchLoopTest, AnOwnersOffInTheOffTimeEndsTheCycle) {
    TcpListener closed;
    closed.close();
    auto watcher = watch(config("watch.3 = tcp 127.0.0.1:" + std::to_string(closed.port()), QUICK + "off_seconds = 3\n"));
    ASSERT_TRUE(watcher->waitForLine("power-cycling it, off for 3 s")) << watcher->output();
    ASSERT_TRUE(portIs(3, ChannelState::Mode::FullOff));
    ASSERT_EQ(runCommand({program("veltrane_port"), "3", "off"}).status, 0);
    ASSERT_TRUE(watcher->waitForLine("port 3 was switched off by its owner during the cycle: left off"))
        << watcher->output();
    EXPECT_EQ(port(3), ChannelState::Mode::FullOff);
    ASSERT_TRUE(stateComes("port3.paused = owner")) << state();
    EXPECT_TRUE(stateHas("port3.cycling = no")) << state();
    EXPECT_THAT(lines(status({}).out), ::testing::Contains(HasSubstr("not watched: switched off by its owner")));
    EXPECT_EQ(nlohmann::json::parse(status({"--json"}).out).at("watch").at("port3").at("paused"), true);

    ASSERT_EQ(runCommand({program("veltrane_port"), "3", "on"}).status, 0);
    ASSERT_TRUE(watcher->waitForLine("port 3: on again: watched again")) << watcher->output();
    EXPECT_THAT(watcher->output(), Not(HasSubstr("port 3: on again after")));
    watcher->signal(SIGTERM);
    EXPECT_EQ(watcher->wait(), 0);
}

// veltrane_init --reload configures the box for its owner: a reload that
// switches the port off in the off time ends the cycle as the owner's off
// does, and the watcher leaves the port off. The watcher is held in its off
// time (stopped) while the reload runs.
TEST_F(WatchLoopTest, AReloadInTheOffTimeEndsTheCycle) {
    auto watcher = frozenInTheOffTime();
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(stateHas("port3.cycling = yes")) << "stopped before its on switch\n" << state();
    ASSERT_EQ(runCommand({program("veltrane_init"), "--reload"}, std::string("1:1:0:1:0:0\n")).status, 0);
    box.bus().clearLog();
    watcher->signal(SIGCONT);
    ASSERT_TRUE(watcher->waitForLine("port 3 was switched off by veltrane_init during the cycle: left off"))
        << watcher->output();
    ASSERT_TRUE(stateComes("port3.paused = off")) << state();
    EXPECT_TRUE(stateHas("port3.cycling = no")) << state();
    EXPECT_THAT(lines(status({}).out), ::testing::Contains(HasSubstr("not watched: off")));
    watcher->signal(SIGTERM);
    EXPECT_EQ(watcher->wait(), 0);
    EXPECT_THAT(watcher->output(), Not(HasSubstr("port 3: on again after")));
    EXPECT_THAT(writes(), IsEmpty()) << "no on switch";
    EXPECT_EQ(port(3), ChannelState::Mode::FullOff);
}

// A cycle of veltrane_port in the watcher's off time takes the port over:
// the watcher's cycle ends without its on switch and says so, and the
// later cycle's on switch ends both. The watcher is held in its off time
// (stopped) while the later cycle begins.
TEST_F(WatchLoopTest, ALaterCycleInTheOffTimeTakesThePortOver) {
    auto watcher = frozenInTheOffTime();
    ASSERT_TRUE(watcher);
    RunningProgram cycle({program("veltrane_port"), "3", "cycle", "3600"});
    ASSERT_TRUE(waitForFile(box.recordFolder() + "/record",
                            [](const std::string& text) { return text.find("held_by=cycle") != std::string::npos; }));
    {
        BusSession bus;
        ASSERT_EQ(bus.open(), 0);
    }
    box.bus().clearLog();
    watcher->signal(SIGCONT);
    ASSERT_TRUE(watcher->waitForLine("port 3 was cycled again during the cycle: the later cycle switches it on"))
        << watcher->output();
    EXPECT_THAT(writes(), IsEmpty()) << "the watcher's on switch is not made";
    EXPECT_EQ(port(3), ChannelState::Mode::FullOff);
    EXPECT_TRUE(stateComes("port3.cycling = no")) << state();

    cycle.signal(SIGTERM);
    EXPECT_EQ(cycle.wait(), 255);
    EXPECT_THAT(writes(), ElementsAreArray(PORT3_ON));
    EXPECT_EQ(port(3), ChannelState::Mode::FullOn);
    watcher->signal(SIGTERM);
    EXPECT_EQ(watcher->wait(), 0);
    EXPECT_THAT(watcher->output(), Not(HasSubstr("port 3: on again after")));
}

// A later cycle that has ended before the watcher's off time did: the
// watcher makes no switch and tells the port as the later cycle left it.
TEST_F(WatchLoopTest, ALaterCycleThatEndedInTheOffTimeKeepsThePort) {
    auto watcher = frozenInTheOffTime();
    ASSERT_TRUE(watcher);
    ASSERT_EQ(runCommand({program("veltrane_port"), "3", "cycle", "1"}).status, 0);
    EXPECT_EQ(port(3), ChannelState::Mode::FullOn);
    box.bus().clearLog();
    watcher->signal(SIGCONT);
    ASSERT_TRUE(watcher->waitForLine("port 3 was cycled again during the cycle: the later cycle switched it on"))
        << watcher->output();
    EXPECT_TRUE(stateComes("port3.cycling = no")) << state();
    watcher->signal(SIGTERM);
    EXPECT_EQ(watcher->wait(), 0);
    EXPECT_THAT(watcher->output(), Not(HasSubstr("port 3: on again after")));
    EXPECT_THAT(writes(), IsEmpty()) << "the watcher makes no switch";
    EXPECT_EQ(port(3), ChannelState::Mode::FullOn);
}

// The same at the start after a watcher killed in its off time: the port
// a later cycle holds is left to it.
TEST_F(WatchLoopTest, AfterAKillTheStartLeavesThePortToALaterCycle) {
    TcpListener closed;
    closed.close();
    const std::string path = config("watch.3 = tcp 127.0.0.1:" + std::to_string(closed.port()), QUICK + "off_seconds = 3600\n");
    auto killed = watch(path);
    ASSERT_TRUE(killed->waitForLine("power-cycling it")) << killed->output();
    ASSERT_TRUE(waitForFile(box.recordFolder() + "/record",
                            [](const std::string& text) { return text.find("held_by=watch") != std::string::npos; }));
    killed->signal(SIGKILL);
    killed->wait();
    RunningProgram cycle({program("veltrane_port"), "3", "cycle", "3600"});
    ASSERT_TRUE(waitForFile(box.recordFolder() + "/record",
                            [](const std::string& text) { return text.find("held_by=cycle") != std::string::npos; }));
    {
        BusSession bus;
        ASSERT_EQ(bus.open(), 0);
    }
    box.bus().clearLog();
    auto next = watch(path);
    ASSERT_TRUE(next->waitForLine("port 3 was cycled again during the cycle: the later cycle switches it on"))
        << next->output();
    ASSERT_TRUE(stateComes("port3.paused = off")) << state();
    EXPECT_THAT(writes(), IsEmpty()) << "the killed run's port is not switched on";
    EXPECT_EQ(port(3), ChannelState::Mode::FullOff);
    cycle.signal(SIGTERM);
    EXPECT_EQ(cycle.wait(), 255);
    EXPECT_EQ(port(3), ChannelState::Mode::FullOn);
    next->signal(SIGTERM);
    EXPECT_EQ(next->wait(), 0);
}

// A watcher killed in its off time holds the port no longer, though its
// state file still says the port is off for a cycle: veltrane_status goes
// by the record, in each format, until the watcher starts again.
TEST_F(WatchLoopTest, AfterAKillInTheOffTimeStatusGoesByTheRecord) {
    TcpListener closed;
    closed.close();
    const std::string check = "tcp 127.0.0.1:" + std::to_string(closed.port());
    auto killed = watch(config("watch.3 = " + check, QUICK + "off_seconds = 3600\n"));
    ASSERT_TRUE(killed->waitForLine("power-cycling it")) << killed->output();
    ASSERT_TRUE(waitForFile(box.recordFolder() + "/record",
                            [](const std::string& text) { return text.find("held_by=watch") != std::string::npos; }));
    const auto rowOf = [](const std::vector<std::string>& table, const std::string& start) {
        for (const std::string& line : table)
            if (line.rfind(start, 0) == 0) return line;
        return std::string();
    };
    const std::string watchRow = "watch:         port 3: " + check + " ";
    EXPECT_THAT(rowOf(lines(status({}).out), watchRow), HasSubstr(" off for a cycle, 1 cycle"));
    killed->signal(SIGKILL);
    killed->wait();
    ASSERT_TRUE(stateHas("port3.cycling = yes")) << state();

    const std::vector<std::string> table = lines(status({}).out);
    EXPECT_THAT(rowOf(table, watchRow), HasSubstr(" not watched: off, 1 cycle"));
    EXPECT_EQ(rowOf(table, "port 3:"), "port 3:        off (the watcher's cycle ended without switching it on)");
    const auto watched = nlohmann::json::parse(status({"--json"}).out).at("watch").at("port3");
    EXPECT_EQ(watched.at("cycling"), false);
    EXPECT_TRUE(watched.at("until").is_null());
    EXPECT_EQ(watched.at("paused"), true);
    EXPECT_THAT(status({"--prometheus"}).out, HasSubstr("veltrane_watch_cycling{output=\"port3\"} 0\n"));
    EXPECT_EQ(port(3), ChannelState::Mode::FullOff);

    // Switched on by its owner: the row tells of its checks again.
    ASSERT_EQ(runCommand({program("veltrane_port"), "3", "on"}).status, 0);
    EXPECT_THAT(rowOf(lines(status({}).out), watchRow), HasSubstr(" not answering, 1 cycle"));
}

// An owner's off and on between two checks gives the device its grace time
// again, and the failed checks count afresh.
TEST_F(WatchLoopTest, AnOwnersOffAndOnBetweenTwoChecksGivesTheGraceTimeAgain) {
    TcpListener closed;
    closed.close();
    const std::string check = "tcp 127.0.0.1:" + std::to_string(closed.port());
    auto watcher = watch(config("watch.3 = " + check, "interval_seconds = 2\ntimeout_seconds = 1\nfailures = 2\n"
                                                      "off_seconds = 1\ngrace_seconds = 3\n"));
    ASSERT_TRUE(watcher->waitForLine("port 3: " + check + ": Connection refused")) << watcher->output();
    ASSERT_EQ(runCommand({program("veltrane_port"), "3", "off"}).status, 0);
    ASSERT_EQ(runCommand({program("veltrane_port"), "3", "on"}).status, 0);
    ASSERT_TRUE(watcher->waitForLine("port 3: on again: watched again")) << watcher->output();
    ASSERT_TRUE(watcher->waitForLine("power-cycling it")) << watcher->output();
    const std::vector<std::string> said = lines(watcher->output());
    const auto again = std::find(said.begin(), said.end(), "port 3: on again: watched again");
    EXPECT_NE(std::find(again, said.end(), "port 3: " + check + ": Connection refused"), said.end())
        << "the failures counted afresh after the grace time\n"
        << watcher->output();
    watcher->signal(SIGTERM);
    EXPECT_EQ(watcher->wait(), 0);
}

// A stop while the watcher keeps a port off for the guard leaves it off;
// the next start takes the hold up.
TEST_F(WatchLoopTest, AStopWhileTheGuardShedsLeavesThePortOff) {
    TcpListener closed;
    closed.close();
    const std::string path = config("watch.3 = tcp 127.0.0.1:" + std::to_string(closed.port()), QUICK + "off_seconds = 2\n");
    auto watcher = watch(path);
    ASSERT_TRUE(watcher->waitForLine("power-cycling it")) << watcher->output();
    ASSERT_TRUE(portIs(3, ChannelState::Mode::FullOff));
    const std::string guardConfig = folder.file("guard.conf", "shed = 3\nreadings = 1\nrestore_after_seconds = 0\n");
    box.setInputVoltage(10.0);
    ASSERT_EQ(runCommand({program("veltrane_guard"), "--config", guardConfig, "--state", guardStatePath()}).status, 0);
    ASSERT_TRUE(watcher->waitForLine("kept off until the guard brings its loads back")) << watcher->output();
    watcher->signal(SIGTERM);
    EXPECT_EQ(watcher->wait(), 0) << watcher->output();
    EXPECT_THAT(watcher->output(), HasSubstr("port 3: stopped by SIGTERM while the battery guard sheds: left off"));
    EXPECT_EQ(port(3), ChannelState::Mode::FullOff);

    // The guard took the hold over (its shed of a port held off): the port
    // is the guard's to give back, not the next run's.
    auto next = watch(path);
    ASSERT_TRUE(next->waitForLine("port 3: off: not watched until it is on again")) << next->output();
    EXPECT_EQ(port(3), ChannelState::Mode::FullOff);
    box.setInputVoltage(12.5);
    ASSERT_EQ(runCommand({program("veltrane_guard"), "--config", guardConfig, "--state", guardStatePath()}).status, 0);
    EXPECT_TRUE(portIs(3, ChannelState::Mode::FullOn)) << next->output();
    next->signal(SIGTERM);
    EXPECT_EQ(next->wait(), 0);
}

// The guard begins to shed other outputs during a port's off time: the
// record shows the port as the watcher's still, so it comes on at the end
// of its off time, not at the end of the shed.
TEST_F(WatchLoopTest, AShedOfOtherOutputsLeavesThePortToItsCycle) {
    TcpListener closed;
    closed.close();
    auto watcher = watch(config("watch.3 = tcp 127.0.0.1:" + std::to_string(closed.port()), QUICK + "off_seconds = 4\n"));
    ASSERT_TRUE(watcher->waitForLine("power-cycling it")) << watcher->output();
    ASSERT_TRUE(portIs(3, ChannelState::Mode::FullOff));
    const std::string guardConfig = folder.file("guard.conf", "shed = pwm1\nreadings = 1\n");
    box.setInputVoltage(10.0);
    ASSERT_EQ(runCommand({program("veltrane_guard"), "--config", guardConfig, "--state", guardStatePath()}).status, 0);
    EXPECT_EQ(port(3), ChannelState::Mode::FullOff) << "the guard ran in the off time";
    ASSERT_TRUE(watcher->waitForLine("port 3: on again after")) << watcher->output();
    EXPECT_THAT(watcher->output(), Not(HasSubstr("kept off")));
    EXPECT_EQ(port(3), ChannelState::Mode::FullOn);
    watcher->signal(SIGTERM);
    EXPECT_EQ(watcher->wait(), 0);
}

// Without the outputs' record the watcher cannot tell whether the guard
// took the port: a shed that began in the off time keeps it off until the
// guard's journal says the shed is over.
TEST_F(WatchLoopTest, WithoutTheRecordAShedInTheOffTimeKeepsThePortOffUntilItEnds) {
    TcpListener closed;
    closed.close();
    sim::LaunchOptions unrecorded;
    unrecorded.record = sim::RecordPlace::Missing;
    RunningProgram watcher(watchArgs(config("watch.3 = tcp 127.0.0.1:" + std::to_string(closed.port()),
                                            QUICK + "off_seconds = 4\n")),
                           unrecorded);
    ASSERT_TRUE(watcher.waitForLine("power-cycling it")) << watcher.output();
    ASSERT_TRUE(portIs(3, ChannelState::Mode::FullOff));
    const std::vector<std::string> guard = {program("veltrane_guard"), "--config",
                                            folder.file("guard.conf", "shed = 3\nreadings = 1\nrestore_after_seconds = 0\n"),
                                            "--state", guardStatePath()};
    box.setInputVoltage(10.0);
    ASSERT_EQ(runCommand(guard, unrecorded).status, 0);
    ASSERT_TRUE(watcher.waitForLine("kept off until the guard brings its loads back")) << watcher.output();
    EXPECT_EQ(port(3), ChannelState::Mode::FullOff);

    box.setInputVoltage(12.5);
    ASSERT_EQ(runCommand(guard, unrecorded).status, 0);
    ASSERT_TRUE(watcher.waitForLine("port 3: on again after")) << watcher.output();
    EXPECT_EQ(port(3), ChannelState::Mode::FullOn);
    watcher.signal(SIGTERM);
    EXPECT_EQ(watcher.wait(), 0);
}

// A killed run's state file lost: the outputs' record shows the port held
// by the watcher, and the next start switches it on.
TEST_F(WatchLoopTest, ThePortOfAKilledCycleIsSwitchedOnByTheRecordWithoutItsState) {
    TcpListener closed;
    closed.close();
    const std::string path = config("watch.3 = tcp 127.0.0.1:" + std::to_string(closed.port()), QUICK + "off_seconds = 3600\n");
    auto killed = watch(path);
    ASSERT_TRUE(killed->waitForLine("power-cycling it")) << killed->output();
    ASSERT_TRUE(portIs(3, ChannelState::Mode::FullOff));
    // The record is written once the off switch's writes are made.
    ASSERT_TRUE(waitForFile(box.recordFolder() + "/record",
                            [](const std::string& text) { return text.find("held_by=watch") != std::string::npos; }));
    killed->signal(SIGKILL);
    killed->wait();
    folder.file("watch.state", "port3.cycling = maybe\n");

    auto next = watch(path);
    ASSERT_TRUE(next->waitForLine("port 3: the last run ended while it was off for a cycle: switching it on"))
        << next->output();
    EXPECT_THAT(next->output(), HasSubstr(": set aside as " + statePath() + ".bad, starting afresh"));
    EXPECT_TRUE(portIs(3, ChannelState::Mode::FullOn));
    next->signal(SIGTERM);
    EXPECT_EQ(next->wait(), 0);
}
