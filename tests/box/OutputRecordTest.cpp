// The outputs' record on the simulated box: every program's switch is
// recorded with who made it, a place that cannot hold it changes nothing
// else, and a cycle's on switch is made only while the port is still its.
#include "support/BoxFixture.h"
#include "support/RunningProgram.h"
#include "support/ScratchFolder.h"

#include "box/OutputRecord.h"
#include "bus/BusSession.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace {

using sim::ChannelState;

const std::string OFF_LINE = "Setting PCA9685 power port 3 state to off";
const std::string ON_LINE = "Setting PCA9685 power port 3 state to on";
const std::vector<std::string> PORT3_OFF = {"write 0x40 [0e 00] = 2", "write 0x40 [0f 00] = 2",
                                            "write 0x40 [10 00] = 2", "write 0x40 [11 10] = 2"};
const std::vector<std::string> PORT3_ON = {"write 0x40 [0e 00] = 2", "write 0x40 [0f 10] = 2",
                                           "write 0x40 [10 00] = 2", "write 0x40 [11 00] = 2"};
const std::string UTC = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";
const std::string CLOCK = "[0-9]{2}:[0-9]{2}:[0-9]{2}";

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

class OutputRecordTest : public BoxFixture {
protected:
    void SetUp() override {
        BoxFixture::SetUp();
        powerOn(0);
    }
    std::string recordPath() const { return box.recordFolder() + "/" + box::OUTPUT_RECORD_FILE; }
    // The record's line of an output, "" when it has none.
    std::string entryLine(const std::string& key) const {
        for (const std::string& line : lines(readFile(recordPath())))
            if (line.rfind(key + " = ", 0) == 0) return line;
        return "";
    }
    std::string bootId() const {
        const std::string id = readFile(box.bootIdFile());
        return id.substr(0, id.find('\n'));
    }
    ChannelState port3() {
        return box.bus().withChips([](sim::Pca9685Chip& chip, sim::Mcp3421Chip&) { return chip.channel(2); });
    }
    std::vector<std::string> writes() { return sim::describe(settledLog(sim::Transaction::Kind::Write)); }
    // veltrane_port ARGS... cycle, started, once its off switch and its
    // record are done: its fourth write is held until it comes, and the
    // lock it holds meanwhile is waited for.
    std::unique_ptr<RunningProgram> cycleOff(const std::vector<std::string>& args) {
        box.bus().holdTransfer(static_cast<int>(PORT3_OFF.size()));
        std::vector<std::string> argv = {program("veltrane_port")};
        argv.insert(argv.end(), args.begin(), args.end());
        auto cycle = std::make_unique<RunningProgram>(argv);
        EXPECT_TRUE(box.bus().waitUntilHeld(std::chrono::seconds(60)));
        box.bus().releaseHeld();
        BusSession bus;
        EXPECT_EQ(bus.open(), 0);
        return cycle;
    }
    // Once the boot clock has reached the end of port 3's hold.
    void waitForTheHoldsEnd() {
        std::smatch found;
        const std::string line = entryLine("port3");
        ASSERT_TRUE(std::regex_search(line, found, std::regex("until_boot=([0-9]+)"))) << line;
        const timespec end{static_cast<time_t>(std::stoll(found[1])), 0};
        while (clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &end, nullptr) == EINTR) {
        }
    }
    // veltrane_status's row of port 3, and its JSON's held_by.
    std::string statusRow() {
        for (const std::string& line : lines(runCommand({program("veltrane_status"), "--no-voltage"}).out))
            if (line.rfind("port 3:", 0) == 0) return line;
        return "";
    }
    nlohmann::json heldBy() {
        return nlohmann::json::parse(runCommand({program("veltrane_status"), "--no-voltage", "--json"}).out)["outputs"]
                                                                                                      ["port3"]["held_by"];
    }
};

