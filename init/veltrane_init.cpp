// veltrane_init: restarts the PWM controller, sets 1000 Hz and gives the six
// outputs their default state from /etc/veltrane.conf. Meant for boot.
// With --reload it sets only the outputs when the controller already runs,
// so that a live box's ports keep their power. With --check it only reads a configuration file and says what it would set.
#include "PortConfig.h"
#include "common/BusLock.h"
#include "common/ProgramStart.h"
#include "common/SafeText.h"
#include "common/StandardOptions.h"
#include "pwm/BoxWiring.h"
#include "pwm/PCA9685.h"
#include "pwm/PCA9685Registers.h"

#include <cstdint>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr int32_t PWM_FREQUENCY_HZ = 1000;

void say(const std::string& line) { std::cout << line << std::endl; }

void printUsage() {
    say("Usage : veltrane_init [--reload | --check [FILE]]");
    say("   restarts the PCA9685, sets 1000 Hz and the six outputs from /etc/veltrane.conf");
    say("   --reload        only sets the six outputs when the controller already runs at");
    say("                   1000 Hz, without the restart that cuts every output for a moment");
    say("   --check [FILE]  reads FILE (default /etc/veltrane.conf) and shows what it would set,");
    say("                   without touching the bus");
    say("   --help, -h      this text");
    say("   --version       the program's version");
}

void sayFailure(const PCA9685& controller) {
    if (controller.getLastFailure().failed()) say(describeBusFailure(controller.getLastFailure()));
}

// A failed channel write gets a line of its own and its reason, and fails
// the run; the other outputs are still set.
bool checked(const PCA9685& controller, const std::string& output, int32_t result) {
    if (result == 0) return true;
    say("Error setting " + output);
    sayFailure(controller);
    return false;
}

void sayOpenError() {
    std::cout << "Error opening i2C device " << std::uppercase << std::hex << std::setw(2) << std::setfill('0')
              << box::PCA9685_ADDRESS << std::endl;
}

std::string portName(int32_t port) { return "port " + std::to_string(port); }

// Reads the file and shows the six outputs as veltrane_init would set them.
int check(const std::string& path) {
    std::vector<int32_t> values;
    std::string reason;
    if (loadPortConfigFrom(path, values, reason) != CONFIG_OK) {
        say(reason);
        return -1;
    }
    for (int32_t port = box::FIRST_POWER_PORT; port <= box::LAST_POWER_PORT; ++port)
        say(portName(port) + ": " + (values[box::powerPortChannel(port)] == 1 ? "on" : "off"));
    for (const auto& [name, channel] : {std::pair{"pwm1", box::PWM1_CHANNEL}, std::pair{"pwm2", box::PWM2_CHANNEL}})
        say(std::string(name) + ": " + std::to_string(values[channel]));
    return 0;
}

// The start-up: restart, then the frequency. 0, or -1 after its lines.
int startUp(PCA9685& controller) {
    if (controller.init() != 0) {
        sayOpenError();
        sayFailure(controller);
        return -1;
    }
    say("init done.");

    say("Setting PWM frequency to 1000 Hz.");
    int32_t frequencySet = 0;
    {
        // Between its SLEEP write and the restart a stop would leave every
        // output dead: stops wait for the end of the sequence.
        const StopSignalsHeld held;
        frequencySet = controller.setFrequency(PWM_FREQUENCY_HZ);
    }
    if (frequencySet != 0) {
        say("Error setting PC9685 frequency");
        sayFailure(controller);
        return -1;
    }
    return 0;
}

