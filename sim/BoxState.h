// What veltrane_sim shows and keeps of the box between runs.
#pragma once

#include "Bus.h"
#include "SimulatedBox.h"
#include "common/OutputNames.h"

#include <string>

namespace sim {

// The rows of veltrane_status's table for the simulated chips: the outputs
// (with the owner's names), the PWM frequency, whether the controller sleeps
// and the input voltage; a chip left off the bus shows as unavailable, with a
// line saying why.
std::string describeState(Bus& bus, const OutputNames& names);

// The controller's 256 registers and the converter's configuration byte as
// text, then the box's boot id and its outputs' record, line by line, so
// that separate runs see one box that stayed up; loading returns false on
// text that is not such a state. A state of the registers alone (an older
// veltrane_sim's) is a box with no record, in a new boot.
std::string saveState(SimulatedBox& box);
bool loadState(SimulatedBox& box, const std::string& text);

}  // namespace sim
