#include "StatusFormats.h"

#include "adc/InputVoltage.h"
#include "box/OutputLabel.h"
#include "common/JsonObject.h"
#include "common/SafeText.h"
#include "pwm/PCA9685Registers.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace status {

namespace {

using Mode = OutputState::Mode;

// What the PWM level of a fully-on output is in /etc/veltrane.conf.
constexpr int32_t CONFIG_LEVEL_ON = pca9685::PWM_STEPS - 1;
// The levels that veltrane_init sets as a duty of level/4096; below them
// an output is off, above them fully on.
constexpr int32_t CONFIG_LOWEST_DUTY_LEVEL = 2;
constexpr int32_t CONFIG_HIGHEST_DUTY_LEVEL = pca9685::PWM_STEPS - 2;

bool sleeping(const BoxStatus& status) { return status.sleeping.value.value_or(false); }

using box::drivenSteps;
bool drivenOn(const BoxStatus& status, const OutputState& output) { return box::outputDrivenOn(status, output); }
double dutyRatio(int32_t steps) { return static_cast<double>(steps) / pca9685::PWM_STEPS; }

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A count of 4096ths has twelve decimals at most, so this is exact: "0.5",
// "0.00048828125", "1".
std::string ratioText(int32_t steps) {
    std::string text = fixed(dutyRatio(steps), 12);
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
    return text;
}

std::string frequencyText(uint8_t prescale) { return fixed(pca9685::pwmFrequencyHz(prescale), 1); }

std::string countsText(const OutputState& output) {
    const int32_t on = output.onCount & pca9685::COUNT_MASK;
    const int32_t off = output.offCount & pca9685::COUNT_MASK;
    if (on == 0) return "(OFF count " + std::to_string(off) + ")";
    return "(ON count " + std::to_string(on) + ", OFF count " + std::to_string(off) + ")";
}

std::string modeText(const OutputState& output) {
    switch (output.mode) {
    case Mode::On: return "on";
    case Mode::Off: return "off";
    case Mode::Pwm: break;
    }
    return "pwm";
}

// --- table

constexpr int LABEL_WIDTH = 15;

std::string row(const std::string& label, const std::string& value, size_t width = LABEL_WIDTH) {
    std::string line = label + ":";
    line.resize(std::max(width, line.size() + 1), ' ');
    return line + value + "\n";
}

std::string outputLabel(const BoxStatus& status, const box::Output& output) {
    return box::outputLabel(status.names, output);
}

// Wide enough for every row's label, so that named outputs keep the values in one column.
size_t tableWidth(const BoxStatus& status) {
    size_t width = LABEL_WIDTH;
    for (const auto& output : OUTPUTS) width = std::max(width, outputLabel(status, output).size() + 2);
    return width;
}

std::string outputText(const BoxStatus& status, const OutputState& output) {
    std::string text;
    switch (output.mode) {
    case Mode::On: text = "on"; break;
    case Mode::Off: return "off";
    case Mode::Pwm: text = fixed(dutyRatio(output.dutySteps) * 100.0, 1) + " % " + countsText(output); break;
    }
    if (sleeping(status)) text += ", off while the controller sleeps";
    return text;
}

// --- who switched an output and who holds it

using box::HeldBy;
using box::OutputStory;
using box::SwitchedBy;
using HoldState = OutputStory::HoldState;

// The time of day on the box's clock, as its owner reads it.
std::string clockText(std::time_t time, const char* format) {
    std::tm parts{};
    localtime_r(&time, &parts);
    char text[16];
    std::strftime(text, sizeof text, format, &parts);
    return text;
}
std::string secondsText(std::time_t time) { return clockText(time, "%H:%M:%S"); }
std::string minutesText(std::time_t time) { return clockText(time, "%H:%M"); }

const char* holderName(HeldBy by) {
    switch (by) {
    case HeldBy::Cycle: return "a cycle";
    case HeldBy::Watch: return "the watcher's cycle";
    case HeldBy::Boot: return "a power-on delay";
    case HeldBy::Guard: return "the battery guard";
    case HeldBy::None: break;
    }
    return "";
}

// What the table adds, in parentheses, after an output that a program
// holds, or held until its holder went: who and until when. An output
// without a hold keeps its row as it always was, whoever switched it: the
// JSON tells who.
std::string storyText(const OutputStory& story) {
    if (story.holdState == HoldState::Live) {
        if (story.hold.by == HeldBy::Guard)
            return story.at ? "shed by the battery guard at " + minutesText(*story.at) : "shed by the battery guard";
        const std::string back = story.hold.by == HeldBy::Boot ? ", on at " : ", on again at ";
        return holderName(story.hold.by) + (story.hold.until ? back + secondsText(*story.hold.until) : std::string());
    }
    if (story.holdState == HoldState::Ended) {
        // A holder gone before its time did not end at it.
        const bool timed = story.hold.until && !story.holderWent;
        return holderName(story.hold.by) + (timed ? " ended at " + secondsText(*story.hold.until) : " ended") +
               " without switching it on";
    }
    return "";
}

std::string withStory(const BoxStatus& status, size_t index, const std::string& text) {
    if (!status.stories[index]) return text;
    const std::string story = storyText(*status.stories[index]);
    return story.empty() ? text : text + " (" + story + ")";
}

// --- JSON

const char* jsonBool(bool value) { return value ? "true" : "false"; }

// A part: its value, or null and its reason beside it.
template <typename T, typename F>
void jsonPart(JsonObject& json, const std::string& key, const Part<T>& part, F&& value) {
    if (part.read()) {
        json.raw(key, value(*part.value));
        return;
    }
    json.null(key).text(key + "_error", part.error);
}

std::string jsonOutput(const BoxStatus& status, const box::Output& wiring, const OutputState& output) {
    JsonObject json;
    json.text("state", modeText(output))
        .boolean("on", drivenOn(status, output))
        .raw("duty_ratio", ratioText(drivenSteps(status, output)))
        .number("on_count", output.onCount)
        .number("off_count", output.offCount);
    const auto& story = status.stories[box::outputIndex(wiring)];
    if (story && story->by) json.text("switched_by", box::word(*story->by));
    else json.null("switched_by");
    if (story && story->at) json.text("switched_at", utcText(*story->at));
    else json.null("switched_at");
    const bool held = story && story->holdState == HoldState::Live;
    if (held) json.text("held_by", box::word(story->hold.by));
    else json.null("held_by");
    if (held && story->hold.until) json.text("until", utcText(*story->hold.until));
    else json.null("until");
    const std::string& name = status.names.nameOf(wiring);
    if (name.empty()) return json.null("name").str();
    return json.text("name", name).str();
}

// --- Prometheus

class Exposition {
public:
    // A metric family's HELP and TYPE lines come with its first sample only,
    // so that a family without samples does not appear at all.
    void sample(const char* name, const char* help, const std::string& labels, const std::string& value,
                const char* type = "gauge") {
        if (name != current_) {
            text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
            current_ = name;
        }
        text_ += name + labels + " " + value + "\n";
    }
    const std::string& text() const { return text_; }

private:
    std::string current_;
    std::string text_;
};

std::string label(const char* name, const char* value) { return std::string("{") + name + "=\"" + value + "\"}"; }

// The names in a series of their own, so that renaming an output breaks no
// graph of the others.
void nameSamples(Exposition& out, const BoxStatus& status) {
    for (const auto& output : OUTPUTS) {
        const std::string& name = status.names.nameOf(output);
        if (!name.empty())
            out.sample("veltrane_output_info", "The owner's name of the output, from the names file.",
                       std::string("{output=\"") + output.key + "\",name=\"" + name + "\"}", "1");
    }
}

// --- the battery guard: what it has shed and since when

using Mark = ShedOutput::Mark;

std::string outputList(const BoxStatus& status, const GuardState& guard, Mark mark) {
    std::string list;
    for (const auto& entry : guard.shed)
        if (entry.mark == mark && (mark != Mark::Off || box::guardStillHolds(status, *entry.output)))
            list += (list.empty() ? "" : ", ") + outputLabel(status, *entry.output);
    return list;
}

// What the guard is doing, as the journal tells: empty while it sheds nothing.
std::string guardActivity(const BoxStatus& status, const GuardState& guard) {
    if (!guard.shedding()) return "";
    const std::string since = " since " + utcText(*guard.shedSince);
    if (guard.shed.empty()) return "shedding" + since + " (its outputs were off already)";
    if (guard.any(Mark::Restoring))
        return "restoring " + outputList(status, guard, Mark::Restoring) + " (cut short: its next run finishes it)";
    const std::string off = outputList(status, guard, Mark::Off);
    const std::string pending = outputList(status, guard, Mark::Shedding);
    return (off.empty() ? "shedding" : "shed " + off) + since +
           (pending.empty() ? "" : ", still to switch off " + pending + " at a low reading");
}

// A row while the guard sheds or needs its owner, or when its file could
// not be read.
std::string guardRow(const BoxStatus& status, size_t width) {
    std::string text;
    if (!status.guard.read())
        text = status.guard.error.empty() ? "" : "unavailable";
    else
        text = guardActivity(status, *status.guard.value);
    if (!status.guardUnsaved.empty())
        text += (text.empty() ? "" : "; ") + std::string("needs its owner: it cannot save its state (") +
                status.guardUnsaved + ")";
    if (!status.guardSetAside.empty()) {
        std::string files;
        for (const auto& file : status.guardSetAside) files += (files.empty() ? "" : ", ") + safe::text(file);
        text += (text.empty() ? "" : "; ") + std::string("needs its owner: it could not read its state and set it "
                                                         "aside as ") +
                files + " (see veltrane_guard(1))";
    }
    return text.empty() ? "" : row("guard", text, width);
}

// The guard needs its owner: it set a state file aside, or cannot save one.
bool guardFailed(const BoxStatus& status) { return !status.guardSetAside.empty() || !status.guardUnsaved.empty(); }

std::string jsonKeys(const BoxStatus& status, const GuardState& guard, Mark mark) {
    std::vector<std::string> keys;
    for (const auto& entry : guard.shed)
        if (entry.mark == mark && (mark != Mark::Off || box::guardStillHolds(status, *entry.output)))
            keys.push_back(safe::json(entry.output->key));
    return jsonArray(keys);
}

std::string jsonGuard(const BoxStatus& status, const GuardState& guard) {
    std::vector<std::string> setAside;
    for (const auto& file : status.guardSetAside) setAside.push_back(safe::json(file));
    JsonObject json;
    json.raw("shed", jsonKeys(status, guard, Mark::Off));
    json.raw("to_shed", jsonKeys(status, guard, Mark::Shedding));
    json.raw("restoring", jsonKeys(status, guard, Mark::Restoring));
    json.raw("failed", guardFailed(status) ? "true" : "false");
    json.raw("set_aside", jsonArray(setAside));
    json.raw("unsaved", status.guardUnsaved.empty() ? "null" : safe::json(status.guardUnsaved));
    if (guard.shedding()) return json.text("since", utcText(*guard.shedSince)).str();
    return json.null("since").str();
}

void guardSamples(Exposition& out, const BoxStatus& status) {
    // Present even before the guard's first run, so that an alert on it
    // has a value to watch.
    out.sample("veltrane_guard_failed",
               "Whether the battery guard needs its owner (1): it set aside a state file it could not read, or "
               "cannot save its state.",
               "", guardFailed(status) ? "1" : "0");
    if (!status.guard.read()) return;
    const GuardState& guard = *status.guard.value;
    out.sample("veltrane_guard_shedding", "Whether the battery guard has switched loads off on a low supply (1).", "",
               guard.shedding() ? "1" : "0");
    for (const auto& entry : guard.shed)
        if (entry.mark == Mark::Off && box::guardStillHolds(status, *entry.output))
            out.sample("veltrane_guard_shed", "An output the battery guard has switched off.",
                       label("output", entry.output->key), "1");
}

// --- the port watcher: each watched port's device and its cycles

std::string watchText(const BoxStatus& status, const WatchPortState& port) {
    std::string text = outputLabel(status, *port.output) + ": " + port.check + " " + watchCondition(port) + ", " +
                       cycleCount(port.cycles);
    if (port.lastCycle) text += ", the last at " + utcText(*port.lastCycle);
    if (port.gaveUp) text += ", gave up";
    return text;
}

// A row for each watched port, or one when the file could not be read.
std::string watchRows(const BoxStatus& status, size_t width) {
    if (!status.watch.read()) return status.watch.error.empty() ? "" : row("watch", "unavailable", width);
    std::string rows;
    for (const WatchPortState& port : status.watch.value->ports) rows += row("watch", watchText(status, port), width);
    return rows;
}

std::string jsonWatch(const WatchState& watch) {
    JsonObject ports;
    for (const WatchPortState& port : watch.ports) {
        JsonObject json;
        json.text("check", port.check);
        if (port.answering) json.boolean("answering", *port.answering);
        else json.null("answering");
        json.number("failures", port.failures)
            .number("cycles_in_a_row", port.cyclesInRow)
            .number("cycles", port.cycles);
        if (port.lastCycle) json.text("last_cycle", utcText(*port.lastCycle));
        else json.null("last_cycle");
        json.boolean("gave_up", port.gaveUp).boolean("cycling", port.cycling);
        if (port.cycling && port.until) json.text("until", utcText(*port.until));
        else json.null("until");
        ports.raw(port.output->key, json.boolean("paused", port.paused != WatchPortState::Paused::No).str());
    }
    return ports.str();
}

void watchSamples(Exposition& out, const BoxStatus& status) {
    if (!status.watch.read()) return;
    const auto& ports = status.watch.value->ports;
    for (const WatchPortState& port : ports)
        if (port.answering)
            out.sample("veltrane_watch_answering", "Whether the watched port's device answered its last check (1).",
                       label("output", port.output->key), *port.answering ? "1" : "0");
    for (const WatchPortState& port : ports)
        out.sample("veltrane_watch_cycles_total", "Power cycles the watcher has made of the port.",
                   label("output", port.output->key), std::to_string(port.cycles), "counter");
    for (const WatchPortState& port : ports)
        out.sample("veltrane_watch_gave_up", "Whether the watcher has given up cycling the port until it answers (1).",
                   label("output", port.output->key), port.gaveUp ? "1" : "0");
    for (const WatchPortState& port : ports)
        out.sample("veltrane_watch_cycling", "Whether the watcher holds the port off for a power cycle (1).",
                   label("output", port.output->key), port.cycling ? "1" : "0");
}

}  // namespace

