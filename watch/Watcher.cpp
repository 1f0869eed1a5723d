#include "Watcher.h"

#include "box/BoxStatus.h"
#include "box/OutputLabel.h"
#include "common/AtomicFile.h"
#include "common/BusLock.h"
#include "common/GuardState.h"
#include "common/OutputLine.h"
#include "common/StopSignals.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// How soon a port that could not be switched on at the end of its cycle is
// tried again, and how often the guard's state is read while it holds one off.
constexpr std::chrono::seconds SWITCH_ON_RETRY{1};
// How often the bus lock is tried while another program holds it.
constexpr std::chrono::milliseconds LOCK_RETRY{50};
// Set-aside state files, ".bad" to ".bad.999": far more than an owner lets pile up.
constexpr int MAX_SET_ASIDE = 999;

std::string count(int32_t number, const char* one, const char* many) {
    return std::to_string(number) + " " + (number == 1 ? one : many);
}

std::string leftOffLine(int32_t port) { return "Power port " + std::to_string(port) + " is left off"; }

// A state file that cannot be read goes aside, never over an earlier one,
// which may tell of a port still off: "" with aside set, or why not.
std::string setAside(const std::string& path, std::string& aside) {
    int error = 0;
    for (int number = 0; number <= MAX_SET_ASIDE; ++number) {
        aside = setAsideName(path, number);
        error = renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
        if (error != EEXIST) break;
    }
    return error == 0 ? "" : std::strerror(error);
}

// Whether the outputs' record has no word on the port: no entry (a record
// missing or unreadable), or registers it does not match. Only then does
// the guard's journal stand in for it: a guard that can record its shed
// takes a port off for a cycle over in the record, and leaves any other
// to the watcher.
bool recordSilent(const std::optional<box::OutputStory>& story) {
    return !story || !story->by || *story->by == box::SwitchedBy::Outside;
}

// Whether veltrane_init (a reload, or a run by hand) switched the port
// since the cycle began. It configures the box for its owner: its switch
// ends the watcher's hold as the owner's does.
bool configuredSince(const box::OutputStory& story, std::optional<std::time_t> cycleBegan) {
    return story.by == box::SwitchedBy::Boot && story.at && cycleBegan && *story.at >= *cycleBegan;
}

// Whether a later cycle of the port (veltrane_port's, the page's) has
// switched it since the cycle began and is over: it switched the port on.
bool cycledSince(const box::OutputStory& story, std::optional<std::time_t> cycleBegan) {
    return story.by == box::SwitchedBy::Cycle && !story.heldBy(box::HeldBy::Cycle) && story.at && cycleBegan &&
           *story.at >= *cycleBegan;
}

const std::string CONFIGURED_OFF = " was switched off by veltrane_init during the cycle: left off";
// A later cycle of the port (veltrane_port's, the page's) took it over: its
// on switch ends both.
const std::string TAKEN_OVER = " was cycled again during the cycle: the later cycle switches it on";
// The same where the later cycle has already ended.
const std::string TAKEN_OVER_ENDED = " was cycled again during the cycle: the later cycle switched it on";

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
        ports_.push_back(std::move(port));
    }
}

int32_t Watcher::portNumber(const Port& port) const { return port.watched.output->channel + box::FIRST_POWER_PORT; }

void Watcher::sayAbout(const Port& port, const std::string& text) const { sayLine(port.label + ": " + text); }

void Watcher::sayFailure(Port& port, const std::string& text) {
    if (text != port.busFailure) sayAbout(port, text);
    port.busFailure = text;
}

std::optional<Watcher::PortView> Watcher::viewPort(Port& port, BusSession& bus) {
    box::OutputReading reading;
    if (box::readOutput(bus, *port.watched.output, reading) != 0) {
        sayFailure(port, "cannot read the port: " + describeBusFailure(bus.getLastFailure()));
        return std::nullopt;
    }
    port.busFailure.clear();
    record_.read();
    PortView view;
    view.on = box::outputDrivenOn(reading.sleeping, reading.state);
    view.story = box::judge(record_.entry(*port.watched.output), reading.state, record_.clock());
    return view;
}

