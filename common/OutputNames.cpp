#include "OutputNames.h"

#include "KeyValueFile.h"
#include "SafeText.h"

#include <algorithm>

namespace {

// Words of veltrane_port's command line besides the outputs' keys.
constexpr std::string_view COMMAND_WORDS[] = {"on", "off", "cycle"};

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isNameCharacter(char c) { return isLower(c) || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

bool isCommandWord(std::string_view name) {
    return box::findOutput(name) ||
           std::find(std::begin(COMMAND_WORDS), std::end(COMMAND_WORDS), name) != std::end(COMMAND_WORDS);
}

// What is wrong with one setting, or "".
std::string checkSetting(const KeyValue& entry, const OutputNames& earlier, const std::vector<size_t>& namedOn) {
    if (!box::findOutput(entry.key)) return quotedText(entry.key) + " is not an output (port1 to port4, pwm1 or pwm2)";
    if (!hasNameForm(entry.value))
        return quotedText(entry.value) + " is not a name (a lower-case letter, then lower-case letters, digits, - or _, " +
               "at most " + std::to_string(NAME_MAX_LENGTH) + ")";
    if (isCommandWord(entry.value)) return "\"" + entry.value + "\" is a word of veltrane_port's command line, not a name";
    if (const box::Output* holder = earlier.find(entry.value))
        return "\"" + entry.value + "\" is the name of " + holder->key + " already (line " +
               std::to_string(namedOn[box::outputIndex(*holder)]) + ")";
    return "";
}

}  // namespace

const std::string& OutputNames::nameOf(const box::Output& output) const { return names_[box::outputIndex(output)]; }

const box::Output* OutputNames::find(std::string_view name) const {
    if (name.empty()) return nullptr;
    for (size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name) return &box::OUTPUTS[i];
    return nullptr;
}

bool OutputNames::any() const {
    return std::any_of(names_.begin(), names_.end(), [](const std::string& name) { return !name.empty(); });
}

std::string OutputNames::list() const {
    std::string text;
    for (const auto& name : names_)
        if (!name.empty()) text += (text.empty() ? "" : ", ") + name;
    return text;
}

void OutputNames::name(const box::Output& output, std::string name) { names_[box::outputIndex(output)] = std::move(name); }

bool hasNameForm(std::string_view text) {
    return !text.empty() && text.size() <= NAME_MAX_LENGTH && isLower(text[0]) &&
           std::all_of(text.begin(), text.end(), isNameCharacter);
}

bool parseOutputNames(const std::string& text, const std::string& fileName, OutputNames& names, std::string& reason) {
    std::vector<KeyValue> entries;
    // A "#" within a value is refused as no part of a name, never cut off silently.
    if (!parseKeyValues(text, fileName, entries, reason, Comments::AfterBlank)) return false;
    OutputNames found;
    std::vector<size_t> namedOn(box::OUTPUTS.size());  // the line of each output's name
    for (const auto& entry : entries) {
        const std::string what = checkSetting(entry, found, namedOn);
        if (!what.empty()) {
            reason = keyValueReason(fileName, entry.line, what);
            return false;
        }
        const box::Output& output = *box::findOutput(entry.key);
        found.name(output, entry.value);
        namedOn[box::outputIndex(output)] = entry.line;
    }
    names = found;
    return true;
}

bool loadOutputNamesFrom(const std::string& path, OutputNames& names, std::string& reason) {
    std::string text;
    std::string what;
    if (!readRegularFile(path, KEY_VALUE_FILE_MAX_BYTES, text, what)) {
        if (what != MISSING_FILE) {
            reason = path + ": " + what;
            return false;
        }
        names = OutputNames();
        return true;
    }
    return parseOutputNames(text, path, names, reason);
}

bool loadOutputNames(OutputNames& names, std::string& reason) {
    return loadOutputNamesFrom(box::NAMES_CONFIG_PATH, names, reason);
}

NamesFile readNamesFile(const std::string& path) {
    NamesFile file;
    file.path = path;
    file.read = loadOutputNamesFrom(path, file.names, file.reason);
    return file;
}
