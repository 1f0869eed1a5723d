// Benchmark of a fleet of veltrane_mqtt bridges on one mosquitto on
// loopback, each bridge on a simulated box of its own (veltrane_sim, after
// veltrane_init has woken its controller):
//
// - a command's round trip: an owner's client publishes a set and waits for
//   the state, box after box; the median and 99th percentile, and whether
//   any command reached another box;
// - the broker's CPU time while the fleet only polls, per box and minute;
// - a broker restart: the time until every box is back online (its
//   availability "online" again, to a client that connects at once), and
//   the most messages that a client of everything (as Home Assistant is)
//   got in one second meanwhile, with the retry delays and Home
//   Assistant's answer jittered and without. Each figure comes from a
//   client subscribed to no more than it needs: mosquitto keeps at most
//   1000 messages queued for one client (max_queued_messages) and drops
//   the rest.
//
// The long form runs 300 bridges; --short runs 10, --boxes N any number.
// With --stand-ins, each box is a lighter stand-in instead: an MQTT client
// in a process of the bench's own (200 a process) that does at the broker what a bridge does (its login
// with a Last Will, its seven subscriptions, its nine discovery
// configurations and ten removals, its thirteen retained states and
// availabilities at each connection, a state for each command) and no bus
// work, so that the broker can be measured with more boxes than the
// machine holds simulated boxes for.
// Figures are reported and never fail the run: the exit status is 0 once
// everything ran.
#include "BenchStart.h"
#include "BrokerBench.h"
#include "ProcessUsage.h"
#include "common/BoxWiring.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using Milliseconds = std::chrono::duration<double, std::milli>;

// A box that is not back by then is counted as missing.
constexpr std::chrono::seconds BACK_PATIENCE{240};
constexpr std::chrono::seconds START_PATIENCE{300};

struct Settings {
    int boxes = 300;
    int rounds = 2;
    int idleSeconds = 60;
    bool standIns = false;
};

// A bridge's discovery configurations and their size, as the stand-ins send them.
constexpr int DISCOVERY_CONFIGS = 9;
// The eight of the earlier layout and the PWM outputs' two of the other form.
constexpr int EARLIER_CONFIGS = 10;
constexpr size_t CONFIG_BYTES = 700;
// At most this many boxes get the round-trip commands.
constexpr int ROUND_TRIP_BOXES = 300;

std::string boxName(int n) { return "fleet" + std::to_string(n); }

// A stand-in for one bridge at the broker.
class StandIn {
public:
    StandIn(int port, const std::string& box, bool jitter)
        : base_("veltrane/" + box + "/"), box_(box), client_("veltrane-" + box) {
        client_.setLogin(box, testPassword(box));
        client_.setWill(base_ + "availability", "offline");
        client_.setJitter(jitter);
        client_.start("127.0.0.1", port, 60);
    }
    int eventFd() const { return client_.eventFd(); }

    // As a bridge: its subscriptions and retained states once connected,
    // a state for every command.
    void answerEvents() {
        for (const MqttEvent& event : client_.takeEvents()) {
            if (event.kind == MqttEvent::Kind::Connected) greetBroker();
            if (event.kind == MqttEvent::Kind::Message) echoCommand(event.message);
            if (event.kind == MqttEvent::Kind::Published && event.mid == onlineMessage_)
                online_ = Clock::now().time_since_epoch().count();
        }
    }
    // When the broker last took its "online", on the steady clock; 0 before.
    Clock::rep online() const { return online_; }

private:
    void greetBroker() {
        for (const auto& output : box::OUTPUTS) client_.subscribe(base_ + output.key + "/set");
        client_.subscribe("homeassistant/status");
        for (int n = 0; n < EARLIER_CONFIGS; ++n)
            client_.publish("homeassistant/switch/" + box_ + "/earlier" + std::to_string(n) + "/config", "", true);
        for (int n = 0; n < DISCOVERY_CONFIGS; ++n)
            client_.publish("homeassistant/switch/" + box_ + "/veltrane_" + box_ + "_" + std::to_string(n) + "/config",
                            std::string(CONFIG_BYTES, 'x'), true);
        for (const auto& output : box::OUTPUTS)
            client_.publish(base_ + output.key + "/state", output.kind == box::OutputKind::PowerPort ? "OFF" : "0.0", true);
        client_.publish(base_ + "controller/state", "running", true);
        client_.publish(base_ + "voltage/state", "12.00", true);
        client_.publish(base_ + "guard/attributes", "{\"shed\": [], \"shed_names\": [], \"since\": null}", true);
        for (const char* part : {"controller", "voltage", "guard"}) client_.publish(base_ + part + "/availability", "online", true);
        int mid = 0;
        client_.publish(base_ + "availability", "online", true, &mid);
        onlineMessage_ = mid;
    }
    void echoCommand(const MqttMessage& message) {
        const size_t set = message.topic.rfind("/set");
        if (set == std::string::npos || set + 4 != message.topic.size()) return;
        client_.publish(message.topic.substr(0, set) + "/state", message.payload, true);
    }

