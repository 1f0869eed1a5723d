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
bool isCallAddressRegister(uint8_t reg) { return reg >= SUBADR1 && reg <= ALLCALLADR; }

// MODE1's bit for each address register, from SUBADR1 to ALLCALLADR.
constexpr uint8_t CALL_ENABLES[] = {MODE1_SUB1, MODE1_SUB2, MODE1_SUB3, MODE1_ALLCALL};
// A channel's four registers, one bit each.
constexpr uint8_t ALL_FOUR = 0x0F;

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

// RESTART is the chip's to set: a 1 written clears it and restarts the
// channels, a 0 written leaves it as it is. Put to sleep while any channel
// runs (is not fully off), the chip keeps the channels' registers and sets
// RESTART; the datasheet sets it at the end of the PWM cycle, which no
// transfer can come before here.
void Pca9685Chip::storeMode1(uint8_t value) {
    const bool wasAwake = !sleeping();
    uint8_t restart = registers_[MODE1] & MODE1_RESTART;
    if (value & MODE1_RESTART) restart = 0;
    registers_[MODE1] = static_cast<uint8_t>((value & ~MODE1_RESTART) | restart);
    bool running = false;
    for (uint8_t ch = 0; ch < CHANNEL_COUNT; ++ch) running |= channel(ch).mode != ChannelState::Mode::FullOff;
    if (wasAwake && sleeping() && running) {
        registers_[MODE1] |= MODE1_RESTART;
        writtenSinceRestart_ = {};
    }
}

// A write to a channel's registers clears a pending RESTART: at once where
// outputs change on the STOP that ends every write here, once all four of
// one channel's registers are written where they change on ACK (OCH).
void Pca9685Chip::channelWritten(uint8_t reg) {
    if (!(registers_[MODE1] & MODE1_RESTART)) return;
    const auto offset = static_cast<uint8_t>(reg - LED0_ON_L);
    uint8_t& written = writtenSinceRestart_[offset / LED_STRIDE];
    written = static_cast<uint8_t>(written | 1u << (offset % LED_STRIDE));
    if (!(registers_[MODE2] & MODE2_OCH) || written == ALL_FOUR)
        registers_[MODE1] = static_cast<uint8_t>(registers_[MODE1] & ~MODE1_RESTART);
}

void Pca9685Chip::store(uint8_t reg, uint8_t value) {
    if (reg == MODE1) {
        storeMode1(value);
    } else if (isCallAddressRegister(reg)) {
        registers_[reg] = value & CALL_ADDRESS_BITS;
    } else if (reg == PRE_SCALE) {
        if (registers_[MODE1] & MODE1_SLEEP)
            registers_[PRE_SCALE] = value < PRE_SCALE_MIN ? PRE_SCALE_MIN : value;
    } else if (isAllLedRegister(reg)) {
        auto offset = static_cast<uint8_t>(reg - ALL_LED_ON_L);
        for (uint8_t ch = 0; ch < CHANNEL_COUNT; ++ch)
            store(static_cast<uint8_t>(channelBase(ch) + offset), value);
    } else if (isChannelRegister(reg)) {
        const bool high = isHighByte(static_cast<uint8_t>((reg - LED0_ON_L) % LED_STRIDE));
        registers_[reg] = high ? value & LED_H_WRITABLE : value;
        channelWritten(reg);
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

bool Pca9685Chip::answersCall(uint16_t address) const {
    for (uint8_t i = 0; i < sizeof CALL_ENABLES; ++i)
        if ((registers_[MODE1] & CALL_ENABLES[i]) && registers_[SUBADR1 + i] >> 1 == address) return true;
    return false;
}

}  // namespace sim
