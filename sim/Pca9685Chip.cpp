#include "Pca9685Chip.h"

#include "pwm/PCA9685Registers.h"

using namespace pca9685;

namespace sim {

namespace {

// Bits 7-5 of the LEDn_ON_H and LEDn_OFF_H registers are not writable.
constexpr uint8_t LED_H_WRITABLE = 0x1F;

bool isChannelRegister(uint8_t reg) { return reg >= LED0_ON_L && reg <= LED15_OFF_H; }
bool isAllLedRegister(uint8_t reg) { return reg >= ALL_LED_ON_L && reg <= ALL_LED_OFF_H; }
bool isHighByte(uint8_t offset) { return offset == LED_ON_H || offset == LED_OFF_H; }

}  // namespace

double ChannelState::duty() const {
    switch (mode) {
    case Mode::FullOff: return 0.0;
    case Mode::FullOn: return 1.0;
    case Mode::Pwm: break;
    }
    return static_cast<double>((offCount - onCount) & COUNT_MASK) / PWM_STEPS;
}

// The datasheet's power-on values; every other register starts at 0.
Pca9685Chip::Pca9685Chip() {
    registers_[MODE1] = MODE1_SLEEP | MODE1_ALLCALL;
    registers_[MODE2] = MODE2_OUTDRV;
    registers_[SUBADR1] = 0xE2;
    registers_[SUBADR2] = 0xE4;
    registers_[SUBADR3] = 0xE8;
    registers_[ALLCALLADR] = 0xE0;
    for (uint8_t ch = 0; ch < CHANNEL_COUNT; ++ch)
        registers_[channelBase(ch) + LED_OFF_H] = LED_FULL_H;
    registers_[PRE_SCALE] = 0x1E;
}

void Pca9685Chip::write(const uint8_t* bytes, size_t count) {
    if (count == 0) return;
    pointer_ = bytes[0];
    for (size_t i = 1; i < count; ++i) {
        store(pointer_, bytes[i]);
        advancePointer();
    }
}

void Pca9685Chip::read(uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = load(pointer_);
        advancePointer();
    }
}

void Pca9685Chip::advancePointer() {
    if (!(registers_[MODE1] & MODE1_AI)) return;
    // The chip wraps from the last channel register and from PRE_SCALE to MODE1.
    if (pointer_ == LED15_OFF_H || pointer_ == PRE_SCALE)
        pointer_ = MODE1;
    else
        ++pointer_;
}

void Pca9685Chip::store(uint8_t reg, uint8_t value) {
    if (reg == MODE1) {
        // Writing RESTART set restarts the PWM; the bit does not stay set.
        registers_[MODE1] = static_cast<uint8_t>(value & ~MODE1_RESTART);
    } else if (reg == PRE_SCALE) {
        if (registers_[MODE1] & MODE1_SLEEP)
            registers_[PRE_SCALE] = value < PRE_SCALE_MIN ? PRE_SCALE_MIN : value;
    } else if (isAllLedRegister(reg)) {
        auto offset = static_cast<uint8_t>(reg - ALL_LED_ON_L);
        for (uint8_t ch = 0; ch < CHANNEL_COUNT; ++ch)
            store(static_cast<uint8_t>(channelBase(ch) + offset), value);
    } else if (isChannelRegister(reg) && isHighByte(static_cast<uint8_t>((reg - LED0_ON_L) % LED_STRIDE))) {
        registers_[reg] = value & LED_H_WRITABLE;
    } else {
        registers_[reg] = value;
    }
}

uint8_t Pca9685Chip::load(uint8_t reg) const { return isAllLedRegister(reg) ? 0 : registers_[reg]; }

ChannelState Pca9685Chip::channel(uint8_t ch) const {
    const uint8_t base = channelBase(ch);
    const auto on = static_cast<uint16_t>(registers_[base + LED_ON_L] | registers_[base + LED_ON_H] << 8);
    const auto off = static_cast<uint16_t>(registers_[base + LED_OFF_L] | registers_[base + LED_OFF_H] << 8);
    ChannelState state{ChannelState::Mode::Pwm, static_cast<uint16_t>(on & COUNT_MASK),
                       static_cast<uint16_t>(off & COUNT_MASK)};
    if (off & LED_FULL)  // full off wins over full on
        state.mode = ChannelState::Mode::FullOff;
    else if (on & LED_FULL)
        state.mode = ChannelState::Mode::FullOn;
    return state;
}

double Pca9685Chip::frequencyHz() const { return OSCILLATOR_HZ / (PWM_STEPS * (registers_[PRE_SCALE] + 1.0)); }

bool Pca9685Chip::sleeping() const { return registers_[MODE1] & MODE1_SLEEP; }

}  // namespace sim
