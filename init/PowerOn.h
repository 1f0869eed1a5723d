// What the boot gives each output at power-on: its field of
// /etc/veltrane.conf, or its state in /etc/veltrane-boot.conf, "last"
// taken from the outputs' record as it stood when the box went down.
#pragma once

#include "BootConfig.h"
#include "box/OutputRecord.h"
#include "common/BoxWiring.h"

#include <cstdint>
#include <optional>
#include <string>

struct PowerOnTarget {
    box::Counts counts;        // as the output's channel takes them
    std::string text;          // as its line shows them: "on", "2048"
    int32_t delaySeconds = 0;  // 0: at once
    bool unrecorded = false;   // "last" without a record of the output: as configured
};

// What a field of /etc/veltrane.conf gives an output: a power port on at
// exactly 1, a PWM output at the field as its level. The text is the
// field's, as veltrane_init's lines have always shown it.
PowerOnTarget fieldTarget(const box::Output& output, int32_t field);

// The counts that "last" takes from an output's entry: what it was left
// at, or, for an output off for a while (a power cycle, the watcher's off
// time, a power-on delay), what it was to be given at the end.
box::Counts lastCounts(const box::RecordEntry& entry);

// An output's target: field is its field of /etc/veltrane.conf, entry what
// the record holds for it (none where it holds nothing).
PowerOnTarget powerOnTarget(const box::Output& output, const PowerOn& powerOn, int32_t field,
                            const std::optional<box::RecordEntry>& entry);

// Counts in the words of veltrane_init's lines: "on" or "off" for a power
// port, a PWM output's level ("2048", "0" for off, "4096" for fully on),
// or both counts where no level gives them.
std::string countsText(const box::Output& output, box::Counts counts);
