#include "BoxBridge.h"

#include "adc/InputVoltage.h"
#include "bus/BusSession.h"
#include "common/BoxWiring.h"
#include "common/Decimal.h"
#include "common/GuardState.h"
#include "common/JsonObject.h"
#include "common/OutputLine.h"
#include "common/SafeText.h"
#include "common/Version.h"
#include "pwm/PCA9685.h"
#include "status/BoxStatus.h"
#include "status/StatusFormats.h"

#include <algorithm>

namespace {

// Well over ON, OFF or "100.0"; a longer payload is refused unread.
constexpr size_t PAYLOAD_MAX_BYTES = 16;
constexpr size_t SHOWN_PAYLOAD_BYTES = 40;
constexpr int KEEP_ALIVE_SECONDS = 60;
// The library must see the connection at least this often to keep it alive.
constexpr std::chrono::seconds HOUSEKEEPING{15};
// A broker that has not answered a connection attempt by then is tried again:
// a host that drops the packets would otherwise hold it for minutes.
constexpr std::chrono::seconds CONNECT_PATIENCE{30};

constexpr const char* ONLINE = "online";
constexpr const char* OFFLINE = "offline";

// The parts that can be read or not, each with its own availability topic.
constexpr const char* CONTROLLER = "controller";
constexpr const char* VOLTAGE = "voltage";
constexpr const char* GUARD = "guard";

using box::OUTPUTS;
using box::OutputKind;

// The shown payload of a command, safe for the journal.
std::string shownPayload(const std::string& payload) { return quotedText(payload, SHOWN_PAYLOAD_BYTES); }

// Why a payload is refused for an output, or "" with on set (a power port)
// or percent and its level (a PWM output).
std::string refusal(const box::Output& output, const std::string& payload, bool& on, int32_t& level,
                    int32_t& percent) {
    if (payload.empty()) return "the payload is empty";
    if (payload.size() > PAYLOAD_MAX_BYTES) return "the payload is too long (" + std::to_string(payload.size()) + " bytes)";
    if (output.kind == OutputKind::PowerPort) {
        if (payload != "ON" && payload != "OFF") return "a power port takes ON or OFF";
        on = payload == "ON";
        return "";
    }
    const char* refused = "a PWM output takes a percentage from 0 to 100 (50, 50.0, 50%)";
    if (payload.find('\0') != std::string::npos || !parsePercentage(payload.c_str(), percent)) return refused;
    if (percent < 0 || percent > 100) return refused;
    level = PCA9685::levelFromPercent(percent);
    return "";
}

}  // namespace

std::chrono::seconds RetryDelay::next() {
    const std::chrono::seconds delay = delay_;
    delay_ = std::min(delay_ * 2, LAST);
    return delay;
}

BoxBridge::BoxBridge(const MqttConfig& config, const OutputNames& names)
    : config_(config), names_(names), client_("veltrane-" + config.deviceId, *this),
      broker_(config.host + " port " + std::to_string(config.port)) {}

std::string BoxBridge::topic(const std::string& object, const char* leaf) const {
    return config_.baseTopic + "/" + object + "/" + leaf;
}

std::string BoxBridge::start(Clock::time_point now) {
    if (!client_.valid()) return "Cannot make an MQTT client: out of memory";
    std::string what;
    if (!config_.username.empty()) what = client_.setLogin(config_.username, config_.password);
    if (what.empty() && config_.tls()) what = client_.setTls(config_.tlsCaFile, config_.tlsCertFile, config_.tlsKeyFile);
    if (what.empty()) what = client_.setWill(config_.baseTopic + "/availability", OFFLINE);
    if (!what.empty()) return "Cannot set up the connection to " + broker_ + ": " + what;
    sayLine("Connecting to the broker at " + broker_ + (config_.tls() ? " with TLS" : "") + " as device " +
            config_.deviceId + ", topics under " + config_.baseTopic);
    attempt(now);
    return "";
}

void BoxBridge::attempt(Clock::time_point now) {
    attemptDue_ = false;
    attemptStarted_ = now;
    const std::string what = client_.connect(config_.host, config_.port, KEEP_ALIVE_SECONDS);
    if (!what.empty()) failed("Cannot reach the broker at " + broker_, what, now);
}

void BoxBridge::failed(const std::string& what, const std::string& reason, Clock::time_point now) {
    connected_ = false;
    published_.clear();
    const std::chrono::seconds delay = retry_.next();
    nextAttempt_ = now + delay;
    attemptDue_ = true;
    if (reason == lastFailure_) return;
    lastFailure_ = reason;
    sayLine(what + ": " + reason + "; trying again in " + std::to_string(delay.count()) +
            " s, then less and less often");
}

