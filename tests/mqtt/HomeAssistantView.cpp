#include "HomeAssistantView.h"

#include <cstdlib>
#include <optional>
#include <set>

namespace {

using Json = nlohmann::json;

constexpr const char* NONE_PAYLOAD = "None";

std::vector<std::string> levels(const std::string& topic) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t slash; (slash = topic.find('/', start)) != std::string::npos; start = slash + 1)
        parts.push_back(topic.substr(start, slash - start));
    parts.push_back(topic.substr(start));
    return parts;
}

std::string text(const Json& config, const char* key, const std::string& fallback) {
    const auto found = config.find(key);
    return found != config.end() && found->is_string() ? found->get<std::string>() : fallback;
}

std::optional<double> number(const std::string& payload) {
    if (payload.empty()) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(payload.c_str(), &end);
    if (end != payload.c_str() + payload.size()) return std::nullopt;
    return value;
}

// The keys each component's discovery schema takes (Home Assistant refuses a
// configuration with any other), beside those every entity takes.
const std::set<std::string> COMMON_KEYS = {"name", "unique_id", "default_entity_id", "object_id", "state_topic",
                                           "availability", "availability_mode", "availability_topic",
                                           "payload_available", "payload_not_available", "device", "origin",
                                           "entity_category", "qos", "json_attributes_topic", "icon",
                                           "enabled_by_default", "encoding"};
const std::map<std::string, std::set<std::string>> COMPONENT_KEYS = {
    {"switch", {"command_topic", "device_class", "payload_on", "payload_off", "state_on", "state_off", "retain", "optimistic"}},
    {"number", {"command_topic", "device_class", "min", "max", "step", "mode", "unit_of_measurement", "payload_reset",
                "retain", "optimistic"}},
    {"sensor", {"device_class", "unit_of_measurement", "state_class", "suggested_display_precision", "expire_after",
                "force_update"}},
    {"binary_sensor", {"device_class", "payload_on", "payload_off", "expire_after", "force_update", "off_delay"}},
    {"light", {"command_topic", "payload_on", "payload_off", "brightness_command_topic", "brightness_state_topic",
               "brightness_scale", "on_command_type", "retain", "optimistic"}},
};

// What the component's schema refuses in config, or "".
std::string schemaFault(const std::string& component, const nlohmann::json& config) {
    const auto keys = COMPONENT_KEYS.find(component);
    if (keys == COMPONENT_KEYS.end()) return "no such component " + component;
    for (const auto& item : config.items())
        if (COMMON_KEYS.count(item.key()) == 0 && keys->second.count(item.key()) == 0) return "unknown key " + item.key();
    if (component != "sensor" && component != "binary_sensor" && !config.contains("command_topic"))
        return "no command_topic";
    if (component == "light") {
        const std::string on = config.value("on_command_type", "last");
        if (on != "last" && on != "first" && on != "brightness") return "on_command_type " + on;
        if (config.contains("brightness_scale") && config.value("brightness_scale", 0) < 1) return "brightness_scale below 1";
    }
    return "";
}

struct Availability {
    std::string topic;
    std::string available;
    std::string notAvailable;
};

// The availability topics of a configuration, or a fault.
std::string availabilityOf(const Json& config, std::vector<Availability>& list) {
    const bool hasList = config.contains("availability");
    const bool hasTopic = config.contains("availability_topic");
    if (hasList && hasTopic) return "availability and availability_topic together";
    if (hasTopic)
        list.push_back({text(config, "availability_topic", ""), text(config, "payload_available", "online"),
                        text(config, "payload_not_available", "offline")});
    if (!hasList) return "";
    if (!config["availability"].is_array()) return "availability is not a list";
    for (const Json& entry : config["availability"]) {
        if (!entry.is_object() || !entry.contains("topic")) return "an availability entry without a topic";
        list.push_back({text(entry, "topic", ""), text(entry, "payload_available", "online"),
                        text(entry, "payload_not_available", "offline")});
    }
    return "";
}

}  // namespace

