// veltrane_guard: keeps the box's battery from being drained. Each run
// measures the input voltage once and makes one decision: after enough low
// readings in a row it switches the outputs of its shed list off, and once
// the supply has recovered for long enough it gives them back what they
// had. A timer runs it every 10 s.
#include "GuardConfig.h"
#include "GuardDecision.h"
#include "GuardJournal.h"
#include "GuardLabels.h"

#include "adc/InputVoltage.h"
#include "bus/BusSession.h"
#include "common/CommandLine.h"
#include "common/GuardState.h"
#include "common/OutputLine.h"
#include "common/ProgramStart.h"
#include "common/SafeText.h"
#include "pwm/PCA9685Registers.h"
#include "status/BoxStatus.h"

#include <time.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace {

const char* const USAGE =
    "Usage: veltrane_guard [--config FILE] [--state FILE] [--note FILE] [--check] [--dry-run]\n"
    "Measures the input voltage once; after enough low readings it switches the\n"
    "outputs of its shed list off, and brings them back once the supply has recovered.\n"
    "  --config FILE  the settings (default /etc/veltrane-guard.conf)\n"
    "  --state FILE   what one run leaves the next (default /var/lib/veltrane/guard.state)\n"
    "  --note FILE    where a run that cannot save the state says so\n"
    "                 (default /run/veltrane/guard.unsaved)\n"
    "  --check        check the settings and show them, without touching the box\n"
    "  --dry-run      measure, decide and say what would be done, switching nothing\n"
    "                 and writing no state\n"
    "  --help, -h     this text\n"
    "  --version      the program's version\n";

const CommandLineProgram PROGRAM{"veltrane_guard", USAGE, stdout, -1};

enum OptionKey { CONFIG = 0x100, STATE, NOTE, CHECK, DRY_RUN };

struct Options {
    std::string config = box::GUARD_CONFIG_PATH;
    std::string state = box::GUARD_STATE_PATH;
    std::string note = box::GUARD_NOTE_PATH;
    bool check = false;
    bool dryRun = false;
};

using Mode = status::OutputState::Mode;

std::string volts(int32_t hundredths) { return hundredthsText(hundredths) + " V"; }

// Off as its registers stand: the full-off flag, or no part of the period on.
bool registersOff(const status::OutputState& output) {
    return output.mode == Mode::Off || (output.mode == Mode::Pwm && output.dutySteps == 0);
}

std::string describeOutput(const status::OutputState& output) {
    if (output.mode == Mode::On) return "on";
    if (registersOff(output)) return "off";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %%", output.dutySteps * 100.0 / pca9685::PWM_STEPS);
    return text;
}

// The guard's own off: the transfers of veltrane_port OUTPUT off.
bool showsGuardOff(const status::OutputState& output) {
    return output.onCount == 0 && output.offCount == pca9685::LED_FULL;
}

// --- the reading

// One conversion, made as veltrane_voltage makes it, in the run's session.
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

// Whole seconds on the boot's clock: it counts from the boot, suspended
// time included, and no setting of the time of day moves it.
int64_t bootSeconds() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return now.tv_sec;
}

// --- acting on the box

// The outputs as the controller holds them, or none after saying why.
bool readOutputs(BusSession& bus, status::BoxStatus& box) {
    box = status::readBox(bus, false);
    if (box.controllerUp()) return true;
    for (const auto& line : box.failures) sayLine(line);
    sayLine("Cannot read the outputs: nothing switched");
    return false;
}

using Mark = ShedOutput::Mark;

