// veltrane_mqtt's configuration on small files.
#include "mqtt/MqttConfig.h"
#include "support/ScratchFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string CERTIFICATE = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

class MqttConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder.path().empty());
        password = folder.file("password", "s3cret\nsecond line\n");
        ::chmod(password.c_str(), 0640);
        open = folder.file("open-password", "s3cret\n");
        ::chmod(open.c_str(), 0644);
        key = folder.file("client.key", "-----BEGIN PRIVATE KEY-----\nMIGH\n-----END PRIVATE KEY-----\n");
        nul = folder.file("nul-password", std::string("s3c\0ret\n", 8));
        ::chmod(nul.c_str(), 0600);
        ca = folder.file("ca.crt", CERTIFICATE);
    }
    // The configuration file's text through the loader.
    bool load(const std::string& text, MqttConfig& config, std::string& reason) {
        path = folder.file("mqtt.conf", text);
        OutputNames names;
        return loadMqttConfig(path, folder.path() + "/names.conf", config, names, reason);
    }

    ScratchFolder folder;
    std::string path, password, open, ca, key, nul;
};

TEST_F(MqttConfigTest, DefaultsAndEveryKey) {
    MqttConfig config;
    std::string reason;
    ASSERT_TRUE(load("device_id = box\n", config, reason)) << reason;
    EXPECT_EQ(config.host, "localhost");
    EXPECT_EQ(config.port, 1883);
    EXPECT_EQ(config.baseTopic, "veltrane/box");
    EXPECT_EQ(config.discoveryPrefix, "homeassistant");
    EXPECT_TRUE(config.discovery);
    EXPECT_EQ(config.pollSeconds, 5);
    EXPECT_EQ(config.voltageSeconds, 60);
    EXPECT_EQ(config.guardState, "/var/lib/veltrane/guard.state");
    EXPECT_EQ(config.commandMaxAgeSeconds, 10);
    EXPECT_FALSE(config.tls());
    ASSERT_TRUE(load("device_id = box\ncommand_max_age_seconds = 3\n", config, reason)) << reason;
    EXPECT_EQ(config.commandMaxAgeSeconds, 3);

    ASSERT_TRUE(load("device_id = box\ntls_ca_file = " + ca + "\n", config, reason)) << reason;
    EXPECT_EQ(config.port, 8883) << "the TLS default";
    // A system's CA bundle, such as Debian's of some 210 KiB; past 1 MiB a
    // file is no bundle.
    std::string certificates;
    while (certificates.size() < 300 * 1024) certificates += CERTIFICATE;
    const std::string bundle = folder.file("bundle.crt", certificates);
    EXPECT_TRUE(load("device_id = box\ntls_ca_file = " + bundle + "\n", config, reason)) << reason;
    const std::string huge = folder.file("huge.crt", CERTIFICATE + std::string(1024 * 1024, '\n'));
    EXPECT_FALSE(load("device_id = box\ntls_ca_file = " + huge + "\n", config, reason));
    EXPECT_EQ(reason, path + ":2: tls_ca_file " + huge + ": too large (more than 1024 KiB)");

    const std::string all = "host = broker.example\nport = 1884\nusername = box7\npassword_file = " + password +
                            "\ntls_ca_file = " + ca + "\ntls_cert_file = " + ca + "\ntls_key_file = " + ca +
                            "\ndevice_id = box-7_a\nbase_topic = site/boxes/7\ndiscovery_prefix = ha\n"
                            "discovery = no\npoll_seconds = 1\nvoltage_seconds = 86400\nguard_state = /srv/guard.state\n";
    ASSERT_TRUE(load(all, config, reason)) << reason;
    EXPECT_EQ(config.host, "broker.example");
    EXPECT_EQ(config.port, 1884);
    EXPECT_EQ(config.username, "box7");
    EXPECT_EQ(config.password, "s3cret") << "the first line alone";
    EXPECT_EQ(config.deviceId, "box-7_a");
    EXPECT_EQ(config.baseTopic, "site/boxes/7");
    EXPECT_EQ(config.discoveryPrefix, "ha");
    EXPECT_FALSE(config.discovery);
    EXPECT_EQ(config.pollSeconds, 1);
    EXPECT_EQ(config.voltageSeconds, 86400);
    EXPECT_EQ(config.guardState, "/srv/guard.state");
    for (const std::string& line : describeConfig(config)) EXPECT_THAT(line, Not(HasSubstr("s3cret")));
    EXPECT_THAT(describeConfig(config),
                ElementsAre("broker: broker.example port 1884, TLS verified against " + ca + ", client certificate " +
                                ca + " with key " + ca,
                            "login: box7, password from " + password, "device_id: box-7_a",
                            "base_topic: site/boxes/7", "discovery: no", "poll_seconds: 1",
                            "voltage_seconds: 86400", "command_max_age_seconds: 10"));
}

