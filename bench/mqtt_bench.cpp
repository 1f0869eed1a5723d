// Benchmark of veltrane_mqtt with a real mosquitto on loopback.
//
// - Command latency: from starting mosquitto_pub (and from a client already
//   connected) to the last of the chip's four register writes, beside
//   veltrane_port's own run from its start to the same write; median of many.
// - A command's state back: from a connected client's publish to the state
//   received, for the bridge and for its peer, the shell pipeline an owner
//   could write instead (mosquitto_sub into a loop of veltrane_port and
//   mosquitto_pub), in the same run; and the bus transactions of one
//   command.
// - The idle program: its CPU time and wake-ups (voluntary context switches)
//   over a stretch of polls, and its peak RSS.
// - A fleet: many bridges, each on a simulated box of its own, on one
//   broker: the median and 99th percentile of a command's round trip (set
//   published to state received), the broker's CPU time, and whether any
//   command reached another box (bench/fleet_bench.cpp goes further).
// - A burst: thousands of commands at once for the six outputs: how many
//   were carried out, whether each output ends at the last one sent, and
//   the longest gap between two watchdog pings meanwhile.
// - Stops: from SIGTERM to the exit, while connected, during a burst and
//   while a TCP connection to the broker goes unanswered.
//
// The simulated box of the latency runs is this process's own, so that each
// write's time comes from the same clock as the start. Figures are shown
// against their goals and never fail the run: the exit status is 0 once
// everything ran.
#include "BenchStart.h"
#include "BrokerBench.h"
#include "ProcessUsage.h"
#include "WriteClock.h"
#include "common/BoxWiring.h"
#include "sim/Launch.h"
#include "sim/SimulatedBox.h"
#include "support/MqttBroker.h"
#include "support/Signals.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

constexpr double LATENCY_GOAL_MS = 5.0;
constexpr double CLIENT_LATENCY_GOAL_MS = 1.0;
// The bridge's state back, as a share of the pipeline's.
constexpr double STATE_BACK_GOAL_SHARE = 0.8;
constexpr size_t COMMAND_OPENS_GOAL = 1;
constexpr size_t COMMAND_WRITES_GOAL = 4;
constexpr size_t COMMAND_READS_GOAL = 5;
constexpr double IDLE_CPU_GOAL_S_PER_MINUTE = 0.1;
constexpr double RSS_GOAL_MIB = 6.0;
constexpr int FLEET_SIZE = 50;
constexpr double STOP_GOAL_MS = 1000.0;
// The watchdog period of the burst: the bridge pings every half of it.
constexpr int WATCHDOG_USEC = 2000000;

struct Settings {
    int commands = 200;
    int idleSeconds = 60;
    int fleetRounds = 4;
    int burst = 20000;
};

pid_t spawn(const std::vector<std::string>& argv, bool ownGroup) { return spawnTied(argv, "/dev/null", ownGroup); }


// What one command did on the bus: descriptors opened, writes, and reads
// (plain or SMBus), at most over the commands.
struct BusWork {
    size_t opens = 0;
    size_t writes = 0;
    size_t reads = 0;
};
BusWork busWork(const std::vector<sim::Transaction>& log) {
    BusWork work;
    for (const sim::Transaction& t : log) {
        if (t.kind == sim::Transaction::Kind::Open) ++work.opens;
        if (t.kind == sim::Transaction::Kind::Write || (t.kind == sim::Transaction::Kind::SMBus && t.readWrite == 0))
            ++work.writes;
        if (t.kind == sim::Transaction::Kind::Read || (t.kind == sim::Transaction::Kind::SMBus && t.readWrite == 1))
            ++work.reads;
    }
    return work;
}

// The peer of the bridge: the shell pipeline that carries out commands on
// port 4 under veltrane/pipe and publishes what it was asked to.
std::string pipeline(const MqttBroker& broker, const std::string& bin) {
    const std::string login = " -h 127.0.0.1 -p " + std::to_string(broker.port()) + " -u " + OWNER_USER + " -P " +
                              testPassword(OWNER_USER) + " -q 1";
    return "mosquitto_sub" + login + " -t veltrane/pipe/port4/set | while read -r value; do " + bin +
           "/veltrane_port 4 \"$value\" >/dev/null; mosquitto_pub" + login +
           " -t veltrane/pipe/port4/state -m \"$value\"; done";
}

