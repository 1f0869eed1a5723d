#include "JsonObject.h"

#include "SafeText.h"

JsonObject::JsonObject(int depth)
    : indent_(static_cast<size_t>(2 * depth), ' '), closing_(static_cast<size_t>(2 * (depth - 1)), ' ') {}

JsonObject& JsonObject::text(std::string_view key, std::string_view value) { return raw(key, safe::json(value)); }

JsonObject& JsonObject::number(std::string_view key, int value) { return raw(key, std::to_string(value)); }

JsonObject& JsonObject::boolean(std::string_view key, bool value) { return raw(key, value ? "true" : "false"); }

JsonObject& JsonObject::null(std::string_view key) { return raw(key, "null"); }

JsonObject& JsonObject::raw(std::string_view key, const std::string& json) {
    if (!members_.empty()) members_ += indent_.empty() ? ", " : ",\n";
    members_ += indent_ + safe::json(key) + ": " + json;
    return *this;
}

std::string JsonObject::str() const {
    if (indent_.empty() || members_.empty()) return "{" + members_ + "}";
    return "{\n" + members_ + "\n" + closing_ + "}";
}

std::string jsonArray(const std::vector<std::string>& values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + values[i];
    return text + "]";
}
