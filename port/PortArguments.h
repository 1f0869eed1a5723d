// veltrane_port's command line, decided without touching the device: the
// channel operation to make, or why the arguments are refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PortCommand {
    enum class Action {
        Usage,       // fewer than two arguments: the usage text, exit status 255
        Refuse,      // the refusal line (then the usage text if withUsage), exit status 255
        SwitchPort,  // a power port fully on (setOn) or off (setOff)
        SetPwm,      // a PWM output to a level (setLevel)
        CyclePort,   // a power port off, a wait of seconds, on again
    };

    Action action = Action::Usage;
    std::string refusal;    // Refuse: names the argument and what is accepted
    bool withUsage = true;  // Refuse: whether the usage text follows
    std::string line;       // SwitchPort, SetPwm: what is printed before the write
    uint8_t channel = 0;    // SwitchPort, SetPwm, CyclePort
    int32_t port = 0;       // SwitchPort, CyclePort: 1 to 4
    bool on = false;        // SwitchPort
    int32_t percent = 0;    // SetPwm, as typed without its fraction
    int32_t level = 0;      // SetPwm: the percentage of the 4096-step period (PCA9685::levelFromPercent)
    int32_t seconds = 0;    // CyclePort: how long the port stays off
    bool background = false;  // CyclePort: go on in the background once the port is off
};

constexpr int32_t CYCLE_DEFAULT_SECONDS = 5;
constexpr int32_t CYCLE_MAX_SECONDS = 3600;

// The arguments after the options (--background given or not).
//
// A port is a whole decimal number from 1 to 4 (leading white space, "+"
// and leading zeros allowed, nothing after the digits), exactly "pwm1" or
// "pwm2", or a name from the names file at namesPath. The file is read only
// for a port in none of the other forms, so that the numbers always work.
// A power port's value is on or off in any letter case, or exactly "cycle"
// with an optional number of seconds (1 to 3600 in the form of a port
// number; default 5). A percentage is a decimal integer with an optional
// sign, optionally followed by a fraction (cut off) and then by "%".
// Arguments after the last one a form takes are ignored.
PortCommand parsePortOperands(const std::vector<std::string>& operands, bool background, const std::string& namesPath);

// The line that switching a power port prints: "Setting PCA9685 power
// port 3 state to on", the state as typed.
std::string switchLine(int32_t port, const std::string& state);