// From sent to the state's arrival at owner, once it has come.
double stateBack(MqttPeer& owner, const std::string& topic, const char* value, Clock::time_point sent) {
    if (!owner.waitFor(topic, value)) fail("no state came back on " + topic);
    return Milliseconds(owner.last(topic)->received - sent).count();
}

void latency(sim::SimulatedBox& box, MqttBroker& broker, MqttPeer& owner, const Settings& settings,
             const std::string& bin, Usage& bridgeUsage) {
    const std::string config = bridgeConfig(broker, "box", "poll_seconds = 3600\nvoltage_seconds = 3600\n");
    const sim::LaunchOptions quiet = quietOptions();
    sim::Launch bridge({bin + "/veltrane_mqtt", "--config", config}, quiet);
    if (!owner.waitFor("veltrane/box/controller/state", "running")) fail("the bridge did not come online");
    // In a process group of its own, so that the whole pipeline ends with it.
    sim::Launch pipe({"setsid", "sh", "-c", pipeline(broker, bin)}, quiet);
    // Its subscription is in place once a first command comes back.
    for (int attempt = 0; attempt < 100 && !owner.last("veltrane/pipe/port4/state"); ++attempt) {
        owner.publish("veltrane/pipe/port4/set", "OFF");
        owner.pump(std::chrono::milliseconds(100));
    }
    if (!owner.last("veltrane/pipe/port4/state")) fail("the shell pipeline did not answer");

    bench::WriteClock writes(box);
    std::vector<double> fromTool, fromClient, fromPort, bridgeBack, pipeBack;
    BusWork most;
    const std::string port = std::to_string(broker.port());
    for (int i = 0; i < settings.commands; ++i) {
        const char* value = i % 2 == 0 ? "ON" : "OFF";
        Clock::time_point done;
        writes.clear();
        const Clock::time_point start = Clock::now();
        const pid_t pub = spawn({"mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-u", OWNER_USER, "-P",
                                 testPassword(OWNER_USER), "-q", "1", "-t", "veltrane/box/port1/set", "-m", value},
                                false);
        if (pub < 0 || !writes.nth(4, done)) fail("mosquitto_pub's command did not reach the chip");
        fromTool.push_back(Milliseconds(done - start).count());
        reap(pub);
        owner.waitFor("veltrane/box/port1/state", value);

        const char* other = i % 2 == 0 ? "OFF" : "ON";
        writes.clear();
        box.bus().clearLog();
        const Clock::time_point sent = Clock::now();
        owner.publish("veltrane/box/port2/set", other);
        if (!writes.nth(4, done)) fail("the connected client's command did not reach the chip");
        fromClient.push_back(Milliseconds(done - sent).count());
        bridgeBack.push_back(stateBack(owner, "veltrane/box/port2/state", other, sent));
        const BusWork work = busWork(box.bus().log());
        most = {std::max(most.opens, work.opens), std::max(most.writes, work.writes), std::max(most.reads, work.reads)};

        const Clock::time_point asked = Clock::now();
        owner.publish("veltrane/pipe/port4/set", value);
        pipeBack.push_back(stateBack(owner, "veltrane/pipe/port4/state", value, asked));

        fromPort.push_back(bench::portSwitchMilliseconds(writes, bin, i % 2 == 0, quiet));
    }
    box.bus().setTrace(nullptr);
    signalGroup(pipe.pid(), SIGTERM);
    pipe.wait();
    bridgeUsage = usageOf(bridge.pid());
    signalProcess(bridge.pid(), SIGTERM);
    bridge.wait();

    std::printf("Command latency, %d commands each: start to the chip's fourth register write\n", settings.commands);
    std::printf("  %-52s median %7.3f ms  (goal at most %.0f ms: %s)\n", "mosquitto_pub started -> veltrane_mqtt",
                median(fromTool), LATENCY_GOAL_MS, median(fromTool) <= LATENCY_GOAL_MS ? "met" : "NOT MET");
    std::printf("  %-52s median %7.3f ms  (goal at most %.1f ms: %s)\n", "a connected client publishes -> veltrane_mqtt",
                median(fromClient), CLIENT_LATENCY_GOAL_MS, median(fromClient) <= CLIENT_LATENCY_GOAL_MS ? "met" : "NOT MET");
    std::printf("  %-52s median %7.3f ms\n", "veltrane_port 3 on started", median(fromPort));
    const double share = median(bridgeBack) / median(pipeBack);
    std::printf("A command's state back: a connected client publishes -> the state received\n");
    std::printf("  %-52s median %7.3f ms  (goal at most %.1f of the pipeline's: %.2f, %s)\n", "veltrane_mqtt",
                median(bridgeBack), STATE_BACK_GOAL_SHARE, share, share <= STATE_BACK_GOAL_SHARE ? "met" : "NOT MET");
    std::printf("  %-52s median %7.3f ms\n", "mosquitto_sub | while read; veltrane_port; mosquitto_pub", median(pipeBack));
    const bool busGoal = most.opens <= COMMAND_OPENS_GOAL && most.writes <= COMMAND_WRITES_GOAL && most.reads <= COMMAND_READS_GOAL;
    std::printf("  %-52s %zu opens, %zu writes, %zu reads  (goal %zu, %zu, at most %zu: %s)\n",
                "bus transactions of a power-port command, at most", most.opens, most.writes, most.reads,
                COMMAND_OPENS_GOAL, COMMAND_WRITES_GOAL, COMMAND_READS_GOAL, busGoal ? "met" : "NOT MET");
}

