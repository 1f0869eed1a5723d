// A power cycle of one port: off, a wait, on again. It is the repair of a
// hung router or camera, often made over a connection that runs through
// the very device it switches off, so once the port is off nothing but
// SIGKILL or a power loss keeps it from being switched on again.
#pragma once

#include "PortArguments.h"

// Switches command.port off, waits command.seconds and switches it on,
// each switch with its line and under its own hold of the bus lock
// (box/PortSwitch.h). The
// terminal cannot stop it: SIGHUP, SIGPIPE and the terminal's stop signals
// are ignored. Any other signal that would end the program (SIGTERM, SIGINT,
// SIGUSR1, a real-time one, ...) ends the wait early with the port on. With
// command.background the cycle is a child's in a new session, and this
// returns 0 once the port is off; the child's lines after that go to the
// system log. The exit status: 0, or -1 when a switch failed or the wait
// was cut short.
int cyclePort(const PortCommand& command);
