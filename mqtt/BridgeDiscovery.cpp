#include "BoxBridge.h"
#include "BridgeParts.h"

#include "common/JsonObject.h"
#include "common/SafeText.h"
#include "common/Version.h"

using namespace bridge;

using box::OUTPUTS;
using box::OutputKind;

namespace {

// Home Assistant's "online" brings the discovery again at most this often,
// and after a random delay up to this.
constexpr std::chrono::seconds DISCOVERY_PAUSE{1};
constexpr std::chrono::milliseconds DISCOVERY_SPREAD{5000};

// One entity in Home Assistant; part names its availability topic beside
// the bridge's own.
struct Entity {
    const char* component;
    std::string object;
    std::string name;
    const char* part;
};

// The PWM outputs' component: a number, or a light with pwmLight.
const char* pwmComponent(bool pwmLight) { return pwmLight ? "light" : "number"; }

std::vector<Entity> entities(const OutputNames& names, bool pwmLight) {
    std::vector<Entity> list;
    for (const auto& output : OUTPUTS) {
        const std::string& name = names.nameOf(output);
        list.push_back({output.kind == OutputKind::PowerPort ? "switch" : pwmComponent(pwmLight), output.key,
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
    for (const Entity& entity : entities(names_, false))
        if (entity.part != GUARD) send(discoveryTopic(entity.component, entity.object), "", true);
}

void BoxBridge::removeOtherPwmForm() {
    // The PWM outputs' configurations of the other form, which a run with
    // the other pwm_entity left: one entity each stays.
    for (const auto& output : OUTPUTS)
        if (output.kind == OutputKind::Pwm)
            send(discoveryTopic(pwmComponent(!config_.pwmLight), entityId(output.key)), "", true);
}

void BoxBridge::publishDiscovery() {
    if (!earlierRemoved_ || !config_.discovery) {
        removeEarlierConfigurations();
        removeOtherPwmForm();
    }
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

    for (const Entity& entity : entities(names_, config_.pwmLight)) {
        const std::string id = entityId(entity.object);
        const std::string name = discoveryTopic(entity.component, id);
        if (!config_.discovery) {
            // Removes what an earlier run with discovery published.
            send(name, "", true);
            continue;
        }
        const std::string component = entity.component;
        JsonObject json;
        json.text("name", entity.name)
            .text("unique_id", id)
            .text("default_entity_id", component + "." + id)
            .text("object_id", id)
            .text("state_topic", topic(entity.object, component == "light" ? POWER_STATE : "state"));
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
        } else if (component == "light") {
            // On and off on "set" beside the brightness (its percentage),
            // the power state apart; ON goes first, so that a brightness
            // sent with it is the newer command and wins.
            json.text("command_topic", topic(entity.object, "set"))
                .text("payload_on", "ON")
                .text("payload_off", "OFF")
                .text("brightness_command_topic", topic(entity.object, "set"))
                .text("brightness_state_topic", topic(entity.object, "state"))
                .number("brightness_scale", 100)
                .text("on_command_type", "first")
                .number("qos", 1)
                .boolean("retain", false);
        } else if (component == "sensor") {
            // The box's main reading, on Home Assistant's dashboards.
            json.text("device_class", "voltage")
                .text("unit_of_measurement", "V")
                .text("state_class", "measurement")
                .number("suggested_display_precision", 2);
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
        send(name, json.str(), true);
    }
}

Clock::time_point BoxBridge::discoveryTime() const { return std::max(lastDiscovery_ + DISCOVERY_PAUSE, discoveryAt_); }

void BoxBridge::homeAssistantOnline(Clock::time_point heard) {
    if (discoveryDue_) return;
    discoveryDue_ = true;
    discoveryAt_ = heard;
    if (config_.jitter)
        discoveryAt_ += std::chrono::milliseconds(
            std::uniform_int_distribution<int64_t>(0, DISCOVERY_SPREAD.count())(random_));
}
