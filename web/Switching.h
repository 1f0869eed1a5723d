// A switch asked for from the page, decided as veltrane_port decides its
// arguments (the same refusals) and made in a bus session as it makes
// them; a power cycle's off time is the server's to wait out.
#pragma once

#include "port/PortArguments.h"

#include <string>

struct SwitchForm {
    std::string output;   // port1 ... pwm2
    std::string action;   // on, off, cycle (a power port) or level (a PWM output)
    std::string percent;  // level
    std::string seconds;  // cycle; empty: veltrane_port's default
};

// The command, or Action::Refuse with the reason. A PWM output's on and off
// are 100 % and 0 %.
PortCommand decideSwitch(const SwitchForm& form, const std::string& namesPath);

// Switches a power port or sets a PWM output, as veltrane_port does: "" or
// the failure's line.
std::string switchOutput(const PortCommand& command);
// One switch of a cycle, as veltrane_port's, held in the outputs' record
// for seconds after the off; the on is made only while the port is still
// the cycle's. "" or the failure's line, or why the port was left as it is.
std::string cycleSwitchOf(int32_t port, bool on, int32_t seconds = 0);
