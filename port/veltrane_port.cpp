// veltrane_port: switches one power port on or off, or sets one PWM output
// to a percentage. It writes the four registers of one channel and nothing else.
#include "common/Decimal.h"
#include "common/ProgramStart.h"
#include "pwm/BoxWiring.h"
#include "pwm/PCA9685.h"
#include "pwm/PCA9685Registers.h"

#include <strings.h>

#include <cstdint>
#include <iostream>
#include <limits>
#include <string>

namespace {

void printUsage() {
    std::cout << "Usage : veltrane_port <port number> <value>" << std::endl;
    std::cout << "   port number from 1 to 4 or pwm1, pwm2" << std::endl;
    std::cout << "   value is on or off for power port, a percentage for pwm" << std::endl;
    std::cout << "   example : " << std::endl;
    std::cout << "     veltrane_port 1 on" << std::endl;
    std::cout << "     veltrane_port pwm1 50" << std::endl;
}

int refuse(const std::string& reason) {
    std::cout << reason << std::endl;
    printUsage();
    return -1;
}

// A percentage of the 4096-step period, truncated toward zero and kept
// within the 32-bit range (setLevel switches fully on or off beyond 0..4095).
int32_t levelFromPercent(int32_t percent) {
    const double level = percent / 100.0 * pca9685::PWM_STEPS;
    if (level >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (level <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(level);
}

int setPwmOutput(const std::string& name, uint8_t channel, const char* value) {
    int32_t percent = 0;
    if (!parseDecimal(value, percent))
        return refuse("Invalid percentage \"" + std::string(value) + "\" for " + name +
                      ": give a whole number of percent, such as 50");
    const int32_t level = levelFromPercent(percent);
    PCA9685 controller;
    controller.setup(box::I2C_BUS, box::PCA9685_ADDRESS);
    std::cout << "Setting PCA9685 port " << name << "(" << channel + 1 << ") PWM to " << percent << "% ("
              << level << ")" << std::endl;
    return controller.setLevel(channel, level);
}

int setPowerPort(const char* port, const char* value) {
    int32_t number = 0;
    if (!parseDecimal(port, number) || number < box::FIRST_POWER_PORT || number > box::LAST_POWER_PORT)
        return refuse("Unknown port \"" + std::string(port) + "\": give a port number from 1 to 4, pwm1 or pwm2");
    const bool on = strcasecmp(value, "on") == 0;
    if (!on && strcasecmp(value, "off") != 0)
        return refuse("Invalid state \"" + std::string(value) + "\" for power port " + std::to_string(number) +
                      ": give on or off");
    const uint8_t channel = box::powerPortChannel(number);
    PCA9685 controller;
    controller.setup(box::I2C_BUS, box::PCA9685_ADDRESS);
    std::cout << "Setting PCA9685 power port " << number << " state to " << value << std::endl;
    return on ? controller.setOn(channel) : controller.setOff(channel);
}

}  // namespace

int main(int argc, char** argv) {
    if (startProgram() != 0) return -1;
    if (argc < 3) {
        printUsage();
        return -1;
    }
    const std::string output = argv[1];
    if (output == "pwm1") return setPwmOutput(output, box::PWM1_CHANNEL, argv[2]);
    if (output == "pwm2") return setPwmOutput(output, box::PWM2_CHANNEL, argv[2]);
    return setPowerPort(argv[1], argv[2]);
}
