// The battery guard's shed against the boot file's power-on states and
// delays: what the guard holds comes back only with its restore.
#include "GuardTest.h"
#include "support/RunningProgram.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <optional>

using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

constexpr uint8_t PORT3 = 2;
constexpr uint8_t PORT4 = 3;

class GuardPowerOnTest : public GuardTest {
protected:
    ProgramRun boot(const std::string& bootFile) {
        sim::LaunchOptions options;
        options.config = "1:0:1:0:0:0\n";
        options.boot = bootFile;
        return runCommand({program("veltrane_init")}, options);
    }
};

// A battery below the cutoff when the power went: the boot brings none of
// the guard's loads back, whether the boot file says on, last or a delay,
// and the guard's restore gives each its counts from before the shed.
TEST_F(GuardPowerOnTest, AShedThatOutlivesAPowerCutKeepsItsLoadsOff) {
    configure("shed = pwm1 pwm2 port3\nreadings = 1\nrestore_after_seconds = 0\n");
    const auto before = std::make_tuple(counts(PWM1), counts(PWM2), counts(PORT3));
    ASSERT_EQ(guard(10.0).status, 0);
    ASSERT_EQ(counts(PORT3), std::make_pair(uint16_t{0}, FULL));

    powerOn(1);
    ASSERT_EQ(box.newBoot(), 0);
    const ProgramRun run = boot("port3 = on\npwm1 = last\npwm2 = on after 1 s\n");
    EXPECT_EQ(run.status, 0) << run.out;
    const std::string kept = " is shed by the battery guard: left off until it brings its loads back";
    for (const std::string output : {"port 3", "pwm1", "pwm2"}) EXPECT_THAT(lines(run.out), Contains(output + kept));
    for (const uint8_t channel : {PORT3, PWM1, PWM2})
        EXPECT_EQ(counts(channel), std::make_pair(uint16_t{0}, FULL)) << int(channel);
    const ProgramRun delays = runCommand({program("veltrane_init"), "--delays"});
    EXPECT_EQ(delays.out, "No output waits for its power-on delay.\n");

    ASSERT_EQ(guard(12.5).status, 0);
    EXPECT_EQ(std::make_tuple(counts(PWM1), counts(PWM2), counts(PORT3)), before);
}

// The guard sheds a delayed output as it waits: the boot's hold passes to
// the guard, the delayed switch is dropped, and the restore switches it on.
// The guard's run is held at its first transfer, inside the bus lock, until
// --delays has listed the output: its switch then reads the record only
// after the guard's run, however long the run or the delay takes.
TEST_F(GuardPowerOnTest, AShedDuringADelayTakesTheOutputOver) {
    configure("shed = port4\nreadings = 1\nrestore_after_seconds = 0\n");
    ASSERT_EQ(boot("port4 = on after 2 s\n").status, 0);
    box.setInputVoltage(10.0);
    box.bus().clearLog();
    box.bus().holdTransfer(1);
    auto run = std::async(std::launch::async, [&] {
        return runCommand({program("veltrane_guard"), "--config", configPath, "--state", statePath()});
    });
    const bool held = box.bus().waitUntilHeld(std::chrono::seconds(60));
    std::optional<RunningProgram> waiting;
    if (held) waiting.emplace(std::vector<std::string>{program("veltrane_init"), "--delays"});
    const bool listed = held && waiting->waitForLine("port 4: on in ");
    box.bus().releaseHeld();
    const ProgramRun shed = run.get();
    ASSERT_TRUE(held) << "the guard's run reached the bus";
    ASSERT_TRUE(listed) << waiting->output();
    EXPECT_EQ(shed.status, 0) << shed.out;
    EXPECT_EQ(shed.out, "10.00 V, below 11.00 V for 1 reading: shed port 4 (off until its power-on delay ends, was on)\n");
    EXPECT_THAT(controllerWrites(), ::testing::IsEmpty()) << "it is off already";
    EXPECT_THAT(state(), HasSubstr("\nshed = port4:4096:0:off\n"));
    const nlohmann::json port4 =
        nlohmann::json::parse(runCommand({program("veltrane_status"), "--no-voltage", "--json"}).out)
            .at("outputs")
            .at("port4");
    EXPECT_EQ(port4.at("held_by"), "guard") << port4;
    EXPECT_EQ(waiting->wait(), 0) << waiting->output();
    EXPECT_THAT(waiting->output(), HasSubstr("port 4: the delayed switch is dropped: the battery guard holds it\n"));
    EXPECT_EQ(counts(PORT4), std::make_pair(uint16_t{0}, FULL));

    ASSERT_EQ(guard(12.5).status, 0);
    EXPECT_EQ(counts(PORT4), std::make_pair(FULL, uint16_t{0}));
}

}  // namespace
