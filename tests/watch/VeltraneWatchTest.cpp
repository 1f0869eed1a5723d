// veltrane_watch's rules end to end: cycles of a port whose device stops
// answering, at most max_cycles in a row, ports that others keep off, and
// the port on after any stop.
#include "WatchTest.h"

#include <nlohmann/json.hpp>

#include <signal.h>

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::vector<std::string> repeated(const std::vector<std::vector<std::string>>& parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

}  // namespace

TEST_F(WatchTest, CyclesAPortWhoseListenerClosedThenGivesUpUntilItAnswers) {
    TcpListener device;
    ASSERT_TRUE(device.listening());
    const std::string check = "tcp 127.0.0.1:" + std::to_string(device.port());
    auto watcher = watch(config("watch.router = " + check), "port3 = router\n");
    ASSERT_TRUE(stateComes("port3.answering = yes")) << watcher->output();
    EXPECT_TRUE(writes().empty()) << "a device that answers is left alone";

    device.close();
    const std::string label = "port 3 (router): ";
    ASSERT_TRUE(watcher->waitForLine(label + check + ": Connection refused")) << watcher->output();
    ASSERT_TRUE(watcher->waitForLine(label + "no answer from " + check + " for 2 checks: power-cycling it, off for 1 s"))
        << watcher->output();
    ASSERT_TRUE(watcher->waitForLine(label + "on again after 1 s off (1 cycle in a row of at most 2)"));
    ASSERT_TRUE(watcher->waitForLine(label + "on again after 1 s off (2 cycles in a row of at most 2)"));
    ASSERT_TRUE(watcher->waitForLine(label + "no answer from " + check +
                                     " after 2 cycles in a row: giving up until it answers; the port stays on"))
        << watcher->output();
    ASSERT_TRUE(stateComes("port3.gave_up = yes")) << state();
    EXPECT_EQ(port(3), ChannelState::Mode::FullOn);
    EXPECT_THAT(writes(), ElementsAreArray(repeated({PORT3_OFF, PORT3_ON, PORT3_OFF, PORT3_ON})))
        << "two cycles, each veltrane_port's own transfers, and no more";
    EXPECT_TRUE(stateHas("port3.check = " + check)) << state();
    EXPECT_TRUE(stateHas("port3.cycles = 2")) << state();
    const ProgramRun table = status({}, "port3 = router\n");
    EXPECT_THAT(lines(table.out), Contains(MatchesRegex("watch: +port 3 \\(router\\): " + check +
                                                        " not answering, 2 cycles, the last at 20[-0-9T:]+Z, gave up")))
        << table.out;
    const std::string metrics = status({"--prometheus"}).out;
    for (const std::string sample : {"veltrane_watch_answering{output=\"port3\"} 0",
                                     "veltrane_watch_cycles_total{output=\"port3\"} 2",
                                     "veltrane_watch_gave_up{output=\"port3\"} 1"})
        EXPECT_THAT(metrics, HasSubstr(sample + "\n")) << metrics;
    EXPECT_THAT(metrics, HasSubstr("# TYPE veltrane_watch_cycles_total counter\n"));

    device.open();
    ASSERT_TRUE(watcher->waitForLine(label + check + " answers again after 2 cycles")) << watcher->output();
    ASSERT_TRUE(stateComes("port3.answering = yes")) << state();
    // Recovered once it has answered recovered_checks (3) checks in a row.
    ASSERT_TRUE(stateComes("port3.gave_up = no")) << state();
    for (const char* line : {"port3.failures = 0", "port3.cycles_in_a_row = 0", "port3.cycles = 2", "port3.gave_up = no"})
        EXPECT_TRUE(stateHas(line)) << line << "\n" << state();
    EXPECT_THAT(state(), HasSubstr("port3.last_cycle = 20"));
    const auto json = nlohmann::json::parse(status({"--json"}).out);
    const auto& watched = json.at("watch").at("port3");
    EXPECT_EQ(watched.at("check"), check);
    EXPECT_EQ(watched.at("answering"), true);
    EXPECT_EQ(watched.at("failures"), 0);
    EXPECT_EQ(watched.at("cycles_in_a_row"), 0);
    EXPECT_EQ(watched.at("cycles"), 2);
    EXPECT_EQ(watched.at("gave_up"), false);
    EXPECT_THAT(watched.at("last_cycle").get<std::string>(), MatchesRegex("20[-0-9T:]+Z"));

    watcher->signal(SIGTERM);
    EXPECT_EQ(watcher->wait(), 0);
    EXPECT_THAT(watcher->output(), HasSubstr("Stopped by SIGTERM"));
    // Only the changes are told: one line for each, none while nothing changes.
    EXPECT_EQ(lines(watcher->output()).size(), 12u) << watcher->output();
}

