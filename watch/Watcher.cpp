#include "Watcher.h"

#include "box/BoxStatus.h"
#include "box/OutputLabel.h"
#include "box/PortSwitch.h"
#include "bus/BusSession.h"
#include "common/AtomicFile.h"
#include "common/GuardState.h"
#include "common/OutputLine.h"
#include "common/StopSignals.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace {

// How soon a port that could not be switched on at the end of its cycle is
// tried again, and how often the guard's state is read while it holds one off.
constexpr std::chrono::seconds SWITCH_ON_RETRY{1};

std::string count(int32_t number, const char* one, const char* many) {
    return std::to_string(number) + " " + (number == 1 ? one : many);
}

}  // namespace

Watcher::Watcher(const WatchConfig& config, const OutputNames& names, std::string statePath,
                 std::string guardStatePath, const CurlLibrary* curl)
    : config_(config),
      statePath_(std::move(statePath)),
      guardStatePath_(std::move(guardStatePath)),
      checks_(std::chrono::seconds(config.timeoutSeconds), curl) {
    for (const WatchedPort& watched : config.ports) {
        Port port;
        port.watched = watched;
        port.label = box::outputLabel(names, *watched.output);
        port.state.output = watched.output;
        port.state.check = watched.check.text;
        ports_.push_back(port);
    }
}

int32_t Watcher::portNumber(const Port& port) const { return port.watched.output->channel + box::FIRST_POWER_PORT; }

void Watcher::say(const Port& port, const std::string& text) const { sayLine(port.label + ": " + text); }

std::optional<bool> Watcher::portOn(Port& port) {
    BusSession bus;
    box::OutputReading reading;
    if (bus.open() != 0 || box::readOutput(bus, *port.watched.output, reading) != 0) {
        const std::string failure = describeBusFailure(bus.getLastFailure());
        if (failure != port.readFailure) say(port, "cannot read the port: " + failure);
        port.readFailure = failure;
        return std::nullopt;
    }
    port.readFailure.clear();
    return box::outputDrivenOn(reading.sleeping, reading.state);
}

void Watcher::start(Clock::time_point now) {
    WatchState last;
    std::string reason;
    const StateFileRead file = readWatchState(statePath_, last, reason);
    if (file == StateFileRead::Faulty) sayLine(reason + ": starting afresh");
    for (const WatchPortState& before : last.ports) {
        Port* port = nullptr;
        for (Port& candidate : ports_)
            if (candidate.watched.output == before.output) port = &candidate;
        if (before.cycling) {
            // Only a run that could not switch it on again (SIGKILL, a
            // crash) leaves a port off in the middle of its cycle.
            const int32_t number = before.output->channel + box::FIRST_POWER_PORT;
            sayLine(std::string(before.output->label) + ": the last run ended while it was off for a cycle: switching it on");
            box::cycleSwitch(number, true, [](const std::string& line, int) { sayLine(line); });
        }
        if (port == nullptr || before.check != port->state.check) continue;
        port->state.cyclesInRow = before.cyclesInRow;
        port->state.cycles = before.cycles;
        port->state.lastCycle = before.lastCycle;
        port->state.gaveUp = before.gaveUp;
    }
    for (Port& port : ports_) {
        port.nextCheck = now;
        port.graceUntil = now + std::chrono::seconds(config_.graceSeconds);
    }
    writeState();
}

void Watcher::tick(Clock::time_point now) {
    for (const CheckOutcome& outcome : checks_.finished(now)) checked(ports_[outcome.id], outcome, now);
    for (size_t i = 0; i < ports_.size(); ++i) {
        Port& port = ports_[i];
        if (port.state.cycling) {
            if (now >= port.cycleEnd) endCycle(port, now);
        } else if (now >= port.nextCheck && !checks_.running(i)) {
            port.nextCheck = now + std::chrono::seconds(config_.intervalSeconds);
            beginCheck(port, now);
        }
    }
}

Clock::time_point Watcher::nextDue() const {
    Clock::time_point due = checks_.nextDeadline();
    for (const Port& port : ports_) due = std::min(due, port.state.cycling ? port.cycleEnd : port.nextCheck);
    return due;
}

void Watcher::beginCheck(Port& port, Clock::time_point now) {
    const std::optional<bool> on = portOn(port);
    if (!on) return;
    if (!*on) {
        if (!port.paused) {
            say(port, "off: not watched until it is on again");
            port.paused = true;
            port.state.failures = 0;
            writeState();
        }
        return;
    }
    if (port.paused) {
        // Switched on again by its owner: its device starts as after a cycle.
        say(port, "on again: watched again");
        port.paused = false;
        port.graceUntil = now + std::chrono::seconds(config_.graceSeconds);
    }
    checks_.start(static_cast<size_t>(&port - ports_.data()), port.watched.check, now);
}

