// The guard and the outputs' record: it sheds by intent, whoever switched
// the listed outputs, the boot leaves alone what it holds, and two runs at
// once lose nothing.
#include "GuardTest.h"

#include "support/LockHolder.h"
#include "support/RunningProgram.h"

#include "box/OutputRecord.h"
#include "bus/BusSession.h"
#include "common/UtcText.h"

#include <nlohmann/json.hpp>

#include <future>
#include <memory>
#include <optional>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr uint8_t PORT1 = 0;
constexpr uint8_t PORT2 = 1;
constexpr uint8_t PORT4 = 3;
const std::string LOW = "10.00 V, below 11.00 V for 1 reading: ";
const std::string SHEDDING = "10.00 V, below 11.00 V while shedding: ";
const std::string BACK = "12.00 V, at or above 12.00 V for 1 reading and 0 s: ";

class GuardRecordTest : public GuardTest {
protected:
    // veltrane_port PORT cycle SECONDS, once its off switch and its record
    // are done: the fourth write is held until it comes, then the lock the
    // cycle holds meanwhile is waited for.
    std::unique_ptr<RunningProgram> cycleOff(const std::string& port, const std::string& seconds) {
        box.bus().clearLog();
        box.bus().holdTransfer(4);
        auto cycle = std::make_unique<RunningProgram>(
            std::vector<std::string>{program("veltrane_port"), port, "cycle", seconds});
        EXPECT_TRUE(box.bus().waitUntilHeld(std::chrono::seconds(60)));
        box.bus().releaseHeld();
        BusSession bus;
        EXPECT_EQ(bus.open(), 0);
        return cycle;
    }

    std::string recordPath() const { return box.recordFolder() + "/" + box::OUTPUT_RECORD_FILE; }
    std::optional<box::RecordEntry> recordOf(const box::Output& output) const {
        box::OutputRecord::Entries entries;
        std::string reason;
        EXPECT_TRUE(box::parseRecord(readFile(recordPath()), recordPath(), entries, reason)) << reason;
        return entries[box::outputIndex(output)];
    }
};

// A port off for a cycle is shed: the hold passes to the guard, the cycle
// ends without its on switch, and the guard's restore switches it on.
TEST_F(GuardRecordTest, APortHeldOffByACycleIsShedAndGivenBackByTheGuard) {
    configure("shed = port4\nreadings = 1\nrestore_after_seconds = 0\n");
    ASSERT_EQ(runCommand({program("veltrane_port"), "4", "on"}).status, 0);
    const auto cycle = cycleOff("4", "2");
    const ProgramRun shed = guard(10.0);
    EXPECT_EQ(shed.status, 0);
    EXPECT_THAT(lines(shed.out), ElementsAre(LOW + "shed port 4 (off for a cycle, was on)"));
    EXPECT_THAT(state(), HasSubstr("\nshed = port4:4096:0:off\n"));

    EXPECT_EQ(cycle->wait(), 255);
    EXPECT_THAT(lines(cycle->output()).back(), "port 4 was shed by the battery guard during the cycle: left off until "
                                               "the guard brings its loads back");
    EXPECT_EQ(counts(PORT4), std::make_pair(uint16_t{0}, FULL));

    const ProgramRun restore = guard(12.0);
    EXPECT_THAT(lines(restore.out), ElementsAre(BACK + "restored port 4 (on)"));
    EXPECT_EQ(counts(PORT4), std::make_pair(FULL, uint16_t{0}));
}

// While shedding, a listed output that a cycle's end switched on again is
// shed again, with the counts from before the shed; one its owner set
// leaves the shed and keeps the owner's level.
TEST_F(GuardRecordTest, WhileSheddingTheGuardGoesByWhoSwitchedSince) {
    configure("shed = pwm1 port1\nreadings = 1\nrestore_after_seconds = 0\n");
    ASSERT_EQ(guard(10.0).status, 0);
    const ProgramRun cycled = runCommand({program("veltrane_port"), "1", "cycle", "1"});
    ASSERT_EQ(cycled.status, 0) << cycled.out;
    ASSERT_EQ(runCommand({program("veltrane_port"), "pwm1", "20"}).status, 0);
    ASSERT_EQ(counts(PORT1), std::make_pair(FULL, uint16_t{0}));

    const ProgramRun again = guard(10.0);
    EXPECT_EQ(again.status, 0);
    EXPECT_THAT(lines(again.out), ElementsAre("pwm1 was switched by its owner during the shed (now 20.0 %): it "
                                              "leaves the shed",
                                              SHEDDING + "shed port 1 (was on)"));
    EXPECT_EQ(counts(PORT1), std::make_pair(uint16_t{0}, FULL));
    EXPECT_THAT(state(), HasSubstr("\nshed = port1:4096:0:off\n"));

    const ProgramRun restore = guard(12.0);
    EXPECT_THAT(lines(restore.out), ElementsAre(BACK + "restored port 1 (on)"));
    EXPECT_EQ(counts(PWM1), std::make_pair(uint16_t{0}, uint16_t{819}));
    EXPECT_EQ(counts(PORT1), std::make_pair(FULL, uint16_t{0}));
}

