// Access to the MCP3421 converter through Linux i2c-dev: one-shot
// conversions, polled until the converter reports a new result.
#pragma once

#include "common/BusFailure.h"

#include <cstdint>

// A descriptor with the address selected, or -1. A refused selection prints
// "IOCTL error = <result>".
int openI2CDevice(const char* path, int address);
// The same without that line, for a program whose standard output holds a
// format that a stray line would break.
int openI2CDeviceQuietly(const char* path, int address);

// Starts a one-shot conversion and stores its signed result code. Returns 0,
// or -1 when the converter did not take the configuration byte, a poll read
// failed, or no result came within the poll's bound; code is then untouched.
int readMCP3421(int fd, int channel, int resolution, int gain, int32_t& code);

// Reads count bytes (data, then status) until the status reports a new
// result: 0, or -1 when a read fails or the bound passes first.
int waitForConversion(int fd, uint8_t* buffer, int count);

// Why the last of these calls that failed did, until another one fails.
const BusFailure& mcp3421LastFailure();

// The configuration byte that starts a one-shot conversion.
uint8_t mcp3421Config(int channel, int resolution, int gain);
// The two's-complement result code in the data bytes at a resolution.
int32_t mcp3421ResultCode(const uint8_t* data, int resolution);
