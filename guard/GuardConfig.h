// veltrane_guard's settings, from /etc/veltrane-guard.conf: which outputs
// to switch off on a low supply, and the thresholds that decide when.
//
// Volts are kept in hundredths, as veltrane_voltage shows them, so that a
// reading is compared with a threshold exactly as both are written.
#pragma once

#include "common/BoxWiring.h"
#include "common/KeyValueFile.h"
#include "common/OutputNames.h"

#include <cstdint>
#include <string>
#include <vector>

// The most the converter can show behind the input divider: its largest
// 18-bit code at gain x1 (131071 x 15.625 uV x 7 = 14.336 V, shown as
// 14.34). A restore level above it could never be reached.
constexpr int32_t GUARD_MEASURABLE_HUNDREDTHS = 1434;

struct GuardConfig {
    std::vector<const box::Output*> shed;  // in the order given; empty: the guard only measures
    int32_t cutoffHundredths = 1100;
    int32_t restoreHundredths = 1200;
    int32_t readings = 3;             // consecutive runs beyond a threshold before acting
    int32_t restoreAfterSeconds = 60;  // at or above the restore level for at least this long
};

// The output a word of the shed list stands for: a power port's number
// (1 to 4, as veltrane_port takes it) or a key (port1 to port4, pwm1,
// pwm2); null for any other word.
const box::Output* findShedOutput(const std::string& word);

// Applies the settings of a file read by the key = value reader: true, or
// false with reason naming the file and the line. Unknown keys, values out
// of range and a restore level not above the cutoff are refused; keys not
// given keep their defaults. A word of the shed list that is neither a
// number nor a key is looked up in names, whose fault is told only then.
bool applyGuardSettings(const std::vector<KeyValue>& entries, const std::string& name, const NamesFile& names,
                        GuardConfig& config, std::string& reason);

// Reads the names file at namesPath, once, then path, applying it with
// those names: true with names, or false with reason naming the file (and
// the line). Only the lines use names: a faulty names file that no shed
// word needs leaves them none, and the guard runs as before.
bool loadGuardConfig(const std::string& path, const std::string& namesPath, GuardConfig& config, OutputNames& names,
                     std::string& reason);

// "11.00": hundredths as veltrane_voltage shows volts.
std::string hundredthsText(int32_t hundredths);

// Volts written with at most two decimals ("11", "11.5", "11.05"), no sign:
// true with the hundredths, false for anything else.
bool parseHundredths(const std::string& text, int32_t& hundredths);
