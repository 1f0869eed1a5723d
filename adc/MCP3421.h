// Access to the MCP3421 converter through Linux i2c-dev: one-shot
// conversions, polled until the converter reports a new result. Like the
// PCA9685 driver it works on a descriptor of the node that its holder keeps
// open and locked (bus/BusSession), and prints nothing: results are 0 for
// success and -1 for failure, and the last failure's reason is kept.
#pragma once

#include "common/BusFailure.h"

#include <cstdint>
#include <string>

class MCP3421 {
public:
    // The converter at the 7-bit address on fd, a descriptor of device,
    // which the failures name; no device access.
    MCP3421(int fd, std::string device, int32_t address);

    // Selects the converter on the descriptor (I2C_SLAVE).
    int32_t select();

    // Starts a one-shot conversion and stores its signed result code. Returns 0,
    // or -1 when the converter did not take the configuration byte, a poll read
    // failed, or no result came within the poll's bound; code is then untouched.
    int32_t convert(int channel, int resolution, int gain, int32_t& code);

    // Why the last call that failed did, until another one fails.
    const BusFailure& getLastFailure() const { return lastFailure_; }

    // The configuration byte that starts a one-shot conversion.
    static uint8_t configByte(int channel, int resolution, int gain);
    // The two's-complement result code in the data bytes at a resolution.
    static int32_t resultCode(const uint8_t* data, int resolution);

private:
    // Reads count bytes (data, then status) until the status reports a new
    // result: 0, or -1 when a read fails or the bound passes first.
    int32_t waitForConversion(uint8_t* buffer, int count);
    int32_t fail(BusFailure::Step step, int error, long moved = 0, long wanted = 0);

    int fd_;
    std::string device_;
    int32_t address_;
    BusFailure lastFailure_;
};
