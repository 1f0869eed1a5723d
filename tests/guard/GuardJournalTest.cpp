// What the guard's journal keeps through what interrupts it: a reboot while
// shedding, a state file that cannot be read or saved, a clock set ahead.
#include "GuardTest.h"
#include "support/LockHolder.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using json = nlohmann::json;

namespace {

constexpr uint8_t PORT4 = 3;

}  // namespace

// A reboot (the kernel's boot id changed) brings the boot's defaults back;
// at a low reading the guard sheds again what the boot switched on, and
// the restore gives back the counts from before the first shed.
TEST_F(GuardTest, ARebootWhileSheddingIsShedAgain) {
    configure("shed = pwm1 pwm2 port4\nreadings = 1\nrestore_after_seconds = 0\n");
    ASSERT_EQ(runCommand({program("veltrane_port"), "4", "on"}).status, 0);
    const Registers before = registers();
    ASSERT_EQ(guard(10.0).status, 0);
    const std::string entries = "\nshed = pwm1:0:1515:off pwm2:0:2048:off port4:4096:0:off\n";
    ASSERT_THAT(state(), HasSubstr(entries));

    // The boot: another boot id, and veltrane_init's defaults, port 4 on
    // and pwm1 at half duty, from a boot that did not find the outputs'
    // record (a power cut lost it): it does not know what the guard holds.
    std::string text = state();
    const size_t id = text.find("\nboot_id = ") + 11;
    text.replace(id, text.find('\n', id) - id, "00000000-0000-0000-0000-000000000001");
    writeState(text);
    sim::LaunchOptions recordLost;
    recordLost.config = "1:0:1:1:2048:0\n";
    recordLost.record = sim::RecordPlace::Missing;
    ASSERT_EQ(runCommand({program("veltrane_init")}, recordLost).status, 0);

    const ProgramRun again = guard(10.0);
    EXPECT_EQ(again.status, 0);
    const std::string why = "10.00 V, below 11.00 V while shedding: ";
    EXPECT_THAT(lines(again.out), ElementsAre(why + "shed pwm1 (was 37.0 %)", why + "shed port 4 (was on)"));
    EXPECT_EQ(counts(PWM1), std::make_pair(uint16_t{0}, FULL));
    EXPECT_EQ(counts(PWM2), std::make_pair(uint16_t{0}, FULL));
    EXPECT_EQ(counts(PORT4), std::make_pair(uint16_t{0}, FULL));
    EXPECT_THAT(state(), HasSubstr("\nboot_id = " + bootId() + "\n"));
    EXPECT_THAT(state(), HasSubstr(entries));

    ASSERT_EQ(guard(12.5).status, 0);
    const Registers after = registers();
    for (const uint8_t channel : {PWM1, PWM2, PORT4})
        for (size_t reg = 6 + 4 * size_t{channel}; reg < 10 + 4 * size_t{channel}; ++reg)
            EXPECT_EQ(after[reg], before[reg]) << "register " << reg;
}

