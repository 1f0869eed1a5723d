// veltrane_mqtt end to end: the program against the simulated box and a
// real mosquitto broker of the test's own.
#include "HomeAssistantView.h"
#include "support/BoxFixture.h"
#include "support/LockHolder.h"
#include "support/MqttBroker.h"
#include "support/NotifySocket.h"
#include "support/RunningProgram.h"
#include "support/ScratchFolder.h"

#include "common/BoxWiring.h"
#include "common/Version.h"
#include "sim/Launch.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

constexpr std::chrono::seconds PATIENCE{20};

// How often what occurs in text.
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// veltrane_mqtt running in the background; its lines are read as they come.
class Bridge : public RunningProgram {
public:
    // names: what it sees as /etc/veltrane-names.conf.
    explicit Bridge(const std::string& configPath, std::optional<std::string> names = std::nullopt)
        : RunningProgram({program("veltrane_mqtt"), "--config", configPath}, std::move(names)) {}
    // How often a line holding text has come.
    size_t count(const std::string& text) { return occurrences(output(), text); }
};

// The bus lock taken as another program takes it, until release(): by a
// process started as the programs are, so that the bridge can name it
// for an ordinary user too.
class HeldLock {
public:
    bool held() const { return holder_ && holder_->pid() > 0; }
    void release() { holder_.reset(); }

private:
    std::optional<LockHolder> holder_{std::in_place, "veltrane-test-holder"};
};