const status::OutputState& outputNow(const status::BoxStatus& box, const box::Output* output) {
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
bool partway(const status::OutputState& now, const Registers& from, const Registers& to) {
    const Registers regs = registersOf(now.onCount, now.offCount);
    for (size_t written = 0; written <= regs.size(); ++written) {
        bool match = true;
        for (size_t i = 0; i < regs.size(); ++i) match &= regs[i] == (i < written ? to[i] : from[i]);
        if (match) return true;
    }
    return false;
}

bool holds(const status::OutputState& now, const ShedOutput& entry) {
    return now.onCount == entry.onCount && now.offCount == entry.offCount;
}

std::string countsWere(const ShedOutput& entry) {
    return describeOutput(status::decodeOutput(entry.onCount, entry.offCount));
}

ShedOutput* entryOf(GuardState& state, const box::Output* output) {
    for (auto& entry : state.shed)
        if (entry.output == output) return &entry;
    return nullptr;
}

// Switches the entries marked shedding off, each recorded as off once its
// switch is made. A fresh shed first records the listed outputs that are
// not off, with their counts; a shed that an earlier run left unfinished
// (cut short, or undone by a reboot) keeps the counts recorded then. The
// journal is saved before the first switch: an output is never off without
// the counts to restore it from.
int shed(BusSession& bus, const GuardConfig& config, const GuardState& loaded, GuardDecision& decision,
         int32_t shown, GuardJournal& journal, bool dryRun) {
    status::BoxStatus box;
    if (!readOutputs(bus, box)) return -1;
    GuardState& next = decision.next;
    const bool fresh = !loaded.shedding();
    const std::string why =
        volts(shown) + ", below " + volts(config.cutoffHundredths) +
        (fresh ? " for " + std::to_string(config.readings) + (config.readings == 1 ? " reading" : " readings")
               : std::string(" while shedding"));
    if (fresh)
        for (const auto* output : config.shed) {
            const status::OutputState& now = outputNow(box, output);
            if (!registersOff(now))
                next.shed.push_back({output, static_cast<uint16_t>(now.onCount), static_cast<uint16_t>(now.offCount),
                                     Mark::Shedding});
        }
    if (journal.save(next) != 0) {
        sayLine("The journal cannot be saved: nothing switched");
        return -1;
    }
    const GuardLabels label;
    int result = 0;
    const auto switchOff = [&](ShedOutput& entry) {
        const status::OutputState& now = outputNow(box, entry.output);
        if (showsGuardOff(now)) {
            // Switched by a run that ended before it could record so.
            entry.mark = Mark::Off;
            return;
        }
        sayLine(why + ": " + (dryRun ? "would shed " : "shed ") + label(entry.output) + " (was " + countsWere(entry) +
                ")");
        if (dryRun) return;
        if (bus.setOff(entry.output->channel) != 0) {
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

// Gives the shed outputs their recorded counts back, in the reverse order.
// A fresh restore first decides which are still the guard's to give back
// (those it left as it switched them off, or part-way there) and records
// them as restoring; a run that finds such a record finishes it, whatever
// the reading, each channel written whole again unless it already holds
// its counts or someone has changed it since.
int restore(BusSession& bus, const GuardConfig& config, const GuardState& loaded, GuardDecision& decision,
            int32_t shown, GuardJournal& journal, bool dryRun) {
    status::BoxStatus box;
    if (!readOutputs(bus, box)) return -1;
    const bool finishing = loaded.any(Mark::Restoring);
    const std::string why =
        finishing ? std::string("Finishing a restore that was cut short")
                  : volts(shown) + ", at or above " + volts(config.restoreHundredths) + " for " +
                        std::to_string(config.readings) + (config.readings == 1 ? " reading" : " readings") +
                        " and " + std::to_string(decision.highSeconds) + " s";
    const GuardLabels label;
    const Registers guardOff = registersOf(GUARD_OFF_ON, GUARD_OFF_OFF);
    GuardState restoring = loaded;
    restoring.shed.clear();
    restoring.highReadings = 0;
    restoring.highSince.reset();
    for (auto entry = loaded.shed.rbegin(); entry != loaded.shed.rend(); ++entry) {
        const status::OutputState& now = outputNow(box, entry->output);
        const Registers recorded = registersOf(entry->onCount, entry->offCount);
        // Never switched off: it has what it had.
        if (entry->mark == Mark::Shedding && holds(now, *entry)) continue;
        const bool guards = entry->mark == Mark::Off ? showsGuardOff(now) : partway(now, guardOff, recorded) ||
                                                                                 partway(now, recorded, guardOff);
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
        const status::OutputState& now = outputNow(box, entry.output);
        // Given back by the run that was cut short.
        if (finishing && holds(now, entry)) continue;
        sayLine(why + ": " + (dryRun ? "would restore " : "restored ") + label(entry.output) + " (" +
                countsWere(entry) + ")");
        if (dryRun) continue;
        if (bus.setPWM(entry.output->channel, entry.onCount, entry.offCount) != 0) {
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

// The line of a run that switches nothing.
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

void showConfig(const GuardConfig& config) {
    std::string shed;
    for (const auto* output : config.shed) shed += std::string(shed.empty() ? "" : " ") + output->key;
    sayLine("shed: " + (shed.empty() ? std::string("nothing (the guard only measures)") : shed));
    sayLine("cutoff_volts: " + hundredthsText(config.cutoffHundredths));
    sayLine("restore_volts: " + hundredthsText(config.restoreHundredths));
    sayLine("readings: " + std::to_string(config.readings));
    sayLine("restore_after_seconds: " + std::to_string(config.restoreAfterSeconds));
}

int run(const Options& options) {
    GuardConfig config;
    std::string reason;
    if (!loadGuardConfig(options.config, box::NAMES_CONFIG_PATH, config, reason)) {
        sayLine(reason);
        return -1;
    }
    if (options.check) {
        showConfig(config);
        return 0;
    }

    GuardJournal journal(options.state, options.note, options.dryRun);
    GuardState loaded;
    if (journal.load(loaded) != 0) return -1;
    const std::string boot = currentBootId();
    // Where the kernel does not tell, the record's boot is taken as this one.
    if (!boot.empty() && boot != loaded.bootId) {
        // A row at or above the restore level starts again on a new clock;
        // and a reboot is no owner's act: what the boot switched on again
        // is shed again, with the counts recorded before.
        if (!loaded.bootId.empty() && !loaded.any(ShedOutput::Mark::Restoring)) {
            loaded.highReadings = 0;
            loaded.highSince.reset();
            for (auto& entry : loaded.shed) entry.mark = ShedOutput::Mark::Shedding;
        }
        loaded.bootId = boot;
    }

    // One session from the reading to the last switch: no other program's
    // command comes in between to be overwritten. A session that cannot be
    // opened fails its first operation with the reason.
    BusSession bus;
    bus.open();
    if (loaded.any(ShedOutput::Mark::Restoring)) {
        GuardDecision finish;
        finish.next.bootId = loaded.bootId;
        return restore(bus, config, loaded, finish, 0, journal, options.dryRun);
    }
    int32_t shown = 0;
    if (!measureInput(bus, shown, reason)) {
        sayLine(reason);
        sayLine("No reading: nothing switched, the counts kept");
        return -1;
    }
    GuardDecision decision = decideGuard(config, loaded, shown, bootSeconds());
    switch (decision.action) {
    case GuardDecision::Action::Shed: return shed(bus, config, loaded, decision, shown, journal, options.dryRun);
    case GuardDecision::Action::Restore:
        return restore(bus, config, loaded, decision, shown, journal, options.dryRun);
    case GuardDecision::Action::Keep: break;
    }
    sayKept(config, loaded, decision, shown);
    return journal.save(decision.next);
}

}  // namespace

int main(int argc, char** argv) {
    if (startProgram() != 0) return -1;
    Options options;
    const auto onOption = [&](int key, const char* value) -> std::optional<int> {
        switch (key) {
        case CONFIG: options.config = value; break;
        case STATE: options.state = value; break;
        case NOTE: options.note = value; break;
        case CHECK: options.check = true; break;
        case DRY_RUN: options.dryRun = true; break;
        }
        return std::nullopt;
    };
    std::vector<std::string> operands;
    const std::vector<OptionSpec> knownOptions = {{"config", CONFIG, OptionValue::Required},
                                           {"state", STATE, OptionValue::Required},
                                           {"note", NOTE, OptionValue::Required},
                                           {"check", CHECK, OptionValue::None},
                                           {"dry-run", DRY_RUN, OptionValue::None}};
    if (const auto status = parseCommandLine(argc, argv, PROGRAM, knownOptions, onOption, operands)) return *status;
    if (!operands.empty())
        return refuseCommandLine(PROGRAM, "Unexpected argument \"" + safe::text(operands[0]) + "\": veltrane_guard takes options only");
    return run(options);
}