TEST_F(MqttConfigTest, RefusesWithTheFileAndLine) {
    struct Case {
        std::string text;
        std::string reason;  // after "FILE:"
    };
    const Case cases[] = {
        {"hostname = x\n", "1: unknown key \"hostname\": give host, port, username, password_file, tls_ca_file, "
                           "tls_cert_file, tls_key_file, device_id, base_topic, discovery_prefix, discovery, "
                           "poll_seconds, voltage_seconds, guard_state, command_max_age_seconds, pwm_entity or "
                           "jitter"},
        {"pwm_entity = switch\n", "1: pwm_entity \"switch\" is neither number nor light"},
        {"jitter = off\n", "1: jitter \"off\" is neither yes nor no"},
        {"\nport = 0\n", "2: port \"0\" is not a whole number from 1 to 65535"},
        {"port = 65536\n", "1: port \"65536\" is not a whole number from 1 to 65535"},
        {"port = 18 83\n", "1: port \"18 83\" is not a whole number from 1 to 65535"},
        {"port =\n", "1: port has no value"},
        {"port = +1883\n", "1: port \"+1883\" is not a whole number from 1 to 65535"},
        {"port = -1\n", "1: port \"-1\" is not a whole number from 1 to 65535"},
        {"command_max_age_seconds = 0\n", "1: command_max_age_seconds \"0\" is not a whole number from 1 to 86400"},
        {"host = a b\n", "1: host \"a b\" holds white space"},
        {"device_id = Box\n", "1: device_id \"Box\" is not 1 to 32 of a-z, 0-9, \"_\" and \"-\""},
        {"device_id = " + std::string(33, 'a') + "\n", "1: device_id \"" + std::string(33, 'a').substr(0, 40) +
                                                          "\" is not 1 to 32 of a-z, 0-9, \"_\" and \"-\""},
        {"device_id = a/b\n", "1: device_id \"a/b\" is not 1 to 32 of a-z, 0-9, \"_\" and \"-\""},
        {"base_topic = a/+/b\n", "1: base_topic \"a/+/b\" holds a wildcard (+ or #)"},
        {"base_topic = /a\n", "1: base_topic \"/a\" has an empty level (a \"/\" at an end or doubled)"},
        {"base_topic = a//b\n", "1: base_topic \"a//b\" has an empty level (a \"/\" at an end or doubled)"},
        {"discovery_prefix = $SYS\n", "1: discovery_prefix \"$SYS\" starts with \"$\", which the broker keeps for itself"},
        {"discovery = true\n", "1: discovery \"true\" is neither yes nor no"},
        {"poll_seconds = 0\n", "1: poll_seconds \"0\" is not a whole number from 1 to 86400"},
        {"voltage_seconds = 1.5\n", "1: voltage_seconds \"1.5\" is not a whole number from 1 to 86400"},
        {"tls_ca_file = " + ca + "\ntls_cert_file = " + ca + "\n", "2: tls_cert_file needs tls_key_file"},
        {"tls_ca_file = " + ca + "\n\ntls_key_file = " + ca + "\n", "3: tls_key_file needs tls_cert_file"},
        {"tls_cert_file = " + ca + "\ntls_key_file = " + ca + "\n", "1: a client certificate needs TLS: set tls_ca_file"},
        {"tls_ca_file = /nonexistent/ca.crt\n", "1: tls_ca_file /nonexistent/ca.crt: missing"},
        {"tls_ca_file = /\n", "1: tls_ca_file /: not a regular file (a directory)"},
        {"tls_ca_file = " + key + "\n", "1: tls_ca_file " + key + " holds a private key: give the CA's certificate"},
        {"tls_ca_file = " + password + "\n", "1: tls_ca_file " + password + " holds no certificate (-----BEGIN CERTIFICATE-----)"},
        {"username = u\npassword_file = " + nul + "\n", "2: password_file " + nul + ": its first line holds a NUL byte"},
        {"password_file = " + password + "\n", "1: password_file needs username"},
        {"username = u\npassword_file = /nonexistent\n", "2: password_file /nonexistent: missing"},
        {"username = u\npassword_file = " + open + "\n",
         "2: password_file " + open + " may be read by others (mode 0644): chmod o-r " + open},
        {"port = 1\nport = 2\n", "2: port is given twice (first on line 3)"},
    };
    for (const Case& c : cases) {
        MqttConfig config;
        config.host = "untouched";
        std::string reason;
        EXPECT_FALSE(load("# the box\n# a comment first\n" + c.text, config, reason)) << c.text;
        // The two lines above come first.
        const size_t colon = c.reason.find(':');
        const std::string expected =
            path + ":" + std::to_string(std::stoul(c.reason.substr(0, colon)) + 2) + c.reason.substr(colon);
        EXPECT_EQ(reason, expected);
        EXPECT_EQ(config.host, "untouched") << c.text;
    }

    const std::string empty = folder.file("empty-password", "\n");
    ::chmod(empty.c_str(), 0600);
    MqttConfig config;
    std::string reason;
    EXPECT_FALSE(load("username = u\npassword_file = " + empty + "\n", config, reason));
    EXPECT_EQ(reason, path + ":2: password_file " + empty + ": its first line is empty");
    OutputNames names;
    EXPECT_FALSE(loadMqttConfig(folder.path() + "/absent.conf", folder.path() + "/names.conf", config, names, reason));
    EXPECT_EQ(reason, folder.path() + "/absent.conf: missing");
}