// The CPU time a process has used so far, in clock ticks, from /proc.
long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command's name, which may hold spaces, in brackets.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int n = 3; fields >> field; ++n) {
        if (n == 14) utime = std::stol(field);
        if (n == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

class VeltraneMqttTest : public BoxFixture {
protected:
    void SetUp() override {
        BoxFixture::SetUp();
        ASSERT_EQ(broker.error(), "");
        // The controller woken, every output off, as after a boot.
        ASSERT_EQ(runCommand({program("veltrane_init")}, "0:0:0:0:0:0\n").status, 0);
        ASSERT_TRUE(owner.connect({"veltrane/#", "homeassistant/#"})) << owner.error();
    }

    // A configuration for the test broker, logged in as box; more lines after.
    // The guard's state file is the test's own, and missing until a test
    // runs the guard.
    std::string config(const std::string& more = "", const std::string& user = "box", int port = 0) {
        const std::string passwordFile = broker.folder().file(user + ".password", testPassword(user) + "\n");
        ::chmod(passwordFile.c_str(), 0600);
        return broker.folder().file("bridge.conf", "host = 127.0.0.1\nport = " + std::to_string(port ? port : broker.port()) +
                                                       "\nusername = " + user + "\npassword_file = " + passwordFile +
                                                       "\ndevice_id = " + user + "\nguard_state = " + guardState() +
                                                       "\n" + more);
    }
    std::string guardState() const { return broker.folder().path() + "/guard.state"; }

    // The bridge started, connected and with its first states out.
    std::unique_ptr<Bridge> online(const std::string& configPath, std::optional<std::string> names = std::nullopt) {
        auto bridge = std::make_unique<Bridge>(configPath, std::move(names));
        EXPECT_TRUE(owner.waitFor("veltrane/box/availability", "online")) << bridge->output();
        EXPECT_TRUE(owner.waitFor("veltrane/box/controller/state", "running")) << bridge->output();
        return bridge;
    }

    // What a Home Assistant that starts now shows: from the retained
    // messages alone, each entity's state by its entity id.
    std::map<std::string, std::string> homeAssistant(HomeAssistantView* whole = nullptr) {
        MqttPeer late(broker, OWNER_USER);
        EXPECT_TRUE(late.connect({"veltrane/#", "homeassistant/#"})) << late.error();
        HomeAssistantView view = homeAssistantView(late.messages());
        EXPECT_THAT(view.faults, ElementsAre());
        std::map<std::string, std::string> shown;
        for (const auto& [id, entity] : view.entities) shown[id] = entity.shown;
        if (whole) *whole = std::move(view);
        return shown;
    }

    // The transfers that crossed the bus while work ran.
    std::vector<std::string> transfersOf(const std::function<void()>& work) {
        box.bus().clearLog();
        work();
        return transfers();
    }

    MqttBroker broker;
    MqttPeer owner{broker, OWNER_USER};
};

TEST_F(VeltraneMqttTest, CommandsSwitchTheChipAndTheStateIsWhatWasReadBack) {
    auto bridge = online(config("poll_seconds = 3600\nvoltage_seconds = 3600\n"));
    struct Case {
        const char* topic;
        const char* payload;
        std::vector<std::string> port;  // veltrane_port's arguments for the same
        uint8_t channel;
        sim::ChannelState::Mode mode;
        uint16_t offCount;
        const char* state;
    };
    using Mode = sim::ChannelState::Mode;
    const Case cases[] = {
        {"port1", "ON", {"1", "on"}, 0, Mode::FullOn, 0, "ON"},
        {"port4", "ON", {"4", "on"}, 3, Mode::FullOn, 0, "ON"},
        {"port1", "OFF", {"1", "off"}, 0, Mode::FullOff, 0, "OFF"},
        {"pwm1", "50", {"pwm1", "50"}, 4, Mode::Pwm, 2048, "50.0"},
        {"pwm2", "25.9%", {"pwm2", "25.9%"}, 5, Mode::Pwm, 1024, "25.0"},
        {"pwm1", "100", {"pwm1", "100"}, 4, Mode::FullOn, 0, "100.0"},
        {"pwm1", "0", {"pwm1", "0"}, 4, Mode::FullOff, 0, "0.0"},
    };
    for (const Case& c : cases) {
        const std::string base = std::string("veltrane/box/") + c.topic;
        // What veltrane_port and then veltrane_status --no-voltage send for the same.
        std::vector<std::string> args = {program("veltrane_port")};
        args.insert(args.end(), c.port.begin(), c.port.end());
        std::vector<std::string> expected = transfersOf([&] { runCommand(args); });
        // Then the readback of what the command changed alone: the channel's
        // four registers and MODE1, as veltrane_status reads them.
        const std::vector<std::string> reading =
            transfersOf([&] { runCommand({program("veltrane_status"), "--no-voltage"}); });
        for (const int reg : {6 + 4 * c.channel, 7 + 4 * c.channel, 8 + 4 * c.channel, 9 + 4 * c.channel, 0}) {
            char command[16];
            std::snprintf(command, sizeof command, "cmd 0x%02x ", reg);
            for (const std::string& transfer : reading)
                if (transfer.find(command) != std::string::npos) expected.push_back(transfer);
        }
        // Back as it was before the command.
        std::vector<std::string> undo = {program("veltrane_port"), c.port[0], c.port[0].rfind("pwm", 0) == 0 ? "0" : "off"};
        if (c.state == std::string("OFF")) undo.back() = "on";
        runCommand(undo);
        owner.settle();

        const std::vector<std::string> made = transfersOf([&] {
            owner.publish(base + "/set", c.payload);
            EXPECT_TRUE(owner.waitFor(base + "/state", c.state)) << c.topic << " " << c.payload;
        });
        EXPECT_EQ(made, expected) << c.topic << " " << c.payload;
        const sim::ChannelState state = channel(c.channel);
        EXPECT_EQ(state.mode, c.mode) << c.topic << " " << c.payload;
        if (c.mode == Mode::Pwm) {
            EXPECT_EQ(state.offCount, c.offCount);
        }
        const auto last = owner.last(base + "/state");
        ASSERT_TRUE(last);
        EXPECT_TRUE(last->retained) << c.topic;
    }
    EXPECT_THAT(bridge->output(), AllOf(HasSubstr("port1/set \"ON\": switching port 1 on"),
                                        HasSubstr("pwm1/set \"50\": setting pwm1 to 50 % (level 2048)")));
}

TEST_F(VeltraneMqttTest, BusFailuresAreLoggedAndTheStateIsWhatTheChipHas) {
    auto bridge = online(config("poll_seconds = 3600\nvoltage_seconds = 3600\n"));
    // The first of the four register writes fails; the driver still makes the others.
    box.bus().failTransfer(1);
    owner.publish("veltrane/box/port1/set", "ON");
    ASSERT_TRUE(bridge->waitForLine("port 1: ")) << bridge->output();
    const bool on = channel(0).mode == sim::ChannelState::Mode::FullOn;
    EXPECT_TRUE(owner.waitFor("veltrane/box/port1/state", on ? "ON" : "OFF"));

    // A controller that stops answering: its state says so, the reading's
    // failure is logged once, and both come back.
    box.bus().setAbsent(sim::Chip::Pca9685, true);
    owner.publish("veltrane/box/port2/set", "ON");
    owner.publish("veltrane/box/port2/set", "OFF");
    EXPECT_TRUE(owner.waitFor("veltrane/box/controller/state", "unavailable"));
    EXPECT_TRUE(bridge->waitForLine("port 2: No answer from 0x40")) << bridge->output();
    EXPECT_TRUE(bridge->waitForLine("Cannot read the box back: No answer from 0x40")) << bridge->output();
    box.bus().setAbsent(sim::Chip::Pca9685, false);
    owner.publish("veltrane/box/port2/set", "ON");
    EXPECT_TRUE(owner.waitFor("veltrane/box/controller/state", "running"));
    EXPECT_TRUE(owner.waitFor("veltrane/box/port2/state", "ON"));
    EXPECT_TRUE(bridge->waitForLine("The box reads back again"));
    const std::string out = bridge->output();
    EXPECT_EQ(out.find("Cannot read the box back"), out.rfind("Cannot read the box back")) << out;
}

TEST_F(VeltraneMqttTest, RefusedPayloadsTouchNothing) {
    auto bridge = online(config("poll_seconds = 3600\nvoltage_seconds = 3600\n"));
    struct Case {
        const char* topic;
        std::string payload;
        std::string logged;
    };
    const Case cases[] = {
        {"port1", "on", "Refused port1/set \"on\": a power port takes ON or OFF"},
        {"port1", "1", "Refused port1/set \"1\": a power port takes ON or OFF"},
        {"port1", "ON ", "Refused port1/set \"ON \": a power port takes ON or OFF"},
        {"port1", "", "Refused port1/set \"\": the payload is empty"},
        {"port2", std::string(5000, 'O'), "Refused port2/set \"" + std::string(40, 'O') + "...\": the payload is too long (5000 bytes)"},
        {"port2", "\xff\xfe\x1b[2J", "Refused port2/set \"\\xff\\xfe\\x1b[2J\": a power port takes ON or OFF"},
        {"pwm1", "101", "Refused pwm1/set \"101\": a PWM output takes a percentage from 0 to 100 (50, 50.0, 50%)"},
        {"pwm1", "-1", "Refused pwm1/set \"-1\": a PWM output takes a percentage"},
        {"pwm1", "1e2", "Refused pwm1/set \"1e2\": a PWM output takes a percentage"},
        {"pwm1", "0x20", "Refused pwm1/set \"0x20\": a PWM output takes a percentage"},
        {"pwm2", std::string("50\0 junk", 8), "Refused pwm2/set \"50\\x00 junk\": a PWM output takes a percentage"},
        {"pwm2", "ON", "Refused pwm2/set \"ON\": a PWM output takes a percentage"},
        // Nothing before or after the number, no sign, no more than 100.
        {"pwm1", " 30", "Refused pwm1/set \" 30\": a PWM output takes a percentage"},
        {"pwm1", "\n\t31", "Refused pwm1/set \"\\n\\t31\": a PWM output takes a percentage"},
        {"pwm1", "+32", "Refused pwm1/set \"+32\": a PWM output takes a percentage"},
        {"pwm1", "-0.5", "Refused pwm1/set \"-0.5\": a PWM output takes a percentage"},
        {"pwm1", "33 ", "Refused pwm1/set \"33 \": a PWM output takes a percentage"},
        {"pwm1", "50.", "Refused pwm1/set \"50.\": a PWM output takes a percentage"},
        {"pwm1", "100.5", "Refused pwm1/set \"100.5\": a PWM output takes a percentage"},
        {"pwm1", "%", "Refused pwm1/set \"%\": a PWM output takes a percentage"},
    };
    for (const Case& c : cases) {
        const std::string base = std::string("veltrane/box/") + c.topic;
        const size_t states = owner.on(base + "/state").size();
        const std::vector<std::string> made = transfersOf([&] {
            owner.publish(base + "/set", c.payload);
            EXPECT_TRUE(bridge->waitForLine(c.logged)) << bridge->output();
        });
        EXPECT_THAT(made, ElementsAre()) << c.logged;
        owner.settle();
        EXPECT_EQ(owner.on(base + "/state").size(), states) << c.logged;
    }
    for (uint8_t n = 0; n < 6; ++n) EXPECT_EQ(channel(n).mode, sim::ChannelState::Mode::FullOff);
}

TEST_F(VeltraneMqttTest, RetainedCommandsAreNeverCarriedOut) {
    // Left on the broker before the bridge starts, and sent while it runs.
    owner.publish("veltrane/box/port2/set", "ON", true);
    auto bridge = online(config("poll_seconds = 3600\nvoltage_seconds = 3600\n"));
    EXPECT_TRUE(bridge->waitForLine("Ignored port2/set \"ON\": it is retained")) << bridge->output();
    owner.publish("veltrane/box/port3/set", "ON", true);
    EXPECT_TRUE(bridge->waitForLine("Ignored port3/set \"ON\": it is retained")) << bridge->output();
    EXPECT_EQ(channel(1).mode, sim::ChannelState::Mode::FullOff);
    EXPECT_EQ(channel(2).mode, sim::ChannelState::Mode::FullOff);
    EXPECT_EQ(owner.last("veltrane/box/port2/state")->payload, "OFF");
    owner.publish("veltrane/box/port2/set", "", true);
    owner.publish("veltrane/box/port3/set", "", true);
}

TEST_F(VeltraneMqttTest, ChangesMadeBesideItAppearWithinAPoll) {
    auto bridge = online(config("poll_seconds = 1\n"));
    ASSERT_TRUE(owner.waitFor("veltrane/box/port3/state", "OFF"));
    ASSERT_EQ(runCommand({program("veltrane_port"), "3", "on"}).status, 0);
    EXPECT_TRUE(owner.waitFor("veltrane/box/port3/state", "ON"));
    ASSERT_EQ(runCommand({program("veltrane_port"), "pwm2", "75"}).status, 0);
    EXPECT_TRUE(owner.waitFor("veltrane/box/pwm2/state", "75.0"));
    // A sleeping controller drives every output off.
    ASSERT_EQ(runCommand({program("veltrane_port"), "1", "on"}).status, 0);
    EXPECT_TRUE(owner.waitFor("veltrane/box/port1/state", "ON"));
    box.bus().withChips([](sim::Pca9685Chip& chip, sim::Mcp3421Chip&) {
        auto registers = chip.registers();
        registers[0x00] |= 0x10;  // MODE1's SLEEP
        chip.setRegisters(registers);
        return 0;
    });
    EXPECT_TRUE(owner.waitFor("veltrane/box/controller/state", "sleeping"));
    EXPECT_TRUE(owner.waitFor("veltrane/box/port1/state", "OFF"));
    EXPECT_TRUE(owner.waitFor("veltrane/box/pwm2/state", "0.0"));
}

TEST_F(VeltraneMqttTest, PublishesTheStatesAndDiscoveryRetained) {
    box.setInputVoltage(12.34);
    auto bridge = online(config(), "port1 = router\n");
    ASSERT_TRUE(owner.waitFor("veltrane/box/voltage/state", "12.34"));
    // A peer that comes later gets every state from the broker alone.
    MqttPeer late(broker, OWNER_USER);
    ASSERT_TRUE(late.connect({"veltrane/box/+/state", "veltrane/box/+/availability", "veltrane/box/availability",
                              "homeassistant/#"}));
    for (const char* object : {"port1", "port2", "port3", "port4"})
        EXPECT_EQ(late.last(std::string("veltrane/box/") + object + "/state")->payload, "OFF");
    EXPECT_EQ(late.last("veltrane/box/pwm1/state")->payload, "0.0");
    EXPECT_EQ(late.last("veltrane/box/availability")->payload, "online");
    for (const char* part : {"controller", "voltage"})
        EXPECT_EQ(late.last(std::string("veltrane/box/") + part + "/availability")->payload, "online") << part;
    EXPECT_TRUE(late.last("veltrane/box/voltage/state")->retained);

    struct Entity {
        std::string component;
        std::string object;
        std::string part;  // the availability topic's beside the bridge's
        std::map<std::string, nlohmann::json> keys;
    };
    const nlohmann::json absent;
    const Entity entities[] = {
        {"switch", "port1", "controller",
         {{"name", "router"}, {"device_class", "outlet"}, {"payload_on", "ON"}, {"payload_off", "OFF"},
          {"command_topic", "veltrane/box/port1/set"}, {"entity_category", absent}}},
        {"switch", "port4", "controller", {{"name", "port 4"}, {"command_topic", "veltrane/box/port4/set"}}},
        {"number", "pwm1", "controller",
         {{"min", 0}, {"max", 100}, {"step", 1}, {"unit_of_measurement", "%"}, {"command_topic", "veltrane/box/pwm1/set"},
          {"device_class", absent}}},
        {"number", "pwm2", "controller", {{"command_topic", "veltrane/box/pwm2/set"}}},
        {"sensor", "voltage", "voltage",
         {{"device_class", "voltage"}, {"unit_of_measurement", "V"}, {"state_class", "measurement"},
          {"entity_category", absent}, {"command_topic", absent}}},
        {"binary_sensor", "controller", "controller",
         {{"device_class", "running"}, {"payload_on", "running"}, {"payload_off", "sleeping"},
          {"entity_category", "diagnostic"}}},
        {"binary_sensor", "guard", "guard",
         {{"name", "loads shed"}, {"device_class", "problem"}, {"payload_on", "ON"}, {"payload_off", "OFF"},
          {"json_attributes_topic", "veltrane/box/guard/attributes"}, {"entity_category", absent}}},
    };
    for (const Entity& entity : entities) {
        const std::string id = "veltrane_box_" + entity.object;
        // The node is the device id, so that the broker's ACL lets each box
        // write its own; the object is the unique id.
        const auto message = late.last("homeassistant/" + entity.component + "/box/" + id + "/config");
        ASSERT_TRUE(message) << entity.object;
        EXPECT_TRUE(message->retained);
        const auto json = nlohmann::json::parse(message->payload, nullptr, false);
        ASSERT_FALSE(json.is_discarded()) << message->payload;
        EXPECT_EQ(json.value("unique_id", ""), id);
        EXPECT_EQ(json.value("default_entity_id", ""), entity.component + "." + id);
        EXPECT_EQ(json.value("object_id", ""), id);
        EXPECT_EQ(json.value("state_topic", ""), "veltrane/box/" + entity.object + "/state");
        EXPECT_FALSE(json.contains("availability_topic")) << "not beside an availability list";
        EXPECT_EQ(json.value("availability_mode", ""), "all");
        EXPECT_EQ(json.value("availability", nlohmann::json()),
                  nlohmann::json::parse(R"([{"topic": "veltrane/box/availability", "payload_available": "online",
                                              "payload_not_available": "offline"},
                                            {"topic": "veltrane/box/)" + entity.part + R"(/availability",
                                              "payload_available": "online", "payload_not_available": "offline"}])"));
        EXPECT_TRUE(json.contains("name"));
        for (const auto& [key, value] : entity.keys) EXPECT_EQ(json.value(key, nlohmann::json()), value) << key;
        const auto& device = json.at("device");
        EXPECT_EQ(device.at("identifiers"), nlohmann::json::array({"veltrane_box"}));
        EXPECT_EQ(device.at("sw_version"), VELTRANE_VERSION);
        EXPECT_TRUE(device.contains("name"));
        EXPECT_EQ(json.value("origin", nlohmann::json()),
                  nlohmann::json({{"name", "veltrane"}, {"sw_version", VELTRANE_VERSION}}));
    }

    // Home Assistant coming back asks for them again.
    const std::string port1 = "homeassistant/switch/box/veltrane_box_port1/config";
    const size_t before = late.on(port1).size();
    owner.publish("homeassistant/status", "online");
    ASSERT_TRUE(bridge->waitForLine("Home Assistant is online")) << broker.log();
    late.settle();
    late.pump(std::chrono::milliseconds(200));
    EXPECT_GT(late.on(port1).size(), before);
    // A burst of them brings the configurations at most once a second.
    const size_t lines = bridge->count("Home Assistant is online");
    const auto burst = std::chrono::steady_clock::now();
    for (int n = 0; n < 200; ++n) owner.publish("homeassistant/status", "online");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - burst);
    EXPECT_LE(bridge->count("Home Assistant is online") - lines, static_cast<size_t>(seconds.count()) + 1)
        << bridge->output();

    // Without discovery, the configurations published before are removed.
    bridge->signal(SIGTERM);
    EXPECT_EQ(bridge->wait(), 0);
    auto without = online(config("discovery = no\n"));
    EXPECT_TRUE(owner.waitFor(port1, ""));
    EXPECT_TRUE(owner.waitFor("homeassistant/binary_sensor/box/veltrane_box_guard/config", ""));
    MqttPeer after(broker, OWNER_USER);
    ASSERT_TRUE(after.connect({"homeassistant/#"}));
    EXPECT_THAT(after.messages(), Not(Contains(Field(&MqttMessage::topic, StartsWith("homeassistant/")))));
}