bool Watcher::switchedByOwner(const PortView& view) { return view.story.by && box::ownersSwitch(*view.story.by); }

bool Watcher::newOwnerSwitch(Port& port, const PortView& view) {
    if (!switchedByOwner(view) || !view.story.at || port.ownerSeen == view.story.at) return false;
    port.ownerSeen = view.story.at;
    return true;
}

int Watcher::start(Clock::time_point now) {
    WatchState last;
    std::string reason;
    if (readWatchState(statePath_, last, reason) == StateFileRead::Faulty) {
        std::string aside;
        const std::string failure = setAside(statePath_, aside);
        if (!failure.empty()) {
            sayLine(reason + ": cannot be set aside as " + aside + " (" + failure + "): not started");
            return -1;
        }
        sayLine(reason + ": set aside as " + aside + ", starting afresh");
    }
    // Ports off for a cycle that the last run did not end, watched now or not.
    std::vector<WatchPortState> leftOff;
    for (const WatchPortState& before : last.ports) {
        if (before.cycling) leftOff.push_back(before);
        for (Port& port : ports_) {
            if (port.watched.output != before.output || before.check != port.state.check) continue;
            port.state.cyclesInRow = before.cyclesInRow;
            port.state.cycles = before.cycles;
            port.state.lastCycle = before.lastCycle;
            port.state.gaveUp = before.gaveUp;
        }
    }

    int result = 0;
    BusSession bus;
    const bool open = bus.open() == 0;
    if (!open) sayLine(describeBusFailure(bus.getLastFailure()));
    // The record also tells of a cycle whose state file was lost or set aside.
    if (open) {
        record_.read();
        for (const box::Output& output : box::OUTPUTS) {
            const auto& entry = record_.entry(output);
            const bool listed = std::any_of(leftOff.begin(), leftOff.end(),
                                            [&](const WatchPortState& before) { return before.output == &output; });
            if (!listed && entry && entry->hold.by == box::HeldBy::Watch) {
                WatchPortState before;
                before.output = &output;
                before.cycling = true;
                before.lastCycle = entry->at;
                leftOff.push_back(before);
            }
        }
    }
    for (const WatchPortState& before : leftOff) {
        Port* watched = nullptr;
        for (Port& port : ports_)
            if (port.watched.output == before.output) watched = &port;
        if (!leftOver(watched, before, bus, open, now)) result = -1;
    }
    for (Port& port : ports_) {
        port.nextCheck = now;
        port.graceUntil = now + std::chrono::seconds(config_.graceSeconds);
        if (!open || port.state.cycling || port.heldForGuard) continue;
        const std::optional<PortView> view = viewPort(port, bus);
        if (!view) continue;
        if (switchedByOwner(*view)) port.ownerSeen = view->story.at;
        if (!view->on && port.state.paused == WatchPortState::Paused::No) {
            sayAbout(port, "off: not watched until it is on again");
            port.state.paused = switchedByOwner(*view) ? WatchPortState::Paused::Owner : WatchPortState::Paused::Off;
        }
    }
    if (writeState() != 0) return -1;
    return result;
}