    int onlineMessage_ = 0;
    std::atomic<Clock::rep> online_{0};
    std::string base_;
    std::string box_;
    MosquittoClient client_;
};

// A process's share of the stand-ins: libmosquitto's loop waits with
// select(), which takes no descriptor above 1023, so one process holds a
// couple of hundred clients at most.
constexpr int STAND_INS_A_PROCESS = 200;
constexpr const char* STAND_IN_GROUP = "--stand-in-group";

// The stand-ins first to first + count - 1 in this process, their events
// handed on by a thread of their own. Each "online" the broker takes is
// written to standard output as "N TICKS" (the steady clock's, which every
// process on the machine shares) until standard input ends.
int runStandInGroup(int port, int first, int count, bool jitter) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    MosquittoLibrary library;
    std::vector<std::unique_ptr<StandIn>> boxes;
    for (int n = first; n < first + count; ++n) boxes.push_back(std::make_unique<StandIn>(port, boxName(n), jitter));
    std::vector<pollfd> fds = {{STDIN_FILENO, POLLIN, 0}};
    for (const auto& standIn : boxes) fds.push_back({standIn->eventFd(), POLLIN, 0});
    std::vector<Clock::rep> told(boxes.size(), 0);
    for (;;) {
        if (::poll(fds.data(), fds.size(), 50) < 0) continue;
        if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
            char byte = 0;
            if (::read(STDIN_FILENO, &byte, 1) <= 0) return 0;
        }
        for (size_t i = 1; i < fds.size(); ++i)
            if ((fds[i].revents & POLLIN) != 0) boxes[i - 1]->answerEvents();
        for (size_t i = 0; i < boxes.size(); ++i) {
            if (boxes[i]->online() == told[i]) continue;
            told[i] = boxes[i]->online();
            std::printf("%d %lld\n", first + static_cast<int>(i), static_cast<long long>(told[i]));
        }
    }
}

