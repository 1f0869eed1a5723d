// veltrane_watch's configuration: what --check shows, and every refusal,
// which comes before any bus access or check, at --check and at a start.
#include "WatchTest.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

const std::string NAMES = "port3 = router\npwm1 = fan\n";

}  // namespace

TEST_F(WatchTest, CheckShowsEachWatchedPortAndTouchesNothing) {
    const std::string path = folder.file("watch.conf",
                                         "# the router and the camera\n"
                                         "watch.router = ping 192.168.1.1   # the router\n"
                                         "watch.1 = tcp [fd00::5]:22\n"
                                         "watch.port4 = http https://camera.lan:8443/status?x=1\n"
                                         "interval_seconds = 60\ntimeout_seconds = 59\nfailures = 100\n"
                                         "off_seconds = 86400\ngrace_seconds = 0\nmax_cycles = 1\n");
    const ProgramRun run = runCommand({program("veltrane_watch"), "--config", path, "--state", statePath(), "--check"},
                                      std::nullopt, NAMES);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_THAT(lines(run.out), ElementsAre("port 3 (router): ping 192.168.1.1", "port 1: tcp [fd00::5]:22",
                                            "port 4: http https://camera.lan:8443/status?x=1"));
    EXPECT_THAT(settledLog(), IsEmpty()) << "not even an open of the bus";
    EXPECT_FALSE(std::ifstream(statePath()).good()) << "no state file";

    const std::string empty = folder.file("empty.conf", "# nothing watched yet\n");
    const ProgramRun nothing = runCommand({program("veltrane_watch"), "--config", empty, "--check"});
    EXPECT_EQ(nothing.status, 0);
    EXPECT_THAT(lines(nothing.out), ElementsAre("Nothing is watched in " + empty));
}

