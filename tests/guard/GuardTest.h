// veltrane_guard end to end: separate runs against one simulated box, with
// the converter's reading set by the test before each, sharing a state file.
#pragma once

#include "support/BoxFixture.h"
#include "support/ScratchFolder.h"

#include "common/BoxWiring.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using Registers = sim::Pca9685Chip::Registers;

class GuardTest : public BoxFixture {
protected:
    void SetUp() override {
        BoxFixture::SetUp();
        ASSERT_FALSE(scratch.path().empty());
        powerOn(1);
        // Ports 1 and 3 on, pwm1 at 37 %, pwm2 at half duty.
        ASSERT_EQ(runCommand({program("veltrane_init")}, "1:0:1:0:0:0\n").status, 0);
        ASSERT_EQ(runCommand({program("veltrane_port"), "pwm1", "37"}).status, 0);
        ASSERT_EQ(runCommand({program("veltrane_port"), "pwm2", "50"}).status, 0);
        configure("shed = pwm1 pwm2\n");
        box.bus().clearLog();
    }

    void configure(const std::string& text) { configPath = scratch.file("guard.conf", text); }

    // One run at an input voltage; the log holds that run alone.
    ProgramRun guard(double volts, std::vector<std::string> extra = {}) {
        box.setInputVoltage(volts);
        box.bus().clearLog();
        std::vector<std::string> argv = {program("veltrane_guard"), "--config", configPath, "--state", statePath()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return runCommand(argv);
    }
    // Runs that must each end with 0.
    void guardRuns(double volts, int runs) {
        for (int i = 0; i < runs; ++i) ASSERT_EQ(guard(volts).status, 0) << volts << " V, run " << i + 1;
    }

    std::string statePath() const { return scratch.path() + "/lib/guard.state"; }
    // The kernel's id of this boot, as the guard keeps it.
    // The boot id the box's commands see.
    std::string bootId() const {
        std::string id = readFile(box.bootIdFile());
        return id.substr(0, id.find('\n'));
    }
    std::string state() const { return readFile(statePath()); }
    void writeState(const std::string& text) const {
        std::filesystem::create_directories(scratch.path() + "/lib");
        std::ofstream(statePath(), std::ios::binary | std::ios::trunc) << text;
    }

    // The state's row at or above the restore level as if it had begun
    // seconds earlier on the boot's clock.
    void backdateHighRow(int64_t seconds) {
        std::string text = state();
        const size_t since = text.find("\nhigh_since = ") + 14;
        const size_t end = text.find('\n', since);
        const int64_t began = std::stoll(text.substr(since, end - since));
        writeState(text.replace(since, end - since, std::to_string(began - seconds)));
    }

    // What the last run wrote to the controller's registers: the register
    // number and a value, not the pointer that a read sends first.
    std::vector<std::string> controllerWrites() {
        std::vector<sim::Transaction> writes;
        for (auto& t : settledLog(sim::Transaction::Kind::Write))
            if (t.address == box::PCA9685_ADDRESS && t.bytes.size() == 2) writes.push_back(std::move(t));
        return sim::describe(writes);
    }
    // The writes of one veltrane_port command, made on this box; kept out of
    // the outputs' record, so that the guard does not take it for the owner's.
    std::vector<std::string> portWrites(const std::vector<std::string>& arguments) {
        box.bus().clearLog();
        std::vector<std::string> argv = {program("veltrane_port")};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        sim::LaunchOptions unrecorded;
        unrecorded.record = sim::RecordPlace::Missing;
        EXPECT_EQ(runCommand(argv, unrecorded).status, 0);
        return controllerWrites();
    }

    // A channel's ON and OFF counts as the registers hold them, flags included.
    std::pair<uint16_t, uint16_t> counts(uint8_t channel) {
        return box.bus().withChips([channel](sim::Pca9685Chip& chip, sim::Mcp3421Chip&) {
            const Registers& r = chip.registers();
            const size_t base = 6 + 4 * channel;
            return std::pair<uint16_t, uint16_t>(static_cast<uint16_t>(r[base] | r[base + 1] << 8),
                                                 static_cast<uint16_t>(r[base + 2] | r[base + 3] << 8));
        });
    }

    ScratchFolder scratch;
    std::string configPath;
};

constexpr uint8_t PWM1 = 4;
constexpr uint8_t PWM2 = 5;
constexpr uint16_t FULL = 0x1000;
