#include "GuardState.h"

#include "Decimal.h"
#include "KeyValueFile.h"
#include "SafeText.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace {

constexpr const char* LOW_READINGS = "low_readings";
constexpr const char* HIGH_READINGS = "high_readings";
constexpr const char* HIGH_SINCE = "high_since";
constexpr const char* SHED_SINCE = "shed_since";
constexpr const char* SHED = "shed";
constexpr const char* KEYS[] = {LOW_READINGS, HIGH_READINGS, HIGH_SINCE, SHED_SINCE, SHED};

// A 16-bit count as the controller holds it: 12 bits and the full flag.
constexpr int32_t LARGEST_COUNT = 0x1FFF;

bool parseCount(const std::string& text, int32_t largest, int32_t& value) {
    return !text.empty() && decimal::isDigit(text[0]) && parseWholeDecimal(text.c_str(), value) && value >= 0 &&
           value <= largest;
}

bool parseTime(const std::string& text, std::optional<std::time_t>& time) {
    if (text.empty()) {
        time.reset();
        return true;
    }
    std::time_t parsed = 0;
    if (!parseUtcText(text, parsed)) return false;
    time = parsed;
    return true;
}

// "pwm1:0:1515": an output's key and its two counts.
bool parseShedEntry(const std::string& word, ShedOutput& entry) {
    const size_t first = word.find(':');
    const size_t second = first == std::string::npos ? first : word.find(':', first + 1);
    if (second == std::string::npos) return false;
    entry.output = box::findOutput(word.substr(0, first));
    int32_t on = 0;
    int32_t off = 0;
    if (entry.output == nullptr || !parseCount(word.substr(first + 1, second - first - 1), LARGEST_COUNT, on) ||
        !parseCount(word.substr(second + 1), LARGEST_COUNT, off))
        return false;
    entry.onCount = static_cast<uint16_t>(on);
    entry.offCount = static_cast<uint16_t>(off);
    return true;
}

bool parseShedList(const std::string& value, std::vector<ShedOutput>& shed) {
    for (const std::string& word : valueWords(value)) {
        ShedOutput entry{};
        if (!parseShedEntry(word, entry)) return false;
        for (const auto& earlier : shed)
            if (earlier.output == entry.output) return false;
        shed.push_back(entry);
    }
    return true;
}

}  // namespace

bool GuardState::operator==(const GuardState& other) const {
    if (lowReadings != other.lowReadings || highReadings != other.highReadings || highSince != other.highSince ||
        shedSince != other.shedSince || shed.size() != other.shed.size())
        return false;
    for (size_t i = 0; i < shed.size(); ++i)
        if (shed[i].output != other.shed[i].output || shed[i].onCount != other.shed[i].onCount ||
            shed[i].offCount != other.shed[i].offCount)
            return false;
    return true;
}

std::string formatGuardState(const GuardState& state) {
    const auto timeText = [](const std::optional<std::time_t>& time) { return time ? utcText(*time) : ""; };
    std::string shed;
    for (const auto& entry : state.shed)
        shed += (shed.empty() ? "" : " ") + std::string(entry.output->key) + ":" + std::to_string(entry.onCount) +
                ":" + std::to_string(entry.offCount);
    const auto line = [](const char* key, const std::string& value) {
        return std::string(key) + " =" + (value.empty() ? "" : " " + value) + "\n";
    };
    return "# veltrane_guard's state, rewritten by its runs; see veltrane_guard(1).\n" +
           line(LOW_READINGS, std::to_string(state.lowReadings)) +
           line(HIGH_READINGS, std::to_string(state.highReadings)) + line(HIGH_SINCE, timeText(state.highSince)) +
           line(SHED_SINCE, timeText(state.shedSince)) + line(SHED, shed);
}

bool parseGuardState(const std::string& text, const std::string& name, GuardState& state, std::string& reason) {
    std::vector<KeyValue> entries;
    if (!parseKeyValues(text, name, entries, reason)) return false;
    GuardState read;
    bool given[std::size(KEYS)] = {};
    for (const auto& entry : entries) {
        bool ok = false;
        size_t index = 0;
        while (index < std::size(KEYS) && entry.key != KEYS[index]) ++index;
        if (index < std::size(KEYS)) given[index] = true;
        if (entry.key == LOW_READINGS)
            ok = parseCount(entry.value, INT32_MAX, read.lowReadings);
        else if (entry.key == HIGH_READINGS)
            ok = parseCount(entry.value, INT32_MAX, read.highReadings);
        else if (entry.key == HIGH_SINCE)
            ok = parseTime(entry.value, read.highSince);
        else if (entry.key == SHED_SINCE)
            ok = parseTime(entry.value, read.shedSince);
        else if (entry.key == SHED)
            ok = parseShedList(entry.value, read.shed);
        if (!ok) {
            reason = keyValueReason(name, entry.line,
                                    index < std::size(KEYS) ? "unreadable " + entry.key + " " + quotedText(entry.value)
                                                            : "unknown key " + quotedText(entry.key));
            return false;
        }
    }
    for (size_t i = 0; i < std::size(KEYS); ++i)
        if (!given[i]) {
            reason = name + ": no " + KEYS[i];
            return false;
        }
    // What a run never writes: a row at or above the restore level without
    // its start, one while nothing is shed, shed outputs without their time.
    if ((read.highReadings > 0) != read.highSince.has_value() || (read.highReadings > 0 && !read.shedding()) ||
        (!read.shed.empty() && !read.shedding())) {
        reason = name + ": its counts and times contradict each other";
        return false;
    }
    state = std::move(read);
    return true;
}

GuardStateFile readGuardState(const std::string& path, GuardState& state, std::string& reason) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 && errno == ENOENT) return GuardStateFile::Missing;
    std::string text;
    const std::string what = readRegularFile(path, GUARD_STATE_MAX_BYTES, text);
    if (!what.empty()) {
        reason = path + ": " + what;
        return GuardStateFile::Faulty;
    }
    return parseGuardState(text, path, state, reason) ? GuardStateFile::Read : GuardStateFile::Faulty;
}

std::string utcText(std::time_t time) {
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

bool parseUtcText(const std::string& text, std::time_t& time) {
    std::tm parts{};
    char zone = 0;
    char rest = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%c", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &zone, &rest) != 7 ||
        zone != 'Z')
        return false;
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    const std::time_t parsed = timegm(&parts);
    // Only the one spelling utcText gives: no 25th hour, no 31st of June.
    if (parsed == static_cast<std::time_t>(-1) || utcText(parsed) != text) return false;
    time = parsed;
    return true;
}