// The owner's "veltrane_port 2 off" and the guard's shed both keep a port
// off: the watcher says so once and switches neither on, then watches a
// port again once it is on.
TEST_F(WatchTest, NeverSwitchesOnAPortThatAnOwnerOrTheGuardKeepsOff) {
    ASSERT_EQ(runCommand({program("veltrane_port"), "2", "off"}).status, 0);
    const std::string guardConfig = folder.file("guard.conf", "shed = 3\nreadings = 1\n");
    box.setInputVoltage(10.0);
    ASSERT_EQ(runCommand({program("veltrane_guard"), "--config", guardConfig, "--state", guardStatePath()}).status, 0);
    ASSERT_EQ(port(3), ChannelState::Mode::FullOff);
    box.bus().clearLog();

    TcpListener closed;
    closed.close();
    const std::string check = "tcp 127.0.0.1:" + std::to_string(closed.port());
    auto watcher = watch(config("watch.2 = " + check + "\nwatch.3 = " + check,
                                "interval_seconds = 2\ntimeout_seconds = 1\nfailures = 1\noff_seconds = 1\n"
                                "grace_seconds = 0\n"));
    ASSERT_TRUE(watcher->waitForLine("port 2: off: not watched until it is on again")) << watcher->output();
    ASSERT_TRUE(watcher->waitForLine("port 3: off: not watched until it is on again")) << watcher->output();
    // Each paused port is read at every interval: two turns of both, each
    // of which would have cycled a port that was watched.
    const auto controllerModeReads = [&] {
        size_t reads = 0;
        for (const sim::Transaction& t : transferLog())
            if (t.kind == sim::Transaction::Kind::SMBus && t.readWrite == 1 && t.command == 0) ++reads;
        return reads;
    };
    const size_t atStart = controllerModeReads();
    ASSERT_TRUE(busEvents.waitFor([&] { return controllerModeReads() >= atStart + 4; })) << watcher->output();
    EXPECT_TRUE(writes().empty()) << watcher->output();
    EXPECT_EQ(port(2), ChannelState::Mode::FullOff);
    EXPECT_EQ(port(3), ChannelState::Mode::FullOff);
    const std::vector<std::string> table = lines(status({}).out);
    EXPECT_THAT(table, Contains(MatchesRegex("watch: +port 2: " + check + " not watched: switched off by its owner, .*")))
        << status({}).out;
    EXPECT_THAT(table, Contains(MatchesRegex("watch: +port 3: " + check + " not watched: off, .*"))) << status({}).out;

    ASSERT_EQ(runCommand({program("veltrane_port"), "2", "on"}).status, 0);
    ASSERT_TRUE(watcher->waitForLine("port 2: on again: watched again")) << watcher->output();
    ASSERT_TRUE(watcher->waitForLine("port 2: no answer from " + check + " for 1 check: power-cycling it"))
        << watcher->output();
    ASSERT_TRUE(watcher->waitForLine("port 2: on again after 1 s off")) << watcher->output();
    EXPECT_EQ(port(3), ChannelState::Mode::FullOff);
    EXPECT_THAT(watcher->output(), Not(HasSubstr("port 3: no answer")));
}

