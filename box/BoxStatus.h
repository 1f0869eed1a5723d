// The box read back: the controller's mode and frequency, the six outputs as
// the chip drives them, and the input voltage, in one bus session; or one
// output on its own. Reading writes no controller register: each is one
// SMBus "read byte data".
#pragma once

#include "box/OutputRecord.h"
#include "box/OutputState.h"
#include "bus/BusSession.h"
#include "common/BoxWiring.h"
#include "common/GuardState.h"
#include "common/OutputNames.h"
#include "common/WatchState.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace box {

// A value that was read, or why not: the failure's one line. Both are empty
// for a part that was not asked for.
template <typename T>
struct Part {
    std::optional<T> value;
    std::string error;
    bool read() const { return value.has_value(); }
};

struct BoxStatus {
    Part<bool> sleeping;  // MODE1's SLEEP bit: every output is off while it is set
    Part<uint8_t> prescale;
    std::array<Part<OutputState>, OUTPUTS.size()> outputs;
    // Each output's story in the outputs' record, judged against what was
    // read; none where the record was not asked for or the output not read.
    std::array<std::optional<OutputStory>, OUTPUTS.size()> stories;
    bool voltageAsked = false;
    Part<double> volts;
    // The owner's names of the outputs, shown beside them; not read from
    // the box but from the names file, by the program.
    OutputNames names;
    // The battery guard's state file as its last run left it; neither read
    // nor failed when the guard has never run.
    Part<GuardState> guard;
    // veltrane_watch's state file; neither read nor failed while the
    // watcher does not run.
    Part<WatchState> watch;
    // State files the guard could not read and set aside, still there: it
    // needs its owner until they are gone.
    std::vector<std::string> guardSetAside;
    // The guard's note that it cannot save its state (the reason), or empty.
    std::string guardUnsaved;
    // The failure lines, in the order they happened.
    std::vector<std::string> failures;

    bool controllerUp() const;  // every controller part was read
    bool converterUp() const;   // the voltage was asked for and measured
};

// The reading in a session of the caller's, which may go on to switch on
// what it read. The controller is read until its first failure; the
// voltage only when asked for; the outputs' stories when a record is given,
// read in the same session. A session that could not be opened gives its
// reason for every part.
BoxStatus readBox(BusSession& bus, bool measureVoltage, OutputRecord* record = nullptr);
// The same in a session of its own, for one report.
BoxStatus readBox(bool measureVoltage, OutputRecord* record = nullptr);

// Whether the guard still holds an output of its shed list: not where the
// record tells that someone else has switched it since.
bool guardStillHolds(const BoxStatus& status, const Output& output);

// Reads the guard's state file at path into status.guard, what it has set
// aside beside it, and its note at notePath that it cannot save the state;
// a faulty file is a failure like the box's. The one way the box's
// programs read the guard's state.
void readGuard(BoxStatus& status, const std::string& path, const std::string& notePath = GUARD_NOTE_PATH);
// The same for the watcher's state file, into status.watch. A port the
// file says is off for a cycle is, only while the record read with the
// outputs (readBox's) shows the watcher's live hold on it; where the record
// tells otherwise (the watcher killed in its off time, the port switched
// since), the port is as the record and the chip tell: off and not
// watched, paused as its owner's where the owner switched it, or on.
void readWatch(BoxStatus& status, const std::string& path);

// One output read back alone, MODE1 then its channel's counts: 0, or the
// session's -1.
struct OutputReading {
    bool sleeping = false;
    OutputState state{OutputState::Mode::Off, 0, 0, 0};
};
int32_t readOutput(BusSession& bus, const Output& output, OutputReading& reading);

// Whether the chip drives an output fully on, and its duty in percent with
// one decimal ("50.0"): both off while the controller sleeps.
bool outputDrivenOn(bool sleeping, const OutputState& output);
bool outputDrivenOn(const BoxStatus& status, const OutputState& output);
// The 4096ths of the period the chip drives it on.
int32_t drivenSteps(const BoxStatus& status, const OutputState& output);
std::string drivenDutyPercent(bool sleeping, const OutputState& output);
std::string drivenDutyPercent(const BoxStatus& status, const OutputState& output);

}  // namespace box
