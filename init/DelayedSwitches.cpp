#include "DelayedSwitches.h"

#include "PowerOn.h"
#include "box/BoxStatus.h"
#include "box/OutputRecord.h"
#include "bus/BusSession.h"
#include "common/BoxWiring.h"
#include "common/OutputLine.h"
#include "common/StopSignals.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace {

struct Due {
    const box::Output* output;
    box::Hold hold;
};

// Whether an entry is the boot's hold of this boot, still to be given.
bool bootHoldOf(const std::optional<box::RecordEntry>& entry, const box::RecordClock& now) {
    return entry && !now.boot.empty() && entry->boot == now.boot && entry->by == box::SwitchedBy::Boot &&
           entry->hold.by == box::HeldBy::Boot && entry->hold.untilBoot.has_value();
}

// The boot's holds in the order of their times; outputs in their own order
// where two are due at once.
std::vector<Due> dueSwitches() {
    box::OutputRecord record;
    const auto& entries = record.read();
    std::vector<Due> due;
    for (size_t i = 0; i < box::OUTPUTS.size(); ++i)
        if (bootHoldOf(entries[i], record.clock()))
            due.push_back({&box::OUTPUTS[i], entries[i]->hold});
    std::stable_sort(due.begin(), due.end(),
                     [](const Due& a, const Due& b) { return *a.hold.untilBoot < *b.hold.untilBoot; });
    return due;
}

void sleepUntil(int64_t bootSeconds) {
    // The boot clock: no setting of the time of day, which a box without a
    // real-time clock gets once its network is up, moves it.
    const timespec until{static_cast<time_t>(bootSeconds), 0};
    while (clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// Why the boot's switch is not its to make any more: "" while it is.
std::string whyDropped(const std::optional<box::RecordEntry>& entry, const box::OutputReading& chip,
                       const box::RecordClock& now) {
    const box::OutputStory story = box::judge(entry, chip.state, now);
    if (!entry || story.by == box::SwitchedBy::Outside) return "it was switched outside the record meanwhile";
    if (bootHoldOf(entry, now)) return "";
    if (story.heldBy(box::HeldBy::Guard)) return "the battery guard holds it";
    switch (entry->by) {
    case box::SwitchedBy::Owner: return "its owner switched it meanwhile";
    case box::SwitchedBy::Mqtt: return "it was switched over MQTT meanwhile";
    case box::SwitchedBy::Web: return "it was switched from the web page meanwhile";
    case box::SwitchedBy::Cycle:
        return story.heldBy(box::HeldBy::Cycle) ? "a power cycle has it" : "a power cycle switched it meanwhile";
    case box::SwitchedBy::Watch:
        return story.heldBy(box::HeldBy::Watch) ? "the port watcher has it" : "the port watcher switched it meanwhile";
    case box::SwitchedBy::Guard: return "the battery guard switched it";
    // A reload, or a run by hand: the owner's configuration, not this boot's delay.
    case box::SwitchedBy::Boot: return "veltrane_init switched it meanwhile";
    case box::SwitchedBy::Outside: break;
    }
    return "it was switched outside the record meanwhile";
}

// One due switch in a session of its own: 0 when made or dropped, -1 when
// the bus failed it.
int makeSwitch(const Due& due) {
    const box::Output& output = *due.output;
    BusSession bus;
    box::OutputReading chip;
    if (bus.open() != 0 || box::readOutput(bus, output, chip) != 0) {
        sayLine(std::string("Cannot switch ") + output.label + " after its delay: " +
                describeBusFailure(bus.getLastFailure()));
        return -1;
    }
    box::OutputRecord record;
    record.read();
    const std::optional<box::RecordEntry>& entry = record.entry(output);
    const std::string why = whyDropped(entry, chip, record.clock());
    if (!why.empty()) {
        sayLine(std::string(output.label) + ": the delayed switch is dropped: " + why);
        return 0;
    }
    sayLine(std::string("seting ") + output.label + " to " + countsText(output, entry->hold.giveBack) +
            " (power-on delay over)");
    int32_t switched = 0;
    {
        // A stop between the writes and the record would leave a switch
        // that looks made outside it: stops wait for both.
        const StopSignalsHeld held;
        // The record read above is the session's: staged on it, not read again.
        switched = box::stageSwitch(bus, record, output, entry->hold.giveBack, box::SwitchedBy::Boot);
        record.commit();
    }
    if (switched == 0) return 0;
    sayLine(std::string("Error setting ") + output.label);
    sayLine(describeBusFailure(bus.getLastFailure()));
    return -1;
}

}  // namespace

int makeDelayedSwitches() {
    const std::vector<Due> due = dueSwitches();
    if (due.empty()) {
        sayLine("No output waits for its power-on delay.");
        return 0;
    }
    const int64_t now = box::RecordClock::now().bootSeconds;
    for (const Due& each : due)
        sayLine(std::string(box::OUTPUTS[box::outputIndex(*each.output)].label) + ": " +
                countsText(*each.output, each.hold.giveBack) + " in " +
                std::to_string(std::max<int64_t>(0, *each.hold.untilBoot - now)) + " s");
    bool allMade = true;
    for (const Due& each : due) {
        sleepUntil(*each.hold.untilBoot);
        allMade &= makeSwitch(each) == 0;
    }
    return allMade ? 0 : -1;
}