// Every entity of box "box" with what Home Assistant shows: the power ports
// and PWM outputs, the controller, the voltage and the guard.
std::map<std::string, std::string> shownAs(const std::string& ports, const std::string& pwm,
                                           const std::string& controller, const std::string& voltage,
                                           const std::string& guard) {
    std::map<std::string, std::string> shown;
    for (const auto& output : box::OUTPUTS) {
        const bool port = output.kind == box::OutputKind::PowerPort;
        shown[std::string(port ? "switch" : "number") + ".veltrane_box_" + output.key] = port ? ports : pwm;
    }
    shown["binary_sensor.veltrane_box_controller"] = controller;
    shown["sensor.veltrane_box_voltage"] = voltage;
    shown["binary_sensor.veltrane_box_guard"] = guard;
    return shown;
}

TEST_F(VeltraneMqttTest, HomeAssistantShowsAPartThatCannotBeReadAsUnavailable) {
    box.setInputVoltage(12.34);
    struct Case {
        sim::Chip absent;
        std::map<std::string, std::string> shown;
        const char* part;  // whose availability comes back
    };
    const Case cases[] = {
        {sim::Chip::Pca9685, shownAs("unavailable", "unavailable", "unavailable", "12.34", "unavailable"), "controller"},
        {sim::Chip::Mcp3421, shownAs("off", "0.0", "on", "unavailable", "unavailable"), "voltage"},
    };
    for (const Case& c : cases) {
        const std::string part = c.part;
        // An earlier run's states, left retained on the broker.
        owner.publish("veltrane/box/port3/state", "ON", true);
        owner.publish("veltrane/box/voltage/state", "11.00", true);
        box.bus().setAbsent(c.absent, true);
        Bridge bridge(config("poll_seconds = 1\nvoltage_seconds = 1\n"));
        ASSERT_TRUE(owner.waitFor("veltrane/box/availability", "online")) << bridge.output();
        EXPECT_EQ(homeAssistant(), c.shown) << part;
        // Nor does the earlier state stand for a script that reads the topic alone.
        MqttPeer script(broker, OWNER_USER);
        ASSERT_TRUE(script.connect({"veltrane/box/+/state"}));
        EXPECT_FALSE(script.last(part == "controller" ? "veltrane/box/port3/state" : "veltrane/box/voltage/state"))
            << part;

        // Answering again, the part is back within a poll.
        box.bus().setAbsent(c.absent, false);
        ASSERT_TRUE(owner.waitFor("veltrane/box/" + part + "/availability", "online")) << bridge.output();
        EXPECT_EQ(homeAssistant(), shownAs("off", "0.0", "on", "12.34", "unavailable")) << part;
        bridge.signal(SIGTERM);
        EXPECT_EQ(bridge.wait(), 0);
        EXPECT_EQ(homeAssistant(), shownAs("unavailable", "unavailable", "unavailable", "unavailable", "unavailable"));
    }
}

