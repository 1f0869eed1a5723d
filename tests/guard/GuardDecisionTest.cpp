// The guard's decision from a reading, and its settings, tested directly:
// a table of states and readings, each with the state it leaves and what
// it switches, without a run on the box.
#include "guard/GuardConfig.h"
#include "guard/GuardDecision.h"
#include "support/ScratchFolder.h"
#include "support/SettingEntries.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

using Action = GuardDecision::Action;
using Mark = ShedOutput::Mark;

// The outputs are indexed from zero, ports first: index 0 is port1, and index 4, after the four
// ports, is pwm1.
const box::Output* const PORT1 = &box::OUTPUTS[0];
const box::Output* const PWM1 = &box::OUTPUTS[4];

// Seconds, on the same clock as highSince: a row begun at BOOT_NOW - 30 must give highSeconds 30.
constexpr int64_t BOOT_NOW = 5000;  // the boot's clock at the run
constexpr std::time_t WALL_NOW = 1798000000;
// It lies 10000 seconds before WALL_NOW, so a case can tell a shed time that was kept from one
// stamped by this run.
constexpr std::time_t SHED_AT = 1797990000;

// Thresholds are hundredths of a volt, so 1100 is 11.00 V. The cases are worked out from these
// numbers, and the refusal test compares against a fresh copy, so a change here moves the expected
// results.
GuardConfig config() {
    GuardConfig settings;
    settings.shed = {PORT1, PWM1};
    settings.cutoffHundredths = 1100;
    settings.restoreHundredths = 1200;
    settings.readings = 3;
    settings.restoreAfterSeconds = 60;
    return settings;
}

// Nothing is shed in this state: shed and shedSince stay as GuardState sets them, and only the
// count of low readings differs between cases.
GuardState measuring(int32_t lowReadings) {
    GuardState state;
    state.bootId = "b00d";
    state.lowReadings = lowReadings;
    return state;
}

// PORT1's entry is already off in each such state, so mark alone decides whether the shed still
// has work left. The two numbers in an entry are counts out of 4096, and 1515 of them is about 37
// %.
GuardState shedding(Mark mark, int32_t highReadings = 0, std::optional<int64_t> highSince = std::nullopt) {
    GuardState state;
    state.bootId = "b00d";
    state.shedSince = SHED_AT;
    state.shed = {{PORT1, 0, 4096, Mark::Off}, {PWM1, 0, 1515, mark}};
    state.highReadings = highReadings;
    state.highSince = highSince;
    return state;
}

// Rows fill this by position, so the order of the fields matters. The first three after the label
// go in, and the rest is what must come out. The two fields with defaults stand last so that most
// rows can leave them out; a row with its own settings has to write highSeconds first.
struct Case {
    const char* what;
    GuardState state;
    int32_t shown;
    Action action;
    int32_t lowReadings;
    int32_t highReadings;
    std::optional<int64_t> highSince;
    std::optional<std::time_t> shedSince;
    int64_t highSeconds = 0;
    GuardConfig settings = config();
};

// The thresholds and the row length stay the same, so a case with this list differs from a
// shedding one only in having no output to switch.
GuardConfig nothingToShed() {
    GuardConfig settings = config();
    settings.shed.clear();
    return settings;
}

GuardConfig oneReading() {
    GuardConfig settings = config();
    settings.readings = 1;
    return settings;
}

// The low side is strict and the restore side is not: 1099 counts as low, 1100 does not, and 1200
// already counts as high. A reading between the two clears both rows.
TEST(GuardDecision, EachReadingMovesTheRowOrActs) {
    // With three readings needed, two earlier low ones and a reading of 900 make the row complete:
    // the action is Shed and the count goes back to 0. A restore needs count and time together. A
    // row begun at 4970 has its third reading after 30 of the 60 seconds and waits, while one
    // begun at 4940 has had 60 and restores. A start of 5900 lies after now, so the start moves to
    // 5000 while the count still goes to 3.
    const Case cases[] = {
        {"a first low reading counts", measuring(0), 1099, Action::Keep, 1, 0, {}, {}},
        {"at the cutoff is not low", measuring(2), 1100, Action::Keep, 0, 0, {}, {}},
        {"the last low reading of the row sheds, at the time of day", measuring(2), 900, Action::Shed, 0, 0, {},
         WALL_NOW},
        {"a row of one reading sheds at once", measuring(0), 900, Action::Shed, 0, 0, {}, WALL_NOW, 0, oneReading()},
        {"a row longer than the readings (from an edit) still sheds", measuring(7), 900, Action::Shed, 0, 0, {},
         WALL_NOW},
        {"with nothing to shed the guard only measures", measuring(2), 900, Action::Keep, 0, 0, {}, {}, 0,
         nothingToShed()},
        {"a reading between the thresholds keeps the shed outputs off", shedding(Mark::Off, 2, BOOT_NOW - 30), 1150,
         Action::Keep, 0, 0, {}, SHED_AT},
        {"low while shedding, all off: nothing more to switch", shedding(Mark::Off), 1000, Action::Keep, 0, 0, {},
         SHED_AT},
        {"low while shedding finishes an entry still shedding", shedding(Mark::Shedding), 1000, Action::Shed, 0, 0, {},
         SHED_AT},
        {"between the thresholds an entry still shedding waits", shedding(Mark::Shedding), 1150, Action::Keep, 0, 0,
         {}, SHED_AT},
        {"a first reading at the restore level starts the row on the boot's clock", shedding(Mark::Off), 1200,
         Action::Keep, 0, 1, BOOT_NOW, SHED_AT},
        {"the row's readings without its time: not yet", shedding(Mark::Off, 2, BOOT_NOW - 30), 1250, Action::Keep, 0,
         3, BOOT_NOW - 30, SHED_AT, 30},
        {"the row's readings and its time restore", shedding(Mark::Off, 2, BOOT_NOW - 60), 1250, Action::Restore, 0, 0,
         {}, {}, 60},
        {"a row's start after now (another boot's clock) starts again", shedding(Mark::Off, 2, BOOT_NOW + 900), 1250,
         Action::Keep, 0, 3, BOOT_NOW, SHED_AT},
        {"readings without a start count from one", shedding(Mark::Off, 2, std::nullopt), 1250, Action::Keep, 0, 1,
         BOOT_NOW, SHED_AT},
    };
    for (const Case& c : cases) {
        // Both clocks are passed in, which lets the table fix the exact times it expects.
        const GuardDecision decision = decideGuard(c.settings, c.state, c.shown, BOOT_NOW, WALL_NOW);
        EXPECT_EQ(decision.action, c.action) << c.what;
        EXPECT_EQ(decision.next.lowReadings, c.lowReadings) << c.what;
        EXPECT_EQ(decision.next.highReadings, c.highReadings) << c.what;
        EXPECT_EQ(decision.next.highSince, c.highSince) << c.what;
        EXPECT_EQ(decision.next.shedSince, c.shedSince) << c.what;
        // The length of the row is read from the decision itself, because a restore has already
        // cleared highSince in the next state.
        EXPECT_EQ(decision.highSeconds, c.highSeconds) << c.what;
        EXPECT_EQ(decision.next.bootId, "b00d") << c.what;
        // Only a restore forgets what was shed; the caller fills in a fresh shed.
        const size_t entries = c.state.shed.size();
        // A shed from a measuring state still has 0 entries here, while one that finishes an
        // earlier shed keeps its 2.
        EXPECT_EQ(decision.next.shed.size(), c.action == Action::Restore ? 0 : entries) << c.what;
    }
}