HomeAssistantView homeAssistantView(const std::vector<MqttMessage>& retained, const std::string& prefix) {
    HomeAssistantView view;
    std::map<std::string, std::string> last;
    for (const MqttMessage& message : retained) last[message.topic] = message.payload;
    const auto payloadOf = [&](const std::string& topic) -> std::optional<std::string> {
        const auto found = last.find(topic);
        if (found == last.end()) return std::nullopt;
        return found->second;
    };

    std::set<std::string> uniqueIds;
    std::set<std::string> seen;
    for (const MqttMessage& message : retained) {
        const std::vector<std::string> parts = levels(message.topic);
        const size_t prefixLevels = levels(prefix).size();
        if (message.topic.rfind(prefix + "/", 0) != 0 || parts.back() != "config" ||
            (parts.size() != prefixLevels + 3 && parts.size() != prefixLevels + 4))
            continue;
        // One configuration a topic: the last one that came.
        if (!seen.insert(message.topic).second) continue;
        const std::string payload = *payloadOf(message.topic);
        if (payload.empty()) continue;
        const std::string component = parts[prefixLevels];
        const Json config = Json::parse(payload, nullptr, false);
        if (config.is_discarded() || !config.is_object()) {
            view.faults.push_back(message.topic + ": not a JSON object");
            continue;
        }
        const std::string uniqueId = text(config, "unique_id", "");
        if (!uniqueId.empty() && !uniqueIds.insert(uniqueId).second) {
            view.faults.push_back(message.topic + ": unique id " + uniqueId + " is taken already");
            continue;
        }
        std::vector<Availability> availability;
        std::string fault = schemaFault(component, config);
        if (fault.empty()) fault = availabilityOf(config, availability);
        if (!fault.empty()) {
            view.faults.push_back(message.topic + ": " + fault);
            continue;
        }

        ShownEntity entity{component, message.topic, config, "unknown", Json()};
        const std::string mode = text(config, "availability_mode", "latest");
        size_t up = 0;
        for (const Availability& entry : availability)
            if (payloadOf(entry.topic) == entry.available) ++up;
        bool available = true;
        if (availability.empty())
            available = true;
        else if (mode == "all")
            available = up == availability.size();
        else if (mode == "any")
            available = up > 0;
        else if (availability.size() == 1)
            available = up == 1;
        else
            view.faults.push_back(message.topic + ": availability_mode " + mode + " over several topics");

        const std::optional<std::string> state = payloadOf(text(config, "state_topic", ""));
        if (state && *state != NONE_PAYLOAD) {
            if (component == "switch" || component == "binary_sensor" || component == "light") {
                const std::string on = component == "switch" ? text(config, "state_on", text(config, "payload_on", "ON"))
                                                             : text(config, "payload_on", "ON");
                const std::string off = component == "switch" ? text(config, "state_off", text(config, "payload_off", "OFF"))
                                                               : text(config, "payload_off", "OFF");
                if (*state == on) entity.shown = "on";
                if (*state == off) entity.shown = "off";
            } else if (component == "number") {
                const std::optional<double> value = number(*state);
                if (*state != text(config, "payload_reset", NONE_PAYLOAD) && value &&
                    *value >= config.value("min", 1.0) && *value <= config.value("max", 100.0))
                    entity.shown = *state;
            } else if (!state->empty()) {
                // A sensor with a unit or device class takes numbers only.
                const bool numeric = config.contains("unit_of_measurement") || config.contains("device_class");
                if (!numeric || number(*state)) entity.shown = *state;
            }
        }
        if (!available) entity.shown = "unavailable";
        if (const auto attributes = payloadOf(text(config, "json_attributes_topic", ""))) {
            const Json parsed = Json::parse(*attributes, nullptr, false);
            if (parsed.is_object()) entity.attributes = parsed;
        }

        std::string id = text(config, "default_entity_id", "");
        if (id.empty()) id = component + "." + text(config, "object_id", uniqueId);
        view.entities[id] = std::move(entity);
    }
    return view;
}