bool Watcher::leftOver(Port* watched, const WatchPortState& before, BusSession& bus, bool open,
                       Clock::time_point now) {
    const box::Output& output = *before.output;
    const int32_t number = output.channel + box::FIRST_POWER_PORT;
    const std::string label = watched ? watched->label : std::string(output.label);
    std::optional<box::OutputStory> story;
    bool on = false;
    box::OutputReading reading;
    if (open && box::readOutput(bus, output, reading) == 0) {
        on = box::outputDrivenOn(reading.sleeping, reading.state);
        if (record_.entry(output)) story = box::judge(record_.entry(output), reading.state, record_.clock());
    }
    // A port whose registers the record does not match was most likely left
    // by the killed run between its off switch and its record: it is
    // switched on. Only a recorded owner's switch since ends the cycle.
    if (story && story->by && *story->by != box::SwitchedBy::Outside && box::ownersSwitch(*story->by)) {
        // Its owner has switched it since: the cycle is over, as the owner left it.
        if (!on) sayLine(label + " was switched off by its owner during the cycle: left off");
        if (watched && !on) watched->state.paused = WatchPortState::Paused::Owner;
        if (watched) watched->ownerSeen = story->at;
        return true;
    }
    if (story && story->heldBy(box::HeldBy::Cycle)) {
        sayLine(label + TAKEN_OVER);
        return true;
    }
    if (story && cycledSince(*story, before.lastCycle)) {
        sayLine(label + TAKEN_OVER_ENDED);
        return true;
    }
    if (story && configuredSince(*story, before.lastCycle)) {
        if (!on) sayLine(label + CONFIGURED_OFF);
        if (watched && !on) watched->state.paused = WatchPortState::Paused::Off;
        return true;
    }
    const bool guardHolds = story && story->heldBy(box::HeldBy::Guard);
    if (watched && !on && (guardHolds || (recordSilent(story) && guardBeganShedding(before.lastCycle)))) {
        sayAbout(*watched, "the last run ended while it was off for a cycle, and the battery guard sheds: kept off "
                           "until the guard brings its loads back");
        watched->state.lastCycle = before.lastCycle;
        watched->offSince = now;
        holdForGuard(*watched, guardHolds, now);
        return true;
    }
    if (open && on) return true;
    sayLine(std::string(output.label) + ": the last run ended while it was off for a cycle: switching it on");
    if (!open || box::switchOutput(bus, record_, output, box::onCounts(), box::SwitchedBy::Watch) != 0) {
        if (open) sayLine(describeBusFailure(bus.getLastFailure()));
        sayLine(leftOffLine(number));
        // Kept as under way, so that the next start switches it on.
        if (watched) watched->state.cycling = true;
        return false;
    }
    return true;
}

void Watcher::holdForGuard(Port& port, bool recorded, Clock::time_point now) {
    port.heldForGuard = true;
    // Where the record shows the guard's hold, the port is the guard's to
    // give back, and the watcher's own hold is over; without a record the
    // watcher keeps it off for the guard, and a restart switches it on.
    port.state.cycling = !recorded;
    if (recorded) {
        port.state.until.reset();
        port.state.paused = WatchPortState::Paused::Off;
    }
    port.cycleEnd = now + SWITCH_ON_RETRY;
}

bool Watcher::guardStillHolds(const Port& port) {
    const auto& entry = record_.read()[box::outputIndex(*port.watched.output)];
    if (port.state.cycling) return guardBeganShedding(port.state.lastCycle);
    return entry && entry->hold.by == box::HeldBy::Guard;
}

void Watcher::tick(Clock::time_point now) {
    for (const CheckOutcome& outcome : checks_.finished(now)) checked(ports_[outcome.id], outcome, now);
    for (Port& port : ports_) {
        if (port.work != Work::None) {
            if (now >= port.busRetry) runWork(port, now);
            continue;
        }
        if (stopSignal_ != 0) continue;
        if (port.heldForGuard) {
            if (now < port.cycleEnd) continue;
            // Read without the bus as long as the guard holds it; judged in a session once it lets go.
            if (guardStillHolds(port)) port.cycleEnd = now + SWITCH_ON_RETRY;
            else startWork(port, Work::SwitchOn, now);
        } else if (port.state.cycling) {
            if (now >= port.cycleEnd) startWork(port, Work::SwitchOn, now);
        } else if (now >= port.nextCheck && !checks_.running(indexOf(port))) {
            port.nextCheck = now + std::chrono::seconds(config_.intervalSeconds);
            if (port.state.paused != WatchPortState::Paused::No) startWork(port, Work::Look, now);
            else checks_.start(indexOf(port), port.watched.check, now);
        }
    }
}