void BoxBridge::onConnected(int code, const std::string& reason) {
    if (code != 0) {
        // The broker closes the connection next; that reason is this one.
        if (reason != lastFailure_) sayLine("The broker at " + broker_ + " refused the login: " + reason);
        lastFailure_ = reason;
        return;
    }
    connected_ = true;
    retry_.reset();
    lastFailure_.clear();
    sayLine("Connected to the broker at " + broker_);
    announce();
}

void BoxBridge::onDisconnected(bool expected, const std::string& reason) {
    connected_ = false;
    published_.clear();
    if (expected || stopping_) return;
    failed("Lost the broker at " + broker_, reason, Clock::now());
}

void BoxBridge::announce() {
    for (const auto& output : OUTPUTS) subscribe(topic(output.key, "set"));
    if (config_.discovery) subscribe(config_.discoveryPrefix + "/status");
    publishDiscovery();
    const Clock::time_point now = Clock::now();
    readAndPublish(true);
    // Only after the first reading: until then each part's availability is
    // an earlier run's, and its states would stand as live.
    publish(config_.baseTopic + "/availability", ONLINE, true);
    nextPoll_ = now + std::chrono::seconds(config_.pollSeconds);
    nextVoltage_ = now + std::chrono::seconds(config_.voltageSeconds);
}

void BoxBridge::subscribe(const std::string& name) {
    const std::string what = client_.subscribe(name);
    if (!what.empty()) sayLine("Cannot subscribe to " + name + ": " + what);
}

void BoxBridge::publish(const std::string& name, const std::string& payload, bool retained) {
    const std::string what = client_.publish(name, payload, retained);
    if (!what.empty()) sayLine("Cannot publish " + name + ": " + what);
}

void BoxBridge::publishState(const std::string& name, const std::string& payload, bool force) {
    const auto found = published_.find(name);
    if (!force && found != published_.end() && found->second == payload) return;
    published_[name] = payload;
    publish(name, payload, true);
}

namespace {

// One entity in Home Assistant; part names its availability topic beside
// the bridge's own.
struct Entity {
    const char* component;
    std::string object;
    std::string name;
    const char* part;
};

std::vector<Entity> entities(const OutputNames& names) {
    std::vector<Entity> list;
    for (const auto& output : OUTPUTS) {
        const std::string& name = names.nameOf(output);
        list.push_back({output.kind == OutputKind::PowerPort ? "switch" : "number", output.key,
                        name.empty() ? output.label : name, CONTROLLER});
    }
    list.push_back({"sensor", VOLTAGE, "input voltage", VOLTAGE});
    list.push_back({"binary_sensor", CONTROLLER, "controller", CONTROLLER});
    list.push_back({"binary_sensor", GUARD, "loads shed", GUARD});
    return list;
}

}  // namespace

std::string BoxBridge::entityId(const std::string& object) const { return "veltrane_" + config_.deviceId + "_" + object; }

std::string BoxBridge::discoveryTopic(const char* component, const std::string& object) const {
    return config_.discoveryPrefix + "/" + component + "/" + config_.deviceId + "/" + object + "/config";
}

void BoxBridge::removeEarlierConfigurations() {
    // Before the identifiers took the "veltrane_" prefix, each configuration
    // was named after its object alone, and the guard had none. Removing
    // them lets Home Assistant drop the old device with its entities before
    // the new ones arrive; the topics differ from today's, so a second
    // removal finds nothing there and changes nothing.
    for (const Entity& entity : entities(names_))
        if (entity.part != GUARD) publish(discoveryTopic(entity.component, entity.object), "", true);
}