std::string formatTable(const BoxStatus& status) {
    std::string text;
    const size_t width = tableWidth(status);
    for (size_t i = 0; i < OUTPUTS.size(); ++i) {
        const auto& output = status.outputs[i];
        text += row(outputLabel(status, OUTPUTS[i]),
                    output.read() ? withStory(status, i, outputText(status, *output.value)) : "unavailable", width);
    }
    text += row("frequency", status.prescale.read() ? frequencyText(*status.prescale.value) + " Hz" : "unavailable",
                width);
    std::string controller = "unavailable";
    if (status.sleeping.read()) controller = sleeping(status) ? "sleeping (every output is off)" : "running";
    text += row("controller", controller, width);
    if (status.voltageAsked)
        text += row("input voltage",
                    status.volts.read() ? input::formatVolts(*status.volts.value) + " V" : "unavailable", width);
    text += guardRow(status, width);
    text += watchRows(status, width);
    for (const auto& line : status.failures) text += line + "\n";
    return text;
}

std::string formatJson(const BoxStatus& status) {
    JsonObject outputs(2);
    for (size_t i = 0; i < OUTPUTS.size(); ++i)
        jsonPart(outputs, OUTPUTS[i].key, status.outputs[i],
                 [&](const OutputState& output) { return jsonOutput(status, OUTPUTS[i], output); });
    JsonObject top(1);
    top.raw("outputs", outputs.str());
    jsonPart(top, "frequency_hz", status.prescale, frequencyText);
    jsonPart(top, "prescale", status.prescale, [](uint8_t prescale) { return std::to_string(prescale); });
    jsonPart(top, "controller_sleeping", status.sleeping, jsonBool);
    if (status.voltageAsked) jsonPart(top, "input_volts", status.volts, input::formatVolts);
    if (status.guard.read() || !status.guard.error.empty())
        jsonPart(top, "guard", status.guard, [&status](const GuardState& guard) { return jsonGuard(status, guard); });
    else
        top.null("guard");
    if (status.watch.read() || !status.watch.error.empty())
        jsonPart(top, "watch", status.watch, jsonWatch);
    else
        top.null("watch");
    return top.str() + "\n";
}