TEST_F(WatchTest, RefusesAFaultyConfigurationWithItsLine) {
    struct Case {
        std::string text;
        std::string reason;  // after "FILE:"
    };
    const Case cases[] = {
        {"watch.pwm1 = ping 10.0.0.1", "1: pwm1 is a PWM output: only power ports 1 to 4 can be power-cycled"},
        {"watch.fan = ping 10.0.0.1", "1: pwm1 is a PWM output: only power ports 1 to 4 can be power-cycled"},
        {"watch.5 = ping 10.0.0.1", "1: unknown port \"5\": give a power port 1 to 4, port1 to port4 or a name from "
                                    "/etc/veltrane-names.conf"},
        {"watch.modem = ping 10.0.0.1", "1: unknown port \"modem\": give a power port 1 to 4, port1 to port4 or a "
                                        "name from /etc/veltrane-names.conf (router, fan)"},
        {"watch.3 = ping 10.0.0.1\nwatch.router = tcp 10.0.0.1:22", "2: port3 is watched already (line 1)"},
        {"watch.3 = icmp 10.0.0.1", "1: unknown check \"icmp\": give ping, tcp or http"},
        {"watch.3 =", "1: no check: give ping HOST, tcp HOST:PORT or http URL"},
        {"watch.3 = ping", "1: ping without a target: give ping HOST, tcp HOST:PORT or http URL"},
        {"watch.3 = ping 10.0.0.1 10.0.0.2", "1: more than a check and its target in \"ping 10.0.0.1 10.0.0.2\""},
        {"watch.3 = ping bad..name", "1: ping \"bad..name\": not a host name or address"},
        {"watch.3 = tcp 10.0.0.5", "1: tcp \"10.0.0.5\" has no port: give HOST:PORT, or [ADDRESS]:PORT for IPv6"},
        {"watch.3 = tcp 10.0.0.5:65536", "1: tcp \"10.0.0.5:65536\": port \"65536\" is not a number from 1 to 65535"},
        {"watch.3 = tcp 10.0.0.5:0", "1: tcp \"10.0.0.5:0\": port \"0\" is not a number from 1 to 65535"},
        {"watch.3 = tcp fd00::5:22", "1: tcp \"fd00::5:22\": an IPv6 address goes in brackets, as [ADDRESS]:PORT"},
        {"watch.3 = tcp [fd00::5]", "1: tcp \"[fd00::5]\" has no port: give HOST:PORT, or [ADDRESS]:PORT for IPv6"},
        {"watch.3 = http ftp://10.0.0.7/", "1: http \"ftp://10.0.0.7/\" is not an http:// or https:// URL"},
        {"watch.3 = http http:///x", "1: http \"http:///x\" has no host name or address"},
        {"watch.3 = http http://10.0.0.7:99999/", "1: http \"http://10.0.0.7:99999/\": port \"99999\" is not a "
                                                 "number from 1 to 65535"},
        {"interval = 30", "1: unknown key \"interval\": give watch.PORT, interval_seconds, timeout_seconds, "
                          "failures, off_seconds, grace_seconds, max_cycles or recovered_checks"},
        {"interval_seconds = 0", "1: interval_seconds \"0\" is not a whole number from 1 to 86400"},
        {"off_seconds = 86401", "1: off_seconds \"86401\" is not a whole number from 1 to 86400"},
        {"grace_seconds = -1", "1: grace_seconds \"-1\" is not a whole number from 0 to 86400"},
        {"failures = 101", "1: failures \"101\" is not a whole number from 1 to 100"},
        {"max_cycles = 0", "1: max_cycles \"0\" is not a whole number from 1 to 100"},
        {"max_cycles =", "1: max_cycles \"\" is not a whole number from 1 to 100"},
        {"recovered_checks = 0", "1: recovered_checks \"0\" is not a whole number from 1 to 100"},
        {"recovered_checks = 101", "1: recovered_checks \"101\" is not a whole number from 1 to 100"},
        {"timeout_seconds = 1.5", "1: timeout_seconds \"1.5\" is not a whole number from 1 to 86400"},
        {"interval_seconds = 10\ntimeout_seconds = 10", "2: timeout_seconds 10 is not below interval_seconds 10"},
        {"interval_seconds = 3", "1: timeout_seconds 3 is not below interval_seconds 3"},
    };
    for (const Case& c : cases) {
        const std::string path = folder.file("faulty.conf", c.text + "\n");
        const ProgramRun check = runCommand({program("veltrane_watch"), "--config", path, "--check"}, std::nullopt, NAMES);
        EXPECT_EQ(check.status, 255) << c.text;
        EXPECT_THAT(lines(check.out), ElementsAre(path + ":" + c.reason)) << c.text;
    }
    // A start refuses the same before it opens the bus or writes its state.
    box.bus().clearLog();
    const std::string path = folder.file("faulty.conf", "watch.3 = tcp 10.0.0.5\n");
    const ProgramRun start = runCommand(watchArgs(path), std::nullopt, NAMES);
    EXPECT_EQ(start.status, 255);
    EXPECT_THAT(lines(start.out), ElementsAre(path + ":1: tcp \"10.0.0.5\" has no port: give HOST:PORT, or "
                                                     "[ADDRESS]:PORT for IPv6"));
    EXPECT_THAT(settledLog(), IsEmpty());
    EXPECT_FALSE(std::ifstream(statePath()).good());
    const ProgramRun missing = runCommand({program("veltrane_watch"), "--config", folder.path() + "/none", "--check"});
    EXPECT_EQ(missing.status, 255);
    EXPECT_THAT(lines(missing.out), ElementsAre(folder.path() + "/none: missing"));
}

// A "#" is a comment only at the start of a line or after white space: a
// URL keeps its fragment, and a name cannot hold one, so it is refused.
TEST_F(WatchTest, AHashInsideAValueIsNeverCutOff) {
    const std::string path = folder.file("watch.conf", "watch.3 = http http://127.0.0.1:8080/a#b  # the router\n");
    const ProgramRun run = runCommand({program("veltrane_watch"), "--config", path, "--check"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_THAT(lines(run.out), ElementsAre("port 3: http http://127.0.0.1:8080/a#b"));

    const ProgramRun named = runCommand({program("veltrane_watch"), "--config", path, "--check"}, std::nullopt,
                                        "port1 = a#b\n");
    EXPECT_EQ(named.status, 255);
    EXPECT_THAT(lines(named.out), ElementsAre("/etc/veltrane-names.conf:1: \"a#b\" is not a name (a lower-case letter, "
                                              "then lower-case letters, digits, - or _, at most 32)"));
}
