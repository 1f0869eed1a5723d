// What veltrane_sim shows and keeps of the box between runs.
#pragma once

#include "Bus.h"
#include "common/OutputNames.h"

#include <string>

namespace sim {

// The rows of veltrane_status's table for the simulated chips: the outputs
// (with the owner's names), the PWM frequency, whether the controller sleeps
// and the input voltage; a chip left off the bus shows as unavailable, with a
// line saying why.
std::string describeState(Bus& bus, const OutputNames& names);

// The controller's 256 registers and the converter's configuration byte as
// text; loading returns false on text that is not such a state.
std::string saveState(Bus& bus);
bool loadState(Bus& bus, const std::string& text);

}  // namespace sim
