// What veltrane_sim shows and keeps of the box between runs.
#pragma once

#include "Bus.h"

#include <string>

namespace sim {

// The outputs by the box's names (marked off in effect while the
// controller sleeps), the PWM frequency, whether the controller sleeps and
// the input voltage, one line each; a chip left off the bus is said to be.
std::string describeState(Bus& bus);

// The controller's 256 registers and the converter's configuration byte as
// text; loading returns false on text that is not such a state.
std::string saveState(Bus& bus);
bool loadState(Bus& bus, const std::string& text);

}  // namespace sim
