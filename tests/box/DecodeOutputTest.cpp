// One channel's counts as the controller drives them: the chip's own
// precedence, full off before full on, then the duty of the period between
// ON and OFF, wrapping at 4096.
#include "box/BoxStatus.h"

#include <gtest/gtest.h>

namespace {

using Mode = box::OutputState::Mode;

TEST(DecodeOutput, FullOffBeforeFullOnThenTheDuty) {
    const struct {
        const char* what;
        int32_t on, off;
        Mode mode;
        int32_t dutySteps;
    } cases[] = {
        {"full on", 0x1000, 0x0000, Mode::On, 4096},
        {"full off", 0x0000, 0x1000, Mode::Off, 0},
        {"full off wins over full on", 0x1000, 0x1000, Mode::Off, 0},
        {"full on with counts beside the flag", 0x1123, 0x0456, Mode::On, 4096},
        {"full off with counts beside the flag", 0x0123, 0x1456, Mode::Off, 0},
        {"a duty from zero", 0x0000, 0x0800, Mode::Pwm, 2048},
        {"a duty with a delay", 0x0100, 0x0900, Mode::Pwm, 2048},
        {"a duty that wraps past the period's end", 0x0f00, 0x0100, Mode::Pwm, 512},
        {"the same counts: no part of the period", 0x0200, 0x0200, Mode::Pwm, 0},
        {"the longest duty short of on", 0x0000, 0x0fff, Mode::Pwm, 4095},
        {"bits above the flag do not count", 0xe000, 0xe800, Mode::Pwm, 2048},
    };
    for (const auto& c : cases) {
        const box::OutputState state = box::decodeOutput(c.on, c.off);
        EXPECT_EQ(state.mode, c.mode) << c.what;
        EXPECT_EQ(state.dutySteps, c.dutySteps) << c.what;
        EXPECT_EQ(state.onCount, c.on) << c.what << ": the counts as read, flags included";
        EXPECT_EQ(state.offCount, c.off) << c.what;
    }
}

}  // namespace