// Each program that switches says who it is; what it wrote and when, in
// this boot, without a hold once it is done.
TEST_F(OutputRecordTest, EverySwitchIsRecordedWithWhoMadeIt) {
    const struct {
        std::vector<std::string> command;
        std::string key, counts, by;
    } cases[] = {
        {{"veltrane_port", "3", "on"}, "port3", "4096:0", "owner"},
        {{"veltrane_port", "pwm1", "50"}, "pwm1", "0:2048", "owner"},
        {{"veltrane_port", "pwm2", "0"}, "pwm2", "0:4096", "owner"},
        {{"veltrane_port", "2", "cycle", "1"}, "port2", "4096:0", "cycle"},
        {{"veltrane_init"}, "port4", "4096:0", "boot"},
        {{"veltrane_init"}, "pwm1", "0:1000", "boot"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = c.command;
        argv[0] = program(argv[0]);
        const ProgramRun run = runCommand(argv, std::string("0:0:0:1:1000:0\n"));
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_THAT(entryLine(c.key),
                    MatchesRegex(c.key + " = counts=" + c.counts + " by=" + c.by + " at=" + UTC + " boot=" + bootId()))
            << argv[1];
    }
    // veltrane_init's six switches, one line each.
    for (const auto& output : box::OUTPUTS) EXPECT_THAT(entryLine(output.key), HasSubstr(" by=boot ")) << output.key;
}

// The switch is made and told as without a record; the record's trouble
// is said once, on standard error, however many switches the run makes.
TEST_F(OutputRecordTest, APlaceThatCannotHoldItIsSaidOnceAndTheSwitchesMade) {
    const struct {
        sim::RecordPlace place;
        std::string reason;
    } cases[] = {
        {sim::RecordPlace::Missing, "cannot write: No such file or directory"},
        {sim::RecordPlace::ReadOnly, "cannot write: Read-only file system"},
    };
    for (const auto& c : cases) {
        powerOn(0);
        const std::string line = "The outputs' record cannot be kept (/var/lib/veltrane/outputs: " + c.reason +
                                 "): switching without it\n";
        sim::LaunchOptions options;
        options.record = c.place;
        const ProgramRun port = runCommand({program("veltrane_port"), "3", "on"}, options);
        EXPECT_EQ(port.status, 0);
        EXPECT_EQ(port.out, ON_LINE + "\n");
        EXPECT_EQ(port.err, line);
        EXPECT_THAT(transfers(), ElementsAreArray(PORT3_ON));
        EXPECT_EQ(port3().mode, ChannelState::Mode::FullOn);

        options.config = "1:1:1:1:0:0\n";
        const ProgramRun init = runCommand({program("veltrane_init")}, options);
        EXPECT_EQ(init.status, 0) << init.out;
        EXPECT_EQ(init.err, line);
        EXPECT_FALSE(std::filesystem::exists(recordPath()));
    }
}

// A record that is not one is said once and written afresh by the switch.
TEST_F(OutputRecordTest, AFaultyRecordStartsAfresh) {
    std::ofstream(recordPath()) << "port3 = counts=4096:0 by=someone at=2027-01-04T10:00:00Z\n";
    const ProgramRun run = port({"1", "on"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "/var/lib/veltrane/outputs/record:1: \"by=someone\" is not a field of the record: the "
                       "outputs' record starts afresh\n");
    EXPECT_EQ(entryLine("port3"), "");
    EXPECT_THAT(entryLine("port1"), HasSubstr("by=owner"));
}

// While a cycle waits its record holds the port with the cycle's end.
TEST_F(OutputRecordTest, ACyclesHoldIsRecordedForItsWait) {
    const auto cycle = cycleOff({"3", "cycle", "30"});
    const std::string held = entryLine("port3");
    EXPECT_THAT(held, MatchesRegex("port3 = counts=0:4096 by=cycle at=" + UTC + " boot=" + bootId() +
                                   " held_by=cycle until=" + UTC + " until_boot=[0-9]+ pid=" +
                                   std::to_string(cycle->pid()) + " give_back=4096:0"));
    cycle->signal(SIGTERM);
    EXPECT_EQ(cycle->wait(), 255);
    EXPECT_THAT(entryLine("port3"), MatchesRegex("port3 = counts=4096:0 by=cycle at=" + UTC + " boot=" + bootId()));
}

// A second cycle of a port takes it over: the first ends without its on
// switch and says so, the second's on switch ends both.
TEST_F(OutputRecordTest, ASecondCycleTakesOverTheFirst) {
    const auto first = cycleOff({"3", "cycle", "3"});
    const ProgramRun second = port({"3", "cycle", "1"});
    EXPECT_EQ(second.status, 0);
    EXPECT_THAT(lines(second.out), ElementsAre(OFF_LINE, ON_LINE));
    EXPECT_EQ(port3().mode, ChannelState::Mode::FullOn);
    EXPECT_EQ(first->wait(), 0);
    EXPECT_THAT(lines(first->output()),
                ElementsAre(OFF_LINE, ON_LINE, "port 3 was cycled again during the cycle: the later cycle switches it on"));
    EXPECT_THAT(writes(), ElementsAreArray(concat({PORT3_OFF, PORT3_OFF, PORT3_ON})));
    EXPECT_EQ(port3().mode, ChannelState::Mode::FullOn);
}

// The owner's switch during a cycle ends it: switched off, the port stays
// off and the cycle fails; switched on, it stays on and the cycle is done.
TEST_F(OutputRecordTest, TheOwnersSwitchDuringACycleEndsIt) {
    for (const std::string state : {"off", "on"}) {
        powerOn(0);
        const auto cycle = cycleOff({"3", "cycle", "2"});
        ASSERT_EQ(port({"3", state}).status, 0);
        EXPECT_EQ(cycle->wait(), state == "off" ? 255 : 0);
        EXPECT_THAT(lines(cycle->output()),
                    ElementsAre(OFF_LINE, ON_LINE,
                                "port 3 was switched " + state + " by its owner during the cycle: left " + state));
        EXPECT_THAT(writes(), ElementsAreArray(concat({PORT3_OFF, state == "off" ? PORT3_OFF : PORT3_ON})));
        EXPECT_EQ(port3().mode, state == "off" ? ChannelState::Mode::FullOff : ChannelState::Mode::FullOn);
        EXPECT_THAT(entryLine("port3"), HasSubstr(" by=owner "));
    }
}

// A cycle that lives on past its end, as one whose on switch waits for the
// bus lock does (here stopped in its wait), is about to switch the port
// on: its hold is live; once it is killed, the hold has ended without the
// on switch, before its end and after it.
TEST_F(OutputRecordTest, ACyclePastItsEndIsLiveWhileItLivesAndEndedOnceKilled) {
    ASSERT_EQ(runCommand({program("veltrane_init")}, std::string("0:0:0:0:0:0\n")).status, 0);
    box.bus().clearLog();
    const auto cycle = cycleOff({"3", "cycle", "2"});
    ASSERT_TRUE(cycle->freeze());
    ASSERT_THAT(entryLine("port3"), HasSubstr(" held_by=cycle ")) << "stopped before its on switch";
    waitForTheHoldsEnd();
    EXPECT_THAT(statusRow(), MatchesRegex("port 3: +off \\(a cycle, on again at " + CLOCK + "\\)"));
    EXPECT_EQ(heldBy(), "cycle");
    cycle->signal(SIGCONT);
    EXPECT_EQ(cycle->wait(), 0);
    EXPECT_THAT(lines(cycle->output()), ElementsAre(OFF_LINE, ON_LINE));
    EXPECT_THAT(writes(), ElementsAreArray(concat({PORT3_OFF, PORT3_ON})));
    EXPECT_EQ(statusRow(), "port 3:        on");

    box.bus().clearLog();
    const auto killed = cycleOff({"3", "cycle", "2"});
    killed->signal(SIGKILL);
    killed->wait();
    EXPECT_EQ(statusRow(), "port 3:        off (a cycle ended without switching it on)");
    EXPECT_TRUE(heldBy().is_null());
    waitForTheHoldsEnd();
    EXPECT_THAT(statusRow(), MatchesRegex("port 3: +off \\(a cycle ended at " + CLOCK + " without switching it on\\)"));
    EXPECT_THAT(writes(), ElementsAreArray(PORT3_OFF));
    EXPECT_EQ(port3().mode, ChannelState::Mode::FullOff);
}

// veltrane_init --reload configures the box for its owner: its switch
// during a cycle ends the cycle as the owner's does, and the cycle says
// who made it. The cycle is held in its wait (stopped) while the reload runs.
TEST_F(OutputRecordTest, AReloadDuringACycleEndsItAsTheOwnersSwitchDoes) {
    for (const std::string state : {"off", "on"}) {
        const std::string config = state == "on" ? "0:0:1:0:0:0\n" : "0:0:0:0:0:0\n";
        ASSERT_EQ(runCommand({program("veltrane_init")}, config).status, 0);
        const auto cycle = cycleOff({"3", "cycle", "2"});
        ASSERT_TRUE(cycle->freeze());
        ASSERT_THAT(entryLine("port3"), HasSubstr(" held_by=cycle ")) << "stopped before its on switch";
        box.bus().clearLog();
        const ProgramRun reload = runCommand({program("veltrane_init"), "--reload"}, config);
        ASSERT_EQ(reload.status, 0) << reload.out;
        cycle->signal(SIGCONT);
        EXPECT_EQ(cycle->wait(), state == "off" ? 255 : 0) << state;
        EXPECT_THAT(lines(cycle->output()),
                    ElementsAre(OFF_LINE, ON_LINE,
                                "port 3 was switched " + state + " by veltrane_init during the cycle: left " + state));
        const std::vector<std::string> written = writes();
        EXPECT_EQ(std::count_if(written.begin(), written.end(),
                                [](const std::string& w) { return w.find("] = 2") != std::string::npos; }),
                  6 * 4)
            << "the reload's six switches, and no on switch of the cycle";
        EXPECT_EQ(port3().mode, state == "off" ? ChannelState::Mode::FullOff : ChannelState::Mode::FullOn);
        EXPECT_THAT(entryLine("port3"), HasSubstr(" by=boot "));
    }
}

// The record judged against the chip and the clock: a switch outside it,
// a hold whose time or boot has passed, the guard's hold over a reboot; a
// holder that lives on past its time (its on switch waits for the lock)
// for a while, one that has gone.
TEST(OutputStoryTest, TheRecordIsTrustedOnlyWhereItMatchesTheChipAndTheClock) {
    using State = box::OutputStory::HoldState;
    box::RecordClock now;
    now.utc = 1000000;
    now.bootSeconds = 500;
    now.boot = "aaaa";
    const box::OutputState off = box::decodeOutput(0, 4096);
    const box::OutputState on = box::decodeOutput(4096, 0);
    constexpr int32_t LIVING = 4242;
    constexpr int32_t GONE = 4343;
    const box::HolderCheck alive = [](int32_t pid) { return pid == LIVING; };
    const int64_t overrun = box::HOLDER_OVERRUN.count();
    const auto held = [](box::HeldBy by, std::string boot, std::optional<int64_t> untilBoot, int32_t pid = 0) {
        box::RecordEntry entry;
        entry.counts = box::offCounts();
        entry.by = by == box::HeldBy::Guard ? box::SwitchedBy::Guard : box::SwitchedBy::Cycle;
        entry.at = 999990;
        entry.boot = std::move(boot);
        entry.hold.by = by;
        entry.hold.giveBack = box::onCounts();
        entry.hold.until = 1000000 + (untilBoot ? *untilBoot - 500 : 0);
        entry.hold.untilBoot = untilBoot;
        entry.hold.pid = pid;
        return entry;
    };
    const struct {
        const char* what;
        std::optional<box::RecordEntry> entry;
        box::OutputState chip;
        std::optional<box::SwitchedBy> by;
        State hold;
        bool holderWent = false;
    } cases[] = {
        {"nothing recorded", std::nullopt, off, std::nullopt, State::None},
        {"a cycle's hold", held(box::HeldBy::Cycle, "aaaa", 510), off, box::SwitchedBy::Cycle, State::Live},
        {"its time passed", held(box::HeldBy::Cycle, "aaaa", 500), off, box::SwitchedBy::Cycle, State::Ended},
        {"an earlier boot's cycle", held(box::HeldBy::Cycle, "bbbb", 510), off, box::SwitchedBy::Cycle, State::Ended},
        {"switched outside", held(box::HeldBy::Cycle, "aaaa", 510), on, box::SwitchedBy::Outside, State::None},
        {"the guard's, a boot later", held(box::HeldBy::Guard, "bbbb", std::nullopt), off, box::SwitchedBy::Guard,
         State::Live},
        {"its holder lives, in its time", held(box::HeldBy::Cycle, "aaaa", 510, LIVING), off, box::SwitchedBy::Cycle,
         State::Live},
        {"its holder lives, just past its time", held(box::HeldBy::Cycle, "aaaa", 500, LIVING), off,
         box::SwitchedBy::Cycle, State::Live},
        {"the watcher lives, to the end of the overrun", held(box::HeldBy::Watch, "aaaa", 501 - overrun, LIVING), off,
         box::SwitchedBy::Cycle, State::Live},
        {"its holder lives, past the overrun", held(box::HeldBy::Cycle, "aaaa", 500 - overrun, LIVING), off,
         box::SwitchedBy::Cycle, State::Ended},
        {"its holder gone, past its time", held(box::HeldBy::Cycle, "aaaa", 500, GONE), off, box::SwitchedBy::Cycle,
         State::Ended},
        {"its holder gone before its time", held(box::HeldBy::Watch, "aaaa", 510, GONE), off, box::SwitchedBy::Cycle,
         State::Ended, true},
        {"its number alive in a later boot", held(box::HeldBy::Cycle, "bbbb", 510, LIVING), off,
         box::SwitchedBy::Cycle, State::Ended},
        {"a boot delay has no process", held(box::HeldBy::Boot, "aaaa", 500, 0), off, box::SwitchedBy::Cycle,
         State::Ended},
    };
    for (const auto& c : cases) {
        const box::OutputStory story = box::judge(c.entry, c.chip, now, alive);
        EXPECT_EQ(story.by, c.by) << c.what;
        EXPECT_EQ(story.holdState, c.hold) << c.what;
        EXPECT_EQ(story.holderWent, c.holderWent) << c.what;
    }
}

// What formatRecord writes, parseRecord reads back whole.
TEST(OutputRecordFileTest, TheFilesTextReadsBackAsItWasWritten) {
    box::OutputRecord::Entries entries{};
    box::RecordEntry shed;
    shed.counts = box::offCounts();
    shed.by = box::SwitchedBy::Guard;
    shed.at = 1767520800;
    shed.boot = "0f3c59d2-5d33-4c3e-9d37-bb1ab2c4e8f1";
    shed.hold.by = box::HeldBy::Guard;
    shed.hold.giveBack = {0, 1515};
    entries[4] = shed;
    box::RecordEntry cycle = shed;
    cycle.by = box::SwitchedBy::Watch;
    cycle.hold = {box::HeldBy::Watch, box::onCounts(), 1767520806, 5321, 4242};
    entries[2] = cycle;
    const std::string text = box::formatRecord(entries);
    EXPECT_EQ(text, "# Who switched each output last; rewritten at every switch, see veltrane_status(1).\n"
                    "port3 = counts=0:4096 by=watch at=2026-01-04T10:00:00Z boot=0f3c59d2-5d33-4c3e-9d37-bb1ab2c4e8f1 "
                    "held_by=watch until=2026-01-04T10:00:06Z until_boot=5321 pid=4242 give_back=4096:0\n"
                    "pwm1 = counts=0:4096 by=guard at=2026-01-04T10:00:00Z boot=0f3c59d2-5d33-4c3e-9d37-bb1ab2c4e8f1 "
                    "held_by=guard give_back=0:1515\n");
    box::OutputRecord::Entries read{};
    std::string reason;
    ASSERT_TRUE(box::parseRecord(text, "record", read, reason)) << reason;
    EXPECT_EQ(box::formatRecord(read), text);
}

}  // namespace
