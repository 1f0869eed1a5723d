// Register map of the PCA9685 16-channel 12-bit PWM controller, with the chip
// maker's register and bit names. Shared by the driver and the simulated box.
#pragma once

#include <cstdint>

namespace pca9685 {

constexpr uint8_t MODE1 = 0x00;
constexpr uint8_t MODE1_ALLCALL = 0x01;  // answers at the LED All Call address
constexpr uint8_t MODE1_SUB3 = 0x02;     // answers at subaddress 3, and so on
constexpr uint8_t MODE1_SUB2 = 0x04;
constexpr uint8_t MODE1_SUB1 = 0x08;
constexpr uint8_t MODE1_SLEEP = 0x10;
constexpr uint8_t MODE1_AI = 0x20;  // register auto-increment
constexpr uint8_t MODE1_RESTART = 0x80;

constexpr uint8_t MODE2 = 0x01;
constexpr uint8_t MODE2_OUTDRV = 0x04;  // totem-pole outputs
constexpr uint8_t MODE2_OCH = 0x08;     // outputs change on ACK, not on STOP

constexpr uint8_t SUBADR1 = 0x02;
constexpr uint8_t SUBADR2 = 0x03;
constexpr uint8_t SUBADR3 = 0x04;
constexpr uint8_t ALLCALLADR = 0x05;
// SUBADRn and ALLCALLADR hold a 7-bit address in bits 7-1; bit 0 reads 0.
constexpr uint8_t CALL_ADDRESS_BITS = 0xFE;

// Channel n owns four registers from LED0_ON_L + LED_STRIDE * n on.
constexpr uint8_t LED0_ON_L = 0x06;
constexpr uint8_t LED_STRIDE = 4;
constexpr uint8_t LED_ON_L = 0;  // offsets inside one channel's block
constexpr uint8_t LED_ON_H = 1;
constexpr uint8_t LED_OFF_L = 2;
constexpr uint8_t LED_OFF_H = 3;
constexpr uint8_t LED15_OFF_H = 0x45;  // last channel register

constexpr uint8_t ALL_LED_ON_L = 0xFA;
constexpr uint8_t ALL_LED_OFF_H = 0xFD;
constexpr uint8_t PRE_SCALE = 0xFE;

constexpr uint8_t CHANNEL_COUNT = 16;

// In a 16-bit ON or OFF count, bit 12 (bit 4 of the _H register) is the
// full-on flag of the ON count and the full-off flag of the OFF count.
constexpr uint16_t LED_FULL = 0x1000;
constexpr uint8_t LED_FULL_H = 0x10;
constexpr uint16_t PWM_STEPS = 4096;
constexpr uint16_t COUNT_MASK = 0x0FFF;

constexpr double OSCILLATOR_HZ = 25000000.0;
constexpr uint8_t PRE_SCALE_MIN = 3;  // the chip raises smaller values to this

// The PWM frequency the chip runs at with a PRE_SCALE value.
constexpr double pwmFrequencyHz(uint8_t prescale) { return OSCILLATOR_HZ / (PWM_STEPS * (prescale + 1.0)); }

// First register of a channel: register numbers are single bytes, so only the
// low bits of the channel count and channels wrap onto other registers.
constexpr uint8_t channelBase(uint8_t channel) {
    return static_cast<uint8_t>(LED0_ON_L + LED_STRIDE * channel);
}

}  // namespace pca9685
