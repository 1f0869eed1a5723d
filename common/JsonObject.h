// JSON as the box's programs write it: an object's members in the order
// they are added, every string through safe::json, so that the text is
// valid UTF-8 whatever a name or a failure line holds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class JsonObject {
public:
    // On one line: {"state": "on", "on": true}.
    JsonObject() = default;
    // One member a line, for people who read the file: the members
    // indented two spaces a level at depth, the closing brace a level less.
    explicit JsonObject(int depth);

    JsonObject& text(std::string_view key, std::string_view value);
    JsonObject& number(std::string_view key, int value);
    JsonObject& boolean(std::string_view key, bool value);
    JsonObject& null(std::string_view key);
    // A value that is JSON already: another object, an array, a number
    // written as text.
    JsonObject& raw(std::string_view key, const std::string& json);

    std::string str() const;

private:
    std::string indent_;  // empty on one line
    std::string closing_;
    std::string members_;
};

// An array of values that are JSON already: [a, b].
std::string jsonArray(const std::vector<std::string>& values);
