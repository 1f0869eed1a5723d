// What Home Assistant shows of the entities that MQTT discovery gives it,
// worked out from retained messages alone, as a Home Assistant that starts
// now would receive them, by the rules its MQTT integration documents:
// - the configurations under <prefix>/<component>/[<node>/]<object>/config,
//   an empty one removing its entity, a second one with a unique id that is
//   taken already being ignored;
// - availability: no availability configured is always available; an
//   `availability` list (or the older `availability_topic`) with
//   `availability_mode` all, any or latest, each topic with its own
//   `payload_available` and `payload_not_available` (online and offline by
//   default), and no message yet counting as not available;
// - the state: `state_on`/`state_off` of a switch (by default its
//   `payload_on`/`payload_off`), `payload_on`/`payload_off` of a binary
//   sensor (ON and OFF by default), a number's value or `payload_reset`,
//   a sensor's payload; the payload None resets to unknown, an empty or
//   unmatched one leaves the state as it was: unknown;
// - a light's on and off by its `payload_on`/`payload_off`;
// - the attributes of `json_attributes_topic`, a JSON object;
// - each component's schema: only the keys it documents, a command topic
//   for what takes commands, a light's `on_command_type` and
//   `brightness_scale` within their ranges.
#pragma once

#include "mqtt/MosquittoClient.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

struct ShownEntity {
    std::string component;
    std::string discoveryTopic;
    nlohmann::json config;
    // "unavailable", "unknown", or the state: "on", "off", the number or the
    // sensor's value as received.
    std::string shown;
    nlohmann::json attributes;  // null without any
};

struct HomeAssistantView {
    // By entity id: `default_entity_id`, or the component and `object_id`.
    std::map<std::string, ShownEntity> entities;
    // What Home Assistant would log as a fault: a configuration that is not
    // JSON or not of the component's schema, a unique id used twice, an availability mode it cannot judge
    // from retained messages alone (latest over several topics).
    std::vector<std::string> faults;
};

HomeAssistantView homeAssistantView(const std::vector<MqttMessage>& retained, const std::string& prefix = "homeassistant");
