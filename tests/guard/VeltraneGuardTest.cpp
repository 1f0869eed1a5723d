#include "GuardTest.h"

#include "common/GuardState.h"

#include <sys/stat.h>

#include <ctime>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The whole story: three low runs shed both PWM outputs, three good
// runs a minute after the recovery began bring pwm1 back at its duty, and
// pwm2, which the owner set meanwhile, stays as the owner left it.
TEST_F(GuardTest, ShedsOnALowSupplyAndRestoresOnceItHasRecovered) {
    for (int run = 1; run <= 2; ++run) {
        const ProgramRun low = guard(10.5);
        EXPECT_EQ(low.status, 0) << low.out;
        EXPECT_THAT(lines(low.out), ElementsAre("10.50 V: below the cutoff of 11.00 V, reading " +
                                                std::to_string(run) + " of 3"));
        EXPECT_THAT(controllerWrites(), IsEmpty()) << "run " << run;
    }
    const ProgramRun shed = guard(10.5);
    EXPECT_EQ(shed.status, 0) << shed.out;
    EXPECT_THAT(lines(shed.out), ElementsAre("10.50 V, below 11.00 V for 3 readings: shed pwm1 (was 37.0 %)",
                                             "10.50 V, below 11.00 V for 3 readings: shed pwm2 (was 50.0 %)"));
    const auto shedWrites = controllerWrites();
    EXPECT_EQ(counts(PWM1), std::make_pair(uint16_t{0}, FULL));
    EXPECT_EQ(counts(PWM2), std::make_pair(uint16_t{0}, FULL));
    EXPECT_EQ(channel(0).mode, sim::ChannelState::Mode::FullOn);
    EXPECT_EQ(channel(2).mode, sim::ChannelState::Mode::FullOn);
    EXPECT_THAT(state(), HasSubstr("\nshed = pwm1:0:1515:off pwm2:0:2048:off\n"));
    // The transfers of veltrane_port pwmN 0, in the order of the list.
    EXPECT_THAT(shedWrites, ElementsAreArray(joined(portWrites({"pwm1", "0"}), portWrites({"pwm2", "0"}))));

    ASSERT_EQ(runCommand({program("veltrane_port"), "pwm2", "20"}).status, 0);
    for (int run = 1; run <= 2; ++run) {
        const ProgramRun good = guard(12.5);
        EXPECT_EQ(good.status, 0);
        EXPECT_THAT(good.out, HasSubstr("12.50 V: at or above the restore level of 12.00 V, reading " +
                                        std::to_string(run) + " of 3"));
        EXPECT_THAT(controllerWrites(), IsEmpty());
    }
    backdateHighRow(61);  // the recovery began a minute ago
    const ProgramRun restore = guard(12.5);
    EXPECT_EQ(restore.status, 0) << restore.out;
    const std::string why = "12.50 V, at or above 12.00 V for 3 readings and ";
    ASSERT_EQ(lines(restore.out).size(), 2u) << restore.out;
    EXPECT_THAT(lines(restore.out)[0], HasSubstr(" s: pwm2 was changed while shed (now 20.0 %), left as it is"));
    EXPECT_THAT(lines(restore.out)[1], HasSubstr(" s: restored pwm1 (37.0 %)"));
    EXPECT_THAT(restore.out, HasSubstr(why));
    const auto restoreWrites = controllerWrites();
    EXPECT_EQ(counts(PWM1), std::make_pair(uint16_t{0}, uint16_t{1515}));
    EXPECT_EQ(counts(PWM2), std::make_pair(uint16_t{0}, uint16_t{819}));
    EXPECT_THAT(restoreWrites, ElementsAreArray(portWrites({"pwm1", "37"})));
    EXPECT_THAT(state(), HasSubstr("\nshed_since =\nshed =\n"));
}