// Each unreadable state is set aside beside the earlier ones, and the
// guard needs its owner until they are removed. The fresh record sheds at
// a low reading, but brings nothing back that only the lost one knew of.
TEST_F(GuardTest, AnUnreadableStateIsSetAsideBesideEarlierOnesUntilTheOwnerRemovesThem) {
    configure("shed = pwm1 pwm2\nreadings = 1\nrestore_after_seconds = 0\n");
    ASSERT_EQ(guard(10.0).status, 0);
    const std::string bad = statePath() + ".bad";
    // The table, or the format asked for.
    const auto status = [&](const std::string& format) {
        std::vector<std::string> argv = {program("veltrane_status"), "--no-voltage", "--guard-state", statePath()};
        if (!format.empty()) argv.push_back(format);
        return runCommand(argv);
    };
    const std::string owner = "needs its owner: it could not read its state and set it aside as ";

    const std::string faults[] = {"garbage\n", "low_readings = x\n"};
    for (size_t n = 0; n < std::size(faults); ++n) {
        writeState(faults[n]);
        const std::string aside = n == 0 ? bad : bad + "." + std::to_string(n);
        const ProgramRun run = guard(10.0);
        EXPECT_EQ(run.status, 0) << run.out;
        ASSERT_FALSE(lines(run.out).empty());
        EXPECT_THAT(lines(run.out)[0], ::testing::StartsWith(statePath() + ":1: "));
        EXPECT_THAT(lines(run.out)[0], ::testing::EndsWith(": set aside as " + aside +
                                                           ", starting afresh; put the outputs right by hand, then "
                                                           "remove " + aside));
        EXPECT_THAT(run.out, HasSubstr("pwm1 is off already, left as it is"));
        EXPECT_EQ(readFile(aside), faults[n]);
    }
    EXPECT_EQ(readFile(bad), faults[0]) << "the first one is kept";
    const std::string files = bad + ", " + bad + ".1";
    EXPECT_THAT(status("").out,
                HasSubstr("(its outputs were off already); " + owner + files + " (see veltrane_guard(1))"));
    EXPECT_THAT(status("--prometheus").out, HasSubstr("\nveltrane_guard_failed 1\n"));
    const json object = json::parse(status("--json").out).at("guard");
    EXPECT_EQ(object.at("failed"), true);
    EXPECT_EQ(object.at("set_aside"), json::parse("[\"" + bad + "\", \"" + bad + ".1\"]"));

    // The supply recovers: nothing comes back that the fresh record did not switch.
    ASSERT_EQ(guard(12.5).status, 0);
    EXPECT_THAT(controllerWrites(), IsEmpty());
    EXPECT_EQ(counts(PWM1).second, FULL);

    // The owner has put the outputs right and removes the files.
    std::filesystem::remove(bad);
    std::filesystem::remove(bad + ".1");
    EXPECT_THAT(status("--prometheus").out, HasSubstr("\nveltrane_guard_failed 0\n"));
    EXPECT_THAT(status("").out, Not(HasSubstr("guard:")));
}

// A state that cannot be saved switches nothing: the guard never switches
// an output off without the counts to bring it back. Its note tells
// veltrane_status until a run can save the state again.
TEST_F(GuardTest, AStateThatCannotBeSavedSwitchesNothing) {
    configure("shed = pwm1 pwm2\nreadings = 1\n");
    const std::string notFolder = scratch.file("not-a-folder", "");
    const std::string note = scratch.path() + "/run/guard.unsaved";
    struct Case {
        std::string state;
        std::string why;
    };
    const Case cases[] = {
        {"/proc/veltrane-guard.state", "Cannot write /proc/veltrane-guard.state: "},
        {notFolder + "/guard.state", notFolder + "/guard.state: cannot be opened: Not a directory: cannot be set aside"},
    };
    const Registers before = registers();
    const auto run = [&](const std::string& state) {
        box.setInputVoltage(10.0);
        box.bus().clearLog();
        return runCommand({program("veltrane_guard"), "--config", configPath, "--state", state, "--note", note});
    };
    // The table, or the format asked for.
    const auto status = [&](const std::string& state, const std::string& format) {
        std::vector<std::string> argv = {program("veltrane_status"), "--no-voltage", "--guard-state", state,
                                         "--guard-note", note};
        if (!format.empty()) argv.push_back(format);
        return runCommand(argv);
    };
    for (const auto& c : cases) {
        const ProgramRun failed = run(c.state);
        EXPECT_EQ(failed.status, 255) << c.state;
        EXPECT_THAT(failed.out, HasSubstr(c.why)) << failed.out;
        EXPECT_THAT(lines(failed.out).back(), HasSubstr("nothing switched")) << failed.out;
        EXPECT_THAT(controllerWrites(), IsEmpty()) << c.state;
        EXPECT_EQ(registers(), before) << c.state;
        EXPECT_THAT(readFile(note), ::testing::StartsWith(c.why)) << c.state;
        EXPECT_THAT(status(c.state, "--prometheus").out, HasSubstr("\nveltrane_guard_failed 1\n"));
        EXPECT_THAT(status(c.state, "").out, HasSubstr("needs its owner: it cannot save its state (" + c.why)) << c.state;
    }
    // The owner makes room for it: the next run saves the state and the note goes.
    std::filesystem::remove(notFolder);
    std::filesystem::create_directory(notFolder);
    EXPECT_EQ(run(notFolder + "/guard.state").status, 0);
    EXPECT_FALSE(std::filesystem::exists(note));
    EXPECT_THAT(status(notFolder + "/guard.state", "--prometheus").out, HasSubstr("\nveltrane_guard_failed 0\n"));
}

