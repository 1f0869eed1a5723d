#include "BoxBridge.h"

#include "adc/InputVoltage.h"
#include "common/BoxWiring.h"
#include "common/Decimal.h"
#include "common/GuardState.h"
#include "common/JsonObject.h"
#include "common/OutputLine.h"
#include "common/SafeText.h"
#include "common/Version.h"
#include "pwm/PCA9685.h"
#include "pwm/PCA9685Registers.h"
#include "status/BoxStatus.h"
#include "status/StatusFormats.h"

#include <algorithm>

namespace {

// Well over ON, OFF or "100.0"; a longer payload is refused unread.
constexpr size_t PAYLOAD_MAX_BYTES = 16;
constexpr size_t SHOWN_PAYLOAD_BYTES = 40;
constexpr int KEEP_ALIVE_SECONDS = 60;
// Nothing else is due for this long at most, so that a clock step cannot
// leave the program asleep.
constexpr std::chrono::seconds HOUSEKEEPING{15};
// How often a held bus lock is tried again: a command waits no longer than
// that after the other program lets go.
constexpr std::chrono::milliseconds LOCK_RETRY{10};
// Home Assistant's "online" brings the discovery again at most this often.
constexpr std::chrono::seconds DISCOVERY_PAUSE{1};
// MQTT 5 reason codes from 128 up are refusals.
constexpr int FIRST_REFUSAL = 0x80;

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

// A percentage exactly as documented: digits, an optional fraction and an
// optional "%", nothing before or after, and no more than 100.
bool strictPercentage(const std::string& payload, int32_t& percent) {
    if (payload.find('\0') != std::string::npos || !decimal::isDigit(payload[0])) return false;
    if (!parsePercentage(payload.c_str(), percent) || percent < 0 || percent > 100) return false;
    // "100.5" is over 100 although its whole part is not.
    const size_t point = payload.find('.');
    return percent < 100 || point == std::string::npos ||
           payload.find_first_not_of("0%", point + 1) == std::string::npos;
}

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
    if (!strictPercentage(payload, percent)) return "a PWM output takes a percentage from 0 to 100 (50, 50.0, 50%)";
    level = PCA9685::levelFromPercent(percent);
    return "";
}

// "3 waiting commands", "1 waiting command".
std::string commandCount(size_t count) {
    return std::to_string(count) + (count == 1 ? " waiting command" : " waiting commands");
}

}  // namespace

BoxBridge::BoxBridge(const MqttConfig& config, const OutputNames& names, const sigset_t& stopSignals)
    : config_(config), names_(names), stopSignals_(stopSignals), client_("veltrane-" + config.deviceId, *this),
      broker_(config.host + " port " + std::to_string(config.port)) {}

std::string BoxBridge::topic(const std::string& object, const char* leaf) const {
    return config_.baseTopic + "/" + object + "/" + leaf;
}

std::string BoxBridge::takeover() const {
    return "another bridge uses device id " + config_.deviceId +
           ": is /etc/machine-id shared by cloned images? set device_id";
}

std::string BoxBridge::start() {
    if (!client_.valid()) return "Cannot make an MQTT client: out of memory";
    std::string what;
    if (!config_.username.empty()) what = client_.setLogin(config_.username, config_.password);
    if (what.empty() && config_.tls()) what = client_.setTls(config_.tlsCaFile, config_.tlsCertFile, config_.tlsKeyFile);
    if (what.empty()) what = client_.setWill(config_.baseTopic + "/availability", OFFLINE);
    if (!what.empty()) return "Cannot set up the connection to " + broker_ + ": " + what;
    sayLine("Connecting to the broker at " + broker_ + (config_.tls() ? " with TLS" : "") + " as device " +
            config_.deviceId + ", topics under " + config_.baseTopic);
    what = client_.start(config_.host, config_.port, KEEP_ALIVE_SECONDS);
    return what.empty() ? "" : "Cannot start the connection to " + broker_ + ": " + what;
}

void BoxBridge::onConnected() {
    connected_ = true;
    if (lastFailure_ != takeover()) lastFailure_.clear();
    sayLine("Connected to the broker at " + broker_);
    announce();
}

