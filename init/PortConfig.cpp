#include "PortConfig.h"

#include "common/Decimal.h"

#include <fstream>
#include <sstream>

namespace {

bool onlyWhiteSpace(const std::string& text) { return text.find_first_not_of(" \t\n\v\f\r") == std::string::npos; }

}  // namespace

int splitString(std::string text, std::vector<std::string>& tokens, char delimiter) {
    if (text.empty()) return CONFIG_NOT_FOUND;
    std::stringstream stream(text, std::ios::in | std::ios::out);
    tokens.clear();
    for (std::string token; std::getline(stream, token, delimiter);) tokens.push_back(token);
    return tokens.empty() ? CONFIG_NOT_FOUND : CONFIG_OK;
}

int loadPortConfigFrom(const std::string& path, std::vector<int32_t>& values) {
    // A file that cannot be opened simply gives no text.
    std::string text;
    {
        std::ifstream file(path);
        for (std::string line; std::getline(file, line);) text += line;
    }
    std::vector<std::string> fields;
    if (splitString(text, fields, ':') != CONFIG_OK) return CONFIG_NOT_FOUND;

    // The carriage return after a final colon in a file with Windows line
    // ends is not a field of its own.
    if (onlyWhiteSpace(fields.back())) fields.pop_back();

    values.clear();
    for (const auto& field : fields) {
        int32_t value = 0;
        if (!parseDecimal(field.c_str(), value)) return CONFIG_NOT_FOUND;
        values.push_back(value);
    }
    return values.size() >= 6 ? CONFIG_OK : CONFIG_NOT_FOUND;
}

int loadPortConfig(std::vector<int32_t>& values) { return loadPortConfigFrom(PORT_CONFIG_PATH, values); }
