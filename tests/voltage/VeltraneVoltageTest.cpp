// veltrane_voltage end to end: a separate process against the simulated box.
#include "support/BoxFixture.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

class VeltraneVoltageTest : public BoxFixture {
protected:
    void SetUp() override {
        BoxFixture::SetUp();
        conversionPolls(2);
    }
    void conversionPolls(int polls) {
        box.bus().withChips([polls](sim::Pca9685Chip&, sim::Mcp3421Chip& adc) { adc.setConversionPolls(polls); });
    }
    ProgramRun voltage(std::vector<std::string> args = {}) {
        args.insert(args.begin(), program("veltrane_voltage"));
        return runCommand(args);
    }
    void inputCode(int32_t code) { box.setInputVoltage(code * 15.625e-6 * sim::INPUT_DIVIDER); }
};

TEST_F(VeltraneVoltageTest, PrintsTheInputVoltage) {
    const std::pair<int32_t, const char*> cases[] = {
        {0, "0.00 volts on input\n"},        {109714, "12.00 volts on input\n"}, {131071, "14.34 volts on input\n"},
        {2240, "0.25 volts on input\n"},     {9280, "1.01 volts on input\n"},    {-131072, "-14.34 volts on input\n"},
        {-27429, "-3.00 volts on input\n"},
    };
    for (const auto& [code, line] : cases) {
        inputCode(code);
        const ProgramRun run = voltage();
        EXPECT_EQ(run.status, 0) << code;
        EXPECT_EQ(run.out, line) << code;
    }
}

TEST_F(VeltraneVoltageTest, TalksOnlyToTheConverter) {
    inputCode(109714);
    const ProgramRun run = voltage({"ignored", "--arguments"});
    EXPECT_EQ(run.out, "12.00 volts on input\n");
    EXPECT_THAT(settledBus(),
                ElementsAre("open", "select 0x68 = 0", "smbus 0x68 write byte cmd 0x8c = 0",
                            "read 0x68 [00 00 00 8c] = 4", "read 0x68 [00 00 00 8c] = 4",
                            "read 0x68 [01 ac 92 0c] = 4"));
}

TEST_F(VeltraneVoltageTest, FailuresEndWithStatus255) {
    box.bus().setAbsent(sim::Chip::Mcp3421, true);
    ProgramRun run = voltage();
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "MCP3421 not present.\n");

    box.bus().setAbsent(sim::Chip::Mcp3421, false);
    box.bus().withChips([](sim::Pca9685Chip&, sim::Mcp3421Chip& adc) { adc.setNeverFinishes(true); });
    run = voltage();
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "MCP3421 not present.\n");

    box.bus().refuseSelect(0x68, true);
    run = voltage();
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "IOCTL error = -1\n");
}

TEST_F(VeltraneVoltageTest, RunsUnderVeltraneSimAtTheGivenVoltage) {
    const ProgramRun run = runCommand({simProgram(), "--voltage", "11.5", "--", program("veltrane_voltage")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "11.50 volts on input\n");
}

class VeltraneVoltageMissingNodeTest : public BoxFixture {
protected:
    VeltraneVoltageMissingNodeTest() : BoxFixture(sim::SimulatedBox::Node::Missing) {}
};

TEST_F(VeltraneVoltageMissingNodeTest, PrintsNothing) {
    const ProgramRun run = runCommand({program("veltrane_voltage")});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
}

}  // namespace