// The stand-ins of a fleet, in processes of this program's own.
class StandIns {
public:
    StandIns(const MqttBroker& broker, int boxes, bool jitter) : online_(static_cast<size_t>(boxes) + 1) {
        for (int first = 1; first <= boxes; first += STAND_INS_A_PROCESS) {
            const int count = std::min(STAND_INS_A_PROCESS, boxes - first + 1);
            int toChild[2];
            int fromChild[2];
            if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) fail("cannot make a pipe");
            const pid_t child = ::fork();
            if (child == 0) {
                ::dup2(toChild[0], STDIN_FILENO);
                ::dup2(fromChild[1], STDOUT_FILENO);
                const std::string args[] = {std::to_string(broker.port()), std::to_string(first), std::to_string(count),
                                            jitter ? "1" : "0"};
                ::execl("/proc/self/exe", "veltrane_fleet_bench", STAND_IN_GROUP, args[0].c_str(), args[1].c_str(),
                        args[2].c_str(), args[3].c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            ::close(toChild[0]);
            ::close(fromChild[1]);
            if (child < 0) fail("cannot start stand-ins");
            children_.push_back({child, toChild[1], fromChild[0]});
        }
        reader_ = std::thread([this] {
            std::vector<pollfd> fds;
            for (const Child& child : children_) fds.push_back({child.output, POLLIN, 0});
            std::vector<std::string> pending(fds.size());
            while (!done_) {
                if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
                for (size_t i = 0; i < fds.size(); ++i) {
                    if ((fds[i].revents & POLLIN) == 0) continue;
                    char buffer[4096];
                    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                    if (n <= 0) continue;
                    pending[i].append(buffer, static_cast<size_t>(n));
                    for (size_t end; (end = pending[i].find('\n')) != std::string::npos; pending[i].erase(0, end + 1)) {
                        int box = 0;
                        long long ticks = 0;
                        if (std::sscanf(pending[i].c_str(), "%d %lld", &box, &ticks) == 2 && box > 0 &&
                            static_cast<size_t>(box) < online_.size())
                            online_[static_cast<size_t>(box)] = ticks;
                    }
                }
            }
        });
    }
    ~StandIns() {
        for (const Child& child : children_) ::close(child.input);
        for (const Child& child : children_) reap(child.pid);
        done_ = true;
        reader_.join();
        for (const Child& child : children_) ::close(child.output);
    }
    // The seconds from since until each stand-in's "online" was taken by
    // the broker, for those that have been since.
    std::vector<double> onlineAfter(Clock::time_point since) const {
        std::vector<double> times;
        for (size_t n = 1; n < online_.size(); ++n) {
            const Clock::time_point at{Clock::duration(online_[n].load())};
            if (at >= since) times.push_back(Seconds(at - since).count());
        }
        return times;
    }
    StandIns(const StandIns&) = delete;
    StandIns& operator=(const StandIns&) = delete;

private:
    struct Child {
        pid_t pid;
        int input;
        int output;
    };
    std::vector<Child> children_;
    std::vector<std::atomic<Clock::rep>> online_;
    std::atomic<bool> done_{false};
    std::thread reader_;
};

// The bridges of the fleet, each in a process group with its simulated box.
class Fleet {
public:
    Fleet(const MqttBroker& broker, const std::string& bin, int boxes, bool jitter, bool standIns) {
        if (standIns) {
            standIns_ = std::make_unique<StandIns>(broker, boxes, jitter);
            return;
        }
        const std::string boot = broker.folder().file("veltrane.conf", "0:0:0:0:0:0\n");
        for (int n = 1; n <= boxes; ++n) {
            const std::string config =
                bridgeConfig(broker, boxName(n), std::string("poll_seconds = 5\njitter = ") + (jitter ? "yes" : "no") + "\n");
            groups_.push_back(spawnTied({bin + "/veltrane_sim", "--config", boot, "--", "sh", "-c",
                                         "\"$1\"/veltrane_init >/dev/null && exec \"$1\"/veltrane_mqtt --config \"$2\"",
                                         "sh", bin, config},
                                        broker.folder().path() + "/" + boxName(n) + ".log", true));
        }
    }
    ~Fleet() {
        for (const pid_t group : groups_) ::kill(-group, SIGTERM);
        for (const pid_t group : groups_) reap(group);
    }
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    // The stand-ins, or null for bridges.
    const StandIns* standIns() const { return standIns_.get(); }

private:
    std::vector<pid_t> groups_;
    std::unique_ptr<StandIns> standIns_;
};

// Every box online: the stand-ins as the broker took their "online" (a
// client of thousands of availability topics at once would lose some).
void waitOnline(const MqttBroker& broker, MqttPeer& owner, const Fleet& fleet, int boxes, Clock::time_point since) {
    if (fleet.standIns() != nullptr) {
        const Clock::time_point deadline = Clock::now() + START_PATIENCE;
        while (fleet.standIns()->onlineAfter(since).size() < static_cast<size_t>(boxes) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (fleet.standIns()->onlineAfter(since).size() < static_cast<size_t>(boxes)) fail("stand-ins did not come online");
        return;
    }
    for (int n = 1; n <= boxes; ++n) {
        if (owner.waitFor("veltrane/" + boxName(n) + "/availability", "online", START_PATIENCE)) continue;
        std::ifstream log(broker.folder().path() + "/" + boxName(n) + ".log");
        fail("fleet box " + std::to_string(n) + " did not come online:\n" +
             std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>()));
    }
}

void roundTrips(const MqttBroker& broker, const Settings& settings) {
    // Subscribed to the two ports' states of those boxes alone: a client subscribed to
    // everything would have more queued for it at once than the broker
    // keeps for one client (max_queued_messages, 1000), and lose some.
    MqttPeer owner(broker, OWNER_USER);
    std::vector<std::string> filters;
    for (int n = 1; n <= std::min(settings.boxes, ROUND_TRIP_BOXES); ++n)
        for (const char* port : {"port1", "port2"}) filters.push_back("veltrane/" + boxName(n) + "/" + port + "/state");
    if (!owner.connect(filters)) fail("cannot log in: " + owner.error());
    std::vector<double> times;
    int strays = 0;
    for (int round = 0; round < settings.rounds; ++round) {
        const std::string port = "port" + std::to_string(round % 4 + 1);
        for (const char* value : {"ON", "OFF"}) {
            for (int n = 1; n <= std::min(settings.boxes, ROUND_TRIP_BOXES); ++n) {
                const std::string base = "veltrane/" + boxName(n) + "/";
                const size_t before = owner.messages().size();
                const Clock::time_point sent = Clock::now();
                owner.publish(base + port + "/set", value);
                if (!owner.waitFor(base + port + "/state", value)) fail("a fleet command got no state back");
                times.push_back(Milliseconds(owner.last(base + port + "/state")->received - sent).count());
                // Only the commanded box may have published this port's state since.
                const std::vector<MqttMessage>& all = owner.messages();
                for (size_t i = before; i < all.size(); ++i)
                    if (all[i].topic != base + port + "/state" && all[i].topic.size() > port.size() + 6 &&
                        all[i].topic.compare(all[i].topic.size() - port.size() - 6, std::string::npos, port + "/state") == 0)
                        ++strays;
            }
        }
    }
    std::printf("  %-56s median %7.2f ms, 99th percentile %7.2f ms (%zu commands)\n",
                "set published -> state received", median(times), percentile(times, 0.99), times.size());
    std::printf("  %-56s %d\n", "states from a box that was not commanded", strays);
}

void idleBroker(MqttBroker& broker, MqttPeer& owner, const Settings& settings) {
    owner.settle();
    const double before = usageOf(broker.pid()).cpuSeconds;
    std::this_thread::sleep_for(std::chrono::seconds(settings.idleSeconds));
    const double used = usageOf(broker.pid()).cpuSeconds - before;
    const double perMinute = used * 60.0 / settings.idleSeconds;
    std::printf("  %-56s %7.3f s a minute, %.2f ms a box\n", "broker CPU time, the fleet polling every 5 s", perMinute,
                perMinute * 1000.0 / settings.boxes);
    std::printf("  %-56s %7.2f MiB\n", "broker peak RSS", mib(usageOf(broker.pid()).peakKib));
}

// The broker restarted: how long until every box is back, and the busiest second.
void restart(MqttBroker& broker, const Fleet& fleet, const Settings& settings, const char* how) {
    broker.stop();
    if (!broker.start()) fail("the broker did not start again: " + broker.error());
    const Clock::time_point started = Clock::now();
    MqttPeer watcher(broker, OWNER_USER);
    if (!watcher.connect({"veltrane/+/availability"})) fail("cannot log in again: " + watcher.error());
    // Everything, as a Home Assistant on the broker gets it: past the
    // broker's queue for one client, it drops what it cannot pass on.
    MqttPeer everything(broker, OWNER_USER);
    if (!everything.connect({"veltrane/#", "homeassistant/#"})) fail("cannot log in again: " + everything.error());
    std::map<std::string, Clock::time_point> back;
    const Clock::time_point deadline = started + BACK_PATIENCE;
    size_t seen = 0;
    const auto allBack = [&] {
        if (fleet.standIns() != nullptr) return fleet.standIns()->onlineAfter(started).size() >= static_cast<size_t>(settings.boxes);
        return back.size() >= static_cast<size_t>(settings.boxes);
    };
    while (!allBack() && Clock::now() < deadline) {
        watcher.pump(std::chrono::milliseconds(50));
        const std::vector<MqttMessage>& all = watcher.messages();
        for (; seen < all.size(); ++seen)
            if (all[seen].payload == "online" && all[seen].topic.size() > 13 &&
                all[seen].topic.compare(all[seen].topic.size() - 13, std::string::npos, "/availability") == 0 &&
                std::count(all[seen].topic.begin(), all[seen].topic.end(), '/') == 2)
                back.emplace(all[seen].topic, all[seen].received);
    }
    watcher.settle();
    everything.pump(std::chrono::milliseconds(500));
    std::vector<double> times;
    for (const auto& entry : back) times.push_back(Seconds(entry.second - started).count());
    if (fleet.standIns() != nullptr) times = fleet.standIns()->onlineAfter(started);
    std::map<long, size_t> perSecond;
    for (const MqttMessage& message : everything.messages())
        ++perSecond[static_cast<long>(Seconds(message.received - started).count())];
    size_t busiest = 0;
    for (const auto& entry : perSecond) busiest = std::max(busiest, entry.second);
    std::printf("  %-56s all %d back in %6.2f s (the first %5.2f s, half %5.2f s)%s\n",
                (std::string("broker restarted, ") + how).c_str(), settings.boxes,
                times.empty() ? 0.0 : *std::max_element(times.begin(), times.end()),
                times.empty() ? 0.0 : *std::min_element(times.begin(), times.end()), median(times),
                times.size() == static_cast<size_t>(settings.boxes) ? "" : " NOT ALL BACK");
    std::printf("  %-56s %zu of %zu\n", "  most messages to a client of everything in a second, of all", busiest,
                everything.messages().size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], STAND_IN_GROUP) == 0)
        return runStandInGroup(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::strcmp(argv[5], "1") == 0);
    Settings settings;
    int boxes = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--short") == 0) {
            settings = {10, 1, 10, settings.standIns};
        } else if (std::strcmp(argv[i], "--stand-ins") == 0) {
            settings.standIns = true;
        } else if (std::strcmp(argv[i], "--boxes") == 0 && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
            boxes = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: veltrane_fleet_bench [--short] [--boxes N] [--stand-ins]\n");
            return 2;
        }
    }
    if (boxes > 0) settings.boxes = boxes;
    const std::string bin = programFolder();
    std::vector<std::string> users;
    for (int n = 1; n <= settings.boxes; ++n) users.push_back(boxName(n));
    MqttBroker broker(users);
    if (!broker.error().empty()) fail(broker.error());

    // Line by line, for a long run watched through a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (settings.standIns)
        std::printf("veltrane_mqtt fleet benchmark: %d stand-ins for bridges, in processes of the bench's own, "
                    "on one mosquitto on loopback\n",
                    settings.boxes);
    else
        std::printf("veltrane_mqtt fleet benchmark: %d bridges, each on a simulated box of its own, on one mosquitto "
                    "on loopback; programs from %s\n",
                    settings.boxes, bin.c_str());
    for (const bool jitter : {true, false}) {
        // A broker that keeps nothing from the fleet before.
        if (!jitter) {
            broker.stop();
            if (!broker.start()) fail("the broker did not start again: " + broker.error());
        }
        MqttPeer owner(broker, OWNER_USER);
        if (!owner.connect({"veltrane/+/availability"})) fail("cannot log in to the broker: " + owner.error());
        const Clock::time_point begun = Clock::now();
        Fleet fleet(broker, bin, settings.boxes, jitter, settings.standIns);
        waitOnline(broker, owner, fleet, settings.boxes, begun);
        std::printf("%s\n", jitter ? "With jitter (the default)" : "Without jitter (jitter = no)");
        std::printf("  %-56s %7.2f s\n", "all started and online", Seconds(Clock::now() - begun).count());
        if (jitter) {
            roundTrips(broker, settings);
            idleBroker(broker, owner, settings);
        }
        restart(broker, fleet, settings, jitter ? "with jitter" : "without jitter");
    }
    return 0;
}