TEST_F(VeltraneMqttTest, AnEarlierVersionsConfigurationsAreRemovedBeforeTheNewOnes) {
    // As the versions before the "veltrane_" identifiers published them.
    const std::pair<const char*, const char*> earlier[] = {
        {"switch", "port1"}, {"switch", "port2"}, {"switch", "port3"},  {"switch", "port4"},
        {"number", "pwm1"},  {"number", "pwm2"},  {"sensor", "voltage"}, {"binary_sensor", "controller"},
    };
    const auto earlierTopic = [](const std::pair<const char*, const char*>& entity) {
        return std::string("homeassistant/") + entity.first + "/box/" + entity.second + "/config";
    };
    for (const auto& entity : earlier) {
        const std::string object = entity.second;
        owner.publish(earlierTopic(entity),
                      R"({"name": ")" + object + R"(", "unique_id": "veltrane_box_)" + object +
                          R"(", "object_id": "veltrane_box_)" + object + R"(", "state_topic": "veltrane/box/)" +
                          object + R"(/state", "availability_topic": "veltrane/box/availability",
                             "device": {"identifiers": ["box"], "name": "Veltrane box box"}})",
                      true);
    }
    box.setInputVoltage(12.34);
    auto bridge = online(config());
    HomeAssistantView view;
    const auto shown = homeAssistant(&view);
    EXPECT_EQ(shown, shownAs("off", "0.0", "on", "12.34", "unavailable"));
    for (const auto& [id, entity] : view.entities) {
        EXPECT_EQ(entity.config.at("device").at("identifiers"), nlohmann::json::array({"veltrane_box"})) << id;
        EXPECT_THAT(entity.discoveryTopic, HasSubstr("/veltrane_box_")) << id;
    }
    // Each earlier one removed before the new one came, and only once: Home
    // Assistant asking again gets the new ones alone.
    owner.publish("homeassistant/status", "online");
    // The guard's configuration goes last.
    const std::string last = "homeassistant/binary_sensor/box/veltrane_box_guard/config";
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (owner.on(last).size() < 2 && std::chrono::steady_clock::now() < deadline)
        owner.pump(std::chrono::milliseconds(20));
    ASSERT_EQ(owner.on(last).size(), 2u) << bridge->output();
    for (const auto& entity : earlier) {
        const std::string topic = earlierTopic(entity);
        const std::string now = std::string("homeassistant/") + entity.first + "/box/veltrane_box_" + entity.second + "/config";
        std::vector<std::string> order;
        for (const MqttMessage& message : owner.messages())
            if (message.topic == topic || message.topic == now)
                order.push_back((message.topic == topic ? "earlier " : "new ") +
                                std::string(message.payload.empty() ? "removed" : "published"));
        EXPECT_THAT(order, ElementsAre("earlier published", "earlier removed", "new published", "new published"))
            << topic;
    }
}

TEST_F(VeltraneMqttTest, TheGuardsShedShowsInHomeAssistantWithinAPoll) {
    const std::string state = guardState();
    const std::string guardConfig = broker.folder().file("guard.conf", "shed = pwm1\nreadings = 2\n");
    ASSERT_EQ(runCommand({program("veltrane_port"), "pwm1", "37"}).status, 0);
    auto bridge = online(config("poll_seconds = 1\n"), "pwm1 = heater\n");
    HomeAssistantView view;
    EXPECT_EQ(homeAssistant(&view).at("binary_sensor.veltrane_box_guard"), "unavailable") << "before its first run";

    // The first reading below the cutoff: nothing shed yet.
    box.setInputVoltage(10.5);
    const std::vector<std::string> run = {program("veltrane_guard"), "--config", guardConfig, "--state", state};
    ASSERT_EQ(runCommand(run).status, 0);
    // Its availability comes last, after its state and attributes.
    ASSERT_TRUE(owner.waitFor("veltrane/box/guard/availability", "online")) << bridge->output();
    EXPECT_EQ(homeAssistant(&view).at("binary_sensor.veltrane_box_guard"), "off");
    EXPECT_EQ(view.entities.at("binary_sensor.veltrane_box_guard").attributes,
              nlohmann::json::parse(R"({"shed": [], "shed_names": [], "since": null})"));

    // The second sheds pwm1.
    ASSERT_EQ(runCommand(run).status, 0);
    ASSERT_TRUE(owner.waitFor("veltrane/box/guard/state", "ON")) << bridge->output();
    ASSERT_TRUE(owner.waitFor("veltrane/box/pwm1/state", "0.0")) << bridge->output();
    const auto shown = homeAssistant(&view);
    EXPECT_EQ(shown.at("binary_sensor.veltrane_box_guard"), "on");
    EXPECT_EQ(shown.at("number.veltrane_box_pwm1"), "0.0");
    const nlohmann::json& attributes = view.entities.at("binary_sensor.veltrane_box_guard").attributes;
    EXPECT_EQ(attributes.value("shed", nlohmann::json()), nlohmann::json::array({"pwm1"}));
    EXPECT_EQ(attributes.value("shed_names", nlohmann::json()), nlohmann::json::array({"heater"}));
    EXPECT_TRUE(attributes.value("since", nlohmann::json()).is_string()) << attributes;

    // A run cut short before its switches: pwm2 is recorded, not yet off.
    // A run cut short before its switch of pwm2: recorded, not yet off.
    std::string journal;
    for (const std::string& line : lines(readFile(state)))
        journal += (line.rfind("shed_since = ", 0) == 0 ? "shed_since = 2026-12-18T21:04:10Z"
                    : line.rfind("shed = ", 0) == 0   ? line + " pwm2:0:4096:shedding"
                                                      : line) +
                   "\n";
    broker.folder().file("guard.state", journal);
    ASSERT_TRUE(owner.waitFor("veltrane/box/guard/attributes",
                              R"({"shed": ["pwm1"], "shed_names": ["heater"], "since": "2026-12-18T21:04:10Z"})"))
        << bridge->output() << journal;

    // A file the guard cannot have written makes it unavailable again.
    broker.folder().file("guard.state", "low_readings = many\n");
    ASSERT_TRUE(owner.waitFor("veltrane/box/guard/availability", "offline")) << bridge->output();
    EXPECT_EQ(homeAssistant().at("binary_sensor.veltrane_box_guard"), "unavailable");
}

// The owner's switch of a shed output takes it off the guard's list, as the
// outputs' record tells, while the guard still sheds.
TEST_F(VeltraneMqttTest, AnOutputItsOwnerSwitchedLeavesTheGuardsShedList) {
    const std::string state = guardState();
    const std::string guardConfig = broker.folder().file("guard.conf", "shed = pwm1\nreadings = 1\n");
    ASSERT_EQ(runCommand({program("veltrane_port"), "pwm1", "37"}).status, 0);
    auto bridge = online(config("poll_seconds = 1\n"));
    box.setInputVoltage(10.5);
    ASSERT_EQ(runCommand({program("veltrane_guard"), "--config", guardConfig, "--state", state}).status, 0);
    ASSERT_TRUE(owner.waitFor("veltrane/box/guard/state", "ON")) << bridge->output();
    ASSERT_TRUE(owner.waitFor("veltrane/box/pwm1/state", "0.0")) << bridge->output();
    HomeAssistantView view;
    homeAssistant(&view);
    EXPECT_EQ(view.entities.at("binary_sensor.veltrane_box_guard").attributes.value("shed", nlohmann::json()),
              nlohmann::json::array({"pwm1"}));

    ASSERT_EQ(runCommand({program("veltrane_port"), "pwm1", "20"}).status, 0);
    ASSERT_TRUE(owner.waitFor("veltrane/box/pwm1/state", "20.0")) << bridge->output();
    homeAssistant(&view);
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (view.entities.at("binary_sensor.veltrane_box_guard").attributes.value("shed", nlohmann::json()) !=
               nlohmann::json::array() &&
           std::chrono::steady_clock::now() < deadline) {
        owner.pump(std::chrono::milliseconds(20));
        homeAssistant(&view);
    }
    EXPECT_EQ(view.entities.at("binary_sensor.veltrane_box_guard").attributes.value("shed", nlohmann::json()),
              nlohmann::json::array())
        << bridge->output();
    EXPECT_EQ(homeAssistant().at("binary_sensor.veltrane_box_guard"), "on") << "the guard still sheds";
}

