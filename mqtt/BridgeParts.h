// What the bridge's rooms (its connection, discovery, commands and states)
// name alike: the payloads of availability and the parts read apart.
#pragma once

namespace bridge {

constexpr const char* ONLINE = "online";
constexpr const char* OFFLINE = "offline";

// The parts that can be read or not, each with its own availability topic.
constexpr const char* CONTROLLER = "controller";
constexpr const char* VOLTAGE = "voltage";
constexpr const char* GUARD = "guard";

}  // namespace bridge
