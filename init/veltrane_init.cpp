// veltrane_init: restarts the PWM controller, sets 1000 Hz and gives the six
// outputs their default state from /etc/veltrane.conf, or the power-on
// state of /etc/veltrane-boot.conf; a delayed output is left off. Meant
// for boot. With --reload it sets only the outputs when the controller
// already runs, so that a live box's ports keep their power. With --check
// it only reads the files and says what it would set. With --delays it
// makes the delayed switches, each at its time (init/DelayedSwitches.h).
//
// Its usage text is kept as it was for the scripts that compare it; the
// man page tells --delays.
//
// Its lines, misspellings included ("seting port 1 to on", "PC9685",
// "Error opening i2C device 40"), are kept word for word for the scripts
// and boot logs that read them; a reason line after a failure says what
// really happened.
#include "BootConfig.h"
#include "DelayedSwitches.h"
#include "PortConfig.h"
#include "PowerOn.h"
#include "box/OutputLabel.h"
#include "box/OutputRecord.h"
#include "bus/BusSession.h"
#include "common/CommandLine.h"
#include "common/OutputLine.h"
#include "common/ProgramStart.h"
#include "common/StopSignals.h"
#include "common/SafeText.h"
#include "common/BoxWiring.h"
#include "common/OutputNames.h"
#include "pwm/PCA9685.h"
#include "pwm/PCA9685Registers.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int32_t PWM_FREQUENCY_HZ = 1000;
constexpr long HALF_A_SECOND_NS = 500000000;

const CommandLineProgram PROGRAM = {
    "veltrane_init",
    "Usage : veltrane_init [--reload | --check [FILE]]\n"
    "   restarts the PCA9685, sets 1000 Hz and the six outputs from /etc/veltrane.conf\n"
    "   --reload        only sets the six outputs when the controller already runs at\n"
    "                   1000 Hz, without the restart that cuts every output for a moment\n"
    "   --check [FILE]  reads FILE (default /etc/veltrane.conf) and shows what it would set,\n"
    "                   without touching the bus, and checks /etc/veltrane-names.conf\n"
    "   --help, -h      this text\n"
    "   --version       the program's version\n",
    stdout,
    -1,
};

enum OptionKey { CHECK = 0x100, RELOAD, DELAYS };

// "40" for 0x40: the address as the old line has it.
std::string hexAddress(int32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(address));
    return text;
}

void sayFailure(const BusSession& bus) {
    if (bus.getLastFailure().failed()) sayLine(describeBusFailure(bus.getLastFailure()));
}

// A failed channel write gets a line of its own and its reason, and fails
// the run; the other outputs are still set.
bool checked(const BusSession& bus, const std::string& output, int32_t result) {
    if (result == 0) return true;
    sayLine("Error setting " + output);
    sayFailure(bus);
    return false;
}

// The six outputs' targets: the configuration's fields, with the boot
// file's states and delays when given; entries are the outputs' record as
// it stood when the box went down, for "last".
std::vector<PowerOnTarget> targetsOf(const std::vector<int32_t>& fields, const BootConfig* boot,
                                     const box::OutputRecord::Entries& entries) {
    std::vector<PowerOnTarget> targets;
    for (size_t i = 0; i < box::OUTPUTS.size(); ++i)
        targets.push_back(boot ? powerOnTarget(box::OUTPUTS[i], (*boot)[i], fields[i], entries[i])
                               : fieldTarget(box::OUTPUTS[i], fields[i]));
    return targets;
}

// What the boot gives an output, for --check: "on", "on after 30 s (last)".
std::string powerOnText(const PowerOn& powerOn, const PowerOnTarget& target) {
    std::string text = target.text;
    if (powerOn.delayed()) text += " after " + std::to_string(powerOn.delaySeconds) + " s";
    if (powerOn.state == PowerOnState::Last)
        text += target.unrecorded ? " (last: no record of it, so as configured)" : " (last)";
    return text;
}

// Checks the names file, when there is one, beside the configuration: the
// other programs read it. Says which output has which name, or what is wrong.
bool checkNames(const NamesFile& names) {
    if (access(names.path.c_str(), F_OK) != 0 && errno == ENOENT) return true;
    if (!names.read) {
        sayLine(names.reason);
        return false;
    }
    std::string named;
    for (const auto& output : box::OUTPUTS)
        if (!names.names.nameOf(output).empty())
            named += (named.empty() ? "" : ", ") + box::nameFirstLabel(names.names, output);
    sayLine(std::string(box::NAMES_CONFIG_PATH) + ": " + (named.empty() ? "no names" : named));
    return true;
}