TEST_F(GuardTest, ShedsInTheListsOrderAndLeavesWhatIsOffAlready) {
    configure("shed = pwm2 port2 1 pwm1\nreadings = 1\nrestore_after_seconds = 0\n");
    const ProgramRun shed = guard(10.0);
    EXPECT_EQ(shed.status, 0);
    const std::string why = "10.00 V, below 11.00 V for 1 reading: ";
    EXPECT_THAT(lines(shed.out), ElementsAre(why + "shed pwm2 (was 50.0 %)", why + "port 2 is off already, left as it is",
                                             why + "shed port 1 (was on)", why + "shed pwm1 (was 37.0 %)"));
    const auto shedWrites = controllerWrites();
    EXPECT_THAT(shedWrites, ElementsAreArray(joined(joined(portWrites({"pwm2", "0"}), portWrites({"1", "off"})),
                                                    portWrites({"pwm1", "0"}))));
    EXPECT_THAT(state(), HasSubstr("\nshed = pwm2:0:2048:off port1:4096:0:off pwm1:0:1515:off\n"));

    // Back in the reverse order, port 2 untouched.
    const ProgramRun restore = guard(12.0);
    EXPECT_EQ(restore.status, 0);
    const std::string back = "12.00 V, at or above 12.00 V for 1 reading and 0 s: restored ";
    EXPECT_THAT(lines(restore.out), ElementsAre(back + "pwm1 (37.0 %)", back + "port 1 (on)", back + "pwm2 (50.0 %)"));
    const auto restoreWrites = controllerWrites();
    EXPECT_THAT(restoreWrites, ElementsAreArray(joined(joined(portWrites({"pwm1", "37"}), portWrites({"1", "on"})),
                                                       portWrites({"pwm2", "50"}))));
}

// Whatever the counts were, they come back as they were, flags and a late
// start included.
TEST_F(GuardTest, RestoresTheRecordedCountsExactly) {
    configure("shed = pwm1 pwm2\nreadings = 1\nrestore_after_seconds = 0\n");
    setCounts(PWM1, 1024, 3072);
    setCounts(PWM2, FULL | 7, 100);  // full on, with stray low bits
    const Registers before = registers();
    ASSERT_EQ(guard(10.0).status, 0);
    EXPECT_THAT(state(), HasSubstr("\nshed = pwm1:1024:3072:off pwm2:4103:100:off\n"));
    ASSERT_EQ(guard(12.5).status, 0);
    EXPECT_EQ(registers(), before);
}

// Between the thresholds nothing is switched, and a reading that is not
// beyond the threshold of a row ends it.
TEST_F(GuardTest, HysteresisBetweenTheThresholds) {
    configure("shed = pwm1\ncutoff_volts = 11.0\nrestore_volts = 12.0\nreadings = 2\nrestore_after_seconds = 0\n");
    guardRuns(10.5, 1);
    const ProgramRun between = guard(11.5);
    EXPECT_THAT(lines(between.out), ElementsAre("11.50 V: at or above the cutoff of 11.00 V"));
    guardRuns(10.5, 1);
    EXPECT_THAT(controllerWrites(), IsEmpty()) << "the row began again";
    guardRuns(10.5, 1);
    EXPECT_EQ(counts(PWM1).second, FULL);

    for (const double volts : {11.0, 11.5, 11.99}) {
        const ProgramRun run = guard(volts);
        EXPECT_EQ(run.status, 0);
        EXPECT_THAT(run.out, HasSubstr(": below the restore level of 12.00 V, the shed outputs stay off")) << volts;
        EXPECT_THAT(controllerWrites(), IsEmpty()) << volts;
    }
    guardRuns(12.5, 1);
    guardRuns(11.9, 1);
    guardRuns(12.5, 1);
    EXPECT_EQ(counts(PWM1).second, FULL) << "one good reading after the dip";
    guardRuns(12.5, 1);
    EXPECT_EQ(counts(PWM1).second, 1515);
}

// The thresholds meet the reading as veltrane_voltage shows it: 12.00 on
// the screen is 12.0, whatever digits the conversion had beyond it.
TEST_F(GuardTest, ComparesTheReadingAsItIsShown) {
    configure("shed = pwm1\ncutoff_volts = 11.0\nrestore_volts = 12.0\nreadings = 1\nrestore_after_seconds = 0\n");
    struct Case {
        double volts;
        const char* shown;
        bool shed;
    };
    const Case cases[] = {{10.996, "11.00", false}, {10.994, "10.99", true}};
    for (const auto& c : cases) {
        box.setInputVoltage(c.volts);
        EXPECT_EQ(runCommand({program("veltrane_voltage")}).out, std::string(c.shown) + " volts on input\n");
        const ProgramRun run = guard(c.volts);
        EXPECT_EQ(run.out.rfind(std::string(c.shown) + " V", 0), 0u) << run.out;
        EXPECT_EQ(counts(PWM1).second == FULL, c.shed) << c.volts;
    }
    // Shed now: a reading shown as 12.00 brings it back.
    const ProgramRun back = guard(11.996);
    EXPECT_THAT(back.out, HasSubstr("12.00 V, at or above 12.00 V for 1 reading and 0 s: restored pwm1"));
}

