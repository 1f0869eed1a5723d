// What the bridge's files (its run, broker, discovery, commands and states)
// name alike: the payloads of availability and the parts read apart.
#pragma once

#include <cstddef>
#include <string>

namespace bridge {

constexpr const char* ONLINE = "online";
constexpr const char* OFFLINE = "offline";

// The parts that can be read or not, each with its own availability topic.
constexpr const char* CONTROLLER = "controller";
constexpr const char* VOLTAGE = "voltage";
constexpr const char* GUARD = "guard";

// A PWM output's on or off as a light, beside its percentage's "state".
constexpr const char* POWER_STATE = "power/state";

// "3 waiting commands", "1 waiting command".
inline std::string commandCount(size_t count) {
    return std::to_string(count) + (count == 1 ? " waiting command" : " waiting commands");
}

}  // namespace bridge
