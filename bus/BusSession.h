// A program's one go on the box's bus: the node opened once, the bus lock
// held until the session ends, and the operations of both chips on that one
// descriptor, each chip selected when its turn comes after the other's. A
// program holds one session for what it does in one go (read, decide,
// switch), so that no other program's transfer comes in between, and never
// takes a second lock for the readback of its own write.
//
// Nothing is printed: each operation returns 0 or -1, and getLastFailure()
// says why the last one that failed did. A session that could not be
// opened fails every operation without device access and keeps the
// reason of its open.
#pragma once

#include "adc/MCP3421.h"
#include "common/BusFailure.h"
#include "common/BusLock.h"
#include "pwm/PCA9685.h"

#include <cstdint>
#include <optional>
#include <string>

class BusSession {
public:
    BusSession() = default;
    BusSession(const BusSession&) = delete;
    BusSession& operator=(const BusSession&) = delete;

    // Opens the box's node and takes the bus lock, waiting up to
    // BUS_LOCK_WAIT for it: 0, or -1 (an Open or Lock failure).
    int32_t open(BusLockMode mode = BusLockMode::Exclusive);
    // The same without waiting in the call, for a program that serves a
    // network and a watchdog meanwhile: 0 with the session open, 1 while
    // another program holds the lock (the node stays open: call again),
    // -1 (an Open or Lock failure).
    int32_t tryOpen(BusLockMode mode = BusLockMode::Exclusive);
    // Who holds the lock now, as the system tells; "" where unknown.
    std::string lockHolder() const { return lock_.holder(); }
    bool isOpen() const { return lock_.fd() >= 0; }

    // The controller's operations, as the PCA9685 driver makes them.
    int32_t init();
    int32_t setFrequency(int32_t hertz);
    int32_t setPWM(uint8_t channel, uint16_t on, uint16_t off);
    int32_t setOn(uint8_t channel);
    int32_t setOff(uint8_t channel);
    int32_t setLevel(uint8_t channel, int32_t level);
    int32_t readRegister(uint8_t reg, uint8_t& value);
    int32_t readByteData(uint8_t reg, uint8_t& value);
    int32_t readCounts(uint8_t channel, int32_t& on, int32_t& off);

    // One conversion of the box's input, as every program that shows the
    // voltage makes it (adc/InputVoltage.h): 0 with its result code, or the
    // converter access's -1.
    int32_t measureInput(int32_t& code);

    const BusFailure& getLastFailure() const { return lastFailure_; }

private:
    // The chips on the locked descriptor, none selected yet.
    void ready();
    // Selects the chip unless it was the last one selected, then makes the
    // operation and keeps the chip's reason of a failure.
    template <typename Chip, typename Operation>
    int32_t withChip(std::optional<Chip>& chip, int address, Operation operation);
    template <typename Operation>
    int32_t onController(Operation operation);
    template <typename Operation>
    int32_t onConverter(Operation operation);

    BusLock lock_;
    std::optional<PCA9685> controller_;
    std::optional<MCP3421> converter_;
    int selected_ = -1;  // the address selected now; -1 before any, or after a refusal
    BusFailure lastFailure_;
};