// One bridge left alone for the idle stretch: its CPU time, wake-ups and
// peak RSS over it.
Usage idleRun(MqttBroker& broker, MqttPeer& owner, const Settings& settings, const std::string& bin,
              const std::string& more, Usage& peak) {
    const std::string config = bridgeConfig(broker, "box", more);
    const sim::LaunchOptions quiet = quietOptions();
    owner.publish("veltrane/box/availability", "", true);
    owner.publish("veltrane/box/voltage/state", "", true);
    sim::Launch bridge({bin + "/veltrane_mqtt", "--config", config}, quiet);
    // Idle from its first reading on, the voltage's included.
    if (!owner.waitFor("veltrane/box/availability", "online") || !owner.waitFor("veltrane/box/voltage/state", "12.00")) {
        signalProcess(bridge.pid(), SIGTERM);
        fail("the idle bridge did not come online");
    }
    owner.settle();
    const Usage before = usageOf(bridge.pid());
    std::this_thread::sleep_for(std::chrono::seconds(settings.idleSeconds));
    peak = usageOf(bridge.pid());
    signalProcess(bridge.pid(), SIGTERM);
    bridge.wait();
    const double minutes = settings.idleSeconds / 60.0;
    return {(peak.cpuSeconds - before.cpuSeconds) / minutes,
            static_cast<long>(static_cast<double>(peak.wakeups - before.wakeups) / minutes), peak.peakKib};
}

void idle(MqttBroker& broker, MqttPeer& owner, const Settings& settings, const std::string& bin) {
    Usage peak;
    const Usage polling = idleRun(broker, owner, settings, bin, "", peak);
    Usage quietPeak;
    const Usage between = idleRun(broker, owner, settings, bin, "poll_seconds = 3600\nvoltage_seconds = 3600\n",
                                  quietPeak);
    std::printf("Idle bridge, %d s each\n", settings.idleSeconds);
    std::printf("  %-52s %7.3f s   (goal under %.1f s: %s)\n", "CPU time a minute, polls every 5 s and 60 s",
                polling.cpuSeconds, IDLE_CPU_GOAL_S_PER_MINUTE,
                polling.cpuSeconds < IDLE_CPU_GOAL_S_PER_MINUTE ? "met" : "NOT MET");
    std::printf("  %-52s %7ld   (the simulated bus answers each transfer\n%58s through a socket)\n",
                "wake-ups a minute, the same", polling.wakeups, "");
    std::printf("  %-52s %7.3f s\n", "CPU time a minute, no poll due", between.cpuSeconds);
    std::printf("  %-52s %7ld\n", "wake-ups a minute, no poll due", between.wakeups);
    std::printf("  %-52s %7.2f MiB (goal at most %.0f MiB: %s)\n", "peak RSS, umockdev's preload included",
                mib(peak.peakKib), RSS_GOAL_MIB,
                mib(peak.peakKib) <= RSS_GOAL_MIB ? "met" : "NOT MET");
}