TEST_F(MqttConfigTest, WarnsOfAPasswordInTheClearBeyondThisMachine) {
    struct Case {
        std::string lines;
        bool warned;
    };
    const std::string login = "username = u\npassword_file = " + password + "\n";
    const Case cases[] = {
        {login + "host = broker.example\n", true},
        {login + "host = 192.168.1.5\n", true},
        {login + "host = ::2\n", true},
        {login + "host = localhost\n", false},
        {login + "host = 127.0.0.1\n", false},
        {login + "host = 127.200.3.4\n", false},
        {login + "host = ::1\n", false},
        {login + "host = broker.example\ntls_ca_file = " + ca + "\n", false},
        {"username = u\nhost = broker.example\n", false},
    };
    for (const Case& c : cases) {
        MqttConfig config;
        std::string reason;
        ASSERT_TRUE(load("device_id = box\n" + c.lines, config, reason)) << reason;
        const auto warnings = configWarnings(config);
        if (c.warned)
            EXPECT_THAT(warnings, ElementsAre("Warning: the password for " + config.host +
                                              " travels unencrypted: set tls_ca_file to use TLS"));
        else
            EXPECT_THAT(warnings, ElementsAre()) << c.lines;
    }
}

TEST_F(MqttConfigTest, DerivesAStableDeviceIdFromTheMachine) {
    MqttConfig first, second;
    std::string reason;
    if (!load("", first, reason)) GTEST_SKIP() << "this machine gives no machine id: " << reason;
    ASSERT_TRUE(load("", second, reason)) << reason;
    EXPECT_THAT(first.deviceId, ::testing::MatchesRegex("[0-9a-f]{16}"));
    EXPECT_EQ(first.deviceId, second.deviceId);
    EXPECT_EQ(first.baseTopic, "veltrane/" + first.deviceId);
}

}  // namespace
