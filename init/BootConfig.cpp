#include "BootConfig.h"

#include "common/Decimal.h"
#include "common/KeyValueFile.h"
#include "common/OutputNames.h"
#include "common/SafeText.h"

#include <vector>

namespace {

constexpr const char* STATES = "as configured, on, off or last";

struct StateWord {
    const char* text;
    PowerOnState state;
};
constexpr StateWord STATE_WORDS[] = {
    {"on", PowerOnState::On},
    {"off", PowerOnState::Off},
    {"last", PowerOnState::Last},
};

std::string delayForm() {
    return "give \"after N s\", N from 0 to " + std::to_string(POWER_ON_DELAY_MAX_SECONDS);
}

// The state at the start of words, and how many words it took: 0 when
// the words begin with none.
size_t readState(const std::vector<std::string>& words, PowerOnState& state) {
    if (words.size() >= 2 && words[0] == "as" && words[1] == "configured") {
        state = PowerOnState::AsConfigured;
        return 2;
    }
    for (const auto& word : STATE_WORDS)
        if (!words.empty() && words[0] == word.text) {
            state = word.state;
            return 1;
        }
    return 0;
}

// What is wrong with the delay's words ("after", "30", "s"; or "after",
// "30s"), or "" with seconds filled in.
std::string readDelay(const std::vector<std::string>& words, int32_t& seconds) {
    std::string number;
    if (words.size() == 3 && words[0] == "after" && words[2] == "s")
        number = words[1];
    else if (words.size() == 2 && words[0] == "after" && words[1].size() > 1 && words[1].back() == 's')
        number = words[1].substr(0, words[1].size() - 1);
    std::string given;
    for (const auto& word : words) given += (given.empty() ? "" : " ") + word;
    int32_t value = 0;
    if (number.empty() || !decimal::isDigit(number.front()) || !parseWholeDecimal(number.c_str(), value))
        return quotedText(given) + " is not a delay: " + delayForm();
    if (value > POWER_ON_DELAY_MAX_SECONDS)
        return "the delay of " + number + " s is too long: " + delayForm();
    seconds = value;
    return "";
}

// What is wrong with a value, or "" with powerOn filled in.
std::string readPowerOn(const std::string& value, PowerOn& powerOn) {
    const std::vector<std::string> words = valueWords(value);
    const size_t taken = readState(words, powerOn.state);
    if (taken == 0) return quotedText(value) + " is not a power-on state (" + STATES + ")";
    if (taken == words.size()) return "";
    return readDelay(std::vector<std::string>(words.begin() + static_cast<long>(taken), words.end()),
                     powerOn.delaySeconds);
}

// The output a line's key stands for, or null with what says why not.
const box::Output* outputOf(const std::string& key, const NamesFile& names, std::string& what) {
    if (const box::Output* output = box::findOutput(key)) return output;
    const std::string notAnOutput = quotedText(key) + " is not an output (port1 to port4, pwm1 or pwm2)";
    if (!names.read) {
        what = notAnOutput + ", and no name can be looked up: " + names.reason;
        return nullptr;
    }
    if (const box::Output* output = names.names.find(key)) return output;
    what = notAnOutput + " nor a name in " + box::NAMES_CONFIG_PATH;
    return nullptr;
}

// The boot file's text, none where there is no file: true, or false with
// reason naming the file.
bool readBootText(const std::string& path, std::string& text, std::string& reason) {
    std::string what;
    if (readRegularFile(path, KEY_VALUE_FILE_MAX_BYTES, text, what)) return true;
    if (what == MISSING_FILE) {
        text.clear();
        return true;
    }
    reason = safe::text(path) + ": " + what;
    return false;
}

}  // namespace

bool parseBootConfig(const std::string& text, const std::string& fileName, const NamesFile& names,
                     BootConfig& config, std::string& reason) {
    std::vector<KeyValue> entries;
    if (!parseKeyValues(text, fileName, entries, reason)) return false;
    BootConfig read{};
    std::array<size_t, box::OUTPUTS.size()> setOn{};  // the line of each output's setting
    for (const auto& entry : entries) {
        std::string what;
        const box::Output* output = outputOf(entry.key, names, what);
        const size_t index = output ? box::outputIndex(*output) : 0;
        if (output && setOn[index] != 0)
            what = entry.key + " is " + output->key + ", set on line " + std::to_string(setOn[index]) + " already";
        PowerOn powerOn;
        if (what.empty()) what = readPowerOn(entry.value, powerOn);
        if (!what.empty()) {
            reason = keyValueReason(fileName, entry.line, what);
            return false;
        }
        read[index] = powerOn;
        setOn[index] = entry.line;
    }
    config = read;
    return true;
}

bool loadBootConfigFrom(const std::string& path, const NamesFile& names, BootConfig& config, std::string& reason) {
    std::string text;
    return readBootText(path, text, reason) && parseBootConfig(text, path, names, config, reason);
}

bool loadBootConfig(BootConfig& config, std::string& reason) {
    std::string text;
    if (!readBootText(box::BOOT_CONFIG_PATH, text, reason)) return false;
    // Only a line of the boot file can need a name.
    const NamesFile names = text.empty() ? NamesFile() : readNamesFile(box::NAMES_CONFIG_PATH);
    return parseBootConfig(text, box::BOOT_CONFIG_PATH, names, config, reason);
}
