// veltrane_mqtt's configuration: where the broker is, how to log in, and
// where the box's topics go. Every key has a default, so that an empty file
// connects to a broker on the box itself.
#pragma once

#include "common/BoxWiring.h"
#include "common/OutputNames.h"

#include <string>
#include <vector>

struct MqttConfig {
    std::string host = "localhost";
    int port = 0;  // 0 until loaded: 1883, or 8883 with TLS
    std::string username;
    std::string passwordFile;
    std::string password;  // the password file's first line; never shown
    std::string tlsCaFile;  // given: TLS
    std::string tlsCertFile;
    std::string tlsKeyFile;
    std::string deviceId;
    std::string baseTopic;
    std::string discoveryPrefix = "homeassistant";
    bool discovery = true;
    int pollSeconds = 5;
    int voltageSeconds = 60;
    std::string guardState = box::GUARD_STATE_PATH;  // the battery guard's state file
    // A command that waited longer for the bus is no longer wanted.
    int commandMaxAgeSeconds = 10;
    // The PWM outputs in Home Assistant as lights (on, off and a
    // brightness) rather than numbers.
    bool pwmLight = false;
    // Retry delays and the answer to Home Assistant's "online" at random
    // within their bounds, so that a fleet spreads its load.
    bool jitter = true;

    bool tls() const { return !tlsCaFile.empty(); }
};

// Reads path and every file it names, then the names file at namesPath:
// true with names, or false with the first reason, naming the file and
// line (`/etc/veltrane-mqtt.conf:4: port "0" is not a whole number from 1
// to 65535`). Without a device_id, the device id is derived from
// /etc/machine-id.
bool loadMqttConfig(const std::string& path, const std::string& namesPath, MqttConfig& config, OutputNames& names,
                    std::string& reason);

// Whether host names this machine itself: "localhost", 127.0.0.0/8, "::1".
bool isLoopbackHost(const std::string& host);

// The warnings to give at start: a password that would travel unencrypted.
std::vector<std::string> configWarnings(const MqttConfig& config);

// What --check says, one line each; never the password.
std::vector<std::string> describeConfig(const MqttConfig& config);
