// veltrane_status's JSON and Prometheus formats of a reading made up here:
// a part that failed, a sleeping controller, the guard's and the watcher's
// states, each as a monitoring system reads it.
#include "status/StatusFormats.h"

#include "common/UtcText.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <sstream>
#include <string>

namespace {

using json = nlohmann::json;
using box::decodeOutput;

// A box with every part read: port1 on, port3 at half duty, pwm1 at one
// step, the rest off; a guard that has shed pwm2 and still has port4 to
// switch off; a watcher of port3.
box::BoxStatus readBox() {
    box::BoxStatus status;
    status.sleeping.value = false;
    status.prescale.value = 30;
    const int32_t counts[][2] = {{0x1000, 0}, {0, 0x1000}, {0x0100, 0x0900}, {0, 0x1000}, {0, 1}, {0, 0x1000}};
    for (size_t i = 0; i < status.outputs.size(); ++i)
        status.outputs[i].value = decodeOutput(counts[i][0], counts[i][1]);
    status.names.name(box::OUTPUTS[2], "router");
    status.voltageAsked = true;
    status.volts.value = 12.3456;
    GuardState guard;
    std::time_t since = 0;
    parseUtcText("2026-12-18T21:04:10Z", since);
    guard.shedSince = since;
    guard.shed = {{&box::OUTPUTS[5], 0, 2048, ShedOutput::Mark::Off},
                  {&box::OUTPUTS[3], 0x1000, 0, ShedOutput::Mark::Shedding}};
    status.guard.value = guard;
    WatchState watch;
    WatchPortState router;
    router.output = &box::OUTPUTS[2];
    router.check = "ping 192.168.1.1";
    router.answering = true;
    router.cycles = 2;
    watch.ports = {router};
    status.watch.value = watch;
    return status;
}

// Each sample's value by its series, "name{labels}"; the HELP and TYPE lines apart.
std::map<std::string, std::string> samples(const std::string& text) {
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("# ", 0) == 0) continue;
        const size_t space = line.rfind(' ');
        values[line.substr(0, space)] = line.substr(space + 1);
    }
    return values;
}

TEST(StatusFormats, JsonHoldsEveryPartAsTheChipDrivesIt) {
    const json box = json::parse(status::formatJson(readBox()));
    EXPECT_EQ(box["outputs"]["port1"]["state"], "on");
    EXPECT_EQ(box["outputs"]["port1"]["on"], true);
    EXPECT_EQ(box["outputs"]["port3"]["duty_ratio"], 0.5);
    EXPECT_EQ(box["outputs"]["port3"]["on_count"], 0x0100);
    EXPECT_EQ(box["outputs"]["port3"]["name"], "router");
    EXPECT_EQ(box["outputs"]["pwm1"]["duty_ratio"], 1.0 / 4096);
    EXPECT_TRUE(box["outputs"]["pwm2"]["name"].is_null());
    EXPECT_EQ(box["prescale"], 30);
    EXPECT_EQ(box["controller_sleeping"], false);
    EXPECT_EQ(box["input_volts"], 12.35);
    EXPECT_EQ(box["guard"]["shed"], json::array({"pwm2"}));
    EXPECT_EQ(box["guard"]["to_shed"], json::array({"port4"}));
    EXPECT_EQ(box["guard"]["since"], "2026-12-18T21:04:10Z");
    EXPECT_EQ(box["guard"]["failed"], false);
    EXPECT_EQ(box["watch"]["port3"]["answering"], true);
    EXPECT_EQ(box["watch"]["port3"]["cycles"], 2);
    EXPECT_TRUE(box["watch"]["port3"]["last_cycle"].is_null());
}

