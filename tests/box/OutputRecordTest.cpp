// The outputs' record on the simulated box: every program's switch is
// recorded with who made it, a place that cannot hold it changes nothing
// else, and a cycle's on switch is made only while the port is still its.
#include "support/BoxFixture.h"
#include "support/RunningProgram.h"
#include "support/ScratchFolder.h"

#include "box/OutputRecord.h"
#include "bus/BusSession.h"

#include <signal.h>

#include <filesystem>
#include <memory>
#include <fstream>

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

// The record judged against the chip and the clock: a switch outside it,
// a hold whose time or boot has passed, the guard's hold over a reboot.
TEST(OutputStoryTest, TheRecordIsTrustedOnlyWhereItMatchesTheChipAndTheClock) {
    using State = box::OutputStory::HoldState;
    box::RecordClock now;
    now.utc = 1000000;
    now.bootSeconds = 500;
    now.boot = "aaaa";
    const box::OutputState off = box::decodeOutput(0, 4096);
    const box::OutputState on = box::decodeOutput(4096, 0);
    const auto held = [](box::HeldBy by, std::string boot, std::optional<int64_t> untilBoot) {
        box::RecordEntry entry;
        entry.counts = box::offCounts();
        entry.by = by == box::HeldBy::Guard ? box::SwitchedBy::Guard : box::SwitchedBy::Cycle;
        entry.at = 999990;
        entry.boot = std::move(boot);
        entry.hold.by = by;
        entry.hold.giveBack = box::onCounts();
        entry.hold.until = 1000000 + (untilBoot ? *untilBoot - 500 : 0);
        entry.hold.untilBoot = untilBoot;
        return entry;
    };
    const struct {
        const char* what;
        std::optional<box::RecordEntry> entry;
        box::OutputState chip;
        std::optional<box::SwitchedBy> by;
        State hold;
    } cases[] = {
        {"nothing recorded", std::nullopt, off, std::nullopt, State::None},
        {"a cycle's hold", held(box::HeldBy::Cycle, "aaaa", 510), off, box::SwitchedBy::Cycle, State::Live},
        {"its time passed", held(box::HeldBy::Cycle, "aaaa", 500), off, box::SwitchedBy::Cycle, State::Ended},
        {"an earlier boot's cycle", held(box::HeldBy::Cycle, "bbbb", 510), off, box::SwitchedBy::Cycle, State::Ended},
        {"switched outside", held(box::HeldBy::Cycle, "aaaa", 510), on, box::SwitchedBy::Outside, State::None},
        {"the guard's, a boot later", held(box::HeldBy::Guard, "bbbb", std::nullopt), off, box::SwitchedBy::Guard,
         State::Live},
    };
    for (const auto& c : cases) {
        const box::OutputStory story = box::judge(c.entry, c.chip, now);
        EXPECT_EQ(story.by, c.by) << c.what;
        EXPECT_EQ(story.holdState, c.hold) << c.what;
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