// The owner's pwm1 0 during a shed looks like the guard's off on the chip;
// the record tells them apart, and the restore gives it nothing.
TEST_F(GuardRecordTest, TheOwnersOffDuringAShedIsNotGivenBack) {
    configure("shed = pwm1\nreadings = 1\nrestore_after_seconds = 0\n");
    ASSERT_EQ(guard(10.0).status, 0);
    ASSERT_EQ(runCommand({program("veltrane_port"), "pwm1", "0"}).status, 0);
    const ProgramRun restore = guard(12.0);
    EXPECT_EQ(restore.status, 0);
    EXPECT_THAT(lines(restore.out), ElementsAre(BACK + "pwm1 was changed while shed (now off), left as it is"));
    EXPECT_THAT(state(), HasSubstr("\nshed_since =\nshed =\n"));
    EXPECT_EQ(counts(PWM1), std::make_pair(uint16_t{0}, FULL));
}

// A reboot while shedding: veltrane_init leaves the shed outputs off, with
// its transfers, and says so; the guard's restore gives them back later.
TEST_F(GuardRecordTest, TheBootLeavesOffWhatTheGuardHolds) {
    configure("shed = pwm1\nreadings = 1\nrestore_after_seconds = 0\n");
    ASSERT_EQ(guard(10.0).status, 0);
    ASSERT_EQ(box.newBoot(), 0);
    powerOn(1);
    const ProgramRun boot = runCommand({program("veltrane_init")}, std::string("1:0:1:0:2048:0\n"));
    EXPECT_EQ(boot.status, 0) << boot.out;
    const std::vector<std::string> said = lines(boot.out);
    ASSERT_EQ(said.size(), 10u) << boot.out;
    EXPECT_EQ(said[7], "seting port 4 to off");
    EXPECT_EQ(said[8], "pwm1 is shed by the battery guard: left off until it brings its loads back");
    EXPECT_EQ(said[9], "seting pwm2 to 0");
    EXPECT_EQ(counts(PWM1), std::make_pair(uint16_t{0}, FULL));
    EXPECT_EQ(counts(PORT1), std::make_pair(FULL, uint16_t{0}));

    const ProgramRun restore = guard(12.0);
    EXPECT_THAT(lines(restore.out), ElementsAre(BACK + "restored pwm1 (37.0 %)"));
    EXPECT_EQ(counts(PWM1), std::make_pair(uint16_t{0}, uint16_t{1515}));
}

// After a reboot while shedding, a listed output that was off when the
// shed began and that the boot switched on is shed at the next low
// reading, and given the boot's counts back with the rest.
TEST_F(GuardRecordTest, WhatTheBootSwitchedOnWhileSheddingIsShed) {
    configure("shed = pwm1 port2\nreadings = 1\nrestore_after_seconds = 0\n");
    const ProgramRun first = guard(10.0);
    EXPECT_THAT(lines(first.out),
                ElementsAre(LOW + "shed pwm1 (was 37.0 %)", LOW + "port 2 is off already, left as it is"));
    ASSERT_EQ(box.newBoot(), 0);
    ASSERT_EQ(runCommand({program("veltrane_init")}, std::string("1:1:1:0:2048:0\n")).status, 0);
    ASSERT_EQ(counts(PORT2), std::make_pair(FULL, uint16_t{0}));
    ASSERT_EQ(counts(PWM1), std::make_pair(uint16_t{0}, FULL));

    const ProgramRun again = guard(10.0);
    EXPECT_EQ(again.status, 0);
    EXPECT_THAT(lines(again.out), ElementsAre(SHEDDING + "shed port 2 (was on)"));
    EXPECT_EQ(counts(PORT2), std::make_pair(uint16_t{0}, FULL));
    EXPECT_THAT(state(), HasSubstr("\nshed = pwm1:0:1515:off port2:4096:0:off\n"));

    const ProgramRun restore = guard(12.0);
    EXPECT_THAT(lines(restore.out), ElementsAre(BACK + "restored port 2 (on)", BACK + "restored pwm1 (37.0 %)"));
    EXPECT_EQ(counts(PORT2), std::make_pair(FULL, uint16_t{0}));
    EXPECT_EQ(counts(PWM1), std::make_pair(uint16_t{0}, uint16_t{1515}));
}

