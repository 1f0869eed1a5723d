#include "GuardConfig.h"

#include "common/Decimal.h"
#include "common/GuardState.h"
#include "common/KeyValueFile.h"
#include "common/SafeText.h"

#include <cstdio>

namespace {

constexpr const char* SHED = "shed";
constexpr const char* CUTOFF = "cutoff_volts";
constexpr const char* RESTORE = "restore_volts";
constexpr const char* READINGS = "readings";
constexpr const char* RESTORE_AFTER = "restore_after_seconds";

// What a shed word may be, as its refusal says.
std::string acceptedOutputs(const NamesFile& names) {
    return names.names.any() ? ", pwm1, pwm2 or a name from " + names.path + " (" + names.names.list() + ")"
                             : ", pwm1 or pwm2";
}

bool parseShedList(const std::string& value, const NamesFile& names, std::vector<const box::Output*>& shed,
                   std::string& what, bool& namesFaulty) {
    std::vector<const box::Output*> list;
    for (const std::string& word : valueWords(value)) {
        const box::Output* output = findShedOutput(word);
        if (output == nullptr && !names.read) {
            what = names.reason;
            namesFaulty = true;
            return false;
        }
        if (output == nullptr) output = names.names.find(word);
        if (output == nullptr) {
            what = "shed: " + quotedText(word) + " is not an output (1 to 4, port1 to port4" + acceptedOutputs(names) +
                   ")";
            return false;
        }
        for (const auto* earlier : list)
            if (earlier == output) {
                what = std::string("shed: ") + output->key + " is given twice";
                return false;
            }
        list.push_back(output);
    }
    shed = std::move(list);
    return true;
}

bool parseVolts(const std::string& key, const std::string& value, int32_t& hundredths, std::string& what) {
    if (parseHundredths(value, hundredths) && hundredths > 0) return true;
    what = key + ": " + quotedText(value) + " is not a voltage above 0 with at most two decimals (such as 11.5)";
    return false;
}

bool parseCount(const std::string& key, const std::string& value, int32_t least, int32_t& count,
                std::string& what) {
    if (parseBoundedNumber(value.c_str(), least, INT32_MAX, count)) return true;
    what = key + ": " + quotedText(value) + " is not a whole number of at least " + std::to_string(least);
    return false;
}

}  // namespace

const box::Output* findShedOutput(const std::string& word) {
    int32_t port = 0;
    if (!word.empty() && decimal::isDigit(word[0]) && parseWholeDecimal(word.c_str(), port))
        return box::powerPortOutput(port);
    return box::findOutput(word);
}

bool applyGuardSettings(const std::vector<KeyValue>& entries, const std::string& name, const NamesFile& names,
                        GuardConfig& config, std::string& reason) {
    GuardConfig read = config;
    size_t restoreLine = 0;
    size_t cutoffLine = 0;
    for (const auto& entry : entries) {
        std::string what;
        bool ok = true;
        if (entry.key == SHED) {
            bool namesFaulty = false;
            ok = parseShedList(entry.value, names, read.shed, what, namesFaulty);
            // The names file's reason names that file and its line.
            if (namesFaulty) {
                reason = what;
                return false;
            }
        } else if (entry.key == CUTOFF) {
            ok = parseVolts(entry.key, entry.value, read.cutoffHundredths, what);
            cutoffLine = entry.line;
        } else if (entry.key == RESTORE) {
            ok = parseVolts(entry.key, entry.value, read.restoreHundredths, what);
            restoreLine = entry.line;
        } else if (entry.key == READINGS) {
            ok = parseCount(entry.key, entry.value, 1, read.readings, what);
        } else if (entry.key == RESTORE_AFTER) {
            ok = parseCount(entry.key, entry.value, 0, read.restoreAfterSeconds, what);
        } else {
            ok = false;
            what = unknownKeyReason(entry.key, {SHED, CUTOFF, RESTORE, READINGS, RESTORE_AFTER});
        }
        if (!ok) {
            reason = keyValueReason(name, entry.line, what);
            return false;
        }
    }
    // Told at the later of the two lines, or at the one that was given.
    const size_t line = restoreLine > cutoffLine ? restoreLine : cutoffLine;
    if (read.restoreHundredths <= read.cutoffHundredths) {
        const std::string what = "restore_volts (" + hundredthsText(read.restoreHundredths) +
                                 ") must be above cutoff_volts (" + hundredthsText(read.cutoffHundredths) + ")";
        reason = line ? keyValueReason(name, line, what) : name + ": " + what;
        return false;
    }
    if (read.restoreHundredths > GUARD_MEASURABLE_HUNDREDTHS) {
        reason = keyValueReason(name, restoreLine,
                                "restore_volts (" + hundredthsText(read.restoreHundredths) + ") is above " +
                                    hundredthsText(GUARD_MEASURABLE_HUNDREDTHS) +
                                    " V, the most the box can measure: the loads would never come back");
        return false;
    }
    config = std::move(read);
    return true;
}

bool loadGuardConfig(const std::string& path, const std::string& namesPath, GuardConfig& config, OutputNames& names,
                     std::string& reason) {
    const NamesFile file = readNamesFile(namesPath);
    std::vector<KeyValue> entries;
    if (!readKeyValueFile(path, entries, reason) || !applyGuardSettings(entries, path, file, config, reason))
        return false;
    names = file.names;
    return true;
}

std::string hundredthsText(int32_t hundredths) {
    char text[32];
    const int32_t magnitude = hundredths < 0 ? -hundredths : hundredths;
    std::snprintf(text, sizeof text, "%s%d.%02d", hundredths < 0 ? "-" : "", magnitude / 100, magnitude % 100);
    return text;
}

bool parseHundredths(const std::string& text, int32_t& hundredths) {
    // Far beyond any supply, and small enough that no sum overflows.
    constexpr int32_t LARGEST_WHOLE = 100000;
    size_t i = 0;
    int32_t whole = 0;
    while (i < text.size() && decimal::isDigit(text[i])) {
        whole = whole * 10 + (text[i] - '0');
        if (whole > LARGEST_WHOLE) return false;
        ++i;
    }
    if (i == 0) return false;
    int32_t fraction = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        int decimals = 0;
        while (i < text.size() && decimal::isDigit(text[i])) {
            if (++decimals > 2) return false;
            fraction = fraction * 10 + (text[i] - '0');
            ++i;
        }
        if (decimals == 0) return false;
        if (decimals == 1) fraction *= 10;
    }
    if (i != text.size()) return false;
    hundredths = whole * 100 + fraction;
    return true;
}