TEST_F(VeltraneMqttTest, StopsCleanlyAndTheWillCoversAKill) {
    const auto disconnects = [&] {
        const std::string log = broker.log();
        size_t count = 0;
        for (size_t at = log.find("Received DISCONNECT from veltrane-box"); at != std::string::npos;
             at = log.find("Received DISCONNECT from veltrane-box", at + 1))
            ++count;
        return count;
    };
    for (const int stop : {SIGINT, SIGTERM}) {
        const size_t before = disconnects();
        auto bridge = online(config());
        bridge->signal(stop);
        EXPECT_EQ(bridge->wait(), 0) << stop;
        EXPECT_THAT(bridge->output(), HasSubstr("Stopped"));
        EXPECT_TRUE(owner.waitFor("veltrane/box/availability", "offline")) << stop;
        EXPECT_TRUE(owner.last("veltrane/box/availability")->retained);
        // Ended with a DISCONNECT, after which the broker sends no Last Will;
        // the broker's log comes a little later.
        const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
        while (disconnects() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(disconnects(), before + 1) << stop;
    }

    auto again = online(config());
    again->signal(SIGKILL);
    EXPECT_EQ(again->wait(), 128 + SIGKILL);
    EXPECT_TRUE(owner.waitFor("veltrane/box/availability", "offline"));
    MqttPeer after(broker, OWNER_USER);
    ASSERT_TRUE(after.connect({"veltrane/box/availability"}));
    EXPECT_EQ(after.last("veltrane/box/availability")->payload, "offline");
}

TEST_F(VeltraneMqttTest, ReconnectsAfterTheBrokerComesBack) {
    // Missing at start: the reason is logged once, however often it is tried.
    broker.stop();
    auto bridge = std::make_unique<Bridge>(config());
    ASSERT_TRUE(bridge->waitForLine("Cannot reach the broker at 127.0.0.1 port " + std::to_string(broker.port()) +
                                    ": Connection refused; trying again in 1 s"))
        << bridge->output();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    std::string out = bridge->output();
    EXPECT_EQ(out.find("Cannot reach"), out.rfind("Cannot reach")) << out;
    ASSERT_TRUE(broker.start()) << broker.error();
    MqttPeer first(broker, OWNER_USER);
    ASSERT_TRUE(first.connect({"veltrane/#"}));
    EXPECT_TRUE(first.waitFor("veltrane/box/availability", "online", std::chrono::seconds(60))) << bridge->output();
    EXPECT_TRUE(first.waitFor("veltrane/box/controller/state", "running"));

    // Lost later.
    broker.stop();
    ASSERT_TRUE(bridge->waitForLine("Lost the broker at 127.0.0.1")) << bridge->output();
    ASSERT_TRUE(broker.start()) << broker.error();
    // The new broker keeps nothing: the bridge brings everything again.
    MqttPeer fresh(broker, OWNER_USER);
    ASSERT_TRUE(fresh.connect({"veltrane/#", "homeassistant/#"}));
    EXPECT_TRUE(fresh.waitFor("veltrane/box/availability", "online", std::chrono::seconds(60))) << bridge->output();
    EXPECT_TRUE(fresh.waitFor("veltrane/box/port1/state", "OFF"));
    EXPECT_TRUE(fresh.waitFor("veltrane/box/controller/state", "running"));
    EXPECT_TRUE(fresh.last("homeassistant/switch/box/veltrane_box_port1/config"));
}

TEST_F(VeltraneMqttTest, ABrokerThatNeverAnswersIsGivenUp) {
    // A listener that takes the connection but never says a word.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 8), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    Bridge bridge(config("", "box", ntohs(address.sin_port)));
    EXPECT_TRUE(bridge.waitForLine("Cannot reach the broker at 127.0.0.1 port " +
                                   std::to_string(ntohs(address.sin_port)) + ": no answer within 30 s",
                                   std::chrono::seconds(60)))
        << bridge.output();
    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.wait(), 0);
    ::close(silent);
}