void BoxBridge::onFailed(const MqttFailure& failure) {
    const bool wasConnected = connected_;
    connected_ = false;
    published_.clear();
    unanswered_.clear();
    if (stopping_) return;
    std::string reason = failure.reason;
    if (failure.takenOver) reason = takeover();
    // A broker that refuses the login again and again, or stays away, is
    // told once, and so is a session taken over again and again; a
    // connection that was up is told every time it goes otherwise.
    if ((!wasConnected || failure.takenOver) && reason == lastFailure_) return;
    lastFailure_ = reason;
    std::string what = "Cannot reach the broker at " + broker_;
    if (failure.kind == MqttFailure::Kind::Refused) what = "The broker at " + broker_ + " refused the login";
    if (failure.kind == MqttFailure::Kind::Lost) what = "Lost the broker at " + broker_;
    sayLine(what + ": " + reason + "; trying again in " + std::to_string(failure.retryIn.count()) +
            " s, then less and less often");
}

void BoxBridge::announce() {
    for (const auto& output : OUTPUTS) subscribe(topic(output.key, "set"));
    if (config_.discovery) subscribe(config_.discoveryPrefix + "/status");
    publishDiscovery();
    firstRead_ = false;
    const Clock::time_point now = Clock::now();
    lastDiscovery_ = now;
    // The first states go out as soon as the bus is free.
    nextPoll_ = now;
    nextVoltage_ = now;
}

void BoxBridge::subscribe(const std::string& name) {
    int mid = 0;
    const int code = client_.subscribe(name, &mid);
    if (code == 0)
        unanswered_[mid] = name;
    else if (!MosquittoClient::notConnected(code))
        sayLine("Cannot subscribe to " + name + ": " + MosquittoClient::describe(code));
}

void BoxBridge::publish(const std::string& name, const std::string& payload, bool retained, int* mid) {
    int id = 0;
    const int code = client_.publish(name, payload, retained, &id);
    if (code == 0) {
        unanswered_[id] = name;
        if (mid != nullptr) *mid = id;
    } else if (!MosquittoClient::notConnected(code)) {
        // A connection that has just gone is told by its own line.
        sayLine("Cannot publish " + name + ": " + MosquittoClient::describe(code));
    }
}

void BoxBridge::onPublished(int mid, int reason) {
    const auto found = unanswered_.find(mid);
    if (found == unanswered_.end()) return;
    const std::string name = found->second;
    unanswered_.erase(found);
    if (mid == offlineMessage_) offlineMessage_ = 0;
    if (reason < FIRST_REFUSAL) return;
    const std::string line = "The broker refused " + name + ": " + MosquittoClient::reasonText(reason);
    if (refusals_.insert(line).second) sayLine(line);
}

