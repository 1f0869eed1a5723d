// veltrane_watch's settings, from /etc/veltrane-watch.conf: which power
// ports to watch, how each one's device is checked, and when a device that
// stops answering is power-cycled.
#pragma once

#include "common/BoxWiring.h"
#include "common/KeyValueFile.h"
#include "common/OutputNames.h"

#include <cstdint>
#include <string>
#include <vector>

// How a device is asked whether it still answers.
struct WatchCheck {
    enum class Kind { Ping, Tcp, Http };
    Kind kind = Kind::Ping;
    std::string host;   // a name or an address, IPv6 without brackets; Http: the URL's
    uint16_t port = 0;  // Tcp; Http: the URL's, or its scheme's
    std::string url;    // Http
    // As the owner wrote it, for the lines: "tcp 10.0.0.5:22".
    std::string text;
};

struct WatchedPort {
    const box::Output* output;  // a power port
    WatchCheck check;
};

struct WatchConfig {
    std::vector<WatchedPort> ports;  // in the order of the file's lines; empty: the program only waits
    int32_t intervalSeconds = 30;    // between two checks of one port
    int32_t timeoutSeconds = 3;      // a check not answered by then failed
    int32_t failures = 4;            // failed checks in a row before a cycle
    int32_t offSeconds = 10;         // how long a cycle keeps the port off
    int32_t graceSeconds = 300;      // after the start and after each cycle no failure counts
    int32_t maxCycles = 3;           // cycles before giving up, since the device last recovered
    int32_t recoveredChecks = 3;     // answers in a row after which a device counts as recovered
};

// A check as written after "watch.PORT =": "ping HOST", "tcp HOST:PORT"
// ("[ADDRESS]:PORT" for IPv6) or "http URL" (http:// or https://): "", or
// what is wrong with it.
std::string parseWatchCheck(const std::string& value, WatchCheck& check);

// Applies the settings of a file read by the key = value reader: true, or
// false with reason naming the file and the line. A port is 1 to 4, port1
// to port4 or a name from the names file, whose fault is said only for a
// port in neither form. Unknown keys, values out of range, a port given
// twice and a timeout not below the interval are refused; keys not given
// keep their defaults.
bool applyWatchSettings(const std::vector<KeyValue>& entries, const std::string& name, const NamesFile& names,
                        WatchConfig& config, std::string& reason);

// Reads the names file at namesPath, once, then path, applying it with
// those names: true with names, or false with the first reason, naming the
// file (and the line). The settings' own fault is told first; the names
// file's where a port needs a name, or else after the settings.
bool loadWatchConfig(const std::string& path, const std::string& namesPath, WatchConfig& config, OutputNames& names,
                     std::string& reason);
