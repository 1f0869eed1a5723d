// veltrane_init: restarts the PWM controller, sets 1000 Hz and gives the six
// outputs their default state from /etc/veltrane.conf. Meant for boot.
// With --check it only reads a configuration file and says what it would set.
//
// Its lines, misspellings included ("seting port 1 to on", "PC9685",
// "Error opening i2C device 40"), are kept word for word for the scripts
// and boot logs that read them; a reason line after a failure says what
// really happened.
#include "PortConfig.h"
#include "common/BusLock.h"
#include "common/CommandLine.h"
#include "common/OutputLine.h"
#include "common/ProgramStart.h"
#include "common/BoxWiring.h"
#include "common/OutputNames.h"
#include "pwm/PCA9685.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int32_t PWM_FREQUENCY_HZ = 1000;

const CommandLineProgram PROGRAM = {
    "veltrane_init",
    "Usage : veltrane_init [--check [FILE]]\n"
    "   restarts the PCA9685, sets 1000 Hz and the six outputs from /etc/veltrane.conf\n"
    "   --check [FILE]  reads FILE (default /etc/veltrane.conf) and shows what it would set,\n"
    "                   without touching the bus, and checks /etc/veltrane-names.conf\n"
    "   --help, -h      this text\n"
    "   --version       the program's version\n",
    stdout,
    -1,
};

enum OptionKey { CHECK = 0x100 };

// "40" for 0x40: the address as the old line has it.
std::string hexAddress(int32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(address));
    return text;
}

void sayFailure(const PCA9685& controller) {
    if (controller.getLastFailure().failed()) sayLine(describeBusFailure(controller.getLastFailure()));
}

// A failed channel write gets a line of its own and its reason, and fails
// the run; the other outputs are still set.
bool checked(const PCA9685& controller, const std::string& output, int32_t result) {
    if (result == 0) return true;
    sayLine("Error setting " + output);
    sayFailure(controller);
    return false;
}

// An output's field in the configuration: a power port is on at exactly 1,
// a PWM output takes the field as its level.
std::string fieldText(const box::Output& output, int32_t field) {
    if (output.kind == box::OutputKind::PowerPort) return field == 1 ? "on" : "off";
    return std::to_string(field);
}

// Checks the names file, when there is one, beside the configuration: the
// other programs read it. Says which output has which name, or what is wrong.
bool checkNames() {
    if (access(box::NAMES_CONFIG_PATH, F_OK) != 0 && errno == ENOENT) return true;
    OutputNames names;
    std::string reason;
    if (loadOutputNames(names, reason) != NAMES_OK) {
        sayLine(reason);
        return false;
    }
    std::string named;
    for (const auto& output : box::OUTPUTS)
        if (!names.nameOf(output).empty())
            named += (named.empty() ? "" : ", ") + names.nameOf(output) + " (" + output.label + ")";
    sayLine(std::string(box::NAMES_CONFIG_PATH) + ": " + (named.empty() ? "no names" : named));
    return true;
}

// Reads the file and shows the six outputs as veltrane_init would set them,
// then checks the names file.
int check(const std::string& path) {
    std::vector<int32_t> values;
    std::string reason;
    const bool configured = loadPortConfigFrom(path, values, reason) == CONFIG_OK;
    if (!configured)
        sayLine(reason);
    else
        for (size_t i = 0; i < box::OUTPUTS.size(); ++i)
            sayLine(std::string(box::OUTPUTS[i].label) + ": " + fieldText(box::OUTPUTS[i], values[i]));
    const bool named = checkNames();
    return configured && named ? 0 : -1;
}

int configure() {
    sayLine("Configuring Veltrane PCA9685.");
    PCA9685 controller;
    controller.setup(box::I2C_BUS, box::PCA9685_ADDRESS);

    // The run holds the bus to its end, so that a port command made meanwhile
    // waits and then applies instead of being undone by the channel stage.
    // A lock not had in time fails the run as the restart would.
    BusLock busLock;
    BusFailure lockFailure;
    const bool locked = busLock.acquire(controller.getDevicePath(), BusLockMode::Exclusive, lockFailure) == 0;
    controller.setBusLockHeld(locked);
    if (!locked || controller.init() != 0) {
        sayLine("Error opening i2C device " + hexAddress(box::PCA9685_ADDRESS));
        if (locked)
            sayFailure(controller);
        else
            sayLine(describeBusFailure(lockFailure));
        return -1;
    }
    sayLine("init done.");

    sayLine("Setting PWM frequency to 1000 Hz.");
    int32_t frequencySet = 0;
    {
        // Between its SLEEP write and the restart a stop would leave every
        // output dead: stops wait for the end of the sequence.
        const StopSignalsHeld held;
        frequencySet = controller.setFrequency(PWM_FREQUENCY_HZ);
    }
    if (frequencySet != 0) {
        sayLine("Error setting PC9685 frequency");
        sayFailure(controller);
        return -1;
    }

    sayLine(std::string("loading default port config from ") + box::PORT_CONFIG_PATH);
    std::vector<int32_t> values;
    std::string reason;
    if (loadPortConfig(values, reason) != CONFIG_OK) {
        sayLine("No config found.");
        sayLine(reason);
        return -1;
    }

    // The fields follow the outputs: ports 1 to 4, then pwm1 and pwm2. Each
    // output's line comes before its write.
    bool allSet = true;
    for (size_t i = 0; i < box::OUTPUTS.size(); ++i) {
        const box::Output& output = box::OUTPUTS[i];
        const int32_t field = values[i];
        sayLine(std::string("seting ") + output.label + " to " + fieldText(output, field));
        int32_t result = 0;
        if (output.kind == box::OutputKind::Pwm)
            result = controller.setLevel(output.channel, field);
        else
            result = field == 1 ? controller.setOn(output.channel) : controller.setOff(output.channel);
        allSet &= checked(controller, output.label, result);
    }
    return allSet ? 0 : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (startProgram() != 0) return -1;
    std::optional<std::string> checked;
    std::vector<std::string> operands;
    const auto onOption = [&](int, const char* file) -> std::optional<int> {
        checked = file ? file : box::PORT_CONFIG_PATH;
        return std::nullopt;
    };
    if (const auto status =
            parseCommandLine(argc, argv, PROGRAM, {{"check", CHECK, OptionValue::NextIfAny}}, onOption, operands))
        return *status;
    if (!operands.empty())
        return refuseCommandLine(PROGRAM, "Unknown argument \"" + operands.front() +
                                              "\": give --check [FILE], --help, --version or nothing");
    return checked ? check(*checked) : configure();
}
