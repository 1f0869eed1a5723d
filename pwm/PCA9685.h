// Driver for one PCA9685 PWM controller reached through Linux i2c-dev, on a
// descriptor of the node that its holder keeps open and locked for the
// whole go (bus/BusSession). The driver selects its address when asked,
// makes its transfers and prints nothing: results are 0 for success and -1
// for failure, and the last failure's reason is kept for the program to
// tell.
#pragma once

#include "common/BusFailure.h"

#include <cstdint>
#include <string>

class PCA9685 {
public:
    // The controller at the 7-bit address on fd, a descriptor of device,
    // which the failures name; no device access.
    PCA9685(int fd, std::string device, int32_t address);

    // Selects the controller on the descriptor (I2C_SLAVE).
    int32_t select();
    int32_t writeRegister(uint8_t reg, uint8_t value);
    // One register as veltrane_init reads it: a one-byte write of its
    // number, then a separate one-byte read. value is untouched on failure.
    int32_t readRegister(uint8_t reg, uint8_t& value);

    // One channel's ON and OFF counts; 4096 is the full-on / full-off flag.
    // A stop signal that arrives meanwhile waits until all four are written.
    int32_t setPWM(uint8_t channel, uint16_t on, uint16_t off);
    int32_t setOn(uint8_t channel);
    int32_t setOff(uint8_t channel);
    // Below 2 fully off, 2 to 4094 on for level/4096 of the period, 4095 and up fully on.
    int32_t setLevel(uint8_t channel, int32_t level);
    // The level of a percentage, truncated toward zero and kept within the
    // 32-bit range: 50 is 2048, 100 and more are fully on, 0 and less fully off.
    static int32_t levelFromPercent(int32_t percent);

    // Restarts the controller with totem-pole outputs.
    int32_t init();
    int32_t setFrequency(int32_t hertz);
    // The PRE_SCALE value setFrequency writes for hertz (more than 0).
    static uint8_t prescaleFor(int32_t hertz);

    // The reading of veltrane_status and the programs built on
    // box/BoxStatus: each register in one SMBus "read byte data".
    // veltrane_init keeps readRegister's two transfers, the sequence its
    // boot scripts and checks have seen on the bus from its first version.
    // A read byte data is a combined transaction, the register pointer and
    // the read joined by a repeated start, so that no other master's
    // transfer can come between them, in half the transfers.
    // One register; value is untouched on failure.
    int32_t readByteData(uint8_t reg, uint8_t& value);
    // A channel's counts, by four such reads; on failure the outputs hold
    // what was read so far.
    int32_t readCounts(uint8_t channel, int32_t& on, int32_t& off);

    // Why the last operation that failed did, until another one fails.
    const BusFailure& getLastFailure() const { return lastFailure_; }

private:
    int32_t fail(BusFailure::Step step, int error, int reg = -1, long moved = 0, long wanted = 0);

    int fd_;
    std::string device_;
    int32_t address_;
    BusFailure lastFailure_;
};