// The owner's switches during a shed stay as the owner made them: port 4,
// off when the shed began, switched on; pwm1 set outside the record (as
// i2cset would), which takes it out of the shed. The restore gives back
// only pwm2, and veltrane_status lists only pwm2 as shed.
TEST_F(GuardRecordTest, WhatTheOwnerSwitchedDuringTheShedStaysAsTheOwnerSetIt) {
    configure("shed = pwm1 pwm2 port4\nreadings = 1\nrestore_after_seconds = 0\n");
    ASSERT_EQ(guard(10.0).status, 0);
    ASSERT_EQ(runCommand({program("veltrane_port"), "4", "on"}).status, 0);
    portWrites({"pwm1", "20"});

    const ProgramRun low = guard(10.0);
    EXPECT_EQ(low.status, 0);
    EXPECT_THAT(lines(low.out),
                ElementsAre("pwm1 was switched by its owner during the shed (now 20.0 %): it leaves the shed",
                            "10.00 V: below the restore level of 12.00 V, the shed outputs stay off"));
    EXPECT_THAT(controllerWrites(), ::testing::IsEmpty());
    EXPECT_THAT(state(), HasSubstr("\nshed = pwm2:0:2048:off\n"));
    const nlohmann::json guardJson =
        nlohmann::json::parse(runCommand({program("veltrane_status"), "--json", "--guard-state", statePath()}).out)
            .at("guard");
    EXPECT_EQ(guardJson.at("shed"), nlohmann::json::parse("[\"pwm2\"]")) << guardJson;

    const ProgramRun restore = guard(12.0);
    EXPECT_THAT(lines(restore.out), ElementsAre(BACK + "restored pwm2 (50.0 %)"));
    EXPECT_EQ(counts(PWM1), std::make_pair(uint16_t{0}, uint16_t{819}));
    EXPECT_EQ(counts(PWM2), std::make_pair(uint16_t{0}, uint16_t{2048}));
    EXPECT_EQ(counts(PORT4), std::make_pair(FULL, uint16_t{0}));
}

// A run that saved its journal and was cut short before its switches, in
// the second of the owner's last switch: the record's time is that of the
// shed's start, but the outputs still hold the journal's counts, so the
// owner has not switched them since, and the next run sheds them.
TEST_F(GuardRecordTest, ARunCutShortInTheSecondOfTheOwnersSwitchIsFinished) {
    configure("shed = pwm1 pwm2\nreadings = 1\n");
    const std::optional<box::RecordEntry> owners = recordOf(*box::findOutput("pwm1"));
    ASSERT_TRUE(owners.has_value());
    ASSERT_EQ(owners->by, box::SwitchedBy::Owner);
    writeState("low_readings = 0\nhigh_readings = 0\nhigh_since =\nboot_id = " + bootId() +
               "\nshed_since = " + utcText(owners->at) + "\nshed = pwm1:0:1515:shedding pwm2:0:2048:shedding\n");
    const ProgramRun run = guard(10.0);
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(lines(run.out), ElementsAre(SHEDDING + "shed pwm1 (was 37.0 %)", SHEDDING + "shed pwm2 (was 50.0 %)"));
    EXPECT_EQ(counts(PWM1), std::make_pair(uint16_t{0}, FULL));
    EXPECT_EQ(counts(PWM2), std::make_pair(uint16_t{0}, FULL));
}

// Two runs that wait for the lock together (the timer's and an owner's):
// the second reads the journal once the first has saved it, and goes on
// from it: a second shed keeps the counts, a second restore has nothing
// left to give back and says nothing of it.
TEST_F(GuardRecordTest, TwoRunsAtOnceLoseNothing) {
    configure("shed = pwm1 pwm2\nreadings = 1\nrestore_after_seconds = 0\n");
    const std::vector<std::string> argv = {program("veltrane_guard"), "--config", configPath, "--state", statePath()};
    const auto together = [&](double volts) {
        box.setInputVoltage(volts);
        std::future<ProgramRun> first, second;
        {
            const LockHolder holder("holder");
            first = std::async(std::launch::async, [&] { return runCommand(argv); });
            second = std::async(std::launch::async, [&] { return runCommand(argv); });
            EXPECT_TRUE(waitForLockWaiter(std::chrono::seconds(20), 2));
        }
        return first.get().out + second.get().out;
    };
    const std::string sheds = together(10.0);
    EXPECT_THAT(sheds, HasSubstr(LOW + "shed pwm1 (was 37.0 %)"));
    EXPECT_THAT(sheds, HasSubstr("10.00 V: below the restore level of 12.00 V, the shed outputs stay off"));
    EXPECT_THAT(state(), HasSubstr("\nshed = pwm1:0:1515:off pwm2:0:2048:off\n"));

    const std::string restores = together(12.0);
    EXPECT_THAT(restores, HasSubstr(BACK + "restored pwm1 (37.0 %)"));
    EXPECT_THAT(restores, HasSubstr("12.00 V: at or above the cutoff of 11.00 V"));
    EXPECT_THAT(restores, Not(HasSubstr("changed while shed")));
    EXPECT_EQ(counts(PWM1), std::make_pair(uint16_t{0}, uint16_t{1515}));
    EXPECT_EQ(counts(PWM2), std::make_pair(uint16_t{0}, uint16_t{2048}));
}

}  // namespace