// The wait for restore_after_seconds counts on the boot's clock: a time of
// day set ahead (a board without a real-time clock, once it has the time
// from the network) does not cut it short.
TEST_F(GuardTest, AClockSetAheadDoesNotShortenTheWait) {
    if (!runsNatively(program("veltrane_guard"))) GTEST_SKIP() << "the preload is built for this machine";
    configure("shed = pwm1\nreadings = 1\nrestore_after_seconds = 3600\n");
    guardRuns(10.0, 1);
    guardRuns(12.5, 1);
    box.setInputVoltage(12.5);
    const ProgramRun ahead = runCommand(
        {"sh", "-c", "LD_PRELOAD=\"$LD_PRELOAD:$0\" VELTRANE_CLOCK_AHEAD=7200 exec \"$@\"",
         VELTRANE_CLOCK_AHEAD_LIBRARY, program("veltrane_guard"), "--config", configPath, "--state", statePath()});
    EXPECT_EQ(ahead.status, 0) << ahead.out << ahead.err;
    EXPECT_THAT(ahead.out, HasSubstr(" s of 3600 s: the shed outputs stay off"));
    EXPECT_EQ(counts(PWM1).second, FULL);
}

// The run holds the bus from its reading to its last switch: an owner's
// command made while it sheds waits for it, and is not overwritten.
TEST_F(GuardTest, AnOwnersCommandDuringARunComesAfterIt) {
    configure("shed = pwm1 pwm2\nreadings = 1\n");
    const Registers before = registers();
    ASSERT_EQ(guard(10.0).status, 0);
    const auto whole = transfers();
    size_t firstWrite = 0;
    while (firstWrite < whole.size() && whole[firstWrite].rfind("write 0x40 ", 0) != 0) ++firstWrite;
    ASSERT_LT(firstWrite, whole.size());

    box.bus().withChips([&](sim::Pca9685Chip& chip, sim::Mcp3421Chip&) { chip.setRegisters(before); });
    std::filesystem::remove(statePath());
    box.bus().clearLog();
    box.bus().holdTransfer(static_cast<int>(firstWrite + 1));
    auto run = std::async(std::launch::async, [&] {
        return runCommand({program("veltrane_guard"), "--config", configPath, "--state", statePath()});
    });
    const bool held = box.bus().waitUntilHeld(std::chrono::seconds(60));
    auto owner = std::async(std::launch::async, [] { return runCommand({program("veltrane_port"), "pwm2", "20"}); });
    const bool waited = waitForLockWaiter(std::chrono::seconds(60));
    box.bus().releaseHeld();
    const ProgramRun shed = run.get();
    const ProgramRun set = owner.get();
    ASSERT_TRUE(held);
    EXPECT_TRUE(waited) << "the owner's command reached the lock while the run held it";
    EXPECT_EQ(shed.status, 0) << shed.out;
    EXPECT_EQ(set.status, 0) << set.out;
    EXPECT_EQ(counts(PWM1), std::make_pair(uint16_t{0}, FULL));
    EXPECT_EQ(counts(PWM2), std::make_pair(uint16_t{0}, uint16_t{819})) << "the owner's 20 %, after the guard";
    const auto writes = controllerWrites();
    ASSERT_EQ(writes.size(), 12u);
    EXPECT_EQ(writes[8], "write 0x40 [1a 00] = 2") << "the owner's four writes come last";
}