TEST_F(VeltraneMqttTest, AWrongPasswordIsLoggedWithTheBrokersReasonAndRetried) {
    const std::string path = config();
    broker.folder().file("box.password", "not-the-password\n");
    Bridge bridge(path);
    EXPECT_TRUE(bridge.waitForLine("refused the login: Not authorized")) << bridge.output();
    // The next attempt comes a second later, and the one after it two; the
    // broker logs its answer to each.
    const auto answers = [&] {
        const std::string log = broker.log();
        size_t count = 0;
        for (size_t at = log.find("disconnected, not authorised"); at != std::string::npos;
             at = log.find("disconnected, not authorised", at + 1))
            ++count;
        return count;
    };
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (answers() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t attempts = answers();
    EXPECT_GE(attempts, 3u) << broker.log();
    EXPECT_THAT(bridge.output(), Not(HasSubstr("not-the-password")));
    EXPECT_FALSE(owner.last("veltrane/box/availability"));
}

TEST_F(VeltraneMqttTest, AnotherBoxCannotSwitchThisOne) {
    auto bridge = online(config("poll_seconds = 3600\nvoltage_seconds = 3600\n"));
    MqttPeer other(broker, "box2");
    ASSERT_TRUE(other.connect({})) << other.error();
    const std::vector<std::string> made = transfersOf([&] {
        other.publish("veltrane/box/port1/set", "ON");
        owner.settle();
    });
    EXPECT_THAT(made, ElementsAre());
    EXPECT_EQ(channel(0).mode, sim::ChannelState::Mode::FullOff);
    // The owner may.
    owner.publish("veltrane/box/port1/set", "ON");
    EXPECT_TRUE(owner.waitFor("veltrane/box/port1/state", "ON"));
    EXPECT_EQ(channel(0).mode, sim::ChannelState::Mode::FullOn);
}

TEST_F(VeltraneMqttTest, TlsWithTheBrokersCaAndNoOther) {
    const std::string tls = "tls_ca_file = ";
    {
        Bridge bridge(config(tls + broker.caFile() + "\n", "box", broker.tlsPort()));
        EXPECT_TRUE(bridge.waitForLine("Connected to the broker at 127.0.0.1 port " + std::to_string(broker.tlsPort())))
            << bridge.output();
        EXPECT_TRUE(owner.waitFor("veltrane/box/availability", "online"));
        bridge.signal(SIGTERM);
        EXPECT_EQ(bridge.wait(), 0);
    }
    {
        // A certificate from the right CA for another host is told as such.
        Bridge bridge(config(tls + broker.caFile() + "\n", "box", broker.elsewherePort()));
        EXPECT_TRUE(bridge.waitForLine("Cannot reach the broker at 127.0.0.1 port " +
                                       std::to_string(broker.elsewherePort()) +
                                       ": certificate for 127.0.0.1 does not match the broker's name; trying again"))
            << bridge.output();
    }
    Bridge bridge(config(tls + broker.otherCaFile() + "\n", "box", broker.tlsPort()));
    EXPECT_TRUE(bridge.waitForLine("certificate verify failed")) << bridge.output();
    EXPECT_THAT(bridge.output(), AllOf(Not(HasSubstr("Connected to the broker")), Not(HasSubstr("match the broker's name"))));
    owner.settle();
    EXPECT_EQ(owner.last("veltrane/box/availability").value_or(MqttMessage{}).payload, "offline");
}

TEST_F(VeltraneMqttTest, AStopCarriesOutNothingMoreEvenWithTheLockHeld) {
    // The lock let go after the bridge has ended, or just after the signal.
    for (const bool releasedAtSignal : {false, true}) {
        // The state the last run left is no sign of this one's first reading.
        owner.publish("veltrane/box/controller/state", "", true);
        auto bridge = online(config("poll_seconds = 3600\nvoltage_seconds = 3600\njitter = no\n"));
        HeldLock lock;
        ASSERT_TRUE(lock.held());
        box.bus().clearLog();
        const size_t answers = bridge->count("Home Assistant is online");
        owner.publish("veltrane/box/port1/set", "ON");
        owner.publish("veltrane/box/port2/set", "ON");
        owner.publish("veltrane/box/pwm1/set", "50");
        // Taken in after the three: once it is answered, they wait too.
        owner.publish("homeassistant/status", "online");
        ASSERT_TRUE(bridge->waitForLine("port1/set \"ON\": waiting for the bus lock, held by ")) << bridge->output();
        const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
        while (bridge->count("Home Assistant is online") == answers && std::chrono::steady_clock::now() < deadline)
            bridge->waitForLine("Home Assistant is online", std::chrono::seconds(1));
        ASSERT_GT(bridge->count("Home Assistant is online"), answers) << bridge->output();
        bridge->signal(SIGTERM);
        if (releasedAtSignal) lock.release();
        EXPECT_EQ(bridge->wait(), 0);
        const std::string out = bridge->output();
        EXPECT_THAT(out, HasSubstr("Stopping: dropped 3 waiting commands")) << out;
        EXPECT_THAT(out, AllOf(Not(HasSubstr("switching")), Not(HasSubstr("setting")))) << out;
        lock.release();
        EXPECT_THAT(transfers(), ElementsAre()) << releasedAtSignal;
        EXPECT_EQ(channel(0).mode, sim::ChannelState::Mode::FullOff);
    }

    // A stream of commands: none is begun after the signal.
    auto bridge = online(config("poll_seconds = 3600\nvoltage_seconds = 3600\n"));
    std::atomic<bool> done{false};
    std::thread stream([&] {
        MqttPeer streamer(broker, OWNER_USER);
        if (!streamer.connect({})) return;
        for (int n = 0; !done; ++n) streamer.publish("veltrane/box/port1/set", n % 2 ? "OFF" : "ON");
    });
    EXPECT_TRUE(bridge->waitForLine("switching port 1 off")) << bridge->output();
    // The stream goes on for a few commands more.
    const size_t switched = bridge->count("switching port 1");
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (bridge->count("switching port 1") < switched + 3 && std::chrono::steady_clock::now() < deadline)
        bridge->waitForLine("switching port 1", std::chrono::seconds(1));
    bridge->signal(SIGTERM);
    EXPECT_EQ(bridge->wait(), 0);
    done = true;
    stream.join();
    const std::string out = bridge->output();
    const size_t stopping = out.find("Stopping");
    ASSERT_NE(stopping, std::string::npos) << out;
    EXPECT_EQ(out.find("switching", stopping), std::string::npos) << out.substr(stopping);
}

TEST_F(VeltraneMqttTest, AHeldLockHoldsUpNeitherTheBrokerNorTheOrderOfCommands) {
    // Home Assistant's answer without its random delay: the lock is held for less than its 5 s.
    auto bridge = online(config("poll_seconds = 3600\nvoltage_seconds = 3600\ncommand_max_age_seconds = 3\njitter = no\n"));
    size_t states = 0;
    {
        HeldLock lock;
        ASSERT_TRUE(lock.held());
        states = owner.on("veltrane/box/port1/state").size();
        owner.publish("veltrane/box/port1/set", "ON");
        owner.publish("veltrane/box/port1/set", "OFF");
        owner.publish("veltrane/box/port1/set", "ON");
        ASSERT_TRUE(bridge->waitForLine("waiting for the bus lock")) << bridge->output();
        // Home Assistant is answered while the command waits.
        const size_t configs = owner.on("homeassistant/switch/box/veltrane_box_port1/config").size();
        owner.publish("homeassistant/status", "online");
        EXPECT_TRUE(bridge->waitForLine("Home Assistant is online")) << bridge->output();
        const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
        while (owner.on("homeassistant/switch/box/veltrane_box_port1/config").size() == configs &&
               std::chrono::steady_clock::now() < deadline)
            owner.pump(std::chrono::milliseconds(50));
        EXPECT_GT(owner.on("homeassistant/switch/box/veltrane_box_port1/config").size(), configs);
    }
    // Once the lock is free, only the newest of the three, the two before it counted.
    EXPECT_TRUE(owner.waitFor("veltrane/box/port1/state", "ON"));
    EXPECT_TRUE(bridge->waitForLine("Superseded 2 waiting commands for port 1")) << bridge->output();
    EXPECT_TRUE(bridge->waitForLine("port1/set \"ON\": switching port 1 on")) << bridge->output();
    EXPECT_EQ(bridge->count("switching port 1"), 1u) << bridge->output();
    EXPECT_GT(owner.on("veltrane/box/port1/state").size(), states);
    EXPECT_EQ(channel(0).mode, sim::ChannelState::Mode::FullOn);

    // Commands that wait longer than command_max_age_seconds are dropped, each named.
    {
        HeldLock lock;
        owner.publish("veltrane/box/port2/set", "ON");
        owner.publish("veltrane/box/pwm2/set", "40");
        EXPECT_TRUE(bridge->waitForLine("Dropped pwm2/set \"40\" for pwm2: it waited longer than 3 s "
                                        "(command_max_age_seconds)"))
            << bridge->output();
        EXPECT_THAT(bridge->output(), HasSubstr("Dropped port2/set \"ON\" for port 2: it waited longer than 3 s"));
    }
    owner.publish("veltrane/box/port3/set", "ON");
    EXPECT_TRUE(owner.waitFor("veltrane/box/port3/state", "ON"));
    EXPECT_EQ(channel(1).mode, sim::ChannelState::Mode::FullOff);
    EXPECT_EQ(channel(5).mode, sim::ChannelState::Mode::FullOff);
}

TEST_F(VeltraneMqttTest, TheWatchdogIsPingedWhileACommandWaitsForTheLock) {
    NotifySocket notify;
    ASSERT_TRUE(notify.ok());
    // Pings every 0.2 s, half of this; the bridge takes its environment at its start.
    ::setenv("NOTIFY_SOCKET", notify.address().c_str(), 1);
    ::setenv("WATCHDOG_USEC", "400000", 1);
    auto bridge = online(config("poll_seconds = 3600\nvoltage_seconds = 3600\n"));
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    {
        HeldLock lock;
        ASSERT_TRUE(lock.held());
        owner.publish("veltrane/box/port1/set", "ON");
        ASSERT_TRUE(bridge->waitForLine("waiting for the bus lock")) << bridge->output();
        // A loop that waited in the lock call would make none while the
        // lock is held (up to 5 s); three come within a second.
        const size_t before = notify.pings();
        const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
        while (notify.pings() < before + 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_GE(notify.pings() - before, 3u);
    }
    EXPECT_TRUE(owner.waitFor("veltrane/box/port1/state", "ON"));
}

TEST_F(VeltraneMqttTest, ATlsBrokerDownCostsNothingAndItsReasonIsTold) {
    auto bridge = online(config("tls_ca_file = " + broker.caFile() + "\n", "box", broker.tlsPort()));
    const std::string at = "the broker at 127.0.0.1 port " + std::to_string(broker.tlsPort());
    broker.stop();
    ASSERT_TRUE(bridge->waitForLine("Lost " + at)) << bridge->output();
    EXPECT_TRUE(bridge->waitForLine("Cannot reach " + at + ": Connection refused; trying again in ")) << bridge->output();
    const long before = cpuTicks(bridge->pid());
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const long used = cpuTicks(bridge->pid()) - before;
    // A tenth of a second in ten.
    EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 10) << used << " ticks";

    ASSERT_TRUE(broker.start()) << broker.error();
    MqttPeer fresh(broker, OWNER_USER);
    ASSERT_TRUE(fresh.connect({"veltrane/#"}));
    EXPECT_TRUE(fresh.waitFor("veltrane/box/availability", "online", std::chrono::seconds(90))) << bridge->output();
    const std::string out = bridge->output();
    EXPECT_EQ(bridge->count("Connection refused"), 1u) << out;
    EXPECT_THAT(out, AllOf(Not(HasSubstr("no answer within")), Not(HasSubstr(".;"))));
}

TEST_F(VeltraneMqttTest, TwoBridgesWithOneDeviceIdStopFighting) {
    const std::string path = config("poll_seconds = 3600\nvoltage_seconds = 3600\n");
    Bridge first(path);
    ASSERT_TRUE(first.waitForLine("Connected to the broker")) << first.output();
    Bridge second(path);
    const std::string cause = "another bridge uses device id box: is /etc/machine-id shared by cloned images? "
                              "set device_id";
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (first.count(cause) + second.count(cause) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(first.count(cause) + second.count(cause), 1u) << first.output() << second.output();
    // Each takes the session over less and less often.
    const auto takeovers = [&] { return occurrences(broker.log(), "already connected, closing old connection"); };
    const size_t before = takeovers();
    std::this_thread::sleep_for(std::chrono::seconds(20));
    EXPECT_LE(takeovers() - before, 12u) << broker.log();
    EXPECT_LE(first.count(cause), 1u) << first.output();
    EXPECT_LE(second.count(cause), 1u) << second.output();
}

TEST_F(VeltraneMqttTest, WhatTheBrokerRefusesIsLoggedOnceWithItsReason) {
    // The ACL lets box publish under veltrane/box alone.
    auto bridge = std::make_unique<Bridge>(config("base_topic = veltrane/box2\n"));
    EXPECT_TRUE(bridge->waitForLine("The broker refused veltrane/box2/availability: Not authorized")) << bridge->output();
    EXPECT_TRUE(bridge->waitForLine("The broker refused veltrane/box2/port1/state: Not authorized")) << bridge->output();
    bridge->signal(SIGTERM);
    EXPECT_EQ(bridge->wait(), 0);
    EXPECT_EQ(bridge->count("The broker refused veltrane/box2/availability"), 1u) << bridge->output();
    owner.settle();
    EXPECT_FALSE(owner.last("veltrane/box2/availability"));
}

TEST_F(VeltraneMqttTest, AnAbsentConverterIsLoggedWhenItGoesAndWhenItComes) {
    box.bus().setAbsent(sim::Chip::Mcp3421, true);
    auto bridge = online(config("poll_seconds = 1\nvoltage_seconds = 1\n"));
    ASSERT_TRUE(bridge->waitForLine("Cannot read the box back: No answer from 0x68")) << bridge->output();
    // Several readings with the voltage and without.
    const auto readings = [&](size_t count) {
        box.bus().clearLog();
        const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
        for (;;) {
            size_t opens = 0;
            for (const sim::Transaction& t : box.bus().log()) opens += t.kind == sim::Transaction::Kind::Open;
            if (opens >= count || std::chrono::steady_clock::now() >= deadline) return opens;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    };
    EXPECT_GE(readings(3), 3u);
    EXPECT_EQ(bridge->count("Cannot read the box back"), 1u) << bridge->output();
    EXPECT_EQ(bridge->count("reads back again"), 0u) << bridge->output();
    box.setInputVoltage(12.5);
    box.bus().setAbsent(sim::Chip::Mcp3421, false);
    EXPECT_TRUE(owner.waitFor("veltrane/box/voltage/state", "12.50"));
    EXPECT_GE(readings(2), 2u);
    EXPECT_EQ(bridge->count("The box reads back again"), 1u) << bridge->output();
    EXPECT_EQ(bridge->count("Cannot read the box back"), 1u) << bridge->output();
}

TEST_F(VeltraneMqttTest, ABurstEndsOnTheNewestCommandForEachOutput) {
    auto bridge = online(config("poll_seconds = 3600\nvoltage_seconds = 3600\n"));
    // What each output was sent last: the ports on, the PWM outputs at 99 and 73 %.
    const auto value = [](const box::Output& output, int n) {
        if (output.kind == box::OutputKind::PowerPort) return std::string(n % 2 == 0 ? "OFF" : "ON");
        return std::to_string(output.channel == box::OUTPUTS[4].channel ? n % 100 : n * 7 % 101);
    };
    constexpr int BURST = 300;
    {
        // Behind a held lock, so that the burst waits as behind a slow bus.
        HeldLock lock;
        ASSERT_TRUE(lock.held());
        MqttPeer burst(broker, OWNER_USER);
        ASSERT_TRUE(burst.connect({})) << burst.error();
        for (int n = 0; n < BURST; ++n)
            for (const auto& output : box::OUTPUTS) burst.publish("veltrane/box/" + std::string(output.key) + "/set", value(output, n));
        burst.settle();
        ASSERT_TRUE(bridge->waitForLine("waiting for the bus lock")) << bridge->output();
    }
    for (const auto& output : box::OUTPUTS) {
        const std::string last = value(output, BURST - 1);
        const std::string shown = output.kind == box::OutputKind::PowerPort ? last : last + ".0";
        EXPECT_TRUE(owner.waitFor("veltrane/box/" + std::string(output.key) + "/state", shown)) << output.key;
        EXPECT_TRUE(bridge->waitForLine("waiting commands for " + std::string(output.label))) << bridge->output();
    }
    EXPECT_EQ(channel(0).mode, sim::ChannelState::Mode::FullOn);
    // Not each of them in turn.
    EXPECT_LT(bridge->count("switching port 1"), static_cast<size_t>(BURST)) << bridge->output();
    EXPECT_THAT(bridge->output(), Not(HasSubstr("Dropped")));
}

// A listener whose accept queue is full: the kernel drops every further
// connection attempt, as a broker's host under a flood does.
class FullListener {
public:
    FullListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 0) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        // Connections that are never accepted fill the queue.
        for (int n = 0; n < 4; ++n) {
            const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers_.push_back(client);
        }
    }
    ~FullListener() {
        for (const int client : fillers_) ::close(client);
        ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
    std::vector<int> fillers_;
};

TEST_F(VeltraneMqttTest, AConnectWithoutAnswerIsBoundedAndAStopLeavesIt) {
    FullListener full;
    ASSERT_NE(full.port(), 0);
    const std::string at = "the broker at 127.0.0.1 port " + std::to_string(full.port());
    // Stopped while its first connection attempt goes unanswered.
    {
        Bridge bridge(config("", "box", full.port()));
        ASSERT_TRUE(bridge.waitForLine("Connecting to " + at)) << bridge.output();
        bridge.signal(SIGTERM);
        EXPECT_EQ(bridge.wait(), 0);
        EXPECT_THAT(bridge.output(), HasSubstr("Stopped"));
    }
    // Left alone, the attempt is given up with the step named.
    Bridge bridge(config("", "box", full.port()));
    EXPECT_TRUE(bridge.waitForLine("Cannot reach " + at + ": no answer within 30 s to the TCP connect; trying again in",
                                   std::chrono::seconds(60)))
        << bridge.output();
    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.wait(), 0);
}

// A broker's name whose resolver reads every query and answers none (two
// tries of 30 s each): a stop during the lookup is taken at once, and the
// lookup is given up at 30 s with its step named. The bridge runs in a
// network namespace of the test's own, whose loopback holds the silent name
// server, with that server in its resolv.conf.
TEST_F(VeltraneMqttTest, ALookupWithoutAnswerIsBoundedAndAStopLeavesIt) {
    if (runCommand(unshared({"--net", "--mount"}, {"true"})).status != 0)
        GTEST_SKIP() << "cannot make a network namespace of the test's own (unshare --map-root-user --net --mount): "
                        "unprivileged user namespaces are off";
    const std::string path = broker.folder().file("unresolved.conf", "host = broker.nosuch.example\ndevice_id = box\n");
    const std::string resolv = broker.folder().file("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n");
    const std::string nsswitch = broker.folder().file("nsswitch.conf", "hosts: files dns\n");
    std::string script = "ip link set lo up || exit 1; ";
    for (const auto& [file, target] : {std::pair{resolv, "/etc/resolv.conf"}, std::pair{nsswitch, "/etc/nsswitch.conf"}})
        script += std::string("if [ -e ") + target + " ]; then mount --bind " + file + " " + target + "; else cp " +
                  file + " " + target + "; fi || exit 1; ";
    script += std::string("exec ") + SILENT_RESOLVER + " " + program("veltrane_mqtt") + " --config " + path;
    const std::vector<std::string> argv = unshared({"--net", "--mount"}, {"sh", "-c", script});
    const std::string at = "the broker at broker.nosuch.example port 1883";
    {
        RunningProgram bridge(argv);
        ASSERT_TRUE(bridge.waitForLine("Connecting to " + at)) << bridge.output();
        bridge.signal(SIGTERM);
        EXPECT_EQ(bridge.wait(), 0) << bridge.output();
        EXPECT_THAT(bridge.output(), HasSubstr("Stopped"));
    }
    RunningProgram bridge(argv);
    EXPECT_TRUE(bridge.waitForLine("Cannot reach " + at + ": no answer within 30 s to the name lookup; trying again in",
                                   std::chrono::seconds(60)))
        << bridge.output();
    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.wait(), 0) << bridge.output();
}

