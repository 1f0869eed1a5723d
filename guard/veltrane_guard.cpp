// veltrane_guard: keeps the box's battery from being drained. Each run
// measures the input voltage once and makes one decision: after enough low
// readings in a row it switches the outputs of its shed list off, and once
// the supply has recovered for long enough it gives them back what they
// had. A timer runs it every 10 s.
#include "GuardConfig.h"
#include "GuardDecision.h"

#include "adc/InputVoltage.h"
#include "bus/BusSession.h"
#include "common/AtomicFile.h"
#include "common/CommandLine.h"
#include "common/GuardState.h"
#include "common/OutputLine.h"
#include "common/OutputNames.h"
#include "common/ProgramStart.h"
#include "pwm/PCA9685Registers.h"
#include "status/BoxStatus.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace {

const char* const USAGE =
    "Usage: veltrane_guard [--config FILE] [--state FILE] [--check] [--dry-run]\n"
    "Measures the input voltage once; after enough low readings it switches the\n"
    "outputs of its shed list off, and brings them back once the supply has recovered.\n"
    "  --config FILE  the settings (default /etc/veltrane-guard.conf)\n"
    "  --state FILE   what one run leaves the next (default /var/lib/veltrane/guard.state)\n"
    "  --check        check the settings and show them, without touching the box\n"
    "  --dry-run      measure, decide and say what would be done, switching nothing\n"
    "                 and writing no state\n"
    "  --help, -h     this text\n"
    "  --version      the program's version\n";

const CommandLineProgram PROGRAM{"veltrane_guard", USAGE, stdout, -1};

enum OptionKey { CONFIG = 0x100, STATE, CHECK, DRY_RUN };

