// The MCP3421 converter as the simulated box models it.
#pragma once

#include "I2cChip.h"
#include "adc/MCP3421Registers.h"

#include <chrono>
#include <cstdint>

namespace sim {

class Mcp3421Chip : public I2cChip {
public:
    using Clock = std::chrono::steady_clock;

    void write(const uint8_t* bytes, size_t count) override;
    void read(uint8_t* bytes, size_t count) override;

    // Volts at the converter's own input pins.
    void setInputVoltage(double volts) { inputVolts_ = volts; }
    double inputVoltage() const { return inputVolts_; }
    // A conversion ends after this many reads that still see it running;
    // a negative count means the datasheet's time for the resolution.
    void setConversionPolls(int polls) { conversionPolls_ = polls; }
    void setNeverFinishes(bool never) { neverFinishes_ = never; }

    uint8_t config() const { return config_; }
    void setConfig(uint8_t config) { config_ = config; }
    // The code a conversion of the present input gives at the present settings.
    int32_t conversionCode() const;

private:
    void startConversion();
    bool conversionDone();

    uint8_t config_ = mcp3421::CONFIG_POWER_ON;
    int32_t output_ = 0;
    double inputVolts_ = 0.0;
    int conversionPolls_ = -1;
    bool neverFinishes_ = false;
    bool converting_ = false;
    int pollsSeen_ = 0;
    Clock::time_point started_{};
};

}  // namespace sim
