// The box's shared behaviour in this process against the simulated box:
// one output read back alone, what it drives, and how people read its name.
#include "support/BoxFixture.h"

#include "box/BoxStatus.h"
#include "box/OutputLabel.h"
#include "bus/BusSession.h"

using ::testing::ElementsAre;

namespace {

class BoxReadingTest : public BoxFixture {
protected:
    void SetUp() override {
        BoxFixture::SetUp();
        powerOn(0);
    }
};

// MODE1, then the channel's four registers, and nothing written.
TEST_F(BoxReadingTest, OneOutputIsReadAloneWithTheControllersSleep) {
    setCounts(2, 0x0100, 0x0900);  // a duty of 2048 steps
    BusSession bus;
    ASSERT_EQ(bus.open(), 0);
    box::OutputReading reading;
    ASSERT_EQ(box::readOutput(bus, box::OUTPUTS[2], reading), 0);
    EXPECT_TRUE(reading.sleeping);  // as power-on leaves it
    EXPECT_EQ(reading.state.mode, box::OutputState::Mode::Pwm);
    EXPECT_EQ(reading.state.dutySteps, 2048);
    EXPECT_EQ(box::drivenDutyPercent(reading.sleeping, reading.state), "0.0");
    EXPECT_EQ(box::drivenDutyPercent(false, reading.state), "50.0");
    EXPECT_THAT(transfers(), ElementsAre("smbus 0x40 read byte data cmd 0x00 [11] = 0",
                                         "smbus 0x40 read byte data cmd 0x0e [00] = 0",
                                         "smbus 0x40 read byte data cmd 0x0f [01] = 0",
                                         "smbus 0x40 read byte data cmd 0x10 [00] = 0",
                                         "smbus 0x40 read byte data cmd 0x11 [09] = 0"));
}

TEST_F(BoxReadingTest, DrivenOnOnlyFullyOnAndAwake) {
    const struct {
        int32_t on, off;
        bool sleeping, drivenOn;
    } cases[] = {
        {0x1000, 0x0000, false, true},   // full on
        {0x1000, 0x0000, true, false},   // full on, but asleep
        {0x1000, 0x1000, false, false},  // full off wins over full on
        {0x0000, 0x0fff, false, false},  // 4095/4096 is a duty, not on
    };
    for (const auto& c : cases)
        EXPECT_EQ(box::outputDrivenOn(c.sleeping, box::decodeOutput(c.on, c.off)), c.drivenOn)
            << c.on << " " << c.off << " " << c.sleeping;
}

TEST(OutputLabelTest, BothFormsWithAndWithoutAName) {
    OutputNames names;
    names.name(box::OUTPUTS[2], "router");
    EXPECT_EQ(box::outputLabel(names, box::OUTPUTS[2]), "port 3 (router)");
    EXPECT_EQ(box::nameFirstLabel(names, box::OUTPUTS[2]), "router (port 3)");
    EXPECT_EQ(box::outputLabel(names, box::OUTPUTS[4]), "pwm1");
    EXPECT_EQ(box::nameFirstLabel(names, box::OUTPUTS[4]), "pwm1");
}

}  // namespace
