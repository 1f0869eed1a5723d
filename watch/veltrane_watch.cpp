// veltrane_watch: checks the devices on the watched power ports and
// power-cycles a port whose device stops answering, for as long as it runs.
// One thread waits on the checks in flight, the stop signals and the next
// timer; the bus is touched only to read a port after a failed check (and
// to switch it off in the same session when its cycle is due) and for the
// on switch, each under the bus lock, which is tried without waiting in a
// call, so the command-line programs keep working beside it, and neither a
// lock held long nor a device or resolver that never answers keeps the
// watchdog, the other ports or a stop waiting.
#include "CurlLibrary.h"
#include "WatchConfig.h"
#include "Watcher.h"
#include "WatcherLock.h"
#include "box/OutputLabel.h"
#include "common/BoxWiring.h"
#include "common/CommandLine.h"
#include "common/Daemon.h"
#include "common/OutputLine.h"
#include "common/ProgramStart.h"
#include "common/SafeText.h"
#include "common/ScopedDescriptor.h"
#include "common/Version.h"

#include <algorithm>
#include <string>

namespace {

enum OptionKey { CONFIG = 'c', STATE = 256, GUARD_STATE, CHECK };

const CommandLineProgram PROGRAM = {
    "veltrane_watch",
    "Usage: veltrane_watch [--config FILE] [--state FILE] [--guard-state FILE] [--check]\n"
    "   checks the devices on the watched power ports and power-cycles a port\n"
    "   whose device stops answering\n"
    "   --config FILE       reads FILE instead of /etc/veltrane-watch.conf\n"
    "   --state FILE        keeps the state in FILE instead of /run/veltrane/watch.state\n"
    "   --guard-state FILE  the battery guard's state (default /var/lib/veltrane/guard.state)\n"
    "   --check             reads the configuration, says what it would watch and exits,\n"
    "                       touching neither the bus nor a device nor the state file\n"
    "   --help, -h          this text\n"
    "   --version           the program's version\n",
    stdout,
    -1,
};

struct Options {
    std::string config = box::WATCH_CONFIG_PATH;
    std::string state = box::WATCH_STATE_PATH;
    std::string guardState = box::GUARD_STATE_PATH;
    bool check = false;
};

std::string portsText(size_t count) { return std::to_string(count) + (count == 1 ? " port" : " ports"); }

}  // namespace

int main(int argc, char** argv) {
    if (startProgram() != 0) return -1;
    Options options;
    const auto onOption = [&](int key, const char* value) -> std::optional<int> {
        if (key == CONFIG) options.config = value;
        else if (key == STATE) options.state = value;
        else if (key == GUARD_STATE) options.guardState = value;
        else options.check = true;
        return std::nullopt;
    };
    std::vector<std::string> operands;
    if (const auto status = parseCommandLine(argc, argv, PROGRAM,
                                             {{"config", CONFIG, OptionValue::Required},
                                              {"state", STATE, OptionValue::Required},
                                              {"guard-state", GUARD_STATE, OptionValue::Required},
                                              {"check", CHECK, OptionValue::None}},
                                             onOption, operands))
        return *status;
    if (!operands.empty())
        return refuseCommandLine(PROGRAM, "Unknown argument \"" + safe::text(operands.front()) +
                                              "\": give --config FILE, --state FILE, --guard-state FILE, --check, "
                                              "--help or --version");

    WatchConfig config;
    OutputNames names;
    std::string reason;
    if (!loadWatchConfig(options.config, box::NAMES_CONFIG_PATH, config, names, reason)) {
        sayLine(reason);
        return -1;
    }
    if (options.check) {
        if (config.ports.empty()) sayLine("Nothing is watched in " + options.config);
        for (const WatchedPort& port : config.ports) sayLine(box::outputLabel(names, *port.output) + ": " + port.check.text);
        return 0;
    }

    // Before any bus access: a second watcher would undo the first's cycles.
    ScopedDescriptor lock(-1);
    if (lockWatcher(options.state, lock, reason) != 0) {
        sayLine(reason);
        return -1;
    }

    const CurlLibrary* curl = nullptr;
    if (std::any_of(config.ports.begin(), config.ports.end(),
                    [](const WatchedPort& port) { return port.check.kind == WatchCheck::Kind::Http; })) {
        curl = loadCurlLibrary(reason);
        if (curl == nullptr) {
            sayLine(reason + ": the HTTP checks cannot be made");
            return -1;
        }
    }

    // Every signal that would end the program arrives through a descriptor,
    // between two pieces of work: a port that is off for a cycle is switched
    // on before the program ends, and a switch that has begun is finished.
    // Held before libcurl or a lookup starts a thread, which inherits the mask.
    Daemon daemon;
    if (!daemon.failure().empty()) {
        sayLine(daemon.failure());
        return -1;
    }

    sayLine(std::string("veltrane_watch ") + VELTRANE_VERSION + " watching " + portsText(config.ports.size()) +
            ", configuration " + options.config);
    for (const WatchedPort& port : config.ports) sayLine(box::outputLabel(names, *port.output) + ": watched by " + port.check.text);
    Watcher watcher(config, names, options.state, options.guardState, curl);
    if (watcher.start(Clock::now()) != 0) return -1;
    daemon.ready();

    // A stop lets the loop run on until every port off for a cycle is on again.
    int stop = 0;
    for (;;) {
        const Clock::time_point now = Clock::now();
        daemon.keepAlive(now);
        watcher.tick(now);
        if (watcher.stopped()) break;
        if (watcher.checks().wait(daemon.signals(), daemon.wake(watcher.nextDue()))) {
            const int taken = daemon.takeStop();
            if (taken != 0 && stop == 0) {
                stop = taken;
                daemon.stopping();
                watcher.beginStop(stop);
            }
        }
    }
    sayLine("Stopped by " + signalName(stop));
    // A port left off is a failure, so that the unit starts the watcher again.
    return watcher.stopResult();
}
