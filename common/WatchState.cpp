#include "WatchState.h"

#include "common/Decimal.h"
#include "common/KeyValueFile.h"
#include "common/SafeText.h"
#include "common/UtcText.h"

namespace {

constexpr const char* CHECK = "check";
constexpr const char* ANSWERING = "answering";
constexpr const char* FAILURES = "failures";
constexpr const char* CYCLES_IN_A_ROW = "cycles_in_a_row";
constexpr const char* CYCLES = "cycles";
constexpr const char* LAST_CYCLE = "last_cycle";
constexpr const char* GAVE_UP = "gave_up";
constexpr const char* CYCLING = "cycling";
constexpr const char* UNTIL = "until";
constexpr const char* PAUSED = "paused";
constexpr const char* FIELDS[] = {CHECK, ANSWERING, FAILURES, CYCLES_IN_A_ROW, CYCLES,
                                  LAST_CYCLE, GAVE_UP, CYCLING, UNTIL, PAUSED};
constexpr size_t FIELD_COUNT = std::size(FIELDS);
// The fields every version has written; the later ones may be missing.
constexpr size_t REQUIRED_FIELDS = 8;

const char* pausedText(WatchPortState::Paused paused) {
    switch (paused) {
    case WatchPortState::Paused::Off: return "off";
    case WatchPortState::Paused::Owner: return "owner";
    case WatchPortState::Paused::No: break;
    }
    return "no";
}

bool parseTime(const std::string& text, std::optional<std::time_t>& value) {
    std::time_t time = 0;
    if (text.empty()) value.reset();
    else if (!parseUtcText(text, time)) return false;
    else value = time;
    return true;
}

const char* yesNo(bool value) { return value ? "yes" : "no"; }

bool parseYesNo(const std::string& text, bool& value) {
    if (text != "yes" && text != "no") return false;
    value = text == "yes";
    return true;
}

bool parseField(const std::string& field, const std::string& value, WatchPortState& port) {
    if (field == CHECK) {
        port.check = value;
        return !value.empty();
    }
    if (field == ANSWERING) {
        bool answering = false;
        if (value.empty()) port.answering.reset();
        else if (!parseYesNo(value, answering)) return false;
        else port.answering = answering;
        return true;
    }
    if (field == FAILURES) return parseBoundedNumber(value.c_str(), 0, INT32_MAX, port.failures);
    if (field == CYCLES_IN_A_ROW) return parseBoundedNumber(value.c_str(), 0, INT32_MAX, port.cyclesInRow);
    if (field == CYCLES) return parseBoundedNumber(value.c_str(), 0, INT32_MAX, port.cycles);
    if (field == LAST_CYCLE) return parseTime(value, port.lastCycle);
    if (field == GAVE_UP) return parseYesNo(value, port.gaveUp);
    if (field == UNTIL) return parseTime(value, port.until);
    if (field == PAUSED) {
        for (const auto paused : {WatchPortState::Paused::No, WatchPortState::Paused::Off, WatchPortState::Paused::Owner})
            if (value == pausedText(paused)) {
                port.paused = paused;
                return true;
            }
        return false;
    }
    return parseYesNo(value, port.cycling);
}

}  // namespace

std::string watchCondition(const WatchPortState& port) {
    if (port.cycling) return "off for a cycle";
    if (port.paused == WatchPortState::Paused::Owner) return "not watched: switched off by its owner";
    if (port.paused == WatchPortState::Paused::Off) return "not watched: off";
    if (!port.answering) return "not checked yet";
    return *port.answering ? "answering" : "not answering";
}

std::string cycleCount(int32_t cycles) { return std::to_string(cycles) + (cycles == 1 ? " cycle" : " cycles"); }

std::string formatWatchState(const WatchState& state) {
    std::string text = "# veltrane_watch's state, rewritten as it changes; see veltrane_watch(1).\n";
    for (const WatchPortState& port : state.ports) {
        const auto line = [&](const char* field, const std::string& value) {
            text += std::string(port.output->key) + "." + field + " =" + (value.empty() ? "" : " " + value) + "\n";
        };
        line(CHECK, port.check);
        line(ANSWERING, port.answering ? yesNo(*port.answering) : "");
        line(FAILURES, std::to_string(port.failures));
        line(CYCLES_IN_A_ROW, std::to_string(port.cyclesInRow));
        line(CYCLES, std::to_string(port.cycles));
        line(LAST_CYCLE, port.lastCycle ? utcText(*port.lastCycle) : "");
        line(GAVE_UP, yesNo(port.gaveUp));
        line(CYCLING, yesNo(port.cycling));
        line(UNTIL, port.until ? utcText(*port.until) : "");
        line(PAUSED, pausedText(port.paused));
    }
    return text;
}

bool parseWatchState(const std::string& text, const std::string& name, WatchState& state, std::string& reason) {
    std::vector<KeyValue> entries;
    // A check's URL may hold a "#".
    if (!parseKeyValues(text, name, entries, reason, Comments::AfterBlank)) return false;
    if (text.empty()) {
        reason = name + ": empty";
        return false;
    }
    WatchState read;
    std::vector<unsigned> given;  // a bit for each field of each port
    for (const KeyValue& entry : entries) {
        const size_t dot = entry.key.find('.');
        const box::Output* output = dot == std::string::npos ? nullptr : box::findOutput(entry.key.substr(0, dot));
        const std::string field = dot == std::string::npos ? "" : entry.key.substr(dot + 1);
        size_t index = 0;
        while (index < FIELD_COUNT && field != FIELDS[index]) ++index;
        if (output == nullptr || output->kind != box::OutputKind::PowerPort || index == FIELD_COUNT) {
            reason = keyValueReason(name, entry.line, unknownKeyReason(entry.key));
            return false;
        }
        size_t port = 0;
        while (port < read.ports.size() && read.ports[port].output->channel != output->channel) ++port;
        if (port == read.ports.size()) {
            read.ports.emplace_back();
            read.ports.back().output = output;
            given.push_back(0);
        }
        given[port] |= 1u << index;
        if (!parseField(field, entry.value, read.ports[port])) {
            reason = keyValueReason(name, entry.line, "unreadable " + entry.key + " " + quotedText(entry.value));
            return false;
        }
    }
    for (size_t port = 0; port < read.ports.size(); ++port)
        for (size_t index = 0; index < REQUIRED_FIELDS; ++index)
            if ((given[port] & (1u << index)) == 0) {
                reason = name + ": no " + read.ports[port].output->key + "." + FIELDS[index];
                return false;
            }
    state = std::move(read);
    return true;
}

StateFileRead readWatchState(const std::string& path, WatchState& state, std::string& reason) {
    std::string text;
    const StateFileRead file = readStateText(path, WATCH_STATE_MAX_BYTES, text, reason);
    if (file != StateFileRead::Read) return file;
    return parseWatchState(text, path, state, reason) ? StateFileRead::Read : StateFileRead::Faulty;
}