// Reads the file and shows the six outputs as veltrane_init would set them,
// then checks the names file.
int check(const std::string& path) {
    std::vector<int32_t> values;
    std::string reason;
    const bool configured = loadPortConfigFrom(path, values, reason);
    if (!configured) sayLine(reason);
    const NamesFile names = readNamesFile(box::NAMES_CONFIG_PATH);
    BootConfig boot{};
    const bool booted = loadBootConfigFrom(box::BOOT_CONFIG_PATH, names, boot, reason);
    if (!booted) sayLine(reason);
    if (configured && booted) {
        // What "last" would give if the power went now; the record only
        // where the file asks for it.
        box::OutputRecord record;
        const bool last = std::any_of(boot.begin(), boot.end(),
                                      [](const PowerOn& powerOn) { return powerOn.state == PowerOnState::Last; });
        const auto targets = targetsOf(values, &boot, last ? record.read() : box::OutputRecord::Entries{});
        for (size_t i = 0; i < box::OUTPUTS.size(); ++i)
            sayLine(std::string(box::OUTPUTS[i].label) + ": " + powerOnText(boot[i], targets[i]));
    }
    const bool named = checkNames(names);
    return configured && booted && named ? 0 : -1;
}

void sayOpenError() { sayLine("Error opening i2C device " + hexAddress(box::PCA9685_ADDRESS)); }

// The start-up: restart, then the frequency. 0, or -1 after its lines.
int startUp(BusSession& bus) {
    if (bus.init() != 0) {
        sayOpenError();
        sayFailure(bus);
        return -1;
    }
    sayLine("init done.");

    sayLine("Setting PWM frequency to 1000 Hz.");
    int32_t frequencySet = 0;
    {
        // Between its SLEEP write and the restart a stop would leave every
        // output dead: stops wait for the end of the sequence.
        const StopSignalsHeld held;
        frequencySet = bus.setFrequency(PWM_FREQUENCY_HZ);
    }
    if (frequencySet != 0) {
        sayLine("Error setting PC9685 frequency");
        sayFailure(bus);
        return -1;
    }
    return 0;
}

// Reads the configuration: 0, or -1 after its lines when it cannot be read.
int loadOutputs(std::vector<int32_t>& values) {
    sayLine(std::string("loading default port config from ") + box::PORT_CONFIG_PATH);
    std::string reason;
    if (loadPortConfig(values, reason)) return 0;
    sayLine("No config found.");
    sayLine(reason);
    return -1;
}

// A delayed output switched off, with the boot's hold in the record: the
// counts to give it and when. True once done, or once the write failed
// (result says which); false where the record cannot keep the hold: no
// run would ever switch the output on, so it takes its state at once.
bool delayedOff(BusSession& bus, box::OutputRecord& record, const box::Output& output, const PowerOnTarget& target,
                const box::RecordClock& start, int32_t& result) {
    box::Hold hold;
    hold.by = box::HeldBy::Boot;
    hold.giveBack = target.counts;
    hold.until = start.utc + target.delaySeconds;
    hold.untilBoot = start.bootSeconds + target.delaySeconds;
    sayLine(std::string(output.label) + " stays off for " + std::to_string(target.delaySeconds) + " s, then " +
            target.text);
    // Committed at once, with what the run staged before it: whether the
    // hold is kept decides whether the output waits.
    result = box::stageSwitch(bus, record, output, box::offCounts(), box::SwitchedBy::Boot, hold);
    if (result != 0 || record.commit() == 0) return true;
    sayLine(std::string(output.label) + ": no record to keep its delay in, so at once");
    return false;
}

// The six outputs to their targets, each switch in the record as the
// boot's, the record replaced once at the end; a delayed output off, held
// for veltrane_init --delays to switch when its time comes, counted from
// start.
int setOutputs(BusSession& bus, box::OutputRecord& record, const std::vector<PowerOnTarget>& targets,
               const box::RecordClock& start) {
    // The fields follow the outputs: ports 1 to 4, then pwm1 and pwm2. Each
    // output's line comes before its write.
    bool allSet = true;
    for (size_t i = 0; i < box::OUTPUTS.size(); ++i) {
        const box::Output& output = box::OUTPUTS[i];
        const PowerOnTarget& target = targets[i];
        // What the battery guard has shed stays off, a reboot or not, and
        // whatever the boot file says: its restore gives it back; the boot's
        // state would drain the battery.
        const auto& entry = record.entry(output);
        if (entry && entry->hold.by == box::HeldBy::Guard) {
            sayLine(std::string(output.label) + " is shed by the battery guard: left off until it brings its loads "
                                                "back");
            const box::Hold shed = entry->hold;
            allSet &= checked(bus, output.label,
                              box::stageSwitch(bus, record, output, box::offCounts(), box::SwitchedBy::Boot, shed));
            continue;
        }
        if (target.unrecorded) sayLine(std::string(output.label) + ": no record of its last state, as configured");
        int32_t result = 0;
        const bool delayed = target.delaySeconds > 0 && delayedOff(bus, record, output, target, start, result);
        if (!delayed) {
            sayLine(std::string("seting ") + output.label + " to " + target.text);
            result = box::stageSwitch(bus, record, output, target.counts, box::SwitchedBy::Boot);
        }
        allSet &= checked(bus, output.label, result);
    }
    record.commit();
    return allSet ? 0 : -1;
}