TEST_F(VeltraneMqttTest, ABrokerRestartedTwiceIsNoTakeover) {
    auto bridge = online(config("poll_seconds = 3600\nvoltage_seconds = 3600\n"));
    for (size_t restart = 1; restart <= 2; ++restart) {
        broker.stop();
        ASSERT_TRUE(broker.start()) << broker.error();
        const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
        while (bridge->count("Connected to the broker") < restart + 1 && std::chrono::steady_clock::now() < deadline)
            bridge->waitForLine("Connected to the broker", std::chrono::seconds(1));
        ASSERT_EQ(bridge->count("Connected to the broker"), restart + 1) << bridge->output();
    }
    const std::string out = bridge->output();
    EXPECT_THAT(out, Not(HasSubstr("another bridge"))) << out;
    // Every loss told, and each time the delays start again at the first step.
    EXPECT_EQ(bridge->count("Lost the broker at 127.0.0.1"), 2u) << out;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.find("Lost the broker") != std::string::npos) {
            EXPECT_THAT(line, HasSubstr("; trying again in 1 s, then less and less often"));
        }
}

TEST_F(VeltraneMqttTest, PwmOutputsAsLightsRestoreTheirLastLevel) {
    auto bridge = online(config("pwm_entity = light\npoll_seconds = 3600\nvoltage_seconds = 3600\n"));
    HomeAssistantView view;
    const auto shown = homeAssistant(&view);
    // Lights in place of the numbers, which Home Assistant drops.
    EXPECT_EQ(shown.count("number.veltrane_box_pwm1"), 0u);
    ASSERT_EQ(shown.count("light.veltrane_box_pwm1"), 1u);
    EXPECT_EQ(shown.at("light.veltrane_box_pwm1"), "off");
    const nlohmann::json& light = view.entities.at("light.veltrane_box_pwm1").config;
    EXPECT_EQ(light.value("command_topic", ""), "veltrane/box/pwm1/set");
    EXPECT_EQ(light.value("brightness_command_topic", ""), "veltrane/box/pwm1/set");
    EXPECT_EQ(light.value("brightness_scale", 0), 100);

    struct Step {
        const char* payload;
        const char* percent;  // the state after it
        const char* power;
    };
    // ON with no level before: fully on; then the last level other than 0.
    const Step steps[] = {
        {"ON", "100.0", "ON"}, {"40", "40.0", "ON"}, {"OFF", "0.0", "OFF"},
        {"ON", "40.0", "ON"},  {"0", "0.0", "OFF"},  {"ON", "40.0", "ON"},
    };
    for (const Step& step : steps) {
        owner.publish("veltrane/box/pwm1/set", step.payload);
        EXPECT_TRUE(owner.waitFor("veltrane/box/pwm1/state", step.percent)) << step.payload;
        EXPECT_TRUE(owner.waitFor("veltrane/box/pwm1/power/state", step.power)) << step.payload;
    }
    EXPECT_THAT(bridge->output(), HasSubstr("pwm1/set \"ON\": setting pwm1 to 40 % (level 1638)"));
    EXPECT_EQ(homeAssistant().at("light.veltrane_box_pwm1"), "on");
    owner.publish("veltrane/box/pwm1/set", "on");
    EXPECT_TRUE(bridge->waitForLine("Refused pwm1/set \"on\": a PWM output as a light takes ON, OFF or a percentage"));

    // Back to numbers: the lights go.
    bridge->signal(SIGTERM);
    EXPECT_EQ(bridge->wait(), 0);
    ASSERT_TRUE(owner.waitFor("veltrane/box/availability", "offline"));
    auto numbers = online(config("poll_seconds = 3600\nvoltage_seconds = 3600\n"));
    EXPECT_TRUE(owner.waitFor("homeassistant/light/box/veltrane_box_pwm1/config", ""));
    const auto after = homeAssistant();
    EXPECT_EQ(after.count("light.veltrane_box_pwm1"), 0u);
    EXPECT_EQ(after.at("number.veltrane_box_pwm1"), "40.0");
}