TEST_F(GuardTest, WaitsForRestoreAfterSeconds) {
    configure("shed = pwm1\nreadings = 1\nrestore_after_seconds = 3600\n");
    guardRuns(10.0, 1);
    const ProgramRun early = guard(12.5);
    EXPECT_EQ(early.status, 0);
    EXPECT_THAT(early.out, HasSubstr("reading 1 of 1, 0 s of 3600 s: the shed outputs stay off"));
    EXPECT_THAT(controllerWrites(), IsEmpty());
    const std::string first = state();

    // Counted from the first good reading of the row, kept while the row lasts.
    guardRuns(12.5, 1);
    EXPECT_EQ(state(), first) << "a steady row rewrites nothing";
    backdateHighRow(3600);
    guardRuns(12.5, 1);
    EXPECT_EQ(counts(PWM1).second, 1515);
}

// A failed measurement switches nothing and keeps the counts; so does a
// controller that cannot be read when the guard is to act.
TEST_F(GuardTest, AFailedReadingChangesNothing) {
    struct Case {
        const char* what;
        std::function<void(sim::Bus&)> fault;
        const char* reason;
    };
    const Case cases[] = {
        {"converter absent", [](sim::Bus& b) { b.setAbsent(sim::Chip::Mcp3421, true); },
         "No answer from 0x68 (is the converter connected?)"},
        {"conversion refused", [](sim::Bus& b) { b.failTransfer(1); }, "No answer from 0x68"},
        {"controller absent", [](sim::Bus& b) { b.setAbsent(sim::Chip::Pca9685, true); }, "Cannot read the outputs"},
    };
    for (const auto& c : cases) {
        writeState("low_readings = 2\nhigh_readings = 0\nhigh_since =\nshed_since =\nshed =\n");
        const std::string before = state();
        c.fault(box.bus());
        const ProgramRun run = guard(10.0);
        box.bus().setAbsent(sim::Chip::Mcp3421, false);
        box.bus().setAbsent(sim::Chip::Pca9685, false);
        EXPECT_EQ(run.status, 255) << c.what;
        EXPECT_THAT(run.out, HasSubstr(c.reason)) << c.what;
        EXPECT_THAT(controllerWrites(), IsEmpty()) << c.what;
        EXPECT_EQ(state(), before) << c.what;
        EXPECT_EQ(counts(PWM1).second, 1515) << c.what;
        // The row goes on where it was.
        EXPECT_EQ(guard(10.0).status, 0) << c.what;
        EXPECT_EQ(counts(PWM1).second, FULL) << c.what;
        ASSERT_EQ(runCommand({program("veltrane_port"), "pwm1", "37"}).status, 0);
        ASSERT_EQ(runCommand({program("veltrane_port"), "pwm2", "50"}).status, 0);
    }
}

TEST_F(GuardTest, AStateFileWithAFaultIsSetAsideAndTheRunStartsAfresh) {
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"not key = value", "garbage\n"},
        {"an unknown key", "low_readings = 0\nhigh_readings = 0\nhigh_since =\nshed_since =\nshed =\nmood = low\n"},
        {"a key missing", "low_readings = 0\nhigh_readings = 0\nhigh_since =\nshed_since =\n"},
        {"a count beyond 16 bits", "low_readings = 0\nhigh_readings = 0\nhigh_since =\n"
                                   "shed_since = 2026-12-18T21:04:10Z\nshed = pwm1:0:70000\n"},
        {"an unknown output", "low_readings = 0\nhigh_readings = 0\nhigh_since =\n"
                              "shed_since = 2026-12-18T21:04:10Z\nshed = pwm3:0:100\n"},
        {"outputs shed but no time", "low_readings = 0\nhigh_readings = 0\nhigh_since =\nshed_since =\n"
                                     "shed = pwm1:0:100\n"},
        {"a time that is not one", "low_readings = 0\nhigh_readings = 1\nhigh_since = 2026-02-30T00:00:00Z\n"
                                   "shed_since = 2026-12-18T21:04:10Z\nshed =\n"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        writeState(c.text);
        std::filesystem::remove(statePath() + ".bad");
        const ProgramRun dry = guard(10.0, {"--dry-run"});
        EXPECT_EQ(dry.status, 0) << c.what;
        EXPECT_THAT(dry.out, HasSubstr(": would be set aside as " + statePath() + ".bad, starting afresh")) << c.what;
        EXPECT_EQ(state(), c.text) << c.what;

        const ProgramRun run = guard(10.0);
        EXPECT_EQ(run.status, 0) << c.what;
        ASSERT_EQ(lines(run.out).size(), 2u) << c.what << ": " << run.out;
        EXPECT_EQ(lines(run.out)[0].rfind(statePath() + ":", 0), 0u) << c.what;
        EXPECT_THAT(lines(run.out)[0], HasSubstr(": set aside as " + statePath() + ".bad, starting afresh"));
        EXPECT_EQ(lines(run.out)[1], "10.00 V: below the cutoff of 11.00 V, reading 1 of 3") << c.what;
        EXPECT_EQ(readFile(statePath() + ".bad"), c.text) << c.what;
        EXPECT_THAT(state(), HasSubstr("low_readings = 1\n")) << c.what;
    }
    // A folder in its place is set aside too.
    std::filesystem::remove(statePath());
    std::filesystem::remove(statePath() + ".bad");
    std::filesystem::create_directory(statePath());
    const ProgramRun run = guard(10.0);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_THAT(run.out, HasSubstr(statePath() + ": not a regular file (a directory): set aside"));
    EXPECT_TRUE(std::filesystem::is_directory(statePath() + ".bad"));
    EXPECT_THAT(state(), HasSubstr("low_readings = 1\n"));
}

