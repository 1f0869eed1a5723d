// The box's input supply voltage as the MCP3421 measures it: one 18-bit
// one-shot conversion at gain x1, behind the box's 7:1 input divider.
// Shared by every program that shows the voltage, so that they agree to
// the last digit.
#pragma once

#include "MCP3421Registers.h"
#include "common/BoxWiring.h"

#include <cstdint>
#include <string>

namespace input {

constexpr int CHANNEL = 0;
constexpr int RESOLUTION = mcp3421::RESOLUTION_18_BITS;
constexpr int GAIN_X1 = 0;
constexpr double VOLTS_PER_STEP = 1.5625e-5;  // 18 bits at gain x1

// The input voltage of a result code.
double volts(int32_t code);

// Two decimals, such as "12.00"; a value that rounds to zero is "0.00",
// never "-0.00".
std::string formatVolts(double volts);

}  // namespace input