void BoxBridge::onSubscribed(int mid, int reason) {
    const auto found = unanswered_.find(mid);
    if (found == unanswered_.end()) return;
    const std::string name = found->second;
    unanswered_.erase(found);
    if (reason < FIRST_REFUSAL) return;
    const std::string line = "The broker refused the subscription to " + name + ": " + MosquittoClient::reasonText(reason);
    if (refusals_.insert(line).second) sayLine(line);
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

void BoxBridge::readAndPublish(BusSession& bus, bool withVoltage) {
    status::BoxStatus box = status::readBox(bus, withVoltage);
    status::readGuard(box, config_.guardState);
    std::string unread;
    for (const std::string* error : {&box.sleeping.error, &box.prescale.error})
        if (unread.empty()) unread = *error;
    for (const auto& output : box.outputs)
        if (unread.empty()) unread = output.error;
    const std::string& converter = withVoltage ? box.volts.error : converterFailure_;
    if (unread != controllerFailure_ || converter != converterFailure_ || box.guard.error != guardFailure_) {
        controllerFailure_ = unread;
        converterFailure_ = converter;
        guardFailure_ = box.guard.error;
        std::string failures;
        for (const std::string* line : {&controllerFailure_, &converterFailure_, &guardFailure_})
            if (!line->empty()) failures += (failures.empty() ? "" : "; ") + *line;
        sayLine(failures.empty() ? "The box reads back again" : "Cannot read the box back: " + failures);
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
            publishState(name, payload, false);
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
            // As veltrane_status shows it: only what is off by the guard's
            // hand, not what a cut-short run has still to switch.
            if (entry.mark != ShedOutput::Mark::Off) continue;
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
    if (!firstRead_) {
        // Only after the first reading: until then each part's availability
        // is an earlier run's, and its states would stand as live.
        firstRead_ = true;
        publish(config_.baseTopic + "/availability", ONLINE, true);
    }
}

void BoxBridge::onMessage(const MqttMessage& message) {
    // From the stop on, nothing more is taken in.
    if (stopping_) return;
    if (config_.discovery && message.topic == config_.discoveryPrefix + "/status") {
        if (message.payload == ONLINE) discoveryDue_ = true;
        return;
    }
    for (size_t i = 0; i < OUTPUTS.size(); ++i) {
        if (message.topic != topic(OUTPUTS[i].key, "set")) continue;
        const box::Output& output = OUTPUTS[i];
        Command command{i, std::string(output.key) + "/set " + shownPayload(message.payload), false, 0, 0,
                        message.received};
        // A retained command would be carried out again at every start.
        if (message.retained) {
            sayLine("Ignored " + command.shown + ": it is retained, and retained commands are never carried out");
            return;
        }
        const std::string refused = refusal(output, message.payload, command.on, command.level, command.percent);
        if (!refused.empty()) {
            sayLine("Refused " + command.shown + ": " + refused);
            return;
        }
        commands_.push_back(std::move(command));
        return;
    }
}

bool BoxBridge::stopPending() const {
    sigset_t pending;
    if (sigpending(&pending) != 0) return false;
    for (const int signal : {SIGTERM, SIGINT})
        if (sigismember(&stopSignals_, signal) == 1 && sigismember(&pending, signal) == 1) return true;
    return false;
}

int BoxBridge::lockedBus(Clock::time_point now, std::string& failure) {
    if (!waiting_) {
        waiting_.emplace();
        waitStarted_ = now;
    }
    const int32_t result = waiting_->tryOpen();
    if (result == 0) return 0;
    if (result == 1 && now - waitStarted_ < BUS_LOCK_WAIT) {
        nextLockTry_ = now + LOCK_RETRY;
        return 1;
    }
    BusFailure why = waiting_->getLastFailure();
    if (result == 1) {
        // The same line as a program that waits in the call gives.
        why.step = BusFailure::Step::Lock;
        why.error = 0;
        why.holder = waiting_->lockHolder();
    }
    failure = describeBusFailure(why);
    waiting_.reset();
    return -1;
}

void BoxBridge::serveCommands(Clock::time_point now) {
    while (!commands_.empty() && !stopping_) {
        const Command& command = commands_.front();
        const box::Output& output = OUTPUTS[command.output];
        // Also while it waits for the lock: a switch asked for long ago is no longer wanted.
        if (now - command.arrived > std::chrono::seconds(config_.commandMaxAgeSeconds)) {
            sayLine("Dropped " + command.shown + " for " + output.label + ": it waited longer than " +
                    std::to_string(config_.commandMaxAgeSeconds) + " s (command_max_age_seconds)");
            waiting_.reset();
            commands_.pop_front();
            continue;
        }
        const bool started = waiting_.has_value();
        std::string failure;
        const int locked = lockedBus(now, failure);
        if (locked == 1) {
            if (!started) {
                const std::string holder = waiting_->lockHolder();
                sayLine(command.shown + ": waiting for the bus lock" + (holder.empty() ? "" : ", held by " + holder));
            }
            return;
        }
        if (locked != 0) {
            sayLine(std::string(output.label) + ": " + failure);
            commands_.pop_front();
            continue;
        }
        // A stop that came while the command waited ends it here, lock or not.
        if (stopPending()) {
            waiting_.reset();
            return;
        }
        const Command taken = command;
        commands_.pop_front();
        carryOut(taken, *waiting_);
        waiting_.reset();
    }
}

void BoxBridge::carryOut(const Command& command, BusSession& bus) {
    const box::Output& output = OUTPUTS[command.output];
    int32_t result = 0;
    if (output.kind == OutputKind::PowerPort) {
        sayLine(command.shown + ": switching " + output.label + (command.on ? " on" : " off"));
        result = command.on ? bus.setOn(output.channel) : bus.setOff(output.channel);
    } else {
        sayLine(command.shown + ": setting " + output.label + " to " + std::to_string(command.percent) +
                " % (level " + std::to_string(command.level) + ")");
        result = bus.setLevel(output.channel, command.level);
    }
    // Only what the command changed is read back: the channel's counts, and
    // MODE1, whose SLEEP bit drives every output off.
    status::BoxStatus box;
    uint8_t mode1 = 0;
    int32_t onCount = 0;
    int32_t offCount = 0;
    if (result == 0) result = bus.readCounts(output.channel, onCount, offCount);
    if (result == 0) result = bus.readByteData(pca9685::MODE1, mode1);
    if (result != 0) sayLine(std::string(output.label) + ": " + describeBusFailure(bus.getLastFailure()));
    // After a failure, or while the controller was last seen failing: what
    // the chip has now, and which parts can be read, in the same session.
    if (result != 0 || !controllerFailure_.empty()) return readAndPublish(bus, false);
    box.sleeping.value = (mode1 & pca9685::MODE1_SLEEP) != 0;
    const status::OutputState state = status::decodeOutput(onCount, offCount);
    const std::string payload = output.kind == OutputKind::PowerPort ? (status::outputDrivenOn(box, state) ? "ON" : "OFF")
                                                                      : status::drivenDutyPercent(box, state);
    if (connected_) publishState(topic(output.key, "state"), payload, true);
}

bool BoxBridge::poll(Clock::time_point now, bool withVoltage) {
    std::string failure;
    const int locked = lockedBus(now, failure);
    if (locked == 1) return false;
    if (locked != 0) {
        // Told as the reading's failure, once.
        if (failure != controllerFailure_) sayLine("Cannot read the box back: " + failure);
        controllerFailure_ = failure;
        return true;
    }
    readAndPublish(*waiting_, withVoltage);
    waiting_.reset();
    return true;
}

void BoxBridge::tick(Clock::time_point now) {
    if (stopping_) return;
    serveCommands(now);
    if (!connected_) return;
    if (discoveryDue_ && now >= lastDiscovery_ + DISCOVERY_PAUSE) {
        discoveryDue_ = false;
        lastDiscovery_ = now;
        sayLine("Home Assistant is online: publishing the discovery configurations again");
        publishDiscovery();
    }
    // Commands go first on the bus.
    if (!commands_.empty()) return;
    const bool voltageDue = now >= nextVoltage_;
    if ((voltageDue || now >= nextPoll_) && poll(now, voltageDue)) {
        nextPoll_ = now + std::chrono::seconds(config_.pollSeconds);
        if (voltageDue) nextVoltage_ = now + std::chrono::seconds(config_.voltageSeconds);
    }
}

Clock::time_point BoxBridge::nextDue(Clock::time_point now) const {
    Clock::time_point due = now + HOUSEKEEPING;
    if (connected_ && discoveryDue_) due = std::min(due, lastDiscovery_ + DISCOVERY_PAUSE);
    if (waiting_) return std::min(due, nextLockTry_);
    if (!commands_.empty()) return now;
    if (connected_) due = std::min({due, nextPoll_, nextVoltage_});
    return due;
}

void BoxBridge::stop() {
    stopping_ = true;
    waiting_.reset();
    if (!commands_.empty()) sayLine("Stopping: dropped " + commandCount(commands_.size()));
    commands_.clear();
    if (!connected_) return;
    const std::string name = config_.baseTopic + "/availability";
    int mid = 0;
    const int code = client_.publish(name, OFFLINE, true, &mid);
    if (code != 0) {
        sayLine("Stopping: cannot publish " + name + ": " + MosquittoClient::describe(code));
        return;
    }
    unanswered_[mid] = name;
    offlineMessage_ = mid;
    sayLine("Stopping: " + name + " is offline");
}