Clock::time_point Watcher::nextDue() const {
    Clock::time_point due = checks_.nextDeadline();
    for (const Port& port : ports_) {
        if (port.work != Work::None) due = std::min(due, port.busRetry);
        else if (stopSignal_ == 0)
            due = std::min(due, port.state.cycling || port.heldForGuard ? port.cycleEnd : port.nextCheck);
    }
    return due;
}

void Watcher::checked(Port& port, const CheckOutcome& outcome, Clock::time_point now) {
    WatchPortState& state = port.state;
    // Switched off while its check ran: the next look finds it off.
    if (state.paused != WatchPortState::Paused::No || state.cycling || port.heldForGuard || port.work != Work::None)
        return;
    const std::string& check = port.watched.check.text;
    if (outcome.answered) {
        ++port.answersInRow;
        if (port.answersInRow == 1 && (state.failures > 0 || state.cyclesInRow > 0 || state.gaveUp))
            sayAbout(port, check + " answers again" +
                          (state.cyclesInRow > 0 ? " after " + count(state.cyclesInRow, "cycle", "cycles") : ""));
        bool changed = state.answering != true || state.failures > 0;
        state.answering = true;
        state.failures = 0;
        // A device that answers now and then has not recovered: its cycles
        // go on counting towards max_cycles until it answers enough in a row.
        if (port.answersInRow >= config_.recoveredChecks && (state.cyclesInRow > 0 || state.gaveUp)) {
            state.cyclesInRow = 0;
            state.gaveUp = false;
            changed = true;
        }
        if (changed) writeState();
        return;
    }
    port.answersInRow = 0;
    port.failedCheck = outcome.reason;
    startWork(port, Work::Look, now);
}

void Watcher::startWork(Port& port, Work work, Clock::time_point now) {
    port.work = work;
    port.bus = std::make_unique<BusSession>();
    port.busSince = now;
    runWork(port, now);
}

void Watcher::runWork(Port& port, Clock::time_point now) {
    const int32_t opened = port.bus->tryOpen();
    if (opened == 1 && now - port.busSince < BUS_LOCK_WAIT) {
        port.busRetry = now + LOCK_RETRY;
        return;
    }
    const Work work = port.work;
    port.work = Work::None;
    if (opened != 0) {
        BusFailure why = port.bus->getLastFailure();
        if (opened == 1) {
            // The same line as a program that waits in the call gives.
            why.step = BusFailure::Step::Lock;
            why.error = 0;
            why.holder = port.bus->lockHolder();
        }
        port.bus.reset();
        const std::string failure = describeBusFailure(why);
        if (work == Work::SwitchOn) switchOnFailed(port, failure, now);
        else sayFailure(port, "cannot read the port: " + failure);
        return;
    }
    if (work == Work::SwitchOn) switchOn(port, *port.bus, now);
    else look(port, *port.bus, now);
    port.bus.reset();
}

