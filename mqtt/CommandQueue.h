// The commands that wait for their turn on the bus. For each output only
// its newest command waits: a command that comes while an older one for
// the same output still waits takes its place, and the older one is
// counted as superseded. The outputs take their turns in the order their
// waiting commands came.
#pragma once

#include "common/BoxWiring.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

struct BridgeCommand {
    size_t output;
    std::string shown;  // "port1/set \"ON\"", for the log
    enum class Kind { Switch, Level, Restore } kind;  // Restore: a PWM output's last level other than 0
    bool on;
    int32_t percent;
    int32_t level;
    std::chrono::steady_clock::time_point arrived;
};

class CommandQueue {
public:
    // command in place of any older one for its output.
    void add(BridgeCommand command);
    bool empty() const { return order_.empty(); }
    // Every command still waiting, the superseded ones included.
    size_t waiting() const;
    // The next command in turn, while !empty().
    const BridgeCommand& front() const { return slots_[order_.front()]->command; }
    // How many older commands for the front's output it superseded.
    size_t supersededByFront() const { return slots_[order_.front()]->superseded; }
    void pop();
    void clear();

private:
    struct Slot {
        BridgeCommand command;
        size_t superseded;
    };
    std::array<std::optional<Slot>, box::OUTPUTS.size()> slots_;
    std::deque<size_t> order_;
};