void BoxBridge::publishDiscovery() {
    if (!earlierRemoved_ || !config_.discovery) removeEarlierConfigurations();
    earlierRemoved_ = true;

    const std::string device = JsonObject()
                                   .raw("identifiers", jsonArray({safe::json("veltrane_" + config_.deviceId)}))
                                   .text("name", "Veltrane box " + config_.deviceId)
                                   .text("manufacturer", "Veltrane")
                                   .text("model", "power-distribution box")
                                   .text("sw_version", VELTRANE_VERSION)
                                   .str();
    const std::string origin = JsonObject().text("name", "veltrane").text("sw_version", VELTRANE_VERSION).str();
    const auto availability = [&](const std::string& name) {
        return JsonObject().text("topic", name).text("payload_available", ONLINE).text("payload_not_available", OFFLINE).str();
    };
    const std::string bridgeAvailability = availability(config_.baseTopic + "/availability");

    for (const Entity& entity : entities(names_)) {
        const std::string id = entityId(entity.object);
        const std::string name = discoveryTopic(entity.component, id);
        if (!config_.discovery) {
            // Removes what an earlier run with discovery published.
            publish(name, "", true);
            continue;
        }
        const std::string component = entity.component;
        JsonObject json;
        json.text("name", entity.name)
            .text("unique_id", id)
            .text("default_entity_id", component + "." + id)
            .text("object_id", id)
            .text("state_topic", topic(entity.object, "state"));
        if (component == "switch" || component == "number")
            json.text("command_topic", topic(entity.object, "set")).number("qos", 1).boolean("retain", false);
        if (component == "switch") {
            json.text("device_class", "outlet")
                .text("payload_on", "ON")
                .text("payload_off", "OFF")
                .text("state_on", "ON")
                .text("state_off", "OFF");
        } else if (component == "number") {
            json.number("min", 0).number("max", 100).number("step", 1).text("unit_of_measurement", "%").text("mode", "slider");
        } else if (component == "sensor") {
            json.text("device_class", "voltage")
                .text("unit_of_measurement", "V")
                .text("state_class", "measurement")
                .number("suggested_display_precision", 2)
                .text("entity_category", "diagnostic");
        } else if (entity.object == CONTROLLER) {
            json.text("device_class", "running")
                .text("payload_on", "running")
                .text("payload_off", "sleeping")
                .text("entity_category", "diagnostic");
        } else {
            json.text("device_class", "problem")
                .text("payload_on", "ON")
                .text("payload_off", "OFF")
                .text("json_attributes_topic", topic(GUARD, "attributes"));
        }
        json.raw("availability", jsonArray({bridgeAvailability, availability(topic(entity.part, "availability"))}))
            .text("availability_mode", "all")
            .raw("device", device)
            .raw("origin", origin);
        publish(name, json.str(), true);
    }
}

void BoxBridge::publishPart(const char* part, bool up, const std::function<void()>& states) {
    // Home Assistant takes an entity as available once both of its
    // availability topics say so: a part going away is marked first, a part
    // coming back only once its states are out.
    const std::string name = topic(part, "availability");
    if (!up) publishState(name, OFFLINE, false);
    states();
    if (up) publishState(name, ONLINE, false);
}

void BoxBridge::clearEarlier(const std::string& name) {
    // A retained state from before this connection that cannot be read now
    // is removed: nobody, Home Assistant or a script that comes later, is to
    // take it for a reading.
    if (published_.count(name) == 0) publishState(name, "", false);
}

void BoxBridge::readAndPublish(bool withVoltage, const std::string& force) {
    status::BoxStatus box = status::readBox(withVoltage);
    status::readGuard(box, config_.guardState);
    std::string failures;
    for (const std::string& line : box.failures) failures += (failures.empty() ? "" : "; ") + line;
    if (failures != lastReadFailure_) {
        sayLine(failures.empty() ? "The box reads back again" : "Cannot read the box back: " + failures);
        lastReadFailure_ = failures;
    }
    if (!connected_) return;

    publishPart(CONTROLLER, box.controllerUp(), [&] {
        for (size_t i = 0; i < OUTPUTS.size(); ++i) {
            const auto& part = box.outputs[i];
            const std::string name = topic(OUTPUTS[i].key, "state");
            if (!part.read() || !box.sleeping.read()) {
                clearEarlier(name);
                continue;
            }
            const std::string payload = OUTPUTS[i].kind == OutputKind::PowerPort
                                            ? (status::outputDrivenOn(box, *part.value) ? "ON" : "OFF")
                                            : status::drivenDutyPercent(box, *part.value);
            publishState(name, payload, name == force);
        }
        const char* controller = "unavailable";
        if (box.controllerUp()) controller = *box.sleeping.value ? "sleeping" : "running";
        publishState(topic(CONTROLLER, "state"), controller, false);
    });
    if (withVoltage) {
        publishPart(VOLTAGE, box.converterUp(), [&] {
            const std::string name = topic(VOLTAGE, "state");
            if (box.converterUp())
                publishState(name, input::formatVolts(*box.volts.value), false);
            else
                clearEarlier(name);
        });
    }
    publishPart(GUARD, box.guard.read(), [&] {
        const std::string state = topic(GUARD, "state");
        const std::string attributes = topic(GUARD, "attributes");
        if (!box.guard.read()) {
            clearEarlier(state);
            clearEarlier(attributes);
            return;
        }
        const GuardState& guard = *box.guard.value;
        std::vector<std::string> shed;
        std::vector<std::string> shedNames;
        for (const ShedOutput& entry : guard.shed) {
            const std::string& name = names_.nameOf(*entry.output);
            shed.push_back(safe::json(entry.output->key));
            shedNames.push_back(safe::json(name.empty() ? entry.output->label : name));
        }
        publishState(attributes,
                     JsonObject()
                         .raw("shed", jsonArray(shed))
                         .raw("shed_names", jsonArray(shedNames))
                         .raw("since", guard.shedding() ? safe::json(utcText(*guard.shedSince)) : "null")
                         .str(),
                     false);
        publishState(state, guard.shedding() ? "ON" : "OFF", false);
    });
}