// The six outputs from the configuration. A configuration that cannot be
// read sets none of them.
int setOutputs(PCA9685& controller) {
    say(std::string("loading default port config from ") + PORT_CONFIG_PATH);
    std::vector<int32_t> values;
    std::string reason;
    if (loadPortConfig(values, reason) != CONFIG_OK) {
        say("No config found.");
        say(reason);
        return -1;
    }

    // The fields follow the channels: ports 1 to 4, then pwm1 and pwm2. Each
    // output's line comes before its write.
    bool allSet = true;
    for (int32_t port = box::FIRST_POWER_PORT; port <= box::LAST_POWER_PORT; ++port) {
        const uint8_t channel = box::powerPortChannel(port);
        const std::string name = portName(port);
        const bool on = values[channel] == 1;
        say("seting " + name + " to " + (on ? "on" : "off"));
        allSet &= checked(controller, name, on ? controller.setOn(channel) : controller.setOff(channel));
    }
    say("seting pwm1 to " + std::to_string(values[box::PWM1_CHANNEL]));
    allSet &= checked(controller, "pwm1", controller.setLevel(box::PWM1_CHANNEL, values[box::PWM1_CHANNEL]));
    say("seting pwm2 to " + std::to_string(values[box::PWM2_CHANNEL]));
    allSet &= checked(controller, "pwm2", controller.setLevel(box::PWM2_CHANNEL, values[box::PWM2_CHANNEL]));
    return allSet ? 0 : -1;
}

enum class Controller { Running, NeedsStartUp, Unreadable };

// Whether the controller runs as the start-up leaves it: awake, no restart
// pending, at the PRE_SCALE of 1000 Hz. The line says what was found.
Controller examine(PCA9685& controller) {
    uint8_t mode = 0;
    uint8_t prescale = 0;
    if (controller.getRegister(pca9685::MODE1, mode) != 0 ||
        controller.getRegister(pca9685::PRE_SCALE, prescale) != 0) {
        say("Cannot tell whether the controller runs: nothing set");
        sayFailure(controller);
        return Controller::Unreadable;
    }
    const uint8_t wanted = PCA9685::prescaleFor(PWM_FREQUENCY_HZ);
    const std::string found = "PRE_SCALE " + std::to_string(prescale);
    if (mode & pca9685::MODE1_SLEEP) {
        say("The controller sleeps: full start-up");
    } else if (mode & pca9685::MODE1_RESTART) {
        say("The controller waits for a restart: full start-up");
    } else if (prescale != wanted) {
        say("The controller runs at " + found + ", not " + std::to_string(wanted) + ": full start-up");
    } else {
        say("The controller runs at " + found + ": setting the outputs only");
        return Controller::Running;
    }
    return Controller::NeedsStartUp;
}

int configure(bool reload) {
    say(reload ? "Reloading Veltrane PCA9685." : "Configuring Veltrane PCA9685.");
    PCA9685 controller;
    controller.setup(box::I2C_BUS, box::PCA9685_ADDRESS);

    // The run holds the bus to its end, so that a port command made meanwhile
    // waits and then applies instead of being undone by the channel stage,
    // and a reload's look at the controller still holds when it writes.
    // A lock not had in time fails the run as the restart would.
    BusLock busLock;
    BusFailure lockFailure;
    const bool locked = busLock.acquire(controller.getDevicePath(), BusLockMode::Exclusive, lockFailure) == 0;
    controller.setBusLockHeld(locked);
    if (!locked) {
        sayOpenError();
        say(describeBusFailure(lockFailure));
        return -1;
    }
    const Controller found = reload ? examine(controller) : Controller::NeedsStartUp;
    if (found == Controller::Unreadable) return -1;
    if (found == Controller::NeedsStartUp && startUp(controller) != 0) return -1;
    return setOutputs(controller);
}

int refuse(const char* argument) {
    say("Unknown argument \"" + safe::text(argument) +
        "\": give --reload, --check [FILE], --help, --version or nothing");
    printUsage();
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (startProgram() != 0) return -1;
    if (argc == 1) return configure(false);
    const char* first = argv[1];
    if (std::strcmp(first, "--reload") == 0) {
        if (argc > 2) return refuse(argv[2]);
        return configure(true);
    }
    if (std::strcmp(first, "--check") == 0) {
        if (argc > 3) return refuse(argv[3]);
        return check(argc == 3 ? argv[2] : PORT_CONFIG_PATH);
    }
    if (argc > 2) return refuse(isHelpOption(first) || isVersionOption(first) ? argv[2] : first);
    if (isHelpOption(first)) {
        printUsage();
        return 0;
    }
    if (isVersionOption(first)) {
        printVersion("veltrane_init");
        return 0;
    }
    return refuse(first);
}