enum class Controller { Running, NeedsStartUp, Unreadable };

// Whether the controller runs as the start-up leaves it: awake, no restart
// pending, at the PRE_SCALE of 1000 Hz. The line says what was found.
Controller examine(BusSession& bus) {
    uint8_t mode = 0;
    uint8_t prescale = 0;
    if (bus.readRegister(pca9685::MODE1, mode) != 0 ||
        bus.readRegister(pca9685::PRE_SCALE, prescale) != 0) {
        sayLine("Cannot tell whether the controller runs: nothing set");
        sayFailure(bus);
        return Controller::Unreadable;
    }
    const uint8_t wanted = PCA9685::prescaleFor(PWM_FREQUENCY_HZ);
    const std::string found = "PRE_SCALE " + std::to_string(prescale);
    if (mode & pca9685::MODE1_SLEEP) {
        sayLine("The controller sleeps: full start-up");
    } else if (mode & pca9685::MODE1_RESTART) {
        sayLine("The controller waits for a restart: full start-up");
    } else if (prescale != wanted) {
        sayLine("The controller runs at " + found + ", not " + std::to_string(wanted) + ": full start-up");
    } else {
        sayLine("The controller runs at " + found + ": setting the outputs only");
        return Controller::Running;
    }
    return Controller::NeedsStartUp;
}

int configure(bool reload, const box::RecordClock& start) {
    sayLine(reload ? "Reloading Veltrane PCA9685." : "Configuring Veltrane PCA9685.");
    // A reload reads its configuration before the bus: one that cannot be
    // read leaves a live box as it is, with no start-up on the way. The
    // boot file is for a power-on alone, and is read before the bus too.
    std::vector<int32_t> values;
    if (reload && loadOutputs(values) != 0) return -1;
    BootConfig boot{};
    if (!reload) {
        std::string reason;
        if (!loadBootConfig(boot, reason)) {
            sayLine(reason);
            return -1;
        }
    }

    // The run holds the bus to its end, so that a port command made meanwhile
    // waits and then applies instead of being undone by the channel stage,
    // and a reload's look at the controller still holds when it writes.
    // A lock not had in time fails the run as the restart would.
    BusSession bus;
    if (bus.open() != 0) {
        sayOpenError();
        sayLine(describeBusFailure(bus.getLastFailure()));
        return -1;
    }
    const Controller found = reload ? examine(bus) : Controller::NeedsStartUp;
    if (found == Controller::Unreadable) return -1;
    if (found == Controller::NeedsStartUp && startUp(bus) != 0) return -1;
    if (!reload && loadOutputs(values) != 0) return -1;
    // The record as the last switches left it, before this run's own.
    box::OutputRecord record;
    const box::OutputRecord::Entries before = record.read();
    return setOutputs(bus, record, targetsOf(values, reload ? nullptr : &boot, before), start);
}

}  // namespace

int main(int argc, char** argv) {
    if (startProgram() != 0) return -1;
    // Power-on delays count from here, to the nearest whole second of the
    // boot clock, as the record keeps their times: a switch comes at most
    // half a second early or late.
    box::RecordClock start = box::RecordClock::now();
    timespec bootClock{};
    if (clock_gettime(CLOCK_BOOTTIME, &bootClock) == 0)
        start.bootSeconds = bootClock.tv_sec + (bootClock.tv_nsec >= HALF_A_SECOND_NS ? 1 : 0);
    std::optional<std::string> checked;
    bool reload = false;
    bool delays = false;
    std::vector<std::string> operands;
    const auto onOption = [&](int key, const char* file) -> std::optional<int> {
        if (key == RELOAD)
            reload = true;
        else if (key == DELAYS)
            delays = true;
        else
            checked = file ? file : box::PORT_CONFIG_PATH;
        return std::nullopt;
    };
    const std::vector<KnownOption> options = {{"check", CHECK, OptionValue::NextIfAny},
                                              {"reload", RELOAD, OptionValue::None},
                                              {"delays", DELAYS, OptionValue::None}};
    if (const auto status = parseCommandLine(argc, argv, PROGRAM, options, onOption, operands)) return *status;
    if (!operands.empty())
        return refuseCommandLine(PROGRAM, "Unknown argument \"" + safe::text(operands.front()) +
                                              "\": give --reload, --check [FILE], --help, --version or nothing");
    if (reload && checked) return refuseCommandLine(PROGRAM, "--reload and --check: give one");
    if (delays && (reload || checked))
        return refuseCommandLine(PROGRAM, std::string("--delays and ") + (reload ? "--reload" : "--check") +
                                              ": give one");
    if (delays) return makeDelayedSwitches();
    return checked ? check(*checked) : configure(reload, start);
}
