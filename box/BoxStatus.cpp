/*
 * Gathers the PWM controller's registers, the input voltage and the state files of the guard and
 * the watcher into one BoxStatus, whose parts each hold a value or an error line, or neither when
 * there was nothing to read. readBox comes first: it decodes the outputs and, given a record,
 * judges a story for each output it could read. readWatch and guardStillHolds then consult those
 * stories, so calling them earlier would leave the files' claims uncorrected. The remaining
 * functions turn decoded registers into what an output really drives, counting a sleeping
 * controller as driving nothing.
 */
#include "BoxStatus.h"

#include "adc/InputVoltage.h"
#include "common/KeyValueFile.h"
#include "common/SafeText.h"
#include "pwm/PCA9685Registers.h"

#include <cstdio>

namespace box {

namespace {

template <typename T>
void markUnread(Part<T>& part, const std::string& line) {
    if (!part.read()) part.error = line;
}

// A failure of the controller leaves every part not yet read with its line.
void controllerFailed(BoxStatus& status, const std::string& line) {
    status.failures.push_back(line);
    markUnread(status.sleeping, line);
    markUnread(status.prescale, line);
    for (auto& output : status.outputs) markUnread(output, line);
}

void converterFailed(BoxStatus& status, const std::string& line) {
    status.failures.push_back(line);
    status.volts.error = line;
}

void readController(BoxStatus& status, BusSession& bus) {
    // Must run straight after the failed read, because the line is made from the bus's last
    // failure.
    const auto failed = [&] { controllerFailed(status, describeBusFailure(bus.getLastFailure())); };
    uint8_t mode1 = 0;
    if (bus.readByteData(pca9685::MODE1, mode1) != 0) return failed();
    status.sleeping.value = (mode1 & pca9685::MODE1_SLEEP) != 0;
    uint8_t prescale = 0;
    if (bus.readByteData(pca9685::PRE_SCALE, prescale) != 0) return failed();
    status.prescale.value = prescale;
    for (size_t i = 0; i < OUTPUTS.size(); ++i) {
        int32_t on = 0;
        int32_t off = 0;
        if (bus.readCounts(OUTPUTS[i].channel, on, off) != 0) return failed();
        status.outputs[i].value = decodeOutput(on, off);
    }
}

void measureInput(BoxStatus& status, BusSession& bus) {
    int32_t code = 0;
    if (bus.measureInput(code) != 0) return converterFailed(status, describeBusFailure(bus.getLastFailure()));
    status.volts.value = input::volts(code);
}

}  // namespace

OutputState decodeOutput(int32_t onCount, int32_t offCount) {
    using namespace pca9685;
    OutputState state{OutputState::Mode::Pwm, onCount, offCount, 0};
    // The full-off bit is tested first because on this chip it overrides full-on when both are
    // set.
    if (offCount & LED_FULL) {
        state.mode = OutputState::Mode::Off;
    } else if (onCount & LED_FULL) {
        state.mode = OutputState::Mode::On;
        state.dutySteps = PWM_STEPS;
    } else {
        // The mask makes the difference wrap when the pulse runs past the end of the period: with
        // 12-bit counts, on 4000 and off 904 give -3096, which masks to 1000 steps. Equal counts
        // give 0.
        state.dutySteps = ((offCount & COUNT_MASK) - (onCount & COUNT_MASK)) & COUNT_MASK;
    }
    return state;
}

void readGuard(BoxStatus& status, const std::string& path, const std::string& notePath) {
    status.guardSetAside = setAsideFiles(path);
    std::string note;
    std::string unread;  // no note is none to show
    // Only the note's first line is kept; without a newline, find returns npos and substr takes
    // the whole text.
    if (readRegularFile(notePath, GUARD_STATE_MAX_BYTES, note, unread))
        status.guardUnsaved = safe::text(note.substr(0, note.find('\n')));
    GuardState state;
    std::string reason;
    switch (readGuardState(path, state, reason)) {
    // A missing file is no failure: value and error both stay empty.
    case StateFileRead::Missing: return;
    case StateFileRead::Read: status.guard.value = std::move(state); return;
    case StateFileRead::Faulty: break;
    }
    status.guard.error = reason;
    status.failures.push_back(reason);
}

namespace {

// A cycle the watcher's file tells of, as the record does.
void cycleAsRecorded(const BoxStatus& status, WatchPortState& port) {
    const size_t index = outputIndex(*port.output);
    const auto& story = status.stories[index];
    // The file's word stands when the port is not cycling, when the record can't say who switched
    // the output, or when the watcher still holds it. Otherwise something else has switched the
    // output since, and the cycle is over.
    if (!port.cycling || !story || !story->by || story->heldBy(HeldBy::Watch)) return;
    port.cycling = false;
    port.until.reset();
    // The output's value is present here, since readBox judges a story only for an output it has
    // read.
    if (outputDrivenOn(status, *status.outputs[index].value))
        port.paused = WatchPortState::Paused::No;
    else
        port.paused = ownersSwitch(*story->by) ? WatchPortState::Paused::Owner : WatchPortState::Paused::Off;
}

}  // namespace

void readWatch(BoxStatus& status, const std::string& path) {
    WatchState state;
    std::string reason;
    switch (readWatchState(path, state, reason)) {
    case StateFileRead::Missing: return;
    case StateFileRead::Read:
        for (WatchPortState& port : state.ports) cycleAsRecorded(status, port);
        status.watch.value = std::move(state);
        return;
    case StateFileRead::Faulty: break;
    }
    status.watch.error = reason;
    status.failures.push_back(reason);
}

bool BoxStatus::controllerUp() const {
    if (!sleeping.read() || !prescale.read()) return false;
    for (const auto& output : outputs)
        if (!output.read()) return false;
    return true;
}

bool BoxStatus::converterUp() const { return voltageAsked && volts.read(); }

bool guardStillHolds(const BoxStatus& status, const Output& output) {
    const auto& story = status.stories[outputIndex(output)];
    // Without a story, or with one that names nobody, the guard is taken to hold the output still.
    return !story || !story->by || story->heldBy(HeldBy::Guard);
}

BoxStatus readBox(BusSession& bus, bool measureVoltage, OutputRecord* record) {
    BoxStatus status;
    status.voltageAsked = measureVoltage;
    if (!bus.isOpen()) {
        const std::string line = describeBusFailure(bus.getLastFailure());
        controllerFailed(status, line);
        // Set directly, as controllerFailed has already listed this line in failures and
        // converterFailed would list it twice.
        if (measureVoltage) status.volts.error = line;
        return status;
    }
    readController(status, bus);
    if (record != nullptr) {
        record->read();
        for (size_t i = 0; i < OUTPUTS.size(); ++i)
            if (status.outputs[i].read())
                status.stories[i] = judge(record->entry(OUTPUTS[i]), *status.outputs[i].value, record->clock());
    }
    if (measureVoltage) measureInput(status, bus);
    return status;
}

int32_t readOutput(BusSession& bus, const Output& output, OutputReading& reading) {
    uint8_t mode1 = 0;
    int32_t on = 0;
    int32_t off = 0;
    // Both reads must succeed before reading is touched, so on -1 the caller's old contents
    // remain.
    if (bus.readByteData(pca9685::MODE1, mode1) != 0 || bus.readCounts(output.channel, on, off) != 0) return -1;
    reading.sleeping = (mode1 & pca9685::MODE1_SLEEP) != 0;
    reading.state = decodeOutput(on, off);
    return 0;
}

bool outputDrivenOn(bool sleeping, const OutputState& output) { return output.mode == OutputState::Mode::On && !sleeping; }

bool outputDrivenOn(const BoxStatus& status, const OutputState& output) {
    // A sleep bit that could not be read counts as awake.
    return outputDrivenOn(status.sleeping.value.value_or(false), output);
}

int32_t drivenSteps(const BoxStatus& status, const OutputState& output) {
    return status.sleeping.value.value_or(false) ? 0 : output.dutySteps;
}

std::string drivenDutyPercent(bool sleeping, const OutputState& output) {
    char text[32];
    // One decimal: 1000 of 4096 steps gives "24.4", while 1 step already rounds to "0.0", so that
    // text alone doesn't prove an output off.
    std::snprintf(text, sizeof text, "%.1f", (sleeping ? 0 : output.dutySteps) * 100.0 / pca9685::PWM_STEPS);
    return text;
}

std::string drivenDutyPercent(const BoxStatus& status, const OutputState& output) {
    return drivenDutyPercent(status.sleeping.value.value_or(false), output);
}

BoxStatus readBox(bool measureVoltage, OutputRecord* record) {
    // Exclusive: a conversion is a start and separate polls, which another
    // reader's start in between would restart.
    BusSession bus;
    // A failed open needs no check here: the other overload tests isOpen and returns a status
    // carrying the failure.
    bus.open(BusLockMode::Exclusive);
    return readBox(bus, measureVoltage, record);
}

}  // namespace box
