#include "GuardState.h"

#include "Decimal.h"
#include "KeyValueFile.h"
#include "SafeText.h"
#include "UtcText.h"

#include <dirent.h>

#include <algorithm>

namespace {

constexpr const char* LOW_READINGS = "low_readings";
constexpr const char* HIGH_READINGS = "high_readings";
constexpr const char* HIGH_SINCE = "high_since";
constexpr const char* BOOT_ID = "boot_id";
constexpr const char* SHED_SINCE = "shed_since";
constexpr const char* SHED = "shed";
constexpr const char* KEYS[] = {LOW_READINGS, HIGH_READINGS, HIGH_SINCE, BOOT_ID, SHED_SINCE, SHED};

// The marks of a shed entry, as the file writes them.
constexpr std::pair<ShedOutput::Mark, const char*> MARKS[] = {
    {ShedOutput::Mark::Shedding, "shedding"},
    {ShedOutput::Mark::Off, "off"},
    {ShedOutput::Mark::Restoring, "restoring"},
};

const char* markText(ShedOutput::Mark mark) {
    for (const auto& [value, text] : MARKS)
        if (value == mark) return text;
    return "";
}

// A boot id as the kernel writes it: hexadecimal digits and dashes.
bool parseBootId(const std::string& text, std::string& id) {
    if (text.find_first_not_of("0123456789abcdef-") != std::string::npos) return false;
    id = text;
    return true;
}

// Seconds on the boot's clock, or empty. A time before the boot comes
// only from a file edited by hand, and counts as such.
bool parseBootSeconds(const std::string& text, std::optional<int64_t>& seconds) {
    if (text.empty()) {
        seconds.reset();
        return true;
    }
    int32_t value = 0;
    const size_t digits = text[0] == '-' ? 1 : 0;
    if (digits >= text.size() || !decimal::isDigit(text[digits]) || !parseWholeDecimal(text.c_str(), value))
        return false;
    seconds = value;
    return true;
}

// A 16-bit count as the controller holds it: 12 bits and the full flag.
constexpr int32_t LARGEST_COUNT = 0x1FFF;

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

// "pwm1:0:1515:off": an output's key, its two counts and its mark.
bool parseShedEntry(const std::string& word, ShedOutput& entry) {
    std::vector<std::string> parts;
    for (size_t start = 0, colon;; start = colon + 1) {
        colon = word.find(':', start);
        parts.push_back(word.substr(start, colon == std::string::npos ? colon : colon - start));
        if (colon == std::string::npos) break;
    }
    // Without a mark: written before the marks were, by a run that had
    // switched the output off.
    if (parts.size() == 3) parts.push_back(markText(ShedOutput::Mark::Off));
    if (parts.size() != 4) return false;
    entry.output = box::findOutput(parts[0]);
    int32_t on = 0;
    int32_t off = 0;
    if (entry.output == nullptr || !parseBoundedNumber(parts[1].c_str(), 0, LARGEST_COUNT, on) ||
        !parseBoundedNumber(parts[2].c_str(), 0, LARGEST_COUNT, off))
        return false;
    entry.onCount = static_cast<uint16_t>(on);
    entry.offCount = static_cast<uint16_t>(off);
    for (const auto& [mark, text] : MARKS)
        if (parts[3] == text) {
            entry.mark = mark;
            return true;
        }
    return false;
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

bool GuardState::any(ShedOutput::Mark mark) const {
    for (const auto& entry : shed)
        if (entry.mark == mark) return true;
    return false;
}

bool GuardState::operator==(const GuardState& other) const {
    return formatGuardState(*this) == formatGuardState(other);
}

std::string formatGuardState(const GuardState& state) {
    std::string shed;
    for (const auto& entry : state.shed)
        shed += (shed.empty() ? "" : " ") + std::string(entry.output->key) + ":" + std::to_string(entry.onCount) +
                ":" + std::to_string(entry.offCount) + ":" + markText(entry.mark);
    const auto line = [](const char* key, const std::string& value) {
        return std::string(key) + " =" + (value.empty() ? "" : " " + value) + "\n";
    };
    return "# veltrane_guard's state, rewritten by its runs; see veltrane_guard(1).\n" +
           line(LOW_READINGS, std::to_string(state.lowReadings)) +
           line(HIGH_READINGS, std::to_string(state.highReadings)) +
           line(HIGH_SINCE, state.highSince ? std::to_string(*state.highSince) : "") + line(BOOT_ID, state.bootId) +
           line(SHED_SINCE, state.shedSince ? utcText(*state.shedSince) : "") + line(SHED, shed);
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
            ok = parseBoundedNumber(entry.value.c_str(), 0, INT32_MAX, read.lowReadings);
        else if (entry.key == HIGH_READINGS)
            ok = parseBoundedNumber(entry.value.c_str(), 0, INT32_MAX, read.highReadings);
        else if (entry.key == HIGH_SINCE)
            ok = parseBootSeconds(entry.value, read.highSince);
        else if (entry.key == BOOT_ID)
            ok = parseBootId(entry.value, read.bootId);
        else if (entry.key == SHED_SINCE)
            ok = parseTime(entry.value, read.shedSince);
        else if (entry.key == SHED)
            ok = parseShedList(entry.value, read.shed);
        if (!ok) {
            reason = keyValueReason(name, entry.line,
                                    index < std::size(KEYS) ? "unreadable " + entry.key + " " + quotedText(entry.value)
                                                            : unknownKeyReason(entry.key));
            return false;
        }
    }
    for (size_t i = 0; i < std::size(KEYS); ++i)
        // boot_id came later than the others: a file without it is of an unknown boot.
        if (!given[i] && KEYS[i] != BOOT_ID) {
            reason = name + ": no " + KEYS[i];
            return false;
        }
    // What a run never writes: a row at or above the restore level without
    // its start, one while nothing is shed, shed outputs without their time,
    // a restore beside outputs still shed.
    // A restore marks every entry it keeps.
    const bool restoring = read.any(ShedOutput::Mark::Restoring);
    const bool mixed = restoring && (read.any(ShedOutput::Mark::Shedding) || read.any(ShedOutput::Mark::Off));
    if ((read.highReadings > 0) != read.highSince.has_value() || (read.highReadings > 0 && !read.shedding()) ||
        (!read.shed.empty() && !read.shedding()) || mixed) {
        reason = name + ": its counts and times contradict each other";
        return false;
    }
    state = std::move(read);
    return true;
}

StateFileRead readGuardState(const std::string& path, GuardState& state, std::string& reason) {
    std::string text;
    const StateFileRead file = readStateText(path, GUARD_STATE_MAX_BYTES, text, reason);
    if (file != StateFileRead::Read) return file;
    return parseGuardState(text, path, state, reason) ? StateFileRead::Read : StateFileRead::Faulty;
}

std::string setAsideName(const std::string& path, int number) {
    return path + ".bad" + (number == 0 ? "" : "." + std::to_string(number));
}

std::vector<std::string> setAsideFiles(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".bad";
    std::vector<std::pair<int32_t, std::string>> found;
    DIR* dir = opendir(folder.c_str());
    while (const dirent* entry = dir ? readdir(dir) : nullptr) {
        const std::string name = entry->d_name;
        if (name.rfind(prefix, 0) != 0) continue;
        const std::string rest = name.substr(prefix.size());
        int32_t number = 0;
        // ".bad" itself, or ".bad.N" as setAsideName spells N.
        if (!rest.empty() && (rest[0] != '.' || !parseBoundedNumber(rest.c_str() + 1, 1, INT32_MAX, number) ||
                              rest != "." + std::to_string(number)))
            continue;
        found.emplace_back(number, setAsideName(path, number));
    }
    if (dir) closedir(dir);
    std::sort(found.begin(), found.end());
    std::vector<std::string> files;
    for (auto& [number, file] : found) files.push_back(std::move(file));
    return files;
}
