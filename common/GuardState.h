// What veltrane_guard keeps from one run to the next, in
// /var/lib/veltrane/guard.state: the readings in a row beyond a threshold,
// and while it sheds, what it switched off with each output's counts from
// before. veltrane_status reads it to show the guard's state.
//
// The file is a few `key = value` lines, rewritten whole by each run that
// changes it:
//   low_readings = 2
//   high_readings = 0
//   high_since =
//   shed_since = 2026-12-18T21:04:10Z
//   shed = pwm1:0:1515 pwm2:0:4096
// shed_since is empty while nothing is shed; each shed entry is an output's
// key with its ON and OFF counts (flags included) before it was switched off.
#pragma once

#include "BoxWiring.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

// Far more than the file of six shed outputs needs.
constexpr size_t GUARD_STATE_MAX_BYTES = 4096;

struct ShedOutput {
    const box::Output* output;
    uint16_t onCount;
    uint16_t offCount;
};

struct GuardState {
    int32_t lowReadings = 0;   // runs in a row below the cutoff
    int32_t highReadings = 0;  // while shedding: runs in a row at or above the restore level
    std::optional<std::time_t> highSince;  // the first reading of that row
    std::optional<std::time_t> shedSince;  // set while the guard sheds
    std::vector<ShedOutput> shed;          // what it switched off, in that order

    bool shedding() const { return shedSince.has_value(); }
    bool operator==(const GuardState& other) const;
};

// The file's text of a state.
std::string formatGuardState(const GuardState& state);
// A text written by formatGuardState: true, or false with reason (the line
// and what is wrong with it; name is the file's).
bool parseGuardState(const std::string& text, const std::string& name, GuardState& state, std::string& reason);

enum class GuardStateFile {
    Missing,  // the guard has never run: a fresh start
    Read,
    Faulty,   // reason names the file and what is wrong
};
GuardStateFile readGuardState(const std::string& path, GuardState& state, std::string& reason);

// UTC in ISO 8601, such as "2026-12-18T21:04:10Z", and back: false for any
// other text.
std::string utcText(std::time_t time);
bool parseUtcText(const std::string& text, std::time_t& time);