void Watcher::look(Port& port, BusSession& bus, Clock::time_point now) {
    WatchPortState& state = port.state;
    const std::optional<PortView> view = viewPort(port, bus);
    if (!view) return;
    const bool ownerSwitched = newOwnerSwitch(port, *view);
    if (!view->on) {
        // Switched off by someone else: not watched while it is off.
        const auto paused = switchedByOwner(*view) ? WatchPortState::Paused::Owner : WatchPortState::Paused::Off;
        if (state.paused == WatchPortState::Paused::No) sayAbout(port, "off: not watched until it is on again");
        if (state.paused != paused) {
            state.paused = paused;
            state.failures = 0;
            writeState();
        }
        return;
    }
    // Switched on again by its owner, seen off at a check or switched off and
    // on between two: its device starts as after a cycle.
    if (state.paused != WatchPortState::Paused::No || ownerSwitched) {
        sayAbout(port, "on again: watched again");
        state.paused = WatchPortState::Paused::No;
        state.failures = 0;
        port.graceUntil = now + std::chrono::seconds(config_.graceSeconds);
        writeState();
        if (!checks_.running(indexOf(port))) checks_.start(indexOf(port), port.watched.check, now);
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
    const std::string& check = port.watched.check.text;
    if (++state.failures == 1) sayAbout(port, check + ": " + port.failedCheck);
    if (state.failures >= config_.failures) {
        if (state.cyclesInRow < config_.maxCycles) return beginCycle(port, bus);
        if (!state.gaveUp) {
            state.gaveUp = true;
            sayAbout(port, "no answer from " + check + " after " + count(state.cyclesInRow, "cycle", "cycles") +
                          " in a row: giving up until it answers; the port stays on");
        }
    }
    writeState();
}

void Watcher::beginCycle(Port& port, BusSession& bus) {
    WatchPortState& state = port.state;
    sayAbout(port, "no answer from " + port.watched.check.text + " for " + count(state.failures, "check", "checks") +
                  ": power-cycling it, off for " + std::to_string(config_.offSeconds) + " s");
    // Saved as under way before the first write of the off switch: a run
    // killed at any point of the cycle leaves the next start to switch it on.
    const WatchPortState before = state;
    state.cycling = true;
    state.failures = 0;
    ++state.cyclesInRow;
    ++state.cycles;
    state.lastCycle = std::time(nullptr);
    state.until = *state.lastCycle + config_.offSeconds;
    if (writeState() != 0) {
        sayAbout(port, "not power-cycled: without its state a cycle cut short could not be ended");
        state = before;
        state.failures = 0;
        return;
    }
    // Held in the record for the off time, by this process.
    box::Hold hold;
    hold.by = box::HeldBy::Watch;
    hold.giveBack = box::onCounts();
    const box::RecordClock clock = box::RecordClock::now();
    hold.until = clock.utc + config_.offSeconds;
    hold.untilBoot = clock.bootSeconds + config_.offSeconds;
    hold.pid = getpid();
    if (box::switchOutput(bus, record_, *port.watched.output, box::offCounts(), box::SwitchedBy::Watch, hold) != 0) {
        sayAbout(port, describeBusFailure(bus.getLastFailure()));
        state.cycling = false;
        state.until.reset();
        writeState();
        return;
    }
    // The off time starts once the port is off, whatever the wait for the lock took before.
    port.offSince = Clock::now();
    port.cycleEnd = port.offSince + std::chrono::seconds(config_.offSeconds);
    state.until = std::time(nullptr) + config_.offSeconds;
    writeState();
}

// Where the record cannot tell: the guard skips an output that is off
// already, as a port in its cycle is; had the guard begun to shed
// meanwhile, it might have shed this port too, and it would not bring it
// back. Whether it has, the watcher cannot tell.
bool Watcher::guardBeganShedding(std::optional<std::time_t> cycleBegan) const {
    GuardState guard;
    std::string reason;
    return readGuardState(guardStatePath_, guard, reason) == StateFileRead::Read && guard.shedding() && cycleBegan &&
           *guard.shedSince >= *cycleBegan;
}

void Watcher::switchOn(Port& port, BusSession& bus, Clock::time_point now) {
    WatchPortState& state = port.state;
    const std::optional<PortView> view = viewPort(port, bus);
    if (!view) return switchOnFailed(port, port.busFailure, now);
    if (switchedByOwner(*view)) {
        // An owner's switch ends the watcher's hold: the port stays as the owner set it.
        port.ownerSeen = view->story.at;
        endCycle(port, now);
        if (view->on) {
            sayAbout(port, "was switched on by its owner during the cycle");
        } else {
            sayLine(port.label + " was switched off by its owner during the cycle: left off");
            state.paused = WatchPortState::Paused::Owner;
        }
        writeState();
        return;
    }
    if (view->story.heldBy(box::HeldBy::Cycle) || cycledSince(view->story, state.lastCycle)) {
        endCycle(port, now);
        sayLine(port.label + (view->story.heldBy(box::HeldBy::Cycle) ? TAKEN_OVER : TAKEN_OVER_ENDED));
        writeState();
        return;
    }
    if (configuredSince(view->story, state.lastCycle)) {
        endCycle(port, now);
        if (view->on) {
            sayAbout(port, "was switched on by veltrane_init during the cycle");
        } else {
            sayLine(port.label + CONFIGURED_OFF);
            state.paused = WatchPortState::Paused::Off;
        }
        writeState();
        return;
    }
    // The port is the guard's once the record shows its hold. Without the
    // record's word, a guard that skipped it as off, as a port in its cycle
    // is, would not bring it back either: while it sheds since the cycle
    // began, the watcher keeps it off.
    const bool guardHolds = view->story.heldBy(box::HeldBy::Guard);
    if (!view->on && stopSignal_ == 0 &&
        (guardHolds || (recordSilent(view->story) && guardBeganShedding(state.lastCycle)))) {
        if (!port.heldForGuard)
            sayAbout(port, "the battery guard began to shed during its cycle: kept off until the guard brings its "
                           "loads back");
        holdForGuard(port, guardHolds, now);
        writeState();
        return;
    }
    if (!view->on && box::switchOutput(bus, record_, *port.watched.output, box::onCounts(), box::SwitchedBy::Watch) != 0)
        return switchOnFailed(port, describeBusFailure(bus.getLastFailure()), now);
    const auto off = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - port.offSince).count();
    endCycle(port, now);
    sayAbout(port, "on again after " + std::to_string(off) + " s off (" + count(state.cyclesInRow, "cycle", "cycles") +
                       " in a row of at most " + std::to_string(config_.maxCycles) + ")");
    writeState();
}