struct Options {
    std::string config = box::GUARD_CONFIG_PATH;
    std::string state = box::GUARD_STATE_PATH;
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

// One conversion, made as veltrane_voltage makes it, under the bus lock.
bool measureInput(int32_t& shown, std::string& reason) {
    BusSession bus;
    int32_t code = 0;
    if (bus.open() != 0 || bus.measureInput(code) != 0) {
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

// --- the state file

class StateFile {
public:
    StateFile(std::string path, bool dryRun) : path_(std::move(path)), dryRun_(dryRun) {}

    // The state the last run left, or a fresh one; a faulty file is set
    // aside, so that it never stops the guard.
    GuardState load() {
        GuardState state;
        std::string reason;
        switch (readGuardState(path_, state, reason)) {
        case GuardStateFile::Read: present_ = true; return state;
        case GuardStateFile::Missing: return GuardState{};
        case GuardStateFile::Faulty: break;
        }
        const std::string aside = path_ + ".bad";
        if (dryRun_)
            sayLine(reason + ": would be set aside as " + aside + ", starting afresh");
        else if (std::rename(path_.c_str(), aside.c_str()) == 0)
            sayLine(reason + ": set aside as " + aside + ", starting afresh");
        else
            sayLine(reason + ": cannot be set aside as " + aside + " (" + std::strerror(errno) +
                    "), starting afresh");
        return GuardState{};
    }

    // Writes state when it differs from the file's: a steady supply
    // rewrites nothing. 0, or -1 after saying why.
    int save(const GuardState& state, const GuardState& loaded) {
        if (dryRun_ || (present_ && state == loaded)) return 0;
        makeFolder();
        std::string error;
        if (writeFileAtomically(path_, formatGuardState(state), error) != 0) {
            sayLine(error);
            return -1;
        }
        present_ = true;
        return 0;
    }

private:
    // The file's folder when it is missing, readable by veltrane_status's
    // users whatever the umask; a failure shows as the write's.
    void makeFolder() const {
        const auto slash = path_.rfind('/');
        if (slash == std::string::npos || slash == 0) return;
        const std::string folder = path_.substr(0, slash);
        if (mkdir(folder.c_str(), 0755) == 0) chmod(folder.c_str(), 0755);
    }

    std::string path_;
    bool dryRun_;
    bool present_ = false;
};

// --- acting on the box

// "pwm1 (heater)" for an output the owner has named. Only the lines use
// the names here: a faulty names file leaves them plain.
class Labels {
public:
    Labels() {
        std::string ignored;
        if (loadOutputNames(names_, ignored) != NAMES_OK) names_ = OutputNames();
    }
    std::string operator()(const box::Output* output) const {
        const std::string& name = names_.nameOf(*output);
        return name.empty() ? output->label : std::string(output->label) + " (" + name + ")";
    }

private:
    OutputNames names_;
};

// One switch in a bus session of its own: true, or false after the
// failure's line.
bool switched(const std::function<int32_t(BusSession&)>& operation) {
    BusSession bus;
    if (bus.open() == 0 && operation(bus) == 0) return true;
    sayLine(describeBusFailure(bus.getLastFailure()));
    return false;
}

// The outputs as the controller holds them, or none after saying why.
bool readOutputs(status::BoxStatus& box) {
    box = status::readBox(false);
    if (box.controllerUp()) return true;
    for (const auto& line : box.failures) sayLine(line);
    sayLine("Cannot read the outputs: nothing switched");
    return false;
}

int shed(const GuardConfig& config, const GuardState& loaded, GuardDecision& decision, int32_t shown,
         StateFile& file, bool dryRun) {
    status::BoxStatus box;
    if (!readOutputs(box)) return -1;
    const std::string why = volts(shown) + ", below " + volts(config.cutoffHundredths) + " for " +
                            std::to_string(config.readings) + (config.readings == 1 ? " reading" : " readings");
    for (const auto* output : config.shed) {
        const status::OutputState& now = *box.outputs[box::outputIndex(*output)].value;
        if (!registersOff(now))
            decision.next.shed.push_back(
                {output, static_cast<uint16_t>(now.onCount), static_cast<uint16_t>(now.offCount)});
    }
    // Recorded before the first switch: a run cut short leaves counts to
    // give back, never an output off with nothing to restore it from.
    int result = file.save(decision.next, loaded);
    const Labels label;
    for (const auto* output : config.shed) {
        const status::OutputState& now = *box.outputs[box::outputIndex(*output)].value;
        if (registersOff(now)) {
            sayLine(why + ": " + label(output) + " is off already, left as it is");
            continue;
        }
        sayLine(why + ": " + (dryRun ? "would shed " : "shed ") + label(output) + " (was " + describeOutput(now) +
                ")");
        if (dryRun) continue;
        if (!switched([output](BusSession& bus) { return bus.setOff(output->channel); })) result = -1;
    }
    return result;
}

int restore(const GuardConfig& config, const GuardState& loaded, GuardDecision& decision, int32_t shown,
            StateFile& file, bool dryRun) {
    status::BoxStatus box;
    if (!readOutputs(box)) return -1;
    const std::string why = volts(shown) + ", at or above " + volts(config.restoreHundredths) + " for " +
                            std::to_string(config.readings) + (config.readings == 1 ? " reading" : " readings") +
                            " and " + std::to_string(decision.highSeconds) + " s";
    const Labels label;
    std::vector<ShedOutput> failed;
    for (auto entry = loaded.shed.rbegin(); entry != loaded.shed.rend(); ++entry) {
        const status::OutputState& now = *box.outputs[box::outputIndex(*entry->output)].value;
        // The owner's later command wins.
        if (!showsGuardOff(now)) {
            sayLine(why + ": " + label(entry->output) + " was changed while shed (now " + describeOutput(now) +
                    "), left as it is");
            continue;
        }
        const status::OutputState was = status::decodeOutput(entry->onCount, entry->offCount);
        sayLine(why + ": " + (dryRun ? "would restore " : "restored ") + label(entry->output) + " (" +
                describeOutput(was) + ")");
        if (dryRun) continue;
        const ShedOutput& shed = *entry;
        const auto giveBack = [&shed](BusSession& bus) {
            return bus.setPWM(shed.output->channel, shed.onCount, shed.offCount);
        };
        if (!switched(giveBack)) failed.insert(failed.begin(), shed);
    }
    if (loaded.shed.empty()) sayLine(why + ": the guard stops shedding");
    if (failed.empty()) return file.save(decision.next, loaded);
    // What could not be given back is tried again at the next run.
    GuardState still = loaded;
    still.shed = failed;
    file.save(still, loaded);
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

    int32_t shown = 0;
    if (!measureInput(shown, reason)) {
        sayLine(reason);
        sayLine("No reading: nothing switched, the counts kept");
        return -1;
    }
    StateFile file(options.state, options.dryRun);
    const GuardState loaded = file.load();
    GuardDecision decision = decideGuard(config, loaded, shown, std::time(nullptr));
    switch (decision.action) {
    case GuardDecision::Action::Shed: return shed(config, loaded, decision, shown, file, options.dryRun);
    case GuardDecision::Action::Restore: return restore(config, loaded, decision, shown, file, options.dryRun);
    case GuardDecision::Action::Keep: break;
    }
    sayKept(config, loaded, decision, shown);
    return file.save(decision.next, loaded);
}

}  // namespace

int main(int argc, char** argv) {
    if (startProgram() != 0) return -1;
    Options options;
    const auto onOption = [&](int key, const char* value) -> std::optional<int> {
        switch (key) {
        case CONFIG: options.config = value; break;
        case STATE: options.state = value; break;
        case CHECK: options.check = true; break;
        case DRY_RUN: options.dryRun = true; break;
        }
        return std::nullopt;
    };
    std::vector<std::string> operands;
    const std::vector<OptionSpec> knownOptions = {{"config", CONFIG, OptionValue::Required},
                                           {"state", STATE, OptionValue::Required},
                                           {"check", CHECK, OptionValue::None},
                                           {"dry-run", DRY_RUN, OptionValue::None}};
    if (const auto status = parseCommandLine(argc, argv, PROGRAM, knownOptions, onOption, operands)) return *status;
    if (!operands.empty())
        return refuseCommandLine(PROGRAM, "Unexpected argument \"" + operands[0] + "\": veltrane_guard takes options only");
    return run(options);
}
