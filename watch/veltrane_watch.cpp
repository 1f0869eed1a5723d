// veltrane_watch: checks the devices on the watched power ports and
// power-cycles a port whose device stops answering, for as long as it runs.
// One thread waits on the checks in flight, the stop signals and the next
// timer; the bus is touched only to read a port before its check and for
// the two switches of a cycle, each under the bus lock, so the
// command-line programs keep working beside it.
#include "CurlLibrary.h"
#include "Watcher.h"
#include "box/OutputLabel.h"
#include "WatchConfig.h"
#include "common/BoxWiring.h"
#include "common/CommandLine.h"
#include "common/OutputLine.h"
#include "common/ProgramStart.h"
#include "common/SafeText.h"
#include "common/ScopedDescriptor.h"
#include "common/StopSignals.h"
#include "common/Version.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

enum OptionKey { CONFIG = 'c', STATE = 256, GUARD_STATE, CHECK };

const CommandLineProgram PROGRAM = {
    "veltrane_watch",
    "Usage : veltrane_watch [--config FILE] [--state FILE] [--guard-state FILE] [--check]\n"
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
    std::string reason;
    if (!loadWatchConfig(options.config, box::NAMES_CONFIG_PATH, config, reason)) {
        sayLine(reason);
        return -1;
    }
    OutputNames names;
    if (loadOutputNames(names, reason) != NAMES_OK) {
        sayLine(reason);
        return -1;
    }
    if (options.check) {
        if (config.ports.empty()) sayLine("Nothing is watched in " + options.config);
        for (const WatchedPort& port : config.ports) sayLine(box::outputLabel(names, *port.output) + ": " + port.check.text);
        return 0;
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
    const StopSignalsHeld held(StopHold::Request);
    const ScopedDescriptor signals(signalfd(-1, &held.requests(), SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals.ok()) {
        sayLine(std::string("Cannot wait for signals: ") + std::strerror(errno));
        return -1;
    }

    sayLine(std::string("veltrane_watch ") + VELTRANE_VERSION + " watching " + portsText(config.ports.size()) +
            ", configuration " + options.config);
    for (const WatchedPort& port : config.ports) sayLine(box::outputLabel(names, *port.output) + ": watched by " + port.check.text);
    Watcher watcher(config, names, options.state, options.guardState, curl);
    watcher.start(Clock::now());
    sd_notify(0, "READY=1");
    uint64_t watchdogUsec = 0;
    const bool watchdog = sd_watchdog_enabled(0, &watchdogUsec) > 0 && watchdogUsec > 0;
    const auto watchdogPeriod = std::chrono::microseconds(watchdogUsec / 2);
    Clock::time_point nextPing = Clock::now();

    int stop = 0;
    while (stop == 0) {
        const Clock::time_point now = Clock::now();
        if (watchdog && now >= nextPing) {
            sd_notify(0, "WATCHDOG=1");
            nextPing = now + watchdogPeriod;
        }
        watcher.tick(now);
        Clock::time_point due = watcher.nextDue();
        if (watchdog) due = std::min(due, nextPing);
        if (watcher.checks().wait(signals.fd(), due)) {
            signalfd_siginfo info{};
            if (read(signals.fd(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                stop = static_cast<int>(info.ssi_signo);
        }
    }
    sd_notify(0, "STOPPING=1");
    watcher.stop(stop);
    sayLine("Stopped by " + signalName(stop));
    return 0;
}
