// veltrane_guard: keeps the box's battery from being drained. Each run
// measures the input voltage once and makes one decision: after enough low
// readings in a row it switches the outputs of its shed list off, and once
// the supply has recovered for long enough it gives them back what they
// had. A timer runs it every 10 s.
#include "GuardActions.h"
#include "GuardConfig.h"
#include "GuardDecision.h"
#include "GuardJournal.h"

#include "bus/BusSession.h"
#include "common/CommandLine.h"
#include "common/GuardState.h"
#include "common/OutputLine.h"
#include "common/ProgramStart.h"
#include "common/SafeText.h"

#include <time.h>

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

// Whole seconds on the boot's clock: it counts from the boot, suspended
// time included, and no setting of the time of day moves it.
int64_t bootSeconds() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return now.tv_sec;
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
    OutputNames names;
    std::string reason;
    if (!loadGuardConfig(options.config, box::NAMES_CONFIG_PATH, config, names, reason)) {
        sayLine(reason);
        return -1;
    }
    if (options.check) {
        showConfig(config);
        return 0;
    }

    // One session from the journal's reading to the last switch: another
    // run's shed or restore, or a program's command, never comes in between
    // to be overwritten or lost. A session that cannot be opened fails its
    // first operation with the reason.
    BusSession bus;
    bus.open();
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

    box::OutputRecord record;
    if (loaded.any(ShedOutput::Mark::Restoring)) {
        GuardDecision finish;
        finish.next.bootId = loaded.bootId;
        return restoreOutputs(bus, config, names, loaded, finish, 0, journal, record, options.dryRun);
    }
    int32_t shown = 0;
    if (!measureInput(bus, shown, reason)) {
        sayLine(reason);
        sayLine("No reading: nothing switched, the counts kept");
        return -1;
    }
    // Shedding at a low reading: what the guard holds by intent, whoever
    // switched the listed outputs since.
    if (loaded.shedding() && shown < config.cutoffHundredths && reviewShed(bus, config, names, loaded, record) != 0)
        return -1;
    GuardDecision decision = decideGuard(config, loaded, shown, bootSeconds(), std::time(nullptr));
    switch (decision.action) {
    case GuardDecision::Action::Shed:
        return shedOutputs(bus, config, names, loaded, decision, shown, journal, record, options.dryRun);
    case GuardDecision::Action::Restore:
        return restoreOutputs(bus, config, names, loaded, decision, shown, journal, record, options.dryRun);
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
    const std::vector<KnownOption> knownOptions = {{"config", CONFIG, OptionValue::Required},
                                           {"state", STATE, OptionValue::Required},
                                           {"note", NOTE, OptionValue::Required},
                                           {"check", CHECK, OptionValue::None},
                                           {"dry-run", DRY_RUN, OptionValue::None}};
    if (const auto status = parseCommandLine(argc, argv, PROGRAM, knownOptions, onOption, operands)) return *status;
    if (!operands.empty())
        return refuseCommandLine(PROGRAM, "Unexpected argument \"" + safe::text(operands[0]) + "\": veltrane_guard takes options only");
    return run(options);
}
