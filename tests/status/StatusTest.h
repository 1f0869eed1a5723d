// What veltrane_status's end-to-end tests share: the box as its owner sets
// it up, the table it then shows, and the text exposition read back.
#pragma once

#include "support/BoxFixture.h"
#include "support/ScratchFolder.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

inline const char* const OUTPUT_KEYS[] = {"port1", "port2", "port3", "port4", "pwm1", "pwm2"};

// The box after veltrane_init with 1:0:1:0:2048:0 and veltrane_port pwm2 25.
inline const std::vector<std::string> SET_UP_TABLE = {
    "port 1:        on",
    "port 2:        off",
    "port 3:        on",
    "port 4:        off",
    "pwm1:          50.0 % (OFF count 2048)",
    "pwm2:          25.0 % (OFF count 1024)",
    "frequency:     1017.3 Hz",
    "controller:    running",
    "input voltage: 12.00 V",
};
inline const char* const SET_UP_CONFIG = "1:0:1:0:2048:1024\n";

// The samples of a text exposition, by name and labels; the HELP and TYPE
// lines of each family must come before its first sample.
inline std::map<std::string, std::string> samples(const std::string& text) {
    std::map<std::string, std::string> result;
    std::set<std::string> typed;
    for (const auto& line : lines(text)) {
        if (line.rfind("# TYPE ", 0) == 0) {
            std::istringstream fields(line.substr(7));
            std::string name, type;
            fields >> name >> type;
            EXPECT_EQ(type, "gauge") << line;
            typed.insert(name);
            continue;
        }
        if (line.rfind("# HELP ", 0) == 0) continue;
        const auto blank = line.rfind(' ');
        const std::string series = line.substr(0, blank);
        EXPECT_TRUE(typed.count(series.substr(0, series.find('{')))) << "no TYPE before " << line;
        EXPECT_TRUE(result.emplace(series, line.substr(blank + 1)).second) << "twice: " << line;
    }
    return result;
}

class VeltraneStatusTest : public BoxFixture {
protected:
    void SetUp() override {
        BoxFixture::SetUp();
        box.setInputVoltage(12.0);
        conversionPolls(2);
    }

    ProgramRun status(std::vector<std::string> args = {}) {
        args.insert(args.begin(), program("veltrane_status"));
        return runCommand(args);
    }
    void initBox(const std::string& config) {
        ASSERT_EQ(runCommand({program("veltrane_init")}, config).status, 0);
        box.bus().clearLog();
    }
    // The box as the owner sets it up: veltrane_init, then one veltrane_port.
    void setUpBox() {
        initBox("1:0:1:0:2048:0\n");
        ASSERT_EQ(runCommand({program("veltrane_port"), "pwm2", "25"}).status, 0);
        box.bus().clearLog();
    }
    void changeRegisters(const std::function<void(sim::Pca9685Chip::Registers&)>& change) {
        box.bus().withChips([&](sim::Pca9685Chip& chip, sim::Mcp3421Chip&) {
            sim::Pca9685Chip::Registers r = chip.registers();
            change(r);
            chip.setRegisters(r);
        });
    }

    // For the files a test writes.
    ScratchFolder scratch;
};