TEST(StatusFormats, APartThatFailedIsNullWithItsReasonOrHasNoSamples) {
    box::BoxStatus status = readBox();
    status.outputs[4] = {};
    status.outputs[4].error = "Cannot read pwm1";
    status.volts = {};
    status.volts.error = "No conversion";
    status.guard = {};
    status.watch = {};

    const json box = json::parse(status::formatJson(status));
    EXPECT_TRUE(box["outputs"]["pwm1"].is_null());
    EXPECT_EQ(box["outputs"]["pwm1_error"], "Cannot read pwm1");
    EXPECT_TRUE(box["input_volts"].is_null());
    EXPECT_EQ(box["input_volts_error"], "No conversion");
    EXPECT_TRUE(box["guard"].is_null()) << "the guard has never run";
    EXPECT_FALSE(box.contains("guard_error"));
    EXPECT_TRUE(box["watch"].is_null());

    const auto values = samples(status::formatPrometheus(status));
    EXPECT_EQ(values.at("veltrane_chip_up{chip=\"pca9685\"}"), "0");
    EXPECT_EQ(values.at("veltrane_chip_up{chip=\"mcp3421\"}"), "0");
    EXPECT_EQ(values.count("veltrane_output_on{output=\"pwm1\"}"), 0u);
    EXPECT_EQ(values.at("veltrane_output_on{output=\"port1\"}"), "1") << "what was read is kept";
    EXPECT_EQ(values.count("veltrane_input_voltage_volts"), 0u);
    EXPECT_EQ(values.at("veltrane_guard_failed"), "0") << "present before the guard's first run";
    EXPECT_EQ(values.count("veltrane_guard_shedding"), 0u);
}

TEST(StatusFormats, PrometheusSamplesAreWhatTheOutputsDrive) {
    box::BoxStatus status = readBox();
    const std::string text = status::formatPrometheus(status);
    auto values = samples(text);
    EXPECT_EQ(values.at("veltrane_chip_up{chip=\"pca9685\"}"), "1");
    EXPECT_EQ(values.at("veltrane_output_on{output=\"port1\"}"), "1");
    EXPECT_EQ(values.at("veltrane_output_duty_ratio{output=\"port3\"}"), "0.5");
    EXPECT_EQ(values.at("veltrane_output_duty_ratio{output=\"pwm1\"}"), "0.000244140625");
    EXPECT_EQ(values.at("veltrane_output_info{output=\"port3\",name=\"router\"}"), "1");
    EXPECT_EQ(values.at("veltrane_input_voltage_volts"), "12.35");
    EXPECT_EQ(values.at("veltrane_guard_shedding"), "1");
    EXPECT_EQ(values.at("veltrane_guard_shed{output=\"pwm2\"}"), "1");
    EXPECT_EQ(values.count("veltrane_guard_shed{output=\"port4\"}"), 0u) << "not off yet";
    EXPECT_EQ(values.at("veltrane_watch_cycles_total{output=\"port3\"}"), "2");
    // Each family's HELP and TYPE once, before its first sample.
    EXPECT_NE(text.find("# TYPE veltrane_watch_cycles_total counter\nveltrane_watch_cycles_total{"), std::string::npos);
    size_t families = 0;
    for (size_t at = text.find("# TYPE veltrane_output_on "); at != std::string::npos;
         at = text.find("# TYPE veltrane_output_on ", at + 1))
        ++families;
    EXPECT_EQ(families, 1u);

    // A sleeping controller drives nothing, whatever its channels hold.
    status.sleeping.value = true;
    values = samples(status::formatPrometheus(status));
    EXPECT_EQ(values.at("veltrane_controller_sleeping"), "1");
    for (const auto& output : box::OUTPUTS) {
        const std::string series = std::string("{output=\"") + output.key + "\"}";
        EXPECT_EQ(values.at("veltrane_output_on" + series), "0") << output.key;
        EXPECT_EQ(values.at("veltrane_output_duty_ratio" + series), "0") << output.key;
    }
    EXPECT_EQ(json::parse(status::formatJson(status))["outputs"]["port1"]["on"], false);
}

}  // namespace
