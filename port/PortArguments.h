// veltrane_port's command line, decided without touching the device: the
// one channel operation to make, or why the arguments are refused.
#pragma once

#include <cstdint>
#include <string>

struct PortCommand {
    enum class Action {
        Usage,       // fewer than two arguments: the usage text, exit status 255
        Help,        // --help or -h first: the usage text, exit status 0
        Version,     // --version first: the version line, exit status 0
        Refuse,      // the refusal line, then the usage text, exit status 255
        SwitchPort,  // a power port fully on (setOn) or off (setOff)
        SetPwm,      // a PWM output to a level (setLevel)
    };

    Action action = Action::Usage;
    std::string refusal;  // Refuse: names the argument and what is accepted
    std::string line;     // SwitchPort, SetPwm: what is printed before the write
    uint8_t channel = 0;  // SwitchPort, SetPwm
    int32_t port = 0;     // SwitchPort: 1 to 4
    bool on = false;      // SwitchPort
    int32_t percent = 0;  // SetPwm, as typed without its fraction
    int32_t level = 0;    // SetPwm: the percentage of the 4096-step period
};

// argv as main has it, argv[0] being the program's name. Arguments after
// the second are ignored.
//
// A port is a whole decimal number from 1 to 4 (leading white space, "+"
// and leading zeros allowed, nothing after the digits) or exactly "pwm1" or
// "pwm2". A port's state is on or off in any letter case. A percentage is a
// decimal integer with an optional sign, optionally followed by a fraction
// (cut off) and then by "%".
PortCommand parsePortArguments(int argc, const char* const* argv);

// The level of a percentage, truncated toward zero and kept within the
// 32-bit range: 50 is 2048, 100 and more are fully on, 0 and less fully off.
int32_t levelFromPercent(int32_t percent);
