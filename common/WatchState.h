// What veltrane_watch tells of each watched port, in
// /run/veltrane/watch.state: rewritten whole at every change, read by
// veltrane_status for its watch rows and by the watcher itself when it
// starts again, so that the counts go on and a port that a stopped run
// left off in the middle of a cycle is switched on.
//
// The file is `key = value` lines, a group of them for each port:
//   port3.check = tcp 10.0.0.5:22
//   port3.answering = no          (yes, no, or empty before the first check)
//   port3.failures = 2            (failed checks in a row)
//   port3.cycles_in_a_row = 1     (cycles without an answer in between)
//   port3.cycles = 5              (cycles in all)
//   port3.last_cycle = 2026-12-19T14:02:11Z
//   port3.gave_up = no
//   port3.cycling = no            (yes from just before the off switch to the on switch)
//   port3.until = 2026-12-19T14:02:21Z   (while cycling: when the off time ends)
//   port3.paused = no             (off: found off and not watched; owner: switched
//                                  off by its owner, and not watched)
// The last two are left out by older versions, and read as empty and no. A
// file without a single setting is not one the watcher wrote.
#pragma once

#include "common/BoxWiring.h"
#include "common/RegularFile.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

// Far more than four ports' groups need.
constexpr size_t WATCH_STATE_MAX_BYTES = 8192;

struct WatchPortState {
    const box::Output* output = nullptr;
    std::string check;
    std::optional<bool> answering;  // the last check's result; none before the first
    int32_t failures = 0;
    int32_t cyclesInRow = 0;
    int32_t cycles = 0;
    std::optional<std::time_t> lastCycle;
    bool gaveUp = false;
    bool cycling = false;
    std::optional<std::time_t> until;
    enum class Paused { No, Off, Owner };
    Paused paused = Paused::No;
};

struct WatchState {
    std::vector<WatchPortState> ports;  // in the order of the configuration
};

// How a watched port stands, in the words veltrane_status and the page
// share: "off for a cycle", "not watched: off", "answering" ...
std::string watchCondition(const WatchPortState& port);
// "3 cycles", "1 cycle".
std::string cycleCount(int32_t cycles);

std::string formatWatchState(const WatchState& state);
// A text written by formatWatchState: true, or false with reason naming the
// file (name) and the line.
bool parseWatchState(const std::string& text, const std::string& name, WatchState& state, std::string& reason);

// Missing: the watcher does not run, or has not run since the boot.
StateFileRead readWatchState(const std::string& path, WatchState& state, std::string& reason);
