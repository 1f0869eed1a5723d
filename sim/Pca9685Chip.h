// The PCA9685 PWM controller as the simulated box models it.
#pragma once

#include "I2cChip.h"
#include "pwm/PCA9685Registers.h"

#include <array>
#include <cstdint>

namespace sim {

struct ChannelState {
    enum class Mode { FullOn, FullOff, Pwm };
    Mode mode;
    uint16_t onCount;   // 12-bit step at which the output turns on
    uint16_t offCount;  // 12-bit step at which it turns off
    double duty() const;  // fraction of the period the output is on
};

class Pca9685Chip : public I2cChip {
public:
    using Registers = std::array<uint8_t, 256>;

    Pca9685Chip();

    void write(const uint8_t* bytes, size_t count) override;
    void read(uint8_t* bytes, size_t count) override;

    const Registers& registers() const { return registers_; }
    void setRegisters(const Registers& registers) { registers_ = registers; }

    ChannelState channel(uint8_t channel) const;
    double frequencyHz() const;
    bool sleeping() const;
    // Whether the chip answers at a 7-bit address besides its own: the LED
    // All Call address while MODE1's ALLCALL is set (0x70 from power-on),
    // a subaddress while its SUBn bit is.
    bool answersCall(uint16_t address) const;

private:
    void store(uint8_t reg, uint8_t value);
    void storeMode1(uint8_t value);
    void channelWritten(uint8_t reg);
    uint8_t load(uint8_t reg) const;
    void advancePointer();

    Registers registers_{};
    uint8_t pointer_ = 0;
    // With MODE2's OCH set, the registers of each channel written since
    // RESTART was set, one bit each.
    std::array<uint8_t, pca9685::CHANNEL_COUNT> writtenSinceRestart_{};
};

}  // namespace sim