TEST_F(GuardTest, AMissingStateFileAndFolderAreAFreshStart) {
    ASSERT_FALSE(std::filesystem::exists(scratch.path() + "/lib"));
    const ProgramRun dry = guard(10.0, {"--dry-run"});
    EXPECT_EQ(dry.status, 0);
    EXPECT_FALSE(std::filesystem::exists(scratch.path() + "/lib")) << "a dry run makes nothing";
    // As the unit runs it, with umask 0077.
    box.setInputVoltage(10.0);
    const ProgramRun run = runCommand({"sh", "-c", "umask 077 && exec \"$0\" \"$@\"", program("veltrane_guard"),
                                       "--config", configPath, "--state", statePath()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(state(), "# veltrane_guard's state, rewritten by its runs; see veltrane_guard(1).\n"
                       "low_readings = 1\nhigh_readings = 0\nhigh_since =\nboot_id = " +
                           bootId() + "\nshed_since =\nshed =\n");
    struct stat file {};
    ASSERT_EQ(::stat(statePath().c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0644u) << "readable by veltrane_status";
    ASSERT_EQ(::stat((scratch.path() + "/lib").c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0755u);
    // Nothing else is left in the folder.
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.path() + "/lib")) entries += !entry.path().empty();
    EXPECT_EQ(entries, 1);
}

TEST_F(GuardTest, DryRunSaysWhatItWouldDoAndSwitchesNothing) {
    configure("shed = pwm1 pwm2\nreadings = 1\nrestore_after_seconds = 0\n");
    guardRuns(12.0, 1);
    const std::string before = state();
    const ProgramRun shed = guard(10.0, {"--dry-run"});
    EXPECT_EQ(shed.status, 0);
    EXPECT_THAT(lines(shed.out), ElementsAre("10.00 V, below 11.00 V for 1 reading: would shed pwm1 (was 37.0 %)",
                                             "10.00 V, below 11.00 V for 1 reading: would shed pwm2 (was 50.0 %)"));
    EXPECT_THAT(controllerWrites(), IsEmpty());
    EXPECT_EQ(state(), before);

    guardRuns(10.0, 1);
    const std::string shedState = state();
    const ProgramRun restore = guard(12.5, {"--dry-run"});
    EXPECT_EQ(restore.status, 0);
    EXPECT_THAT(restore.out, HasSubstr(": would restore pwm2 (50.0 %)"));
    EXPECT_THAT(controllerWrites(), IsEmpty());
    EXPECT_EQ(state(), shedState);
}

TEST_F(GuardTest, NothingToShedOnlyMeasures) {
    configure("# the shipped file keeps it empty\nshed =\n");
    for (int run = 0; run < 4; ++run) {
        const ProgramRun low = guard(9.0);
        EXPECT_EQ(low.status, 0);
        EXPECT_THAT(lines(low.out), ElementsAre("9.00 V: nothing to shed"));
        EXPECT_THAT(controllerWrites(), IsEmpty());
    }
    EXPECT_THAT(state(), HasSubstr("low_readings = 0\n"));
}
