/*
 * Turns one reading of the box into the finished words of a BoxView. readBoxView takes a bus
 * session, reads the outputs and their record into a BoxStatus, adds the names and the state files
 * of the guard and the watcher, then words each output, the guard's line and the watcher's lines.
 * The outputs come first because the watcher's lines take their labels from them. All of it is
 * built in a local view and moved out at the end, so that a held bus lock leaves the caller's view
 * as it was.
 */
#include "BoxView.h"

#include "common/GuardState.h"
#include "common/WatchState.h"
#include "box/BoxStatus.h"
#include "box/OutputLabel.h"
#include "box/OutputRecord.h"
#include "bus/BusSession.h"

#include <algorithm>

namespace {

std::string labelOf(const box::BoxStatus& status, const box::Output& output) {
    return box::outputLabel(status.names, output);
}

std::string watchLine(const std::string& label, const WatchPortState& port) {
    std::string text = label + ": " + port.check + ", " + watchCondition(port) + ", " + cycleCount(port.cycles);
    if (port.lastCycle) text += ", the last at " + clockText(*port.lastCycle);
    if (port.gaveUp) text += ", gave up";
    return text;
}

// Brings its own leading " at ", so that callers can append it without asking whether there is a
// time.
std::string at(const std::optional<std::time_t>& time) { return time ? " at " + clockText(*time) : ""; }

// Outside leaves the switch for the last return, which also answers for a value that has no case.
const char* whoSwitched(box::SwitchedBy by) {
    switch (by) {
    case box::SwitchedBy::Owner: return "its owner (veltrane_port)";
    case box::SwitchedBy::Mqtt: return "MQTT";
    case box::SwitchedBy::Boot: return "the boot";
    case box::SwitchedBy::Cycle: return "a power cycle";
    case box::SwitchedBy::Watch: return "the port watcher";
    case box::SwitchedBy::Guard: return "the battery guard";
    case box::SwitchedBy::Web: return "the page";
    case box::SwitchedBy::Outside: break;
    }
    return "someone outside the record (by hand, or a program stopped mid-switch)";
}

// The record's story of an output, in the page's words.
std::string storyText(const box::OutputStory& story) {
    using box::HeldBy;
    // A hold is told before the last switch: live or ended, it returns a line of its own, and a
    // hold by None falls through to who switched the output. A live Cycle hold until 10:02:33
    // gives "off for a power cycle, on again at 10:02:33"; without an end the time drops out.
    const std::string until = at(story.hold.until);
    if (story.holdState == box::OutputStory::HoldState::Live) {
        switch (story.hold.by) {
        case HeldBy::Cycle: return "off for a power cycle, on again" + until;
        case HeldBy::Watch: return "off for the watcher's cycle, on again" + until;
        case HeldBy::Guard: return "shed by the battery guard" + at(story.at);
        case HeldBy::Boot: return "held by its boot delay, on" + until;
        case HeldBy::None: break;
        }
    }
    if (story.holdState == box::OutputStory::HoldState::Ended) {
        // A holder gone before its time did not end at it.
        const std::string endedAt = story.holderWent ? "" : until;
        switch (story.hold.by) {
        case HeldBy::Cycle:
        case HeldBy::Watch: return "off: a cycle ended" + endedAt + " without switching it on";
        case HeldBy::Boot: return "off: its boot delay ended" + endedAt + " without switching it on";
        case HeldBy::Guard: return "off: the battery guard's hold has ended";
        case HeldBy::None: break;
        }
    }
    if (!story.by) return "";
    return std::string("switched by ") + whoSwitched(*story.by) + at(story.at);
}

}  // namespace

std::string clockText(std::time_t time) {
    std::tm local{};
    localtime_r(&time, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

bool readBoxView(const ViewSources& sources, BoxView& shown, std::string& holder) {
    BusSession bus;
    // The page is served from one thread: it never waits for the lock.
    if (bus.tryOpen() == 1) {
        holder = bus.lockHolder();
        return false;
    }
    // The record is read in the session: the switches it goes by are all in it.
    box::OutputRecord record;
    // Reached on every result of tryOpen but 1, so a bus that could not be opened for another
    // reason goes through readBox too, and the page shows status.failures.
    box::BoxStatus status = box::readBox(bus, false, &record);
    std::string reason;
    loadOutputNames(status.names, reason);
    box::readGuard(status, sources.guardState);
    box::readWatch(status, sources.watchState);

    BoxView view;
    view.failures = status.failures;
    if (status.sleeping.read() && *status.sleeping.value)
        view.failures.push_back("The controller sleeps: every output is off until veltrane_init wakes it");
    for (size_t i = 0; i < box::OUTPUTS.size(); ++i) {
        OutputView& output = view.outputs[i];
        output.output = &box::OUTPUTS[i];
        // Set before the reading is looked at: an unavailable output keeps its label, and the
        // watcher's lines below use it.
        output.label = labelOf(status, box::OUTPUTS[i]);
        const auto& part = status.outputs[i];
        if (!part.read()) {
            output.text = "unavailable";
            continue;
        }
        // A driven-on output is "on" whatever its percentage says. Otherwise "0.0" becomes "off",
        // and a duty of "37.0" gives the state "37.0" and the text "37.0 %".
        const std::string percent = box::drivenDutyPercent(status, *part.value);
        if (box::outputDrivenOn(status, *part.value))
            output.state = "on";
        else if (percent == "0.0")
            output.state = "off";
        else
            output.state = percent;
        output.text = output.state == "on" || output.state == "off" ? output.state : percent + " %";
        if (status.stories[i]) output.holder = storyText(*status.stories[i]);
    }

    if (status.guard.read() && status.guard.value->shedding()) {
        const GuardState& guard = *status.guard.value;
        std::string shed;
        // Only what the guard still holds: an output its owner took back has left the shed.
        for (const ShedOutput& entry : guard.shed)
            if (box::guardStillHolds(status, *entry.output)) shed += (shed.empty() ? "" : ", ") + labelOf(status, *entry.output);
        // When the guard holds none of its shed outputs any longer, the line ends after the time.
        view.guard = "shedding since " + clockText(*guard.shedSince) + (shed.empty() ? "" : ": " + shed);
    } else if (status.guard.read()) {
        view.guard = "not shedding";
    } else {
        // No reading and no error means that the guard is not running; an error means that its
        // state could not be had. The watcher below follows the same rule, but adds no line in the
        // first case.
        view.guard = status.guard.error.empty() ? "not running" : "unavailable: " + status.guard.error;
    }
    if (status.watch.read()) {
        for (const WatchPortState& port : status.watch.value->ports) {
            view.watch.push_back(watchLine(view.outputs[box::outputIndex(*port.output)].label, port));
        }
    } else if (!status.watch.error.empty()) {
        view.watch.push_back("unavailable: " + status.watch.error);
    }
    shown = std::move(view);
    return true;
}
