// veltrane_voltage end to end: a separate process against the simulated box.
#include "support/BoxFixture.h"

#include <functional>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

class VeltraneVoltageTest : public BoxFixture {
protected:
    void SetUp() override {
        BoxFixture::SetUp();
        conversionPolls(2);
    }
    ProgramRun voltage(std::vector<std::string> args = {}) {
        args.insert(args.begin(), program("veltrane_voltage"));
        return runCommand(args);
    }
};

TEST_F(VeltraneVoltageTest, PrintsTheInputVoltage) {
    const std::pair<int32_t, const char*> cases[] = {
        {0, "0.00 volts on input\n"},        {109714, "12.00 volts on input\n"}, {131071, "14.34 volts on input\n"},
        {2240, "0.25 volts on input\n"},     {9280, "1.01 volts on input\n"},    {-131072, "-14.34 volts on input\n"},
        {-27429, "-3.00 volts on input\n"},
        // A reading a few steps below zero is no negative zero; the first
        // code that rounds away from zero shows its sign.
        {-1, "0.00 volts on input\n"},       {-45, "0.00 volts on input\n"},     {-46, "-0.01 volts on input\n"},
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
    const ProgramRun run = voltage();
    EXPECT_EQ(run.out, "12.00 volts on input\n");
    EXPECT_THAT(settledBus(),
                ElementsAre("open", "select 0x68 = 0", "smbus 0x68 write byte cmd 0x8c = 0",
                            "read 0x68 [00 00 00 8c] = 4", "read 0x68 [00 00 00 8c] = 4",
                            "read 0x68 [01 ac 92 0c] = 4"));
}

TEST_F(VeltraneVoltageTest, FailuresSayWhyAfterTheirLine) {
    struct Case {
        const char* what;
        std::function<void(sim::Bus&)> fault;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"converter absent", [](sim::Bus& b) { b.setAbsent(sim::Chip::Mcp3421, true); },
         {"MCP3421 not present.", "No answer from 0x68 (is the converter connected?)"}},
        {"converter never finishes",
         [](sim::Bus& b) {
             b.withChips([](sim::Pca9685Chip&, sim::Mcp3421Chip& adc) { adc.setNeverFinishes(true); });
         },
         {"MCP3421 not present.", "No result from 0x68 within 1 s (is the converter working?)"}},
        {"address owned by a kernel driver", [](sim::Bus& b) { b.refuseSelect(0x68, true); },
         {"IOCTL error = -1", "Cannot select address 0x68: Device or resource busy (a kernel driver owns it)"}},
    };
    for (const auto& c : cases) {
        box.bus().setAbsent(sim::Chip::Mcp3421, false);
        box.bus().withChips([](sim::Pca9685Chip&, sim::Mcp3421Chip& adc) { adc.setNeverFinishes(false); });
        c.fault(box.bus());
        const ProgramRun run = voltage();
        EXPECT_EQ(run.status, 255) << c.what;
        EXPECT_THAT(lines(run.out), ElementsAreArray(c.lines)) << c.what;
        EXPECT_EQ(run.err, "") << c.what;
    }
}

const std::vector<std::string> USAGE = {
    "Usage : veltrane_voltage",
    "   measures the box's input supply voltage once, such as \"12.00 volts on input\"",
    "   --help, -h  this text",
    "   --version   the program's version",
};

TEST_F(VeltraneVoltageTest, HelpPrintsTheUsageAndUnknownArgumentsMeasureNothing) {
    for (const std::string help : {"--help", "-h"}) EXPECT_THAT(lines(voltage({help}).out), ElementsAreArray(USAGE));

    const ProgramRun unknown = voltage({"--json"});
    EXPECT_EQ(unknown.status, 255);
    EXPECT_EQ(unknown.out, "Unknown option \"--json\": try 'veltrane_voltage --help'\n");

    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"ignored", "--arguments"}, "ignored"},
        {{""}, ""},
    };
    for (const auto& [args, named] : refused) {
        const ProgramRun run = voltage(args);
        EXPECT_EQ(run.status, 255) << named;
        std::vector<std::string> expected = {"Unknown argument \"" + named + "\": give --help, --version or nothing"};
        expected.insert(expected.end(), USAGE.begin(), USAGE.end());
        EXPECT_THAT(lines(run.out), ElementsAreArray(expected));
    }
    EXPECT_THAT(settledBus(), ElementsAre());
}

TEST_F(VeltraneVoltageTest, RunsUnderVeltraneSimAtTheGivenVoltage) {
    const ProgramRun run = runCommand({simProgram(), "--voltage", "11.5", "--", program("veltrane_voltage")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "11.50 volts on input\n");
}

}  // namespace
