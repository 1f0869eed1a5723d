#include "Mcp3421Chip.h"

#include "adc/MCP3421Registers.h"

#include <algorithm>
#include <cmath>

using namespace mcp3421;

namespace sim {

void Mcp3421Chip::write(const uint8_t* bytes, size_t count) {
    if (count == 0) return;
    // The chip takes the first byte as its configuration; RDY is status, not stored.
    const bool start = bytes[0] & CONFIG_RDY;
    config_ = static_cast<uint8_t>((bytes[0] & ~CONFIG_RDY) | (config_ & CONFIG_RDY));
    if (start || (config_ & CONFIG_OC)) {
        startConversion();
        config_ |= CONFIG_RDY;
    }
}

void Mcp3421Chip::startConversion() {
    converting_ = true;
    pollsSeen_ = 0;
    started_ = Clock::now();
}

bool Mcp3421Chip::conversionDone() {
    if (neverFinishes_) return false;
    if (conversionPolls_ >= 0) return pollsSeen_++ >= conversionPolls_;
    const auto seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    return seconds >= 1.0 / SAMPLES_PER_SECOND[resolutionCode(config_)];
}

int32_t Mcp3421Chip::conversionCode() const {
    const int bits = RESOLUTION_BITS[resolutionCode(config_)];
    const double gain = 1 << (config_ & CONFIG_G_MASK);
    const double step = REFERENCE_VOLTS / std::ldexp(1.0, bits - 1);
    const double largest = std::ldexp(1.0, bits - 1) - 1;
    const double code = std::clamp(std::round(inputVolts_ * gain / step), -largest - 1, largest);
    return static_cast<int32_t>(code);
}

void Mcp3421Chip::read(uint8_t* bytes, size_t count) {
    if (converting_ && conversionDone()) {
        output_ = conversionCode();
        converting_ = false;
        config_ &= static_cast<uint8_t>(~CONFIG_RDY);
        // In continuous mode the next conversion begins at once, while the
        // result just made still reads as new.
        if (config_ & CONFIG_OC) startConversion();
    }
    // Data most significant byte first, two's complement with the sign
    // repeated in the upper bits, then the configuration byte, repeated.
    const int data = dataBytes(resolutionCode(config_));
    const auto word = static_cast<uint32_t>(output_);
    for (size_t i = 0; i < count; ++i) {
        const int index = static_cast<int>(i);
        bytes[i] = index < data ? static_cast<uint8_t>(word >> (8 * (data - 1 - index))) : config_;
    }
}

}  // namespace sim
