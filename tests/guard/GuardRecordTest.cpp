// The guard and the outputs' record: it sheds by intent, whoever switched
// the listed outputs, the boot leaves alone what it holds, and two runs at
// once lose nothing.
#include "GuardTest.h"

#include "support/LockHolder.h"
#include "support/RunningProgram.h"

#include "bus/BusSession.h"

#include <future>
#include <memory>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr uint8_t PORT1 = 0;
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