void fleet(MqttBroker& broker, MqttPeer& owner, const Settings& settings, const std::string& bin) {
    const std::string boot = broker.folder().file("veltrane.conf", "0:0:0:0:0:0\n");
    std::vector<pid_t> groups;
    for (int n = 1; n <= FLEET_SIZE; ++n) {
        const std::string name = "fleet" + std::to_string(n);
        const std::string config = bridgeConfig(broker, name, "poll_seconds = 5\n");
        // Each box of its own: veltrane_init wakes its controller, then the bridge runs on it.
        groups.push_back(spawn({bin + "/veltrane_sim", "--config", boot, "--", "sh", "-c",
                                "\"$1\"/veltrane_init >/dev/null && exec \"$1\"/veltrane_mqtt --config \"$2\"", "sh",
                                bin, config},
                               true));
    }
    for (int n = 1; n <= FLEET_SIZE; ++n)
        if (!owner.waitFor("veltrane/fleet" + std::to_string(n) + "/controller/state", "running",
                           std::chrono::seconds(120)))
            fail("fleet box " + std::to_string(n) + " did not come online");
    const double brokerBefore = usageOf(broker.pid()).cpuSeconds;
    const Clock::time_point begun = Clock::now();

    std::vector<double> roundTrips;
    int strays = 0;
    for (int round = 0; round < settings.fleetRounds; ++round) {
        const std::string port = "port" + std::to_string(round % 4 + 1);
        for (const char* value : {"ON", "OFF"}) {
            for (int n = 1; n <= FLEET_SIZE; ++n) {
                const std::string base = "veltrane/fleet" + std::to_string(n) + "/";
                std::vector<size_t> seen;
                for (int m = 1; m <= FLEET_SIZE; ++m)
                    seen.push_back(owner.on("veltrane/fleet" + std::to_string(m) + "/" + port + "/state").size());
                const Clock::time_point sent = Clock::now();
                owner.publish(base + port + "/set", value);
                if (!owner.waitFor(base + port + "/state", value)) fail("a fleet command got no state back");
                roundTrips.push_back(Milliseconds(Clock::now() - sent).count());
                // Only the commanded box may have published this port's state.
                for (int m = 1; m <= FLEET_SIZE; ++m)
                    if (m != n && owner.on("veltrane/fleet" + std::to_string(m) + "/" + port + "/state").size() !=
                                      seen[static_cast<size_t>(m - 1)])
                        ++strays;
            }
        }
    }
    owner.settle();
    const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    const double brokerCpu = usageOf(broker.pid()).cpuSeconds - brokerBefore;
    for (const pid_t group : groups) signalGroup(group, SIGTERM);
    for (const pid_t group : groups) reap(group);

    std::printf("Fleet: %d bridges, each on a simulated box of its own, on one broker; %zu commands\n", FLEET_SIZE,
                roundTrips.size());
    std::printf("  %-52s median %7.3f ms, 99th percentile %7.3f ms\n", "set published -> state received",
                median(roundTrips), percentile(roundTrips, 0.99));
    std::printf("  %-52s %7.3f s over %.1f s\n", "broker CPU time", brokerCpu, seconds);
    std::printf("  %-52s %d\n", "commands that reached another box", strays);
}

