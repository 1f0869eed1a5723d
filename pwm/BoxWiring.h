// Where the PWM controller sits in the box, and which of its channels drives
// which output: channels 0 to 3 are power ports 1 to 4, then pwm1 and pwm2.
#pragma once

#include <cstdint>

namespace box {

constexpr int32_t I2C_BUS = 1;
constexpr int32_t PCA9685_ADDRESS = 0x40;

constexpr int32_t FIRST_POWER_PORT = 1;
constexpr int32_t LAST_POWER_PORT = 4;
constexpr uint8_t PWM1_CHANNEL = 4;
constexpr uint8_t PWM2_CHANNEL = 5;

constexpr uint8_t powerPortChannel(int32_t port) { return static_cast<uint8_t>(port - FIRST_POWER_PORT); }

}  // namespace box
