// veltrane_status end to end when a chip, the bus or the node fails: what
// was read is shown, what was not is marked, and the reason is given.
#include "StatusTest.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <functional>
#include <map>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using json = nlohmann::json;

namespace {

struct Failure {
    const char* what;
    std::function<void(sim::Bus&)> fault;
    std::string line;
    bool sleepingRead;
    bool prescaleRead;
    size_t outputsRead;
    bool voltageRead;
};

void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.what; }

const Failure FAILURES[] = {
    {"converter absent", [](sim::Bus& b) { b.setAbsent(sim::Chip::Mcp3421, true); },
     "No answer from 0x68 (is the converter connected?)", true, true, 6, false},
    {"converter never finishes",
     [](sim::Bus& b) { b.withChips([](sim::Pca9685Chip&, sim::Mcp3421Chip& adc) { adc.setNeverFinishes(true); }); },
     "No result from 0x68 within 1 s (is the converter working?)", true, true, 6, false},
    {"converter address busy", [](sim::Bus& b) { b.refuseSelect(0x68, true); },
     "Cannot select address 0x68: Device or resource busy (a kernel driver owns it)", true, true, 6, false},
    {"controller absent", [](sim::Bus& b) { b.setAbsent(sim::Chip::Pca9685, true); },
     "No answer from 0x40 at register 0x00 (is the controller connected?)", false, false, 0, true},
    {"controller address busy", [](sim::Bus& b) { b.refuseSelect(0x40, true); },
     "Cannot select address 0x40: Device or resource busy (a kernel driver owns it)", false, false, 0, true},
    // The second transfer is the read of PRE_SCALE: an SMBus read cut short
    // fails as a whole.
    {"PRE_SCALE read short", [](sim::Bus& b) { b.failTransfer(2, sim::Fault::Short); },
     "No answer from 0x40 at register 0xfe (is the controller connected?)", true, false, 0, true},
    // After MODE1, PRE_SCALE and four channels: pwm1's first register.
    {"pwm1 not acknowledged", [](sim::Bus& b) { b.failTransfer(1 + 1 + 4 * 4 + 1); },
     "No answer from 0x40 at register 0x16 (is the controller connected?)", true, true, 4, true},
};

class VeltraneStatusFailureTest : public VeltraneStatusTest, public ::testing::WithParamInterface<Failure> {
protected:
    ProgramRun failingStatus(std::vector<std::string> args) {
        GetParam().fault(box.bus());
        return status(std::move(args));
    }
};

TEST_P(VeltraneStatusFailureTest, TableShowsWhatWasReadAndEndsWithTheReason) {
    const Failure& f = GetParam();
    setUpBox();
    const ProgramRun run = failingStatus({});
    EXPECT_EQ(run.status, 255);
    std::vector<std::string> expected;
    for (size_t i = 0; i < 6; ++i)
        expected.push_back(i < f.outputsRead ? SET_UP_TABLE[i] : SET_UP_TABLE[i].substr(0, 15) + "unavailable");
    expected.push_back(f.prescaleRead ? SET_UP_TABLE[6] : "frequency:     unavailable");
    expected.push_back(f.sleepingRead ? SET_UP_TABLE[7] : "controller:    unavailable");
    expected.push_back(f.voltageRead ? SET_UP_TABLE[8] : "input voltage: unavailable");
    expected.push_back(f.line);
    EXPECT_THAT(lines(run.out), ElementsAreArray(expected));
    EXPECT_EQ(run.err, "");
}

