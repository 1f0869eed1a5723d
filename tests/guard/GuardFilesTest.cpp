// veltrane_guard's configuration and --check, a run cut off at each of its
// transfers, and what veltrane_status shows of the guard.
#include "GuardTest.h"
#include "support/Signals.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <future>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using json = nlohmann::json;

namespace {

// Long enough for any run to reach a held transfer; only a hang ends there.
constexpr std::chrono::seconds HANG_GUARD{60};

const char* const STATE_TWO_LOW = "low_readings = 2\nhigh_readings = 0\nhigh_since =\nshed_since =\nshed =\n";

}  // namespace

TEST_F(GuardTest, ConfigurationFaultsAreRefusedWithFileAndLineWithoutTheBus) {
    struct Case {
        std::string text;
        std::string reason;  // after "FILE:"
    };
    const Case cases[] = {
        {"shed = pwm1 pwm3\n", "1: shed: \"pwm3\" is not an output (1 to 4, port1 to port4, pwm1 or pwm2)"},
        {"shed = 5\n", "1: shed: \"5\" is not an output (1 to 4, port1 to port4, pwm1 or pwm2)"},
        {"shed = pwm1 port2 pwm1\n", "1: shed: pwm1 is given twice"},
        {"shed = 2 port2\n", "1: shed: port2 is given twice"},
        {"# volts\ncutoff_volts = 11,5\n",
         "2: cutoff_volts: \"11,5\" is not a voltage above 0 with at most two decimals (such as 11.5)"},
        {"cutoff_volts = 11.005\n",
         "1: cutoff_volts: \"11.005\" is not a voltage above 0 with at most two decimals (such as 11.5)"},
        {"cutoff_volts = -1\n",
         "1: cutoff_volts: \"-1\" is not a voltage above 0 with at most two decimals (such as 11.5)"},
        {"cutoff_volts = 0\n",
         "1: cutoff_volts: \"0\" is not a voltage above 0 with at most two decimals (such as 11.5)"},
        {"restore_volts = 11\n", "1: restore_volts (11.00) must be above cutoff_volts (11.00)"},
        {"restore_volts = 11.5\ncutoff_volts = 11.6\n", "2: restore_volts (11.50) must be above cutoff_volts (11.60)"},
        {"cutoff_volts = 12.5\n", "1: restore_volts (12.00) must be above cutoff_volts (12.50)"},
        {"restore_volts = 14.5\n",
         "1: restore_volts (14.50) is above 14.34 V, the most the box can measure: the loads would never come back"},
        {"readings = 0\n", "1: readings: \"0\" is not a whole number of at least 1"},
        {"readings = 2.5\n", "1: readings: \"2.5\" is not a whole number of at least 1"},
        {"restore_after_seconds = -1\n", "1: restore_after_seconds: \"-1\" is not a whole number of at least 0"},
        {"restore_after_seconds = 99999999999\n",
         "1: restore_after_seconds: \"99999999999\" is not a whole number of at least 0"},
        {"cutoff = 11\n",
         "1: unknown key \"cutoff\": give shed, cutoff_volts, restore_volts, readings or restore_after_seconds"},
        {"readings = 3\nreadings = 4\n", "2: readings is given twice (first on line 1)"},
        {"shed pwm1\n", "1: no \"=\" in \"shed pwm1\""},
    };
    for (const auto& c : cases) {
        configure(c.text);
        for (const char* check : {"", "--check"}) {
            const ProgramRun run = guard(10.0, *check ? std::vector<std::string>{check} : std::vector<std::string>{});
            EXPECT_EQ(run.status, 255) << c.text;
            EXPECT_THAT(lines(run.out), ElementsAre(configPath + ":" + c.reason)) << check;
            EXPECT_THAT(settledBus(), IsEmpty()) << c.text;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(statePath()));
    const ProgramRun missing =
        runCommand({program("veltrane_guard"), "--config", scratch.path() + "/none.conf", "--check"});
    EXPECT_EQ(missing.status, 255);
    EXPECT_EQ(missing.out, scratch.path() + "/none.conf: missing\n");
}

TEST_F(GuardTest, CheckShowsTheSettingsWithoutTheBus) {
    configure("shed = pwm2 3 port1  # heaters first\ncutoff_volts = 11.8\nrestore_volts = 12.65\nreadings = 1\n"
              "restore_after_seconds = 0\n");
    const ProgramRun run = guard(10.0, {"--check"});
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(lines(run.out), ElementsAre("shed: pwm2 port3 port1", "cutoff_volts: 11.80", "restore_volts: 12.65",
                                            "readings: 1", "restore_after_seconds: 0"));
    EXPECT_THAT(settledBus(), IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(statePath()));

    configure("");
    EXPECT_THAT(lines(guard(10.0, {"--check"}).out),
                ElementsAre("shed: nothing (the guard only measures)", "cutoff_volts: 11.00", "restore_volts: 12.00",
                            "readings: 3", "restore_after_seconds: 60"));
}

// Names from /etc/veltrane-names.conf stand for their outputs; the file is
// read only for a word that is neither a number nor a key.
TEST_F(GuardTest, ShedTakesTheOwnersNames) {
    const auto check = [&](const std::string& shed, std::optional<std::string> names) {
        configure("shed = " + shed + "\n");
        return runCommand({program("veltrane_guard"), "--config", configPath, "--check"}, std::nullopt, names);
    };
    const ProgramRun named = check("heater 1 fan", "pwm1 = heater\npwm2 = fan\n");
    EXPECT_EQ(named.status, 0) << named.out;
    EXPECT_EQ(lines(named.out).front(), "shed: pwm1 port1 pwm2");

    const ProgramRun unknown = check("heater lamp", "pwm1 = heater\npwm2 = fan\n");
    EXPECT_EQ(unknown.status, 255);
    EXPECT_EQ(unknown.out, configPath + ":1: shed: \"lamp\" is not an output (1 to 4, port1 to port4, pwm1, pwm2 or "
                                        "a name from /etc/veltrane-names.conf (heater, fan))\n");
    EXPECT_EQ(check("heater pwm1", "pwm1 = heater\n").out, configPath + ":1: shed: pwm1 is given twice\n");

    // A faulty names file matters only to a name.
    EXPECT_EQ(check("pwm1 2", "pwm1 = Heater\n").status, 0);
    const ProgramRun faulty = check("heater", "pwm1 = Heater\n");
    EXPECT_EQ(faulty.status, 255);
    EXPECT_THAT(faulty.out, ::testing::StartsWith("/etc/veltrane-names.conf:1: "));
    EXPECT_EQ(check("heater", std::nullopt).out,
              configPath + ":1: shed: \"heater\" is not an output (1 to 4, port1 to port4, pwm1 or pwm2)\n");

    // The lines and veltrane_status's row name them too.
    configure("shed = heater pwm2\nreadings = 1\n");
    const std::string names = "pwm1 = heater\n";
    box.setInputVoltage(10.0);
    const ProgramRun shed =
        runCommand({program("veltrane_guard"), "--config", configPath, "--state", statePath()}, std::nullopt, names);
    EXPECT_THAT(lines(shed.out), ElementsAre("10.00 V, below 11.00 V for 1 reading: shed pwm1 (heater) (was 37.0 %)",
                                             "10.00 V, below 11.00 V for 1 reading: shed pwm2 (was 50.0 %)"));
    const ProgramRun table =
        runCommand({program("veltrane_status"), "--no-voltage", "--guard-state", statePath()}, std::nullopt, names);
    EXPECT_THAT(lines(table.out).back(), ::testing::StartsWith("guard:         shed pwm1 (heater), pwm2 since "));
}

TEST_F(GuardTest, TheShippedConfigurationOnlyMeasures) {
    configPath = std::string(VELTRANE_SOURCE_DIR) + "/guard/veltrane-guard.conf";
    const ProgramRun check = guard(10.0, {"--check"});
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(lines(check.out).front(), "shed: nothing (the guard only measures)");
    EXPECT_THAT(lines(guard(10.0).out), ElementsAre("10.00 V: nothing to shed"));
    EXPECT_THAT(controllerWrites(), IsEmpty());
}

// A shed or a restore of pwm1, pwm2 and port 4, killed at each of its
// transfers (and stopped with SIGTERM at each register write): the next
// run finishes what it began. Every output then holds exactly the counts
// it should, and the journal and veltrane_status say what is so.
TEST_F(GuardTest, ARunCutOffAtEachTransferIsFinishedByTheNext) {
    constexpr uint8_t PORT4 = 3;
    configure("shed = pwm1 pwm2 port4\nrestore_after_seconds = 0\n");
    ASSERT_EQ(runCommand({program("veltrane_port"), "4", "on"}).status, 0);
    const Registers before = registers();
    const std::string boot = "\nboot_id = " + bootId() + "\n";
    const std::string shedEntries = "\nshed = pwm1:0:1515:off pwm2:0:2048:off port4:4096:0:off\n";
    struct Stage {
        const char* what;
        std::string state;  // the journal before the run
        Registers registers;
        double volts;
        Registers after;     // the registers the run leaves, and after it the next
        std::string journal;  // what the journal holds then, and the status row
        std::string row;
    };
    Registers shed = before;
    for (const uint8_t channel : {PWM1, PWM2, PORT4}) {
        const size_t base = 6 + 4 * channel;
        shed[base] = shed[base + 1] = shed[base + 2] = 0;
        shed[base + 3] = 0x10;
    }
    const Stage stages[] = {
        {"shedding", STATE_TWO_LOW, before, 10.0, shed, shedEntries, "guard:         shed pwm1, pwm2, port 4 since "},
        {"restoring",
         "low_readings = 0\nhigh_readings = 2\nhigh_since = 0" + boot +
             "shed_since = 2026-12-18T20:50:00Z" + shedEntries,
         shed, 12.5, before, "\nshed_since =\nshed =\n", ""},
    };
    const auto check = [&](const Stage& stage, const std::string& where) {
        EXPECT_EQ(registers(), stage.after) << where;
        EXPECT_THAT(state(), HasSubstr(stage.journal)) << where;
        const ProgramRun table = runCommand({program("veltrane_status"), "--no-voltage", "--guard-state", statePath()});
        if (stage.row.empty())
            EXPECT_THAT(table.out, Not(HasSubstr("guard:"))) << where;
        else
            EXPECT_THAT(lines(table.out).back(), ::testing::StartsWith(stage.row)) << where;
    };
    const auto prepare = [&](const Stage& stage) {
        writeState(stage.state);
        box.bus().withChips([&](sim::Pca9685Chip& chip, sim::Mcp3421Chip&) { chip.setRegisters(stage.registers); });
        box.setInputVoltage(stage.volts);
    };
    for (const auto& stage : stages) {
        prepare(stage);
        ASSERT_EQ(guard(stage.volts).status, 0) << stage.what;
        const auto whole = transfers();
        check(stage, std::string(stage.what) + ", clean");
        for (const int signal : {SIGKILL, SIGTERM}) {
            for (size_t n = 1; n <= whole.size(); ++n) {
                // A stop is held back inside a channel's four writes: tried at the writes.
                if (signal == SIGTERM && whole[n - 1].rfind("write 0x40 ", 0) != 0) continue;
                const std::string where = std::string(stage.what) + ", " + (signal == SIGKILL ? "killed" : "stopped") +
                                          " at transfer " + std::to_string(n) + " of " + std::to_string(whole.size()) +
                                          " (" + whole[n - 1] + ")";
                prepare(stage);
                box.bus().holdTransfer(static_cast<int>(n));
                auto run = std::async(std::launch::async, [&] {
                    return runCommand({program("veltrane_guard"), "--config", configPath, "--state", statePath()});
                });
                const bool held = box.bus().waitUntilHeld(HANG_GUARD);
                const pid_t child = held ? onlyChild() : -1;
                const bool sent = child > 0 && signalProcess(child, signal);
                // Let go whatever happened, so that no transfer is left waiting.
                box.bus().releaseHeld();
                const ProgramRun cut = run.get();
                ASSERT_TRUE(held && sent) << where << ": child " << child << ", exit status " << cut.status << "\n"
                                          << cut.out;
                const ProgramRun next = guard(stage.volts);
                EXPECT_EQ(next.status, 0) << where << "\n" << next.out;
                check(stage, where);
            }
        }
    }
}

TEST_F(GuardTest, StatusShowsWhatTheGuardHasShed) {
    const std::string stateOption = "--guard-state=" + statePath();
    const auto status = [&](std::vector<std::string> args) {
        args.insert(args.begin(), program("veltrane_status"));
        args.push_back(stateOption);
        return runCommand(args);
    };
    // Never run: no row, null, only that it needs nobody.
    ProgramRun table = status({"--no-voltage"});
    EXPECT_EQ(table.status, 0);
    EXPECT_THAT(table.out, Not(HasSubstr("guard")));
    EXPECT_TRUE(json::parse(status({"--json", "--no-voltage"}).out).at("guard").is_null());
    std::string metrics = status({"--prometheus", "--no-voltage"}).out;
    EXPECT_THAT(metrics, HasSubstr("\nveltrane_guard_failed 0\n"));
    EXPECT_THAT(metrics, Not(HasSubstr("veltrane_guard_shed")));

    // Run, nothing shed.
    guardRuns(12.0, 1);
    table = status({"--no-voltage"});
    EXPECT_THAT(table.out, Not(HasSubstr("guard")));
    json object = json::parse(status({"--json", "--no-voltage"}).out);
    EXPECT_EQ(object.at("guard"), json::parse(R"({"shed": [], "to_shed": [], "restoring": [], "failed": false,
                                                  "set_aside": [], "unsaved": null, "since": null})"));
    metrics = status({"--prometheus", "--no-voltage"}).out;
    EXPECT_THAT(metrics, HasSubstr("\nveltrane_guard_shedding 0\n"));
    EXPECT_THAT(metrics, Not(HasSubstr("veltrane_guard_shed{")));

    guardRuns(10.0, 3);
    const std::string since = state().substr(state().find("shed_since = ") + 13, 20);
    table = status({"--no-voltage"});
    EXPECT_EQ(table.status, 0);
    EXPECT_EQ(lines(table.out).back(), "guard:         shed pwm1, pwm2 since " + since);
    object = json::parse(status({"--json", "--no-voltage"}).out);
    EXPECT_EQ(object.at("guard"), json::parse(R"({"shed": ["pwm1", "pwm2"], "to_shed": [], "restoring": [],
                                                  "failed": false, "set_aside": [], "unsaved": null, "since": ")" +
                                              since + "\"}"));
    metrics = status({"--prometheus", "--no-voltage"}).out;
    EXPECT_THAT(metrics, HasSubstr("\nveltrane_guard_shedding 1\n"));
    EXPECT_THAT(metrics, HasSubstr("\nveltrane_guard_shed{output=\"pwm1\"} 1\nveltrane_guard_shed{output=\"pwm2\"} 1\n"));

    // A faulty file: unavailable, its reason, exit status 255.
    writeState("garbage\n");
    const std::string reason = statePath() + ":1: no \"=\" in \"garbage\"";
    table = status({"--no-voltage"});
    EXPECT_EQ(table.status, 255);
    EXPECT_THAT(lines(table.out), ::testing::Contains("guard:         unavailable"));
    EXPECT_EQ(lines(table.out).back(), reason);
    const ProgramRun asJson = status({"--json", "--no-voltage"});
    EXPECT_EQ(asJson.status, 255);
    object = json::parse(asJson.out);
    EXPECT_TRUE(object.at("guard").is_null());
    EXPECT_EQ(object.at("guard_error"), reason);
    EXPECT_EQ(asJson.err, reason + "\n");
    EXPECT_THAT(status({"--prometheus", "--no-voltage"}).out, Not(HasSubstr("veltrane_guard_shed")));
    // The configuration line has no part of it.
    EXPECT_EQ(status({"--as-config"}).status, 0);
}
