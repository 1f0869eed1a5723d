// Settings as the key = value reader hands them to a program's loader: one
// a line, from line 1, so that a loader's reasons name those lines.
#pragma once

#include "common/KeyValueFile.h"

#include <string>
#include <utility>
#include <vector>

inline std::vector<KeyValue> settingEntries(const std::vector<std::pair<std::string, std::string>>& settings) {
    std::vector<KeyValue> entries;
    for (const auto& [key, value] : settings) entries.push_back({entries.size() + 1, key, value});
    return entries;
}
