// veltrane_status and the outputs' record: who holds an output and until
// when, in each format (the configuration line as the holder gives it
// back); a hold whose holder is gone told as such; the guard's shed list
// only what it still holds.
#include "support/BoxFixture.h"
#include "support/ScratchFolder.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <fstream>

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using json = nlohmann::json;

namespace {

const std::string UTC = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";
const std::string CLOCK = "[0-9]{2}:[0-9]{2}:[0-9]{2}";

class StatusRecordTest : public BoxFixture {
protected:
    void SetUp() override {
        BoxFixture::SetUp();
        powerOn(0);
        ASSERT_EQ(runCommand({program("veltrane_init")}, std::string("1:1:1:1:1515:2048\n")).status, 0);
    }
    ProgramRun status(const std::vector<std::string>& options = {}) {
        std::vector<std::string> argv = {program("veltrane_status"), "--no-voltage", "--guard-state",
                                         scratch.path() + "/guard.state", "--watch-state",
                                         scratch.path() + "/watch.state"};
        argv.insert(argv.end(), options.begin(), options.end());
        return runCommand(argv);
    }
    std::string rowOf(const std::string& text, const std::string& label) {
        for (const std::string& line : lines(text))
            if (line.rfind(label + ":", 0) == 0) return line;
        return "";
    }
    std::string bootId() const {
        const std::string id = readFile(box.bootIdFile());
        return id.substr(0, id.find('\n'));
    }
    // Port 3 off for a cycle, as the record of a cycle holds it: until_boot
    // on this boot's clock, far ahead or long past; the holder is this
    // process, which lives.
    void cycleHolds(bool live) {
        setCounts(2, 0, 0x1000);
        std::string others;
        for (const std::string& line : lines(readFile(box.recordFolder() + "/record")))
            if (line.rfind("port3 ", 0) != 0) others += line + "\n";
        std::ofstream(box.recordFolder() + "/record")
            << others << "port3 = counts=0:4096 by=cycle at=2027-01-04T10:02:27Z boot=" << bootId()
            << " held_by=cycle until=2027-01-04T10:02:33Z until_boot=" << (live ? "999999999" : "1")
            << " pid=" << ::getpid() << " give_back=4096:0\n";
    }
    ScratchFolder scratch;
};

TEST_F(StatusRecordTest, AHoldIsShownWithItsHolderAndItsEndInEachFormat) {
    cycleHolds(true);
    const ProgramRun table = status();
    EXPECT_EQ(table.status, 0) << table.out;
    EXPECT_THAT(rowOf(table.out, "port 3"), MatchesRegex("port 3: +off \\(a cycle, on again at " + CLOCK + "\\)"));
    EXPECT_EQ(rowOf(table.out, "port 1"), "port 1:        on");

    const json port3 = json::parse(status({"--json"}).out)["outputs"]["port3"];
    EXPECT_EQ(port3["switched_by"], "cycle");
    EXPECT_EQ(port3["switched_at"], "2027-01-04T10:02:27Z");
    EXPECT_EQ(port3["held_by"], "cycle");
    EXPECT_EQ(port3["until"], "2027-01-04T10:02:33Z");
    const json port1 = json::parse(status({"--json"}).out)["outputs"]["port1"];
    EXPECT_EQ(port1["switched_by"], "boot");
    EXPECT_TRUE(port1["held_by"].is_null());

    EXPECT_THAT(status({"--prometheus"}).out, HasSubstr("\nveltrane_output_held{output=\"port3\",by=\"cycle\"} 1\n"));
    // The configuration line keeps the port as the cycle gives it back,
    // not the hold as a boot default.
    EXPECT_EQ(status({"--as-config"}).out, "1:1:1:1:1515:2048\n");
}

// A cycle killed in its off time: its time passed, nobody switched the port
// on. And a port switched outside the record counts as its owner's.
TEST_F(StatusRecordTest, AHoldWhoseHolderIsGoneIsToldAsSuch) {
    cycleHolds(false);
    EXPECT_THAT(rowOf(status().out, "port 3"),
                MatchesRegex("port 3: +off \\(a cycle ended at " + CLOCK + " without switching it on\\)"));
    const json port3 = json::parse(status({"--json"}).out)["outputs"]["port3"];
    EXPECT_EQ(port3["switched_by"], "cycle");
    EXPECT_TRUE(port3["held_by"].is_null());
    EXPECT_THAT(status({"--prometheus"}).out, Not(HasSubstr("veltrane_output_held")));
    EXPECT_EQ(status({"--as-config"}).out, "1:1:0:1:1515:2048\n") << "nobody gives it back";

    setCounts(2, 0x1000, 0);  // i2cset by hand
    EXPECT_EQ(rowOf(status().out, "port 3"), "port 3:        on");
    const json outside = json::parse(status({"--json"}).out)["outputs"]["port3"];
    EXPECT_EQ(outside["switched_by"], "outside");
    EXPECT_TRUE(outside["switched_at"].is_null());
    EXPECT_TRUE(outside["held_by"].is_null());
}

// After the owner switches a shed output back on, only what the guard
// still holds is on its list, in every format.
TEST_F(StatusRecordTest, TheGuardsShedListHoldsOnlyWhatItStillHolds) {
    const std::string config = scratch.file("guard.conf", "shed = pwm1 port4\nreadings = 1\n");
    box.setInputVoltage(10.0);
    ASSERT_EQ(runCommand({program("veltrane_guard"), "--config", config, "--state", scratch.path() + "/guard.state"})
                  .status,
              0);
    ASSERT_EQ(runCommand({program("veltrane_port"), "4", "on"}).status, 0);

    const ProgramRun table = status();
    EXPECT_THAT(rowOf(table.out, "guard"), MatchesRegex("guard: +shed pwm1 since " + UTC));
    EXPECT_THAT(rowOf(table.out, "pwm1"),
                MatchesRegex("pwm1: +off \\(shed by the battery guard at [0-9]{2}:[0-9]{2}\\)"));
    EXPECT_EQ(rowOf(table.out, "port 4"), "port 4:        on");
    const json guard = json::parse(status({"--json"}).out)["guard"];
    EXPECT_EQ(guard["shed"], json::array({"pwm1"}));
    const std::string metrics = status({"--prometheus"}).out;
    EXPECT_THAT(metrics, HasSubstr("veltrane_guard_shed{output=\"pwm1\"} 1\n"));
    EXPECT_THAT(metrics, Not(HasSubstr("veltrane_guard_shed{output=\"port4\"}")));
    EXPECT_THAT(metrics, HasSubstr("veltrane_output_held{output=\"pwm1\",by=\"guard\"} 1\n"));
}

}  // namespace
