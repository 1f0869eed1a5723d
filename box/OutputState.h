// One output's channel as its registers set it, and how the chip reads
// them.
#pragma once

#include <cstdint>

namespace box {

// One channel as its registers set it, before the controller's sleep is
// taken into account.
struct OutputState {
    enum class Mode { On, Off, Pwm };
    Mode mode;
    int32_t onCount;   // the 16-bit counts as read, flags included
    int32_t offCount;
    int32_t dutySteps;  // steps of the 4096-step period the output is on
};

// The chip's own precedence: the full-off flag before the full-on flag,
// then the duty (OFF - ON) mod 4096.
OutputState decodeOutput(int32_t onCount, int32_t offCount);

}  // namespace box