// A notification socket as systemd gives a service: the times of the
// watchdog pings, from a thread of its own.
class WatchdogClock {
public:
    WatchdogClock() : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        name_ = "veltrane-bench-notify-" + std::to_string(::getpid());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name_.data(), name_.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) fail("cannot bind a notification socket");
        timeval patience{0, 100000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        reader_ = std::thread([this] {
            char buffer[512];
            while (!done_) {
                const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
                if (n <= 0 || std::string(buffer, static_cast<size_t>(n)).find("WATCHDOG=1") == std::string::npos) continue;
                std::lock_guard<std::mutex> lock(mutex_);
                pings_.push_back(Clock::now());
            }
        });
    }
    ~WatchdogClock() {
        done_ = true;
        reader_.join();
        ::close(fd_);
    }
    std::string address() const { return "@" + name_; }
    // The longest gap between two pings from since on, and to now.
    double longestGapSeconds(Clock::time_point since) {
        std::lock_guard<std::mutex> lock(mutex_);
        Clock::time_point last = since;
        double longest = 0;
        for (const Clock::time_point ping : pings_) {
            if (ping < since) continue;
            longest = std::max(longest, std::chrono::duration<double>(ping - last).count());
            last = ping;
        }
        return std::max(longest, std::chrono::duration<double>(Clock::now() - last).count());
    }

private:
    int fd_;
    std::string name_;
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::vector<Clock::time_point> pings_;
    std::thread reader_;
};

// From SIGTERM to the exit of the bridge, in milliseconds.
double stopTime(sim::Launch& bridge) {
    const Clock::time_point sent = Clock::now();
    ::kill(bridge.pid(), SIGTERM);
    bridge.wait();
    return Milliseconds(Clock::now() - sent).count();
}

void printStop(const char* what, double ms) {
    std::printf("  %-52s %7.1f ms (goal under %.0f ms: %s)\n", what, ms, STOP_GOAL_MS, ms < STOP_GOAL_MS ? "met" : "NOT MET");
}

// What each output was sent last in a burst of count commands, round the outputs.
std::string burstValue(const box::Output& output, int n) {
    if (output.kind == box::OutputKind::PowerPort) return n % 2 == 0 ? "ON" : "OFF";
    return std::to_string(n % 101);
}

void burst(MqttBroker& broker, MqttPeer& owner, const Settings& settings, const std::string& bin) {
    WatchdogClock watchdog;
    ::setenv("NOTIFY_SOCKET", watchdog.address().c_str(), 1);
    ::setenv("WATCHDOG_USEC", std::to_string(WATCHDOG_USEC).c_str(), 1);
    const std::string config = bridgeConfig(broker, "box", "poll_seconds = 3600\nvoltage_seconds = 3600\n");
    const std::string log = broker.folder().path() + "/burst.log";
    sim::LaunchOptions options;
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    options.stdoutFd = out;
    owner.publish("veltrane/box/availability", "", true);
    sim::Launch bridge({bin + "/veltrane_mqtt", "--config", config}, options);
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    if (!owner.waitFor("veltrane/box/availability", "online")) fail("the burst's bridge did not come online");
    owner.settle();

    MqttPeer sender(broker, OWNER_USER);
    if (!sender.connect({})) fail("cannot log in to the broker: " + sender.error());
    const size_t outputs = box::OUTPUTS.size();
    const Clock::time_point begun = Clock::now();
    for (int n = 0; n < settings.burst; ++n) {
        const box::Output& output = box::OUTPUTS[static_cast<size_t>(n) % outputs];
        sender.publish("veltrane/box/" + std::string(output.key) + "/set", burstValue(output, n / static_cast<int>(outputs)));
    }
    sender.settle();
    bool allLast = true;
    const int rounds = settings.burst / static_cast<int>(outputs);
    for (const auto& output : box::OUTPUTS) {
        const std::string last = burstValue(output, rounds - 1);
        const std::string state = output.kind == box::OutputKind::PowerPort ? last : last + ".0";
        allLast = owner.waitFor("veltrane/box/" + std::string(output.key) + "/state", state, std::chrono::seconds(120)) && allLast;
    }
    const double settled = std::chrono::duration<double>(Clock::now() - begun).count();
    const double gap = watchdog.longestGapSeconds(begun);
    const double stopped = stopTime(bridge);
    ::close(out);
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    std::printf("A burst: %d commands for the six outputs at once, with the watchdog at %.0f s\n", rounds * static_cast<int>(outputs),
                WATCHDOG_USEC / 1e6);
    std::printf("  %-52s %zu carried out, %zu dropped for their age\n", "commands", count("switching") + count("setting"),
                count("Dropped"));
    std::printf("  %-52s %s, after %.2f s\n", "every output at the last command sent for it", allLast ? "yes" : "NO", settled);
    // The bridge pings every half of the watchdog's time: a gap of that, give
    // or take the timer's tenth, is a loop that was never held up.
    const double half = WATCHDOG_USEC / 2e6;
    std::printf("  %-52s %7.2f s (goal half the watchdog, %.1f s, within a tenth: %s)\n",
                "longest gap between watchdog pings", gap, half, gap <= half * 1.1 ? "met" : "NOT MET");
    printStop("SIGTERM to exit, after the burst", stopped);
}