void Watcher::checked(Port& port, const CheckOutcome& outcome, Clock::time_point now) {
    // Switched off while its check ran: the next check finds it off.
    if (port.paused || port.state.cycling) return;
    WatchPortState& state = port.state;
    const std::string& check = port.watched.check.text;
    if (outcome.answered) {
        if (state.failures > 0 || state.cyclesInRow > 0 || state.gaveUp)
            say(port, check + " answers again" +
                          (state.cyclesInRow > 0 ? " after " + count(state.cyclesInRow, "cycle", "cycles") : ""));
        const bool changed = state.answering != true || state.failures || state.cyclesInRow || state.gaveUp;
        state.answering = true;
        state.failures = 0;
        state.cyclesInRow = 0;
        state.gaveUp = false;
        if (changed) writeState();
        return;
    }
    const bool wasAnswering = state.answering != false;
    state.answering = false;
    // In the grace time after a start or a cycle the device may still be
    // booting: its failures do not count.
    if (now < port.graceUntil) {
        if (wasAnswering) writeState();
        return;
    }
    if (++state.failures == 1) say(port, check + ": " + outcome.reason);
    if (state.failures >= config_.failures) {
        if (state.cyclesInRow < config_.maxCycles) {
            beginCycle(port, now);
        } else if (!state.gaveUp) {
            state.gaveUp = true;
            say(port, "no answer from " + check + " after " + count(state.cyclesInRow, "cycle", "cycles") +
                          " in a row: giving up until it answers; the port stays on");
        }
    }
    writeState();
}

void Watcher::beginCycle(Port& port, Clock::time_point now) {
    // Its owner may have switched it off while the check ran.
    const std::optional<bool> on = portOn(port);
    if (!on || !*on) return;
    WatchPortState& state = port.state;
    say(port, "no answer from " + port.watched.check.text + " for " + count(state.failures, "check", "checks") +
                  ": power-cycling it, off for " + std::to_string(config_.offSeconds) + " s");
    if (box::cycleSwitch(portNumber(port), false, [&](const std::string& line, int) { say(port, line); }) != 0)
        return;
    state.cycling = true;
    state.failures = 0;
    ++state.cyclesInRow;
    ++state.cycles;
    state.lastCycle = std::time(nullptr);
    port.cycleStart = now;
    port.cycleEnd = now + std::chrono::seconds(config_.offSeconds);
    writeState();
}

// The guard skips an output that is off already, as a port in its cycle is:
// had the guard begun to shed meanwhile, it might have shed this port too,
// and it would not bring it back. Whether it has, the watcher cannot tell.
bool Watcher::guardBeganShedding(const Port& port) const {
    GuardState guard;
    std::string reason;
    return readGuardState(guardStatePath_, guard, reason) == StateFileRead::Read && guard.shedding() &&
           port.state.lastCycle && *guard.shedSince >= *port.state.lastCycle;
}

void Watcher::endCycle(Port& port, Clock::time_point now) {
    if (guardBeganShedding(port)) {
        if (!port.heldForGuard)
            say(port, "the battery guard began to shed during its cycle: kept off until the guard brings its loads "
                      "back");
        port.heldForGuard = true;
        port.cycleEnd = now + SWITCH_ON_RETRY;
        return;
    }
    if (box::cycleSwitch(portNumber(port), true, [&](const std::string& line, int) { say(port, line); }) != 0) {
        port.cycleEnd = now + SWITCH_ON_RETRY;
        return;
    }
    port.state.cycling = false;
    port.heldForGuard = false;
    port.graceUntil = now + std::chrono::seconds(config_.graceSeconds);
    port.nextCheck = now + std::chrono::seconds(config_.intervalSeconds);
    const auto off = std::chrono::duration_cast<std::chrono::seconds>(now - port.cycleStart).count();
    say(port, "on again after " + std::to_string(off) + " s off (" +
                  count(port.state.cyclesInRow, "cycle", "cycles") + " in a row of at most " +
                  std::to_string(config_.maxCycles) + ")");
    writeState();
}

void Watcher::stop(int signal) {
    checks_.cancelAll();
    for (Port& port : ports_) {
        if (!port.state.cycling) continue;
        say(port, "stopped by " + signalName(signal) + " during its cycle: switching it on");
        if (box::cycleSwitch(portNumber(port), true, [&](const std::string& line, int) { say(port, line); }) == 0)
            port.state.cycling = false;
    }
    writeState();
}

void Watcher::writeState() {
    WatchState state;
    for (const Port& port : ports_) state.ports.push_back(port.state);
    std::string error;
    if (writeFileAtomically(statePath_, formatWatchState(state), error) == 0) {
        stateFailure_.clear();
        return;
    }
    if (error != stateFailure_) sayLine(error);
    stateFailure_ = error;
}