void BoxBridge::onMessage(const MqttMessage& message) {
    if (config_.discovery && message.topic == config_.discoveryPrefix + "/status") {
        if (message.payload == ONLINE) {
            sayLine("Home Assistant is online: publishing the discovery configurations again");
            publishDiscovery();
        }
        return;
    }
    for (size_t i = 0; i < OUTPUTS.size(); ++i) {
        if (message.topic != topic(OUTPUTS[i].key, "set")) continue;
        const std::string shown = std::string(OUTPUTS[i].key) + "/set " + shownPayload(message.payload);
        // A retained command would be carried out again at every start.
        if (message.retained) {
            sayLine("Ignored " + shown + ": it is retained, and retained commands are never carried out");
            return;
        }
        return command(i, message.payload);
    }
}

void BoxBridge::command(size_t index, const std::string& payload) {
    const box::Output& output = OUTPUTS[index];
    const std::string shown = std::string(output.key) + "/set " + shownPayload(payload);
    bool on = false;
    int32_t level = 0;
    int32_t percent = 0;
    const std::string refused = refusal(output, payload, on, level, percent);
    if (!refused.empty()) {
        sayLine("Refused " + shown + ": " + refused);
        return;
    }

    if (output.kind == OutputKind::PowerPort)
        sayLine(shown + ": switching " + output.label + (on ? " on" : " off"));
    else
        sayLine(shown + ": setting " + output.label + " to " + std::to_string(percent) + " % (level " +
                std::to_string(level) + ")");
    {
        // Let go before the reading below, which takes the lock itself.
        BusSession bus;
        int32_t result = bus.open();
        if (result == 0 && output.kind == OutputKind::PowerPort)
            result = on ? bus.setOn(output.channel) : bus.setOff(output.channel);
        else if (result == 0)
            result = bus.setLevel(output.channel, level);
        if (result != 0) sayLine(std::string(output.label) + ": " + describeBusFailure(bus.getLastFailure()));
    }
    readAndPublish(false, topic(output.key, "state"));
}

void BoxBridge::tick(Clock::time_point now) {
    if (stopping_) return;
    if (attemptDue_ && now >= nextAttempt_) attempt(now);
    if (!connected_ && !attemptDue_ && client_.socket() >= 0 && now - attemptStarted_ >= CONNECT_PATIENCE) {
        client_.abandon();
        failed("Cannot reach the broker at " + broker_,
               "no answer within " + std::to_string(CONNECT_PATIENCE.count()) + " s", now);
    }
    if (!connected_) return;
    const bool voltageDue = now >= nextVoltage_;
    if (voltageDue || now >= nextPoll_) {
        readAndPublish(voltageDue);
        nextPoll_ = now + std::chrono::seconds(config_.pollSeconds);
        if (voltageDue) nextVoltage_ = now + std::chrono::seconds(config_.voltageSeconds);
    }
}

Clock::time_point BoxBridge::nextDue() const {
    Clock::time_point due = Clock::now() + HOUSEKEEPING;
    if (attemptDue_) due = std::min(due, nextAttempt_);
    if (!connected_ && !attemptDue_) due = std::min(due, attemptStarted_ + CONNECT_PATIENCE);
    if (connected_) due = std::min({due, nextPoll_, nextVoltage_});
    return due;
}

void BoxBridge::stop() {
    stopping_ = true;
    attemptDue_ = false;
    if (client_.socket() < 0 || !connected_) return;
    const std::string what = client_.publish(config_.baseTopic + "/availability", OFFLINE, true, &offlineMessage_);
    sayLine(what.empty() ? "Stopping: " + config_.baseTopic + "/availability is offline"
                         : "Stopping: cannot publish " + config_.baseTopic + "/availability: " + what);
}

void BoxBridge::finishStop(Clock::time_point now, Clock::time_point giveUp) {
    if (disconnecting_ || client_.socket() < 0) return;
    // The broker keeps the retained "offline" once it has acknowledged it;
    // a DISCONNECT before that could leave it with the connection's end alone.
    if (connected_ && !client_.acknowledged(offlineMessage_) && now < giveUp) return;
    disconnecting_ = true;
    client_.disconnect();
}