// The guard skips a port that is off for its cycle, so the watcher cannot
// tell whether the guard would have shed it: it keeps the port off until
// the guard has brought its loads back.
TEST_F(WatchTest, APortStaysOffWhileTheGuardShedsThatBeganDuringItsCycle) {
    TcpListener closed;
    closed.close();
    auto watcher = watch(config("watch.3 = tcp 127.0.0.1:" + std::to_string(closed.port()),
                                "interval_seconds = 2\ntimeout_seconds = 1\nfailures = 1\noff_seconds = 3\n"
                                "grace_seconds = 0\n"));
    ASSERT_TRUE(watcher->waitForLine("power-cycling it")) << watcher->output();
    ASSERT_TRUE(portIs(3, ChannelState::Mode::FullOff));
    const std::string guardConfig =
        folder.file("guard.conf", "shed = 3\nreadings = 1\nrestore_after_seconds = 0\n");
    const std::vector<std::string> guard = {program("veltrane_guard"), "--config", guardConfig, "--state",
                                            guardStatePath()};
    box.setInputVoltage(10.0);
    ASSERT_EQ(runCommand(guard).status, 0);
    ASSERT_TRUE(watcher->waitForLine("port 3: the battery guard began to shed during its cycle: kept off until the "
                                     "guard brings its loads back"))
        << watcher->output();
    EXPECT_EQ(port(3), ChannelState::Mode::FullOff);

    box.setInputVoltage(12.5);
    ASSERT_EQ(runCommand(guard).status, 0);
    ASSERT_TRUE(watcher->waitForLine("port 3: on again after")) << watcher->output();
    EXPECT_EQ(port(3), ChannelState::Mode::FullOn);
}

// Whatever ends the program while a port is off for its cycle, the port
// is switched on first; SIGKILL cannot be caught, and the next start
// switches the port on that the killed run left off.
TEST_F(WatchTest, AnyStopDuringTheOffTimeSwitchesThePortOn) {
    TcpListener closed;
    closed.close();
    const std::string path = config("watch.3 = tcp 127.0.0.1:" + std::to_string(closed.port()),
                                    "interval_seconds = 2\ntimeout_seconds = 1\nfailures = 1\noff_seconds = 3600\nmax_cycles = 100\n"
                                    "grace_seconds = 0\n");
    const std::pair<int, std::string> stops[] = {
        {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGUSR1, "SIGUSR1"}, {SIGALRM, "SIGALRM"}, {SIGRTMIN + 2, "SIGRTMIN+2"}};
    int cycles = 0;
    for (const auto& [signal, name] : stops) {
        if (!reachesAsSent(program("veltrane_watch"), signal))
            continue;
        ++cycles;
        auto watcher = watch(path);
        ASSERT_TRUE(watcher->waitForLine("power-cycling it")) << watcher->output();
        ASSERT_TRUE(portIs(3, ChannelState::Mode::FullOff)) << name;
        // A lost terminal is no stop.
        watcher->signal(SIGHUP);
        watcher->signal(signal);
        EXPECT_EQ(watcher->wait(), 0) << name;
        EXPECT_EQ(port(3), ChannelState::Mode::FullOn) << name;
        // qemu-user keeps real-time signals of its own and numbers the rest anew.
        const std::string shown = name.rfind("SIGRTMIN", 0) == 0 ? "SIGRTMIN" : name;
        EXPECT_THAT(watcher->output(), HasSubstr("port 3: stopped by " + shown));
        EXPECT_THAT(watcher->output(), HasSubstr(" during its cycle: switching it on\n"));
        EXPECT_THAT(watcher->output(), HasSubstr("Stopped by " + shown));
        EXPECT_TRUE(stateHas("port3.cycling = no")) << name << "\n" << state();
    }

    auto killed = watch(path);
    ASSERT_TRUE(killed->waitForLine("power-cycling it")) << killed->output();
    ASSERT_TRUE(portIs(3, ChannelState::Mode::FullOff));
    ASSERT_TRUE(stateComes("port3.cycling = yes")) << state();
    killed->signal(SIGKILL);
    killed->wait();
    EXPECT_EQ(port(3), ChannelState::Mode::FullOff);
    const std::string slow = config("watch.3 = tcp 127.0.0.1:" + std::to_string(closed.port()),
                                    "interval_seconds = 2\ntimeout_seconds = 1\noff_seconds = 3600\n");
    auto next = watch(slow);
    ASSERT_TRUE(next->waitForLine("port 3: the last run ended while it was off for a cycle: switching it on"))
        << next->output();
    EXPECT_TRUE(portIs(3, ChannelState::Mode::FullOn));
    // One cycle for each stop and one for the killed run.
    const std::string counted = "port3.cycles = " + std::to_string(cycles + 1);
    EXPECT_TRUE(stateComes(counted)) << "the counts go on\n" << state();
}
