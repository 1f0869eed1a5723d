// veltrane_watch end to end: the program against the simulated box, the
// devices it watches played by listeners of the test's own on loopback.
#pragma once

#include "support/BoxFixture.h"
#include "support/LoopbackServers.h"
#include "support/RunningProgram.h"
#include "support/ScratchFolder.h"
#include "support/Waits.h"

#include <chrono>
#include <memory>
#include <string>

using sim::ChannelState;

class WatchTest : public BoxFixture {
protected:
    void SetUp() override {
        BoxFixture::SetUp();
        ASSERT_FALSE(folder.path().empty());
        // The controller woken, every power port on, as the boot default.
        ASSERT_EQ(runCommand({program("veltrane_init")}, "1:1:1:1:0:0\n").status, 0);
        box.bus().clearLog();
    }

    // A configuration of quick checks: one every 2 s, failed after 1 s, a
    // cycle after two failures, 1 s off, no grace, two cycles in a row at
    // most; then the lines given.
    std::string config(const std::string& watched, const std::string& timings = "") {
        return folder.file("watch.conf", watched + "\n" +
                                             (timings.empty() ? "interval_seconds = 2\ntimeout_seconds = 1\n"
                                                                "failures = 2\noff_seconds = 1\ngrace_seconds = 0\n"
                                                                "max_cycles = 2\n"
                                                              : timings));
    }
    std::vector<std::string> watchArgs(const std::string& configPath) const {
        return {program("veltrane_watch"), "--config", configPath, "--state", statePath(), "--guard-state",
                guardStatePath()};
    }
    std::unique_ptr<RunningProgram> watch(const std::string& configPath,
                                          std::optional<std::string> names = std::nullopt) {
        return std::make_unique<RunningProgram>(watchArgs(configPath), std::move(names));
    }

    // veltrane_status on the watcher's state file, without the voltage.
    ProgramRun status(std::vector<std::string> options, std::optional<std::string> names = std::nullopt) {
        std::vector<std::string> argv = {program("veltrane_status"), "--no-voltage", "--watch-state", statePath(),
                                         "--guard-state", guardStatePath()};
        argv.insert(argv.end(), options.begin(), options.end());
        return runCommand(argv, std::nullopt, std::move(names));
    }

    std::string statePath() const { return folder.path() + "/watch.state"; }
    std::string guardStatePath() const { return folder.path() + "/guard.state"; }
    std::string state() const { return readFile(statePath()); }
    bool stateHas(const std::string& line) const { return state().find(line + "\n") != std::string::npos; }
    // Whether the watcher writes line into its state file.
    bool stateComes(const std::string& line) const {
        return waitForFile(statePath(), [&](const std::string& text) { return text.find(line + "\n") != std::string::npos; });
    }

    ChannelState::Mode port(int number) { return channel(static_cast<uint8_t>(number - 1)).mode; }
    // Whether a transfer leaves the port so.
    bool portIs(int number, ChannelState::Mode mode) {
        return busEvents.waitFor([&] { return port(number) == mode; });
    }
    // The controller writes on the bus since the log was cleared.
    std::vector<std::string> writes() {
        std::vector<std::string> found;
        for (const std::string& t : transfers())
            if (t.rfind("write", 0) == 0) found.push_back(t);
        return found;
    }

    ScratchFolder folder;
    BusEvents busEvents{box.bus()};
};

// Port 3's four registers fully off and fully on, as veltrane_port writes them.
inline const std::vector<std::string> PORT3_OFF = {"write 0x40 [0e 00] = 2", "write 0x40 [0f 00] = 2",
                                                   "write 0x40 [10 00] = 2", "write 0x40 [11 10] = 2"};
inline const std::vector<std::string> PORT3_ON = {"write 0x40 [0e 00] = 2", "write 0x40 [0f 10] = 2",
                                                  "write 0x40 [10 00] = 2", "write 0x40 [11 00] = 2"};
