#include "GuardActions.h"

#include "GuardLabels.h"

#include "adc/InputVoltage.h"
#include "box/BoxStatus.h"
#include "box/OutputRecord.h"
#include "common/BoxWiring.h"
#include "common/OutputLine.h"
#include "pwm/PCA9685Registers.h"

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Mode = box::OutputState::Mode;

std::string volts(int32_t hundredths) { return hundredthsText(hundredths) + " V"; }

// Off as its registers stand: the full-off flag, or no part of the period on.
bool registersOff(const box::OutputState& output) {
    return output.mode == Mode::Off || (output.mode == Mode::Pwm && output.dutySteps == 0);
}

std::string describeOutput(const box::OutputState& output) {
    if (output.mode == Mode::On) return "on";
    if (registersOff(output)) return "off";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %%", output.dutySteps * 100.0 / pca9685::PWM_STEPS);
    return text;
}

// The guard's own off: the transfers of veltrane_port OUTPUT off.
bool showsGuardOff(const box::OutputState& output) {
    return output.onCount == 0 && output.offCount == pca9685::LED_FULL;
}

// The outputs as the controller holds them, or none after saying why.
bool readOutputs(BusSession& bus, box::BoxStatus& box) {
    box = box::readBox(bus, false);
    if (box.controllerUp()) return true;
    for (const auto& line : box.failures) sayLine(line);
    sayLine("Cannot read the outputs: nothing switched");
    return false;
}

using Mark = ShedOutput::Mark;

const box::OutputState& outputNow(const box::BoxStatus& box, const box::Output* output) {
    return *box.outputs[box::outputIndex(*output)].value;
}

// The guard's off as the registers take it, ON_L to OFF_H.
constexpr uint16_t GUARD_OFF_ON = 0;
constexpr uint16_t GUARD_OFF_OFF = pca9685::LED_FULL;

using Registers = std::array<uint8_t, 4>;

Registers registersOf(int32_t on, int32_t off) {
    return {static_cast<uint8_t>(on), static_cast<uint8_t>(on >> 8), static_cast<uint8_t>(off),
            static_cast<uint8_t>(off >> 8)};
}

// Whether a channel stands where a switch from one pair of counts to
// another leaves it after none, some or all of its four writes, which are
// made in register order: a run killed inside them leaves such a mix.
bool partway(const box::OutputState& now, const Registers& from, const Registers& to) {
    const Registers regs = registersOf(now.onCount, now.offCount);
    for (size_t written = 0; written <= regs.size(); ++written) {
        bool match = true;
        for (size_t i = 0; i < regs.size(); ++i) match &= regs[i] == (i < written ? to[i] : from[i]);
        if (match) return true;
    }
    return false;
}

bool holds(const box::OutputState& now, const ShedOutput& entry) {
    return now.onCount == entry.onCount && now.offCount == entry.offCount;
}

std::string countsWere(const ShedOutput& entry) {
    return describeOutput(box::decodeOutput(entry.onCount, entry.offCount));
}

ShedOutput* entryOf(GuardState& state, const box::Output* output) {
    for (auto& entry : state.shed)
        if (entry.output == output) return &entry;
    return nullptr;
}

// The output's story in the record, judged against the chip.
box::OutputStory storyOf(box::OutputRecord& record, const box::BoxStatus& box, const box::Output* output) {
    return box::judge(record.entry(*output), outputNow(box, output), record.clock());
}

// Held off by a cycle, the watcher or the boot: such a hold passes to the
// guard, which gives the output what the holder would have. So does one
// whose holder went before its time (a cycle or a watcher killed in its
// off time): what it meant to give is given at the restore.
bool heldByAnother(const box::OutputStory& story) {
    const bool intended = story.holdState == box::OutputStory::HoldState::Live || story.holderWent;
    return intended && story.hold.by != box::HeldBy::Guard;
}

const char* holderText(box::HeldBy by) {
    switch (by) {
    case box::HeldBy::Cycle: return "off for a cycle";
    case box::HeldBy::Watch: return "off for the watcher's cycle";
    case box::HeldBy::Boot: return "off until its power-on delay ends";
    case box::HeldBy::Guard:
    case box::HeldBy::None: break;
    }
    return "off";
}

// Switched on again by a program that is not its owner: the boot, a
// cycle's end, the watcher.
bool switchedOnByAProgram(const box::OutputStory& story, const box::OutputState& now) {
    return !registersOff(now) && story.by &&
           (*story.by == box::SwitchedBy::Boot || *story.by == box::SwitchedBy::Cycle ||
            *story.by == box::SwitchedBy::Watch);
}

// Switched by its owner since the shed began, as the record tells. The
// record's times are whole seconds: an entry not yet switched off that
// still has its counts from before the shed keeps the owner's switch that
// gave it them, made in the shed's first second or earlier. A switch made
// outside the record (i2cset by hand, an older program) is its owner's
// too, once the guard's own off has been replaced by it.
bool ownerSwitchedSince(const box::OutputStory& story, const ShedOutput& entry, const box::OutputState& now,
                        std::time_t since) {
    if (!story.by) return false;
    if (*story.by == box::SwitchedBy::Outside) return entry.mark == Mark::Off && !showsGuardOff(now);
    return box::ownersSwitch(*story.by) && story.at && *story.at >= since &&
           !(entry.mark == Mark::Shedding && holds(now, entry));
}

}  // namespace

