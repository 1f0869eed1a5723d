// Driver for one PCA9685 PWM controller reached through Linux i2c-dev.
// Every device operation opens the node, takes the bus lock, selects the
// slave, makes its transfers and closes the node again; nothing is held in
// between, and nothing is printed: results are 0 for success and -1 for
// failure, and the last failure's reason is kept for the program to tell.
#pragma once

#include "common/BusFailure.h"

#include <cstdint>
#include <string>

class PCA9685 {
public:
    PCA9685();
    virtual ~PCA9685();

    // Records the node "/dev/i2c-<bus>" and the 7-bit slave address; no device access.
    void setup(int32_t bus, int32_t address);

    // A descriptor, locked and with the slave selected, or -1. The caller
    // closes it, which releases the lock.
    int32_t openDevice();
    int32_t writeRegister(int fd, uint8_t reg, uint8_t value);
    int32_t readRegister(int fd, uint8_t reg, uint8_t& value);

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

    // For the programs not bound to the old wire (veltrane_status and those
    // built on status/BoxStatus): every read on one descriptor that the
    // caller opened and holds the bus lock on, each register in one SMBus
    // "read byte data". That is a combined transaction, the register pointer
    // and the read joined by a repeated start, so that no other master's
    // transfer can come between them, in half the transfers.
    // Selects the controller on fd.
    int32_t selectOn(int fd);
    // One register; value is untouched on failure.
    int32_t readByteData(int fd, uint8_t reg, uint8_t& value);
    // A channel's counts, by four such reads; on failure the outputs hold
    // what was read so far.
    int32_t readCounts(int fd, uint8_t channel, int32_t& on, int32_t& off);

    // Reads one chip-wide register, such as MODE1 or PRE_SCALE; value is
    // untouched on failure.
    int32_t getRegister(uint8_t reg, uint8_t& value);
    // Reads a channel's counts back; on failure the outputs hold what was read so far.
    int32_t getPWM(uint8_t channel, int32_t& on, int32_t& off);
    int32_t getLevel(uint8_t channel, int32_t& level);
    bool isOn(uint8_t channel);

    // Why the last operation that failed did, until another one fails.
    const BusFailure& getLastFailure() const { return lastFailure; }
    // A program that holds the bus lock for its whole run says so: the
    // operations must then not lock their own descriptors, which would
    // conflict with the program's.
    void setBusLockHeld(bool held) { busLockHeld = held; }

    int32_t getAddress() const { return address; }
    const std::string& getDevicePath() const { return devicePath; }

private:
    int32_t fail(BusFailure::Step step, int error, int reg = -1, long moved = 0, long wanted = 0);

    int32_t address = 0;
    std::string devicePath;
    uint8_t rxBuffer[8] = {};
    BusFailure lastFailure;
    bool busLockHeld = false;
};
