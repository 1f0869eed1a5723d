/*
 * Works out what the boot gives an output, as counts, the text for its line and a delay; nothing
 * here touches the bus. powerOnTarget takes the source from the configured state: fully on, off,
 * the configuration field, or the output's record. The first three go through fieldTarget, the
 * record through lastCounts and countsText.
 */
#include "PowerOn.h"

#include "pwm/PCA9685Registers.h"

PowerOnTarget fieldTarget(const box::Output& output, int32_t field) {
    if (output.kind == box::OutputKind::PowerPort)
        return field == 1 ? PowerOnTarget{box::onCounts(), "on"} : PowerOnTarget{box::offCounts(), "off"};
    return {box::levelCounts(field), std::to_string(field)};
}

box::Counts lastCounts(const box::RecordEntry& entry) {
    // An output held by these three is off just for a while, so its own counts would leave it off
    // for good if the power went during the hold.
    switch (entry.hold.by) {
    case box::HeldBy::Cycle:
    case box::HeldBy::Watch:
    case box::HeldBy::Boot: return entry.hold.giveBack;
    case box::HeldBy::Guard:  // off while the guard holds it: the boot leaves it to the guard
    case box::HeldBy::None: break;
    }
    return entry.counts;
}

PowerOnTarget powerOnTarget(const box::Output& output, const PowerOn& powerOn, int32_t field,
                            const std::optional<box::RecordEntry>& entry) {
    PowerOnTarget target;
    const bool port = output.kind == box::OutputKind::PowerPort;
    switch (powerOn.state) {
    // The field that means fully on differs: 1 for a port, PWM_STEPS for a PWM output, where 1
    // would be a level.
    case PowerOnState::On: target = port ? fieldTarget(output, 1) : fieldTarget(output, pca9685::PWM_STEPS); break;
    case PowerOnState::Off: target = fieldTarget(output, 0); break;
    case PowerOnState::Last:
        if (entry) {
            const box::Counts counts = lastCounts(*entry);
            target = {counts, countsText(output, counts)};
        } else {
            target = fieldTarget(output, field);
            target.unrecorded = true;
        }
        break;
    case PowerOnState::AsConfigured: target = fieldTarget(output, field); break;
    }
    // Set after the switch, since each case assigns the whole target and would put the delay back
    // to 0.
    target.delaySeconds = powerOn.delaySeconds;
    return target;
}

std::string countsText(const box::Output& output, box::Counts counts) {
    const box::OutputState state = box::decodeOutput(counts.on, counts.off);
    if (output.kind == box::OutputKind::PowerPort) return state.mode == box::OutputState::Mode::On ? "on" : "off";
    if (state.mode == box::OutputState::Mode::Off) return "0";
    if (state.mode == box::OutputState::Mode::On) return std::to_string(pca9685::PWM_STEPS);
    // ON 0 and OFF 2048 read "2048"; ON 100 and OFF 300 are told as both counts.
    if (counts.on == 0) return std::to_string(counts.off);
    return "ON count " + std::to_string(counts.on) + ", OFF count " + std::to_string(counts.off);
}
