// Configuration register of the MCP3421 delta-sigma converter, with the chip
// maker's field names. Shared by the converter access and the simulated box.
#pragma once

#include <cstdint>

namespace mcp3421 {

constexpr uint8_t CONFIG_RDY = 0x80;  // write 1: start a one-shot conversion; read 1: no new result
constexpr uint8_t CONFIG_C_SHIFT = 5;  // C1-C0, channel selection
constexpr uint8_t CONFIG_OC = 0x10;  // 1: continuous conversion, 0: one-shot
constexpr uint8_t CONFIG_S_SHIFT = 2;  // S1-S0, sample rate and so resolution
constexpr uint8_t CONFIG_S_MASK = 0x0C;
constexpr uint8_t CONFIG_G_MASK = 0x03;  // G1-G0, programmable gain
constexpr uint8_t CONFIG_POWER_ON = 0x90;

constexpr int RESOLUTION_18_BITS = 3;

// Indexed by the resolution code S1-S0.
constexpr int RESOLUTION_BITS[4] = {12, 14, 16, 18};
constexpr double SAMPLES_PER_SECOND[4] = {240.0, 60.0, 15.0, 3.75};

constexpr double REFERENCE_VOLTS = 2.048;

constexpr uint8_t resolutionCode(uint8_t config) {
    return static_cast<uint8_t>((config & CONFIG_S_MASK) >> CONFIG_S_SHIFT);
}

// Data bytes before the status byte: three at 18 bits, two otherwise.
constexpr int dataBytes(int resolutionCode) {
    return resolutionCode == RESOLUTION_18_BITS ? 3 : 2;
}

}  // namespace mcp3421
