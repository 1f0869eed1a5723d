// A power cycle of one port: off, a wait, on again. It is the repair of a
// hung router or camera, often made over a connection that runs through
// the very device it switches off, so once the port is off nothing but
// SIGKILL or a power loss keeps it from being switched on again.
#pragma once

#include "PortArguments.h"

#include <cstdint>
#include <functional>
#include <string>

// Where a cycle's lines go, with their syslog priority.
using CycleReport = std::function<void(const std::string& line, int priority)>;

// One switch of a cycle, power port 1 to 4 off or on, in a bus session of
// its own, so that the lock is not held through the wait: 0, or -1 after
// telling say why, and for the on switch that the port is left off.
int cycleSwitch(int32_t port, bool on, const CycleReport& say);

// Switches command.port off, waits command.seconds and switches it on,
// each switch with its line and under its own hold of the bus lock. The
// terminal cannot stop it: SIGHUP, SIGPIPE and the terminal's stop signals
// are ignored. Any other signal that would end the program (SIGTERM, SIGINT,
// SIGUSR1, a real-time one, ...) ends the wait early with the port on. With command.background the wait and the on switch go on in
// a new session once the port is off, their lines in the system log, and
// this returns 0 at once. The exit status: 0, or -1 when a switch failed or
// the wait was cut short.
int cyclePort(const PortCommand& command);
