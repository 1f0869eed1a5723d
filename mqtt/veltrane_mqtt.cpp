// veltrane_mqtt: the box on an MQTT broker, for as long as it runs. The
// client's network thread talks to the broker; this thread waits on what it
// hands over, the stop signals and the next timer, pings the watchdog and
// makes every bus transfer, each command and reading under the bus lock, so
// the command-line programs keep working beside it. A lock that another
// program holds is tried again from here, never waited for in a call.
#include "BoxBridge.h"
#include "MosquittoClient.h"
#include "MqttConfig.h"
#include "common/BoxWiring.h"
#include "common/CommandLine.h"
#include "common/Daemon.h"
#include "common/OutputLine.h"
#include "common/ProgramStart.h"
#include "common/SafeText.h"
#include "common/Version.h"
#include "common/WaitTime.h"

#include <poll.h>

#include <string>

namespace {

// A clean stop ends within a second even when the broker does not answer.
constexpr std::chrono::milliseconds STOP_WAIT{800};

constexpr int CONFIG = 'c';
constexpr int CHECK = 256;

const CommandLineProgram PROGRAM = {
    "veltrane_mqtt",
    "Usage: veltrane_mqtt [--config FILE] [--check]\n"
    "   keeps the box on the MQTT broker that the configuration names\n"
    "   --config FILE  reads FILE instead of /etc/veltrane-mqtt.conf\n"
    "   --check        reads the configuration, says what it would connect to and exits,\n"
    "                  touching neither the broker nor the bus\n"
    "   --help, -h     this text\n"
    "   --version      the program's version\n",
    stdout,
    -1,
};

// Waits for the client's events, a stop signal (unless signals is -1) or
// due, and hands the events to the bridge: whether a stop arrived.
bool waitForWork(BoxBridge& bridge, int signals, Clock::time_point due) {
    pollfd fds[2] = {{bridge.eventFd(), POLLIN, 0}, {signals, POLLIN, 0}};
    const nfds_t count = signals >= 0 ? 2 : 1;
    if (poll(fds, count, millisecondsUntil(due, Clock::now())) < 0) return false;
    if ((fds[0].revents & POLLIN) != 0) bridge.actOnEvents();
    return count == 2 && (fds[1].revents & POLLIN) != 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (startProgram() != 0) return -1;
    std::string configPath = box::MQTT_CONFIG_PATH;
    bool checkOnly = false;
    const auto onOption = [&](int key, const char* value) -> std::optional<int> {
        if (key == CONFIG)
            configPath = value;
        else
            checkOnly = true;
        return std::nullopt;
    };
    std::vector<std::string> operands;
    if (const auto status = parseCommandLine(argc, argv, PROGRAM,
                                             {{"config", CONFIG, OptionValue::Required}, {"check", CHECK, OptionValue::None}},
                                             onOption, operands))
        return *status;
    if (!operands.empty())
        return refuseCommandLine(PROGRAM, "Unknown argument \"" + safe::text(operands.front()) +
                                              "\": give --config FILE, --check, --help or --version");

    MqttConfig config;
    OutputNames names;
    std::string reason;
    if (!loadMqttConfig(configPath, box::NAMES_CONFIG_PATH, config, names, reason)) {
        sayLine(reason);
        return -1;
    }
    const std::vector<std::string> warnings = configWarnings(config);
    if (checkOnly) {
        for (const std::string& line : describeConfig(config)) sayLine(line);
        if (names.any()) sayLine("names: " + names.list());
        for (const std::string& line : warnings) sayLine(line);
        return 0;
    }
    sayLine(std::string("veltrane_mqtt ") + VELTRANE_VERSION + " speaking MQTT 5, configuration " +
            configPath);
    for (const std::string& line : warnings) sayLine(line);

    // Every stop request arrives through a descriptor, between two pieces of
    // work: a bus operation that has started is always finished. Held before
    // the network thread starts, which inherits the mask.
    Daemon daemon;
    if (!daemon.failure().empty()) {
        sayLine(daemon.failure());
        return -1;
    }

    MosquittoLibrary library;
    BoxBridge bridge(config, names, daemon.requests());
    const std::string failure = bridge.startConnecting();
    if (!failure.empty()) {
        sayLine(failure);
        return -1;
    }
    daemon.ready();

    // Each turn hands on a bounded part of what the broker sent and makes at
    // most one bus session, so the watchdog is pinged on time whatever waits.
    for (;;) {
        const Clock::time_point now = Clock::now();
        daemon.keepAlive(now);
        if (waitForWork(bridge, daemon.signals(), daemon.wake(bridge.nextDue(now))) && daemon.takeStop() != 0)
            break;
        bridge.tick(Clock::now());
    }

    daemon.stopping();
    bridge.beginStop();
    // Half the time for the broker to acknowledge "offline", the rest to end the connection.
    const Clock::time_point giveUp = Clock::now() + STOP_WAIT / 2;
    for (Clock::time_point now = Clock::now(); !bridge.offlineAnswered() && now < giveUp; now = Clock::now())
        waitForWork(bridge, -1, giveUp);
    bridge.finish();
    sayLine("Stopped");
    return 0;
}