bool measureInput(BusSession& bus, int32_t& shown, std::string& reason) {
    int32_t code = 0;
    if (bus.measureInput(code) != 0) {
        reason = describeBusFailure(bus.getLastFailure());
        return false;
    }
    // Compared as it is shown: "12.00" is 12.0 whatever the digits after it.
    const std::string text = input::formatVolts(input::volts(code));
    const bool negative = text[0] == '-';
    if (!parseHundredths(text.substr(negative ? 1 : 0), shown)) {
        reason = "Unexpected reading \"" + text + "\"";
        return false;
    }
    if (negative) shown = -shown;
    return true;
}


int reviewShed(BusSession& bus, const GuardConfig& config, const OutputNames& names, GuardState& state,
               box::OutputRecord& record) {
    box::BoxStatus box;
    if (!readOutputs(bus, box)) return -1;
    record.read();
    const GuardLabels label(names);
    for (const auto* output : config.shed) {
        const box::OutputState& now = outputNow(box, output);
        const box::OutputStory story = storyOf(record, box, output);
        ShedOutput* entry = entryOf(state, output);
        if (entry != nullptr && ownerSwitchedSince(story, *entry, now, *state.shedSince)) {
            sayLine(label(output) + " was switched by its owner during the shed (now " + describeOutput(now) +
                    "): it leaves the shed");
            state.shed.erase(state.shed.begin() + (entry - state.shed.data()));
        } else if (entry != nullptr) {
            if (entry->mark == Mark::Off && (heldByAnother(story) || switchedOnByAProgram(story, now)))
                entry->mark = Mark::Shedding;
        } else if (heldByAnother(story)) {
            state.shed.push_back({output, story.hold.giveBack.on, story.hold.giveBack.off, Mark::Shedding});
        } else if (switchedOnByAProgram(story, now)) {
            state.shed.push_back(
                {output, static_cast<uint16_t>(now.onCount), static_cast<uint16_t>(now.offCount), Mark::Shedding});
        }
    }
    return 0;
}

int shedOutputs(BusSession& bus, const GuardConfig& config, const OutputNames& names, const GuardState& loaded,
                GuardDecision& decision, int32_t shown, GuardJournal& journal, box::OutputRecord& record, bool dryRun) {
    box::BoxStatus box;
    if (!readOutputs(bus, box)) return -1;
    record.read();
    GuardState& next = decision.next;
    const bool fresh = !loaded.shedding();
    const std::string why =
        volts(shown) + ", below " + volts(config.cutoffHundredths) +
        (fresh ? " for " + std::to_string(config.readings) + (config.readings == 1 ? " reading" : " readings")
               : std::string(" while shedding"));
    if (fresh)
        for (const auto* output : config.shed) {
            const box::OutputState& now = outputNow(box, output);
            const box::OutputStory story = storyOf(record, box, output);
            if (!registersOff(now))
                next.shed.push_back({output, static_cast<uint16_t>(now.onCount), static_cast<uint16_t>(now.offCount),
                                     Mark::Shedding});
            else if (heldByAnother(story))
                next.shed.push_back({output, story.hold.giveBack.on, story.hold.giveBack.off, Mark::Shedding});
        }
    if (journal.save(next) != 0) {
        sayLine("The journal cannot be saved: nothing switched");
        return -1;
    }
    const GuardLabels label(names);
    int result = 0;
    const auto switchOff = [&](ShedOutput& entry) {
        box::Hold shed;
        shed.by = box::HeldBy::Guard;
        shed.giveBack = {entry.onCount, entry.offCount};
        const box::OutputState& now = outputNow(box, entry.output);
        const box::OutputStory story = storyOf(record, box, entry.output);
        if (showsGuardOff(now) && heldByAnother(story)) {
            // Its holder gives it nothing once the hold is the guard's.
            sayLine(why + ": " + (dryRun ? "would shed " : "shed ") + label(entry.output) + " (" +
                    holderText(story.hold.by) + ", was " + countsWere(entry) + ")");
            entry.mark = Mark::Off;
            if (!dryRun) record.note(*entry.output, box::offCounts(), box::SwitchedBy::Guard, shed);
            return;
        }
        if (showsGuardOff(now)) {
            // Switched by a run that ended before it could record so.
            entry.mark = Mark::Off;
            if (!dryRun) record.note(*entry.output, box::offCounts(), box::SwitchedBy::Guard, shed);
            return;
        }
        sayLine(why + ": " + (dryRun ? "would shed " : "shed ") + label(entry.output) + " (was " + countsWere(entry) +
                ")");
        if (dryRun) return;
        if (box::switchOutput(bus, record, *entry.output, box::offCounts(), box::SwitchedBy::Guard, shed) != 0) {
            sayLine(describeBusFailure(bus.getLastFailure()));
            result = -1;
            return;
        }
        entry.mark = Mark::Off;
        if (journal.save(next) != 0) result = -1;
    };
    if (fresh) {
        for (const auto* output : config.shed) {
            ShedOutput* entry = entryOf(next, output);
            if (entry == nullptr)
                sayLine(why + ": " + label(output) + " is off already, left as it is");
            else
                switchOff(*entry);
        }
    } else {
        for (auto& entry : next.shed)
            if (entry.mark == Mark::Shedding) switchOff(entry);
    }
    return journal.save(next) != 0 ? -1 : result;
}

