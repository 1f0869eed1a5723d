#include "StatusFormats.h"

#include "pwm/PCA9685Registers.h"
#include "voltage/InputVoltage.h"

#include <cstdio>

namespace status {

namespace {

using Mode = OutputState::Mode;

// What the PWM level of a fully-on output is in /etc/veltrane.conf.
constexpr int32_t CONFIG_LEVEL_ON = pca9685::PWM_STEPS - 1;

bool sleeping(const BoxStatus& status) { return status.sleeping.value.value_or(false); }

// The output as the chip drives it: nothing while the controller sleeps.
bool drivenOn(const BoxStatus& status, const OutputState& output) {
    return output.mode == Mode::On && !sleeping(status);
}
int32_t drivenSteps(const BoxStatus& status, const OutputState& output) {
    return sleeping(status) ? 0 : output.dutySteps;
}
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

std::string row(const std::string& label, const std::string& value) {
    std::string line = label + ":";
    line.resize(LABEL_WIDTH, ' ');
    return line + value + "\n";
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

// --- JSON

std::string jsonString(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        const auto byte = static_cast<uint8_t>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

const char* jsonBool(bool value) { return value ? "true" : "false"; }

// Members of one JSON object, one a line at an indentation.
class JsonMembers {
public:
    explicit JsonMembers(std::string indent) : indent_(std::move(indent)) {}
    void add(const std::string& key, const std::string& value) {
        if (!text_.empty()) text_ += ",\n";
        text_ += indent_ + jsonString(key) + ": " + value;
    }
    // A part: its value, or null and its reason beside it.
    template <typename T, typename F>
    void part(const std::string& key, const Part<T>& part, F&& value) {
        if (part.read()) return add(key, value(*part.value));
        add(key, "null");
        add(key + "_error", jsonString(part.error));
    }
    const std::string& text() const { return text_; }

private:
    std::string indent_;
    std::string text_;
};

std::string jsonOutput(const BoxStatus& status, const OutputState& output) {
    return std::string("{\"state\": \"") + modeText(output) + "\", \"on\": " + jsonBool(drivenOn(status, output)) +
           ", \"duty_ratio\": " + ratioText(drivenSteps(status, output)) +
           ", \"on_count\": " + std::to_string(output.onCount) + ", \"off_count\": " + std::to_string(output.offCount) +
           "}";
}

// --- Prometheus

class Exposition {
public:
    // A metric family's HELP and TYPE lines come with its first sample only,
    // so that a family without samples does not appear at all.
    void sample(const char* name, const char* help, const std::string& labels, const std::string& value) {
        if (name != current_) {
            text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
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

}  // namespace

std::string formatTable(const BoxStatus& status) {
    std::string text;
    for (size_t i = 0; i < OUTPUTS.size(); ++i) {
        const auto& output = status.outputs[i];
        text += row(OUTPUTS[i].label, output.read() ? outputText(status, *output.value) : "unavailable");
    }
    text += row("frequency", status.prescale.read() ? frequencyText(*status.prescale.value) + " Hz" : "unavailable");
    std::string controller = "unavailable";
    if (status.sleeping.read()) controller = sleeping(status) ? "sleeping (every output is off)" : "running";
    text += row("controller", controller);
    if (status.voltageAsked)
        text += row("input voltage",
                    status.volts.read() ? input::formatVolts(*status.volts.value) + " V" : "unavailable");
    for (const auto& line : status.failures) text += line + "\n";
    return text;
}

std::string formatJson(const BoxStatus& status) {
    JsonMembers outputs("    ");
    for (size_t i = 0; i < OUTPUTS.size(); ++i)
        outputs.part(OUTPUTS[i].key, status.outputs[i],
                     [&](const OutputState& output) { return jsonOutput(status, output); });
    JsonMembers top("  ");
    top.add("outputs", "{\n" + outputs.text() + "\n  }");
    top.part("frequency_hz", status.prescale, frequencyText);
    top.part("prescale", status.prescale, [](uint8_t prescale) { return std::to_string(prescale); });
    top.part("controller_sleeping", status.sleeping, jsonBool);
    if (status.voltageAsked) top.part("input_volts", status.volts, input::formatVolts);
    return "{\n" + top.text() + "\n}\n";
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
    if (status.volts.read())
        out.sample("veltrane_input_voltage_volts", "The box's input supply voltage.", "",
                   input::formatVolts(*status.volts.value));
    return out.text();
}

std::string formatConfig(const BoxStatus& status) {
    std::string line;
    for (size_t i = 0; i < OUTPUTS.size(); ++i) {
        if (!status.outputs[i].read()) return "";
        const OutputState& output = *status.outputs[i].value;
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

bool outputDrivenOn(const BoxStatus& status, const OutputState& output) { return drivenOn(status, output); }

std::string drivenDutyPercent(const BoxStatus& status, const OutputState& output) {
    return fixed(dutyRatio(drivenSteps(status, output)) * 100.0, 1);
}

}  // namespace status