TEST(GuardSettings, GivenKeysReplaceTheDefaultsAndNamesAreToldOnlyWhenNeeded) {
    const ScratchFolder folder;
    const std::string names = folder.file("names.conf", "pwm2 = heater\n");
    GuardConfig settings;
    std::string reason;
    // The later checks mean nothing if the settings were refused, so this one ends the test and
    // prints the reason.
    ASSERT_TRUE(applyGuardSettings(settingEntries({{"shed", "heater 3 port1"}, {"cutoff_volts", "11.8"},
                                                   {"restore_volts", "12.65"}, {"restore_after_seconds", "0"}}),
                                   "guard.conf", readNamesFile(names), settings, reason))
        << reason;
    // The order given is kept, not sorted. Heater resolves to pwm2 at index 5, and the number 3
    // counts from one, so it is index 2.
    EXPECT_EQ(settings.shed, (std::vector<const box::Output*>{&box::OUTPUTS[5], &box::OUTPUTS[2], PORT1}));
    EXPECT_EQ(settings.cutoffHundredths, 1180);
    EXPECT_EQ(settings.restoreHundredths, 1265);
    EXPECT_EQ(settings.readings, 3) << "not given: the default";
    // Zero is a valid wait, whereas readings must be at least 1.
    EXPECT_EQ(settings.restoreAfterSeconds, 0);

    // Numbers and keys need no names: a faulty names file is not told.
    const std::string faulty = folder.file("faulty.conf", "pwm2 heater\n");
    GuardConfig plain;
    EXPECT_TRUE(
        applyGuardSettings(settingEntries({{"shed", "4 pwm1"}}), "guard.conf", readNamesFile(faulty), plain, reason))
        << reason;
    EXPECT_EQ(plain.shed, (std::vector<const box::Output*>{&box::OUTPUTS[3], PWM1}));
}

// Each case starts from config() and must end equal to it, even where an earlier entry was good.
TEST(GuardSettings, ARefusalLeavesTheSettingsAsTheyWere) {
    const ScratchFolder folder;
    // Its fault is told for the word that needs a name.
    const std::string names = folder.file("names.conf", "pwm2 heater\n");
    // In the first case readings = 1 is valid, but the cutoff of 12.50 V then exceeds the 12.00 V
    // already in the settings. The readings must still be 3 afterwards, so settings may not be
    // stored one by one as they are parsed. The 2 in the reason is the place of the faulty entry.
    const struct {
        std::vector<std::pair<std::string, std::string>> settings;
        std::string reason;
    } cases[] = {
        {{{"readings", "1"}, {"cutoff_volts", "12.5"}},
         "guard.conf:2: restore_volts (12.00) must be above cutoff_volts (12.50)"},
        {{{"shed", "pwm1"}, {"readings", "0"}}, "guard.conf:2: readings: \"0\" is not a whole number of at least 1"},
        {{{"shed", "router"}}, names + ":1: no \"=\" in \"pwm2 heater\""},
    };
    for (const auto& c : cases) {
        GuardConfig settings = config();
        std::string reason;
        EXPECT_FALSE(
            applyGuardSettings(settingEntries(c.settings), "guard.conf", readNamesFile(names), settings, reason));
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(settings.shed, config().shed);
        EXPECT_EQ(settings.readings, 3);
        EXPECT_EQ(settings.cutoffHundredths, 1100);
    }
}

}  // namespace
