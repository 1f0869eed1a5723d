// What veltrane_guard keeps from one run to the next, in
// /var/lib/veltrane/guard.state: a journal of what it did, so that a run
// stopped or killed at any point leaves the next one enough to finish. It
// holds the readings in a row beyond a threshold and, while the guard
// sheds, each output it took on with that output's counts from before and
// how far it got. veltrane_status reads it to show the guard's state.
//
// The file is a few `key = value` lines, rewritten whole by each run that
// changes it:
//   low_readings = 0
//   high_readings = 1
//   high_since = 5321
//   boot_id = 0f3c59d2-5d33-4c3e-9d37-bb1ab2c4e8f1
//   shed_since = 2026-12-18T21:04:10Z
//   shed = pwm1:0:1515:off pwm2:0:4096:shedding
// high_since is the row's first reading in whole seconds of the boot's own
// clock (CLOCK_BOOTTIME), which no clock setting moves; boot_id is the boot
// that clock and the shed's switches belong to. shed_since is empty while
// nothing is shed. Each shed entry is an output's key, its ON and OFF
// counts (flags included) from before the guard switched it off, and its
// mark: "shedding" until its off switch is done, "off" once it is, and
// "restoring" from the start of a restore until it has its counts back.
#pragma once

#include "BoxWiring.h"
#include "RegularFile.h"
// shed_since is UTC text, as its readers show it too.
#include "UtcText.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

// Far more than the file of six shed outputs needs.
constexpr size_t GUARD_STATE_MAX_BYTES = 4096;

struct ShedOutput {
    enum class Mark {
        Shedding,   // to be switched off: the switch may not have been made, or only in part
        Off,        // switched off by the guard
        Restoring,  // to be given its counts back
    };
    const box::Output* output;
    uint16_t onCount;
    uint16_t offCount;
    Mark mark = Mark::Off;
};

struct GuardState {
    int32_t lowReadings = 0;   // runs in a row below the cutoff
    int32_t highReadings = 0;  // while shedding: runs in a row at or above the restore level
    std::optional<int64_t> highSince;      // the first reading of that row, on the boot's clock
    std::string bootId;                    // the boot of highSince and of the shed's switches; empty: unknown
    std::optional<std::time_t> shedSince;  // set while the guard sheds
    std::vector<ShedOutput> shed;          // what it took on, in that order

    bool shedding() const { return shedSince.has_value(); }
    // Whether any entry has the mark.
    bool any(ShedOutput::Mark mark) const;
    bool operator==(const GuardState& other) const;
};

// The file's text of a state.
std::string formatGuardState(const GuardState& state);
// A text written by formatGuardState: true, or false with reason (the line
// and what is wrong with it; name is the file's).
bool parseGuardState(const std::string& text, const std::string& name, GuardState& state, std::string& reason);

// Missing: the guard has never run, a fresh start.
StateFileRead readGuardState(const std::string& path, GuardState& state, std::string& reason);

// Where the guard sets a state file aside that it cannot read: path with
// ".bad" added, or with ".bad.1", ".bad.2", ... once that is taken, so that
// an earlier one is never replaced.
std::string setAsideName(const std::string& path, int number);
// The files set aside beside path that are still there, oldest first:
// while one is, the guard needs its owner.
std::vector<std::string> setAsideFiles(const std::string& path);