void Watcher::endCycle(Port& port, Clock::time_point now) {
    port.busFailure.clear();
    port.state.cycling = false;
    port.state.until.reset();
    port.state.paused = WatchPortState::Paused::No;
    port.heldForGuard = false;
    port.graceUntil = now + std::chrono::seconds(config_.graceSeconds);
    port.nextCheck = now + std::chrono::seconds(config_.intervalSeconds);
}

void Watcher::switchOnFailed(Port& port, const std::string& failure, Clock::time_point now) {
    if (stopSignal_ != 0) {
        sayAbout(port, failure);
        sayLine(leftOffLine(portNumber(port)));
        leftOff_ = true;
        return;
    }
    // Said once; tried again until it works.
    if (failure != port.busFailure) {
        sayAbout(port, failure);
        sayLine(leftOffLine(portNumber(port)));
    }
    port.busFailure = failure;
    port.cycleEnd = now + SWITCH_ON_RETRY;
}

void Watcher::beginStop(int signal) {
    stopSignal_ = signal;
    checks_.cancelAll();
    const Clock::time_point now = Clock::now();
    for (Port& port : ports_) {
        if (port.work == Work::Look) {
            port.work = Work::None;
            port.bus.reset();
        }
        if (!port.state.cycling && !port.heldForGuard) continue;
        if (port.heldForGuard) {
            // The next start takes the hold up from the state file.
            sayAbout(port, "stopped by " + signalName(signal) + " while the battery guard sheds: left off");
            continue;
        }
        sayAbout(port, "stopped by " + signalName(signal) + " during its cycle: switching it on");
        if (port.work == Work::None) startWork(port, Work::SwitchOn, now);
    }
    writeState();
}

bool Watcher::stopped() const {
    return stopSignal_ != 0 &&
           std::none_of(ports_.begin(), ports_.end(), [](const Port& port) { return port.work != Work::None; });
}

int Watcher::writeState() {
    WatchState state;
    for (const Port& port : ports_) state.ports.push_back(port.state);
    std::string error;
    if (writeFileAtomically(statePath_, formatWatchState(state), error) == 0) {
        stateFailure_.clear();
        return 0;
    }
    if (error != stateFailure_) sayLine(error);
    stateFailure_ = error;
    return -1;
}
