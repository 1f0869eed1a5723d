// The boot file, /etc/veltrane-boot.conf: what each output does when the
// box powers on, and how long it waits for it.
//
// A key = value file (common/KeyValueFile.h) of lines
// "OUTPUT = STATE [after N s]". OUTPUT is a key of box::OUTPUTS (port1 to
// port4, pwm1, pwm2) or a name from the names file; STATE is one of
// "as configured" (the output's field of /etc/veltrane.conf), "on", "off"
// or "last" (as the outputs' record held it when the box went down); N is
// 0 to POWER_ON_DELAY_MAX_SECONDS, and "after 0 s" is no delay. An output
// without a line is as configured, at once; so is every output when there
// is no boot file at all. Each output at most once, by key or by name.
#pragma once

#include "common/BoxWiring.h"

#include <array>
#include <cstdint>
#include <string>

struct NamesFile;

// An hour: longer is a mistake in the unit (minutes for seconds, say).
constexpr int32_t POWER_ON_DELAY_MAX_SECONDS = 3600;

enum class PowerOnState { AsConfigured, On, Off, Last };

struct PowerOn {
    PowerOnState state = PowerOnState::AsConfigured;
    int32_t delaySeconds = 0;  // 0: set at once

    bool delayed() const { return delaySeconds > 0; }
};

// One for each output, in the order of box::OUTPUTS.
using BootConfig = std::array<PowerOn, box::OUTPUTS.size()>;

// The text of the file fileName into config: true, or false with reason
// naming the file and the line, such as `/etc/veltrane-boot.conf:4: "soon" is not a
// power-on state (as configured, on, off or last)`. names gives the
// outputs' names; a faulty names file is told only for a line that names
// an output. config is only filled on true.
bool parseBootConfig(const std::string& text, const std::string& fileName, const NamesFile& names,
                     BootConfig& config, std::string& reason);

// Reads path as parseBootConfig does; a missing boot file is every output
// as configured, as an empty one is. A reason about the file itself names
// it without a line: "/etc/veltrane-boot.conf: not a regular file (a
// directory)".
bool loadBootConfigFrom(const std::string& path, const NamesFile& names, BootConfig& config, std::string& reason);

// The same from box::BOOT_CONFIG_PATH, with the names file at
// box::NAMES_CONFIG_PATH read for it.
bool loadBootConfig(BootConfig& config, std::string& reason);