TEST_F(VeltraneMqttTest, RefusedDiscoveryIsOneLine) {
    // The broker's ACL allows box's discovery under homeassistant alone: the
    // refusals of all the configurations are one line.
    auto bridge = online(config("discovery_prefix = elsewhere\n"));
    EXPECT_TRUE(bridge->waitForLine("The broker refused elsewhere/")) << bridge->output();
    owner.settle();
    EXPECT_EQ(bridge->count("The broker refused elsewhere/"), 1u) << bridge->output();
    EXPECT_THAT(bridge->output(), HasSubstr("(told once for every discovery configuration)"));
}

using VeltraneMqttCheckTest = BoxFixture;

TEST_F(VeltraneMqttCheckTest, CheckSaysWhatItWouldDoAndTouchesNothing) {
    ScratchFolder folder;
    const std::string password = folder.file("password", "hunter2-secret\n");
    ::chmod(password.c_str(), 0600);
    const std::string good = folder.file("good.conf", "host = broker.example\nusername = box\npassword_file = " +
                                                          password + "\ndevice_id = box\n");
    const ProgramRun run = runCommand({program("veltrane_mqtt"), "--check", "--config", good}, std::nullopt,
                                      std::string("port1 = router\n"));
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(lines(run.out),
                ElementsAre("broker: broker.example port 1883, without TLS", "login: box, password from " + password,
                            "device_id: box", "base_topic: veltrane/box", "discovery: under homeassistant",
                            "poll_seconds: 5", "voltage_seconds: 60", "command_max_age_seconds: 10", "names: router",
                            "Warning: the password for broker.example travels unencrypted: set tls_ca_file to use TLS"));
    EXPECT_THAT(run.out, Not(HasSubstr("hunter2")));

    const std::string bad = folder.file("bad.conf", "device_id = box\npoll_seconds = often\n");
    const ProgramRun refused = runCommand({program("veltrane_mqtt"), "--config", bad});
    EXPECT_EQ(refused.status, 255);
    EXPECT_THAT(lines(refused.out),
                ElementsAre(bad + ":2: poll_seconds \"often\" is not a whole number from 1 to 86400"));
    EXPECT_THAT(settledBus(), ElementsAre());
}

}  // namespace