// How long the bridge takes from SIGTERM to its exit, connected and while
// its TCP connect goes unanswered: to a listener whose accept queue is
// full, which drops further attempts as a broker's host under a flood does.
void measureStopTimes(MqttBroker& broker, MqttPeer& owner, const std::string& bin) {
    sim::LaunchOptions quiet;
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    quiet.stdoutFd = devNull;
    owner.publish("veltrane/box/availability", "", true);
    {
        sim::Launch bridge({bin + "/veltrane_mqtt", "--config", bridgeConfig(broker, "box", "")}, quiet);
        if (!owner.waitFor("veltrane/box/availability", "online")) fail("the bridge did not come online");
        printStop("SIGTERM to exit, connected", stopTime(bridge));
    }
    const int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(full, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(full, 0) != 0 ||
        ::getsockname(full, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail("cannot make a listener");
    std::vector<int> fillers;
    for (int n = 0; n < 4; ++n) {
        fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    {
        const std::string config = broker.folder().file(
            "unreached.conf", "host = 127.0.0.1\nport = " + std::to_string(ntohs(address.sin_port)) + "\ndevice_id = box\n");
        sim::Launch bridge({bin + "/veltrane_mqtt", "--config", config}, quiet);
        // Well into its first attempt.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        printStop("SIGTERM to exit, a TCP connect unanswered", stopTime(bridge));
    }
    for (const int filler : fillers) ::close(filler);
    ::close(full);
    ::close(devNull);
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--short") == 0) {
            settings = {20, 12, 1, 2000};
        } else {
            std::fprintf(stderr, "usage: veltrane_mqtt_bench [--short]\n");
            return 2;
        }
    }
    const std::string bin = startBench(argv);
    sim::SimulatedBox box;
    box.setInputVoltage(12.0);
    {
        sim::LaunchOptions wake;
        const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        wake.stdoutFd = devNull;
        bootBox(box, bin, "0:0:0:0:0:0\n", wake);
        ::close(devNull);
    }
    std::vector<std::string> fleetUsers;
    for (int n = 1; n <= FLEET_SIZE; ++n) fleetUsers.push_back("fleet" + std::to_string(n));
    MqttBroker broker(fleetUsers);
    if (!broker.error().empty()) fail(broker.error());
    MqttPeer owner(broker, OWNER_USER);
    if (!owner.connect({"veltrane/#"})) fail("cannot log in to the broker: " + owner.error());

    std::printf("veltrane_mqtt benchmark: mosquitto on loopback, programs from %s\n\n", bin.c_str());
    Usage bridgeUsage;
    latency(box, broker, owner, settings, bin, bridgeUsage);
    std::printf("  %-52s %7.2f MiB\n\n", "peak RSS of the bridge after the commands", mib(bridgeUsage.peakKib));
    idle(broker, owner, settings, bin);
    std::printf("\n");
    burst(broker, owner, settings, bin);
    measureStopTimes(broker, owner, bin);
    std::printf("\n");
    fleet(broker, owner, settings, bin);
    return 0;
}
