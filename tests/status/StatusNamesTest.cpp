// veltrane_status with the owner's names of the outputs: beside each output
// in the table, "name" in JSON, an info series in Prometheus; a faulty
// names file leaves them out and fails the run, the box still shown.
#include "StatusTest.h"

#include <nlohmann/json.hpp>

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

const std::string NAMES = "port1 = mount\nport3 = router\npwm1 = dew-heater_strip-for-long-lens-1\n";
const std::string FAULTY = "port1 = mount\nport3 = Router\n";
const std::string FAULT = "/etc/veltrane-names.conf:2: \"Router\" is not a name (a lower-case letter, then "
                          "lower-case letters, digits, - or _, at most 32)";

class StatusNamesTest : public VeltraneStatusTest {
protected:
    ProgramRun named(std::vector<std::string> args, const std::string& names) {
        args.insert(args.begin(), program("veltrane_status"));
        return runCommand(args, std::nullopt, names);
    }
};

TEST_F(StatusNamesTest, TheTableShowsEachNameBesideItsOutput) {
    setUpBox();
    const ProgramRun run = named({}, NAMES);
    EXPECT_EQ(run.status, 0);
    // The values stay in one column, however long a name.
    EXPECT_THAT(lines(run.out),
                ElementsAre("port 1 (mount):                          on",
                            "port 2:                                  off",
                            "port 3 (router):                         on",
                            "port 4:                                  off",
                            "pwm1 (dew-heater_strip-for-long-lens-1): 50.0 % (OFF count 2048)",
                            "pwm2:                                    25.0 % (OFF count 1024)",
                            "frequency:                               1017.3 Hz",
                            "controller:                              running",
                            "input voltage:                           12.00 V"));
    // Short names fit the usual column.
    EXPECT_EQ(lines(named({}, "port3 = tv\n").out).at(2), "port 3 (tv):   on");
}

TEST_F(StatusNamesTest, JsonNamesEachOutputOrNull) {
    setUpBox();
    const ProgramRun run = named({"--json", "--no-voltage"}, NAMES);
    EXPECT_EQ(run.status, 0);
    const json outputs = json::parse(run.out).at("outputs");
    EXPECT_EQ(outputs.at("port1").at("name"), "mount");
    EXPECT_EQ(outputs.at("port3").at("name"), "router");
    EXPECT_EQ(outputs.at("pwm1").at("name"), "dew-heater_strip-for-long-lens-1");
    for (const char* unnamed : {"port2", "port4", "pwm2"}) EXPECT_TRUE(outputs.at(unnamed).at("name").is_null());
    EXPECT_EQ(outputs.at("port3").at("state"), "on");
}

TEST_F(StatusNamesTest, PrometheusHasOneInfoSeriesForEachName) {
    setUpBox();
    const ProgramRun run = named({"--prometheus", "--no-voltage"}, NAMES);
    EXPECT_EQ(run.status, 0);
    const auto all = samples(run.out);
    std::map<std::string, std::string> info;
    for (const auto& [series, value] : all)
        if (series.rfind("veltrane_output_info", 0) == 0) info.emplace(series, value);
    EXPECT_EQ(info, (std::map<std::string, std::string>{
                        {"veltrane_output_info{output=\"port1\",name=\"mount\"}", "1"},
                        {"veltrane_output_info{output=\"port3\",name=\"router\"}", "1"},
                        {"veltrane_output_info{output=\"pwm1\",name=\"dew-heater_strip-for-long-lens-1\"}", "1"},
                    }));
    // The other series keep their labels, whatever the names.
    EXPECT_EQ(all.at("veltrane_output_on{output=\"port3\"}"), "1");
    EXPECT_EQ(samples(status({"--prometheus", "--no-voltage"}).out).size(), all.size() - info.size());
}

TEST_F(StatusNamesTest, AFaultyFileShowsTheBoxWithoutNamesAndFails) {
    setUpBox();
    const ProgramRun table = named({}, FAULTY);
    EXPECT_EQ(table.status, 255);
    std::vector<std::string> expected = SET_UP_TABLE;
    expected.push_back(FAULT);
    EXPECT_THAT(lines(table.out), ElementsAreArray(expected));

    const ProgramRun jsonRun = named({"--json", "--no-voltage"}, FAULTY);
    EXPECT_EQ(jsonRun.status, 255);
    EXPECT_EQ(jsonRun.err, FAULT + "\n");
    const json parsed = json::parse(jsonRun.out);
    for (const auto& [key, output] : parsed.at("outputs").items())
        EXPECT_TRUE(output.at("name").is_null()) << key;

    const ProgramRun prometheus = named({"--prometheus", "--no-voltage"}, FAULTY);
    EXPECT_EQ(prometheus.status, 255);
    EXPECT_EQ(prometheus.err, FAULT + "\n");
    EXPECT_EQ(samples(prometheus.out).at("veltrane_chip_up{chip=\"pca9685\"}"), "1");
    EXPECT_EQ(prometheus.out.find("veltrane_output_info"), std::string::npos);
}

// The configuration line holds no names, so a faulty names file cannot
// keep the owner from saving the outputs as the boot defaults.
TEST_F(StatusNamesTest, AsConfigDoesNotReadTheNames) {
    setUpBox();
    const ProgramRun run = named({"--as-config"}, FAULTY);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, SET_UP_CONFIG);
    EXPECT_EQ(run.err, "");
}

}  // namespace
