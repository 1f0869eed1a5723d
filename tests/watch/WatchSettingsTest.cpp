// The watcher's settings and checks applied directly, as the key = value
// reader hands them over: what each line sets, and that a refusal leaves
// the settings as they were.
#include "support/ScratchFolder.h"
#include "support/SettingEntries.h"
#include "watch/WatchConfig.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Five entries make three ports, because the two timing entries set fields of their own. The ports
// stand in the order of the entries, not of the output numbers: watch.router comes first and
// resolves through the names file to port3, so it is OUTPUTS[2], ahead of watch.1 with OUTPUTS[0].
TEST(WatchSettings, EachLineSetsItsPortOrTiming) {
    const ScratchFolder folder;
    const std::string names = folder.file("names.conf", "port3 = router\n");
    WatchConfig config;
    std::string reason;
    ASSERT_TRUE(applyWatchSettings(settingEntries({{"watch.router", "ping 192.168.1.1"},
                                                   {"watch.1", "tcp [fd00::5]:22"},
                                                   {"watch.port4", "http https://camera.lan:8443/s"},
                                                   {"interval_seconds", "60"}, {"grace_seconds", "0"}}),
                                   "watch.conf", readNamesFile(names), config, reason))
        << reason;
    // This has to be an ASSERT: with fewer ports, the indexes below would read past the end of the
    // vector.
    ASSERT_EQ(config.ports.size(), 3u);
    EXPECT_EQ(config.ports[0].output, &box::OUTPUTS[2]);
    EXPECT_EQ(config.ports[0].check.kind, WatchCheck::Kind::Ping);
    EXPECT_EQ(config.ports[0].check.host, "192.168.1.1");
    EXPECT_EQ(config.ports[1].output, &box::OUTPUTS[0]);
    EXPECT_EQ(config.ports[1].check.kind, WatchCheck::Kind::Tcp);
    EXPECT_EQ(config.ports[1].check.host, "fd00::5") << "without its brackets";
    EXPECT_EQ(config.ports[1].check.port, 22);
    EXPECT_EQ(config.ports[1].check.text, "tcp [fd00::5]:22") << "as the owner wrote it";
    EXPECT_EQ(config.ports[2].check.kind, WatchCheck::Kind::Http);
    EXPECT_EQ(config.ports[2].check.url, "https://camera.lan:8443/s");
    EXPECT_EQ(config.intervalSeconds, 60);
    // Zero is accepted as a grace, so it must differ from a line left out, which keeps the default
    // as timeout_seconds does below.
    EXPECT_EQ(config.graceSeconds, 0);
    EXPECT_EQ(config.timeoutSeconds, 3) << "not given: the default";
    EXPECT_EQ(config.maxCycles, 3);
}

TEST(WatchSettings, ARefusalLeavesTheSettingsAsTheyWere) {
    // The first two cases each start with a valid port line, so a reader that stored entries as it
    // went would leave a port behind. The first also gives an interval of 3 against the default
    // timeout of 3: equal is already refused, as the timeout must be strictly below.
    const struct {
        std::vector<std::pair<std::string, std::string>> settings;
        std::string reason;
    } cases[] = {
        {{{"watch.2", "ping 10.0.0.1"}, {"interval_seconds", "3"}},
         "watch.conf:2: timeout_seconds 3 is not below interval_seconds 3"},
        {{{"watch.2", "ping 10.0.0.1"}, {"watch.port2", "ping 10.0.0.2"}},
         "watch.conf:2: port2 is watched already (line 1)"},
        {{{"failures", "0"}}, "watch.conf:1: failures \"0\" is not a whole number from 1 to 100"},
    };
    for (const auto& c : cases) {
        WatchConfig config;
        // 45 is set beforehand so that a refusal which put back defaults, or kept the 3 of the
        // first case, would show.
        config.intervalSeconds = 45;
        std::string reason;
        // The names file does not exist, yet the reasons expected speak of the settings alone, as
        // these cases name their ports by number.
        EXPECT_FALSE(applyWatchSettings(settingEntries(c.settings), "watch.conf", readNamesFile("/nonexistent"), config,
                                        reason));
        EXPECT_EQ(reason, c.reason);
        EXPECT_TRUE(config.ports.empty());
        EXPECT_EQ(config.intervalSeconds, 45);
        EXPECT_EQ(config.failures, 4);
    }
}

// The names file is read once, before the settings; where both files are
// faulty, the one told is the one the settings meet first.
TEST(WatchSettings, OfAFaultyNamesFileAndFaultySettingsTheFirstMetIsTold) {
    const ScratchFolder folder;
    const std::string names = folder.file("names.conf", "port3 router\n");
    const std::string path = folder.path() + "/watch.conf";
    const std::string namesFault = names + ":1: no \"=\" in \"port3 router\"";
    const struct {
        std::string settings;
        std::string reason;
    } cases[] = {
        {"watch.1 = ping 10.0.0.1\nfailures = 0\n",
         path + ":2: failures \"0\" is not a whole number from 1 to 100"},
        {"watch.router = ping 10.0.0.1\nfailures = 0\n", path + ":1: " + namesFault},
        {"watch.1 = ping 10.0.0.1\n", namesFault},
    };
    for (const auto& c : cases) {
        folder.file("watch.conf", c.settings);
        WatchConfig config;
        OutputNames read;
        std::string reason;
        EXPECT_FALSE(loadWatchConfig(path, names, config, read, reason));
        EXPECT_EQ(reason, c.reason) << c.settings;
    }
}

}  // namespace