std::string formatPrometheus(const BoxStatus& status) {
    Exposition out;
    const char* upHelp = "Whether the chip answered every read (1) or not (0).";
    out.sample("veltrane_chip_up", upHelp, label("chip", "pca9685"), status.controllerUp() ? "1" : "0");
    if (status.voltageAsked)
        out.sample("veltrane_chip_up", upHelp, label("chip", "mcp3421"), status.converterUp() ? "1" : "0");
    if (status.sleeping.read())
        out.sample("veltrane_controller_sleeping", "Whether the PWM controller sleeps (1), which turns every output off.",
                   "", sleeping(status) ? "1" : "0");
    if (status.prescale.read())
        out.sample("veltrane_pwm_frequency_hertz", "The PWM frequency the controller runs at.", "",
                   frequencyText(*status.prescale.value));
    for (size_t i = 0; i < OUTPUTS.size(); ++i)
        if (status.outputs[i].read())
            out.sample("veltrane_output_on", "Whether the output is driven fully on (1) or not (0).",
                       label("output", OUTPUTS[i].key), drivenOn(status, *status.outputs[i].value) ? "1" : "0");
    for (size_t i = 0; i < OUTPUTS.size(); ++i)
        if (status.outputs[i].read())
            out.sample("veltrane_output_duty_ratio", "The fraction of each PWM period the output is driven on.",
                       label("output", OUTPUTS[i].key),
                       ratioText(drivenSteps(status, *status.outputs[i].value)));
    for (size_t i = 0; i < OUTPUTS.size(); ++i) {
        const auto& story = status.stories[i];
        if (story && story->holdState == HoldState::Live)
            out.sample("veltrane_output_held", "Whether a program holds the output off for a while (1), and which.",
                       std::string("{output=\"") + OUTPUTS[i].key + "\",by=\"" + box::word(story->hold.by) + "\"}",
                       "1");
    }
    nameSamples(out, status);
    if (status.volts.read())
        out.sample("veltrane_input_voltage_volts", "The box's input supply voltage.", "",
                   input::formatVolts(*status.volts.value));
    guardSamples(out, status);
    watchSamples(out, status);
    return out.text();
}

