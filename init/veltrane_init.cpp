// veltrane_init: restarts the PWM controller, sets 1000 Hz and gives the six
// outputs their default state from /etc/veltrane.conf. Meant for boot.
#include "PortConfig.h"
#include "common/BusLock.h"
#include "common/ProgramStart.h"
#include "pwm/BoxWiring.h"
#include "pwm/PCA9685.h"

#include <cstdint>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr int32_t PWM_FREQUENCY_HZ = 1000;

void say(const std::string& line) { std::cout << line << std::endl; }

// A failed channel write gets a line of its own and fails the run; the
// other outputs are still set.
bool checked(const std::string& output, int32_t result) {
    if (result == 0) return true;
    say("Error setting " + output);
    return false;
}

}  // namespace

int main() {
    if (startProgram() != 0) return -1;
    say("Configuring Veltrane PCA9685.");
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
        std::cout << "Error opening i2C device " << std::uppercase << std::hex << std::setw(2) << std::setfill('0')
                  << box::PCA9685_ADDRESS << std::endl;
        if (!locked) say(describeBusFailure(lockFailure));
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
        return -1;
    }

    say(std::string("loading default port config from ") + PORT_CONFIG_PATH);
    std::vector<int32_t> values;
    if (loadPortConfig(values) != CONFIG_OK) {
        say("No config found.");
        return -1;
    }

    // The fields follow the channels: ports 1 to 4, then pwm1 and pwm2. Each
    // output's line comes before its write.
    bool allSet = true;
    for (int32_t port = box::FIRST_POWER_PORT; port <= box::LAST_POWER_PORT; ++port) {
        const uint8_t channel = box::powerPortChannel(port);
        const std::string name = "port " + std::to_string(port);
        const bool on = values[channel] == 1;
        say("seting " + name + " to " + (on ? "on" : "off"));
        allSet &= checked(name, on ? controller.setOn(channel) : controller.setOff(channel));
    }
    say("seting pwm1 to " + std::to_string(values[box::PWM1_CHANNEL]));
    allSet &= checked("pwm1", controller.setLevel(box::PWM1_CHANNEL, values[box::PWM1_CHANNEL]));
    say("seting pwm2 to " + std::to_string(values[box::PWM2_CHANNEL]));
    allSet &= checked("pwm2", controller.setLevel(box::PWM2_CHANNEL, values[box::PWM2_CHANNEL]));
    return allSet ? 0 : -1;
}
