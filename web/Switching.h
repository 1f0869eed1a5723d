// The page's switches, decided as veltrane_port decides its arguments (the
// same refusals) and made as it makes them: in a bus session of their own,
// recorded in the outputs' record as the owner's switch from the page
// (switched_by web). A power cycle is the record's: off with its hold, and
// on at its end only while the hold is still the cycle's.
#pragma once

#include "box/OutputRecord.h"
#include "box/PortSwitch.h"
#include "port/PortArguments.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

struct SwitchForm {
    std::string output;   // port1 ... pwm2
    std::string action;   // on, off, cycle (a power port) or level (a PWM output)
    std::string percent;  // level
    std::string seconds;  // cycle; empty: veltrane_port's default
};

// The command, or Action::Refuse with the reason. A PWM output's on and off
// are 100 % and 0 %.
PortCommand decideSwitch(const SwitchForm& form, const std::string& namesPath);

class PageSwitches {
public:
    using Clock = std::chrono::steady_clock;

    explicit PageSwitches(std::string recordFolder = box::OUTPUT_RECORD_FOLDER) : record_(std::move(recordFolder)) {}

    // Switches a power port or sets a PWM output: "" or the failure's line.
    std::string switchOutput(const PortCommand& command);
    // A cycle's off switch, held for its seconds; a cycle of the port that
    // was still waiting is taken over. "" or the failure's line.
    std::string startCycle(const PortCommand& command);
    // The on switches of the cycles whose time has come (all of them at a
    // stop), each with its lines.
    std::vector<std::string> endCycles(Clock::time_point now, bool all);
    // When the next cycle ends; none while none waits.
    std::optional<Clock::time_point> nextEnd() const;

private:
    struct Cycle {
        box::PortCycle cycle;
        Clock::time_point end;
    };
    box::OutputRecord record_;
    std::map<int32_t, Cycle> cycles_;  // by port
};