// An output as the configuration line keeps it: as the chip drives it, or,
// while a program holds it off for a while, as its holder gives it back, so
// that a line taken during a cycle or a shed does not make the hold the
// boot's default.
OutputState configuredState(const BoxStatus& status, size_t i) {
    const auto& story = status.stories[i];
    if (story && story->holdState == HoldState::Live)
        return box::decodeOutput(story->hold.giveBack.on, story->hold.giveBack.off);
    return *status.outputs[i].value;
}

std::string configRefusal(const BoxStatus& status) {
    for (size_t i = 0; i < OUTPUTS.size(); ++i) {
        // A power port's field is on or off: one at a duty is kept as off.
        if (OUTPUTS[i].kind == box::OutputKind::PowerPort || !status.outputs[i].read()) continue;
        const OutputState output = configuredState(status, i);
        if (drivenOn(status, output)) continue;
        const int32_t steps = drivenSteps(status, output);
        if (steps == 0) continue;
        const std::string duty = "its duty of " + std::to_string(steps) + "/" + std::to_string(pca9685::PWM_STEPS);
        if (steps < CONFIG_LOWEST_DUTY_LEVEL)
            return std::string("Cannot keep ") + OUTPUTS[i].label + " in /etc/veltrane.conf: " + duty +
                   " would be off, as level " + std::to_string(steps) + " is";
        if (steps > CONFIG_HIGHEST_DUTY_LEVEL)
            return std::string("Cannot keep ") + OUTPUTS[i].label + " in /etc/veltrane.conf: " + duty +
                   " would be fully on, as level " + std::to_string(steps) + " is";
    }
    return "";
}

std::string formatConfig(const BoxStatus& status) {
    if (!configRefusal(status).empty()) return "";
    std::string line;
    for (size_t i = 0; i < OUTPUTS.size(); ++i) {
        if (!status.outputs[i].read()) return "";
        const OutputState output = configuredState(status, i);
        int32_t value = 0;
        if (OUTPUTS[i].kind == box::OutputKind::PowerPort)
            value = drivenOn(status, output) ? 1 : 0;  // on only when fully on
        else if (drivenOn(status, output))
            value = CONFIG_LEVEL_ON;
        else
            value = drivenSteps(status, output);
        line += (i ? ":" : "") + std::to_string(value);
    }
    return line + "\n";
}

std::string format(Format format, const BoxStatus& status) {
    switch (format) {
    case Format::Table: return formatTable(status);
    case Format::Json: return formatJson(status);
    case Format::Prometheus: return formatPrometheus(status);
    case Format::Config: return formatConfig(status);
    }
    return "";
}

}  // namespace status
