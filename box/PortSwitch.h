// One switch of a power port in a bus session of its own, as a power cycle
// makes its off and its on: the lock is held for the switch alone, not
// through the wait between them. veltrane_port's cycles and the watcher's
// are made of it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace box {

// Where a switch's lines go, with their syslog priority.
using SwitchReport = std::function<void(const std::string& line, int priority)>;

// Power port 1 to 4 off or on: 0, or -1 after telling say why, and for the
// on switch that the port is left off.
int cycleSwitch(int32_t port, bool on, const SwitchReport& say);

}  // namespace box