int restoreOutputs(BusSession& bus, const GuardConfig& config, const OutputNames& names, const GuardState& loaded,
                   GuardDecision& decision, int32_t shown, GuardJournal& journal, box::OutputRecord& record,
                   bool dryRun) {
    box::BoxStatus box;
    if (!readOutputs(bus, box)) return -1;
    record.read();
    const bool finishing = loaded.any(Mark::Restoring);
    const std::string why =
        finishing ? std::string("Finishing a restore that was cut short")
                  : volts(shown) + ", at or above " + volts(config.restoreHundredths) + " for " +
                        std::to_string(config.readings) + (config.readings == 1 ? " reading" : " readings") +
                        " and " + std::to_string(decision.highSeconds) + " s";
    const GuardLabels label(names);
    const Registers guardOff = registersOf(GUARD_OFF_ON, GUARD_OFF_OFF);
    GuardState restoring = loaded;
    restoring.shed.clear();
    restoring.highReadings = 0;
    restoring.highSince.reset();
    for (auto entry = loaded.shed.rbegin(); entry != loaded.shed.rend(); ++entry) {
        const box::OutputState& now = outputNow(box, entry->output);
        const Registers recorded = registersOf(entry->onCount, entry->offCount);
        // Never switched off: it has what it had.
        if (entry->mark == Mark::Shedding && holds(now, *entry)) continue;
        // The record tells whose the output is where it matches the chip;
        // elsewhere the registers do, as a run killed in its writes left them.
        const box::OutputStory story = storyOf(record, box, entry->output);
        const bool registersSayGuards = entry->mark == Mark::Off ? showsGuardOff(now)
                                                                 : partway(now, guardOff, recorded) ||
                                                                       partway(now, recorded, guardOff);
        const bool guards = story.by && *story.by != box::SwitchedBy::Outside
                                ? *story.by == box::SwitchedBy::Guard || story.heldBy(box::HeldBy::Guard)
                                : registersSayGuards;
        // The owner's later command wins.
        if (!guards) {
            sayLine(why + ": " + label(entry->output) + " was changed while shed (now " + describeOutput(now) +
                    "), left as it is");
            continue;
        }
        ShedOutput kept = *entry;
        kept.mark = Mark::Restoring;
        restoring.shed.insert(restoring.shed.begin(), kept);  // in the list's order
    }
    if (journal.save(restoring) != 0) {
        sayLine("The journal cannot be saved: nothing switched");
        return -1;
    }
    std::vector<ShedOutput> failed;
    for (auto back = restoring.shed.rbegin(); back != restoring.shed.rend(); ++back) {
        const ShedOutput& entry = *back;
        const box::OutputState& now = outputNow(box, entry.output);
        // Given back by the run that was cut short.
        if (finishing && holds(now, entry)) continue;
        sayLine(why + ": " + (dryRun ? "would restore " : "restored ") + label(entry.output) + " (" +
                countsWere(entry) + ")");
        if (dryRun) continue;
        if (box::switchOutput(bus, record, *entry.output, {entry.onCount, entry.offCount}, box::SwitchedBy::Guard) !=
            0) {
            sayLine(describeBusFailure(bus.getLastFailure()));
            failed.insert(failed.begin(), entry);
        }
    }
    if (loaded.shed.empty()) sayLine(why + ": the guard stops shedding");
    if (failed.empty()) return journal.save(decision.next);
    // What could not be given back is tried again at the next run.
    restoring.shed = failed;
    journal.save(restoring);
    return -1;
}

void sayKept(const GuardConfig& config, const GuardState& state, const GuardDecision& decision, int32_t shown) {
    const std::string reading = volts(shown);
    if (!state.shedding()) {
        if (config.shed.empty())
            sayLine(reading + ": nothing to shed");
        else if (decision.next.lowReadings > 0)
            sayLine(reading + ": below the cutoff of " + volts(config.cutoffHundredths) + ", reading " +
                    std::to_string(decision.next.lowReadings) + " of " + std::to_string(config.readings));
        else
            sayLine(reading + ": at or above the cutoff of " + volts(config.cutoffHundredths));
        return;
    }
    if (decision.next.highReadings == 0) {
        sayLine(reading + ": below the restore level of " + volts(config.restoreHundredths) +
                ", the shed outputs stay off");
        return;
    }
    sayLine(reading + ": at or above the restore level of " + volts(config.restoreHundredths) + ", reading " +
            std::to_string(decision.next.highReadings) + " of " + std::to_string(config.readings) + ", " +
            std::to_string(decision.highSeconds) + " s of " + std::to_string(config.restoreAfterSeconds) +
            " s: the shed outputs stay off");
}