TEST_P(VeltraneStatusFailureTest, JsonHasNullAndTheReasonBesideIt) {
    const Failure& f = GetParam();
    setUpBox();
    const ProgramRun run = failingStatus({"--json"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, f.line + "\n");
    const json object = json::parse(run.out);
    auto expectPart = [&](const json& parent, const std::string& key, bool read) {
        if (read) {
            EXPECT_FALSE(parent.at(key).is_null()) << key;
            EXPECT_FALSE(parent.contains(key + "_error")) << key;
        } else {
            EXPECT_TRUE(parent.at(key).is_null()) << key;
            EXPECT_EQ(parent.at(key + "_error"), f.line) << key;
        }
    };
    for (size_t i = 0; i < 6; ++i) expectPart(object.at("outputs"), OUTPUT_KEYS[i], i < f.outputsRead);
    expectPart(object, "frequency_hz", f.prescaleRead);
    expectPart(object, "prescale", f.prescaleRead);
    expectPart(object, "controller_sleeping", f.sleepingRead);
    expectPart(object, "input_volts", f.voltageRead);
    if (f.voltageRead) {
        EXPECT_EQ(object.at("input_volts").get<double>(), 12.0);
    }
}

TEST_P(VeltraneStatusFailureTest, PrometheusMarksTheChipDownAndLeavesItsPartsOut) {
    const Failure& f = GetParam();
    setUpBox();
    const ProgramRun run = failingStatus({"--prometheus"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, f.line + "\n");
    const auto metrics = samples(run.out);
    const bool controllerUp = f.sleepingRead && f.prescaleRead && f.outputsRead == 6;
    EXPECT_EQ(metrics.at("veltrane_chip_up{chip=\"pca9685\"}"), controllerUp ? "1" : "0");
    EXPECT_EQ(metrics.at("veltrane_chip_up{chip=\"mcp3421\"}"), f.voltageRead ? "1" : "0");
    EXPECT_EQ(metrics.count("veltrane_controller_sleeping"), f.sleepingRead ? 1u : 0u);
    EXPECT_EQ(metrics.count("veltrane_pwm_frequency_hertz"), f.prescaleRead ? 1u : 0u);
    for (size_t i = 0; i < 6; ++i) {
        const std::string labels = std::string("{output=\"") + OUTPUT_KEYS[i] + "\"}";
        EXPECT_EQ(metrics.count("veltrane_output_on" + labels), i < f.outputsRead ? 1u : 0u) << labels;
        EXPECT_EQ(metrics.count("veltrane_output_duty_ratio" + labels), i < f.outputsRead ? 1u : 0u) << labels;
    }
    EXPECT_EQ(metrics.count("veltrane_input_voltage_volts"), f.voltageRead ? 1u : 0u);
    if (controllerUp) {
        EXPECT_EQ(metrics.at("veltrane_output_duty_ratio{output=\"pwm1\"}"), "0.5");
    }
}

// The converter plays no part; without every output, nothing at all.
TEST_P(VeltraneStatusFailureTest, AsConfigIsWholeOrNothing) {
    const Failure& f = GetParam();
    setUpBox();
    const ProgramRun run = failingStatus({"--as-config"});
    if (f.outputsRead == 6) {
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, SET_UP_CONFIG);
        EXPECT_EQ(run.err, "");
    } else {
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, f.line + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, VeltraneStatusFailureTest, ::testing::ValuesIn(FAILURES),
                         [](const ::testing::TestParamInfo<Failure>& param) {
                             std::string name = param.param.what;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

class VeltraneStatusMissingNodeTest : public MissingNodeFixture {};

TEST_F(VeltraneStatusMissingNodeTest, EveryPartIsUnavailable) {
    const std::string line = "Cannot open /dev/i2c-1: No such file or directory (is i2c-dev loaded?)";
    ProgramRun run = runCommand({program("veltrane_status")});
    EXPECT_EQ(run.status, 255);
    EXPECT_THAT(lines(run.out), ElementsAre("port 1:        unavailable", "port 2:        unavailable",
                                            "port 3:        unavailable", "port 4:        unavailable",
                                            "pwm1:          unavailable", "pwm2:          unavailable",
                                            "frequency:     unavailable", "controller:    unavailable",
                                            "input voltage: unavailable", line));

    run = runCommand({program("veltrane_status"), "--json"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, line + "\n");
    const json object = json::parse(run.out);
    EXPECT_TRUE(object.at("input_volts").is_null());
    EXPECT_EQ(object.at("input_volts_error"), line);
    EXPECT_EQ(object.at("outputs").at("pwm2_error"), line);

    run = runCommand({program("veltrane_status"), "--prometheus"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(samples(run.out), (std::map<std::string, std::string>{{"veltrane_chip_up{chip=\"pca9685\"}", "0"},
                                                                    {"veltrane_chip_up{chip=\"mcp3421\"}", "0"},
                                                                    {"veltrane_guard_failed", "0"}}));

    run = runCommand({program("veltrane_status"), "--as-config"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, line + "\n");
}

}  // namespace
