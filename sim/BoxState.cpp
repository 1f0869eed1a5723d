#include "BoxState.h"

#include "SimulatedBox.h"
#include "common/BoxWiring.h"

#include <cstdio>
#include <sstream>

namespace sim {

namespace {

std::string percent(double fraction) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", fraction * 100.0);
    std::string s = text;
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    return s + " %";
}

std::string stateText(const ChannelState& state) {
    switch (state.mode) {
    case ChannelState::Mode::FullOn: return "on";
    case ChannelState::Mode::FullOff: return "off";
    case ChannelState::Mode::Pwm: break;
    }
    return percent(state.duty());
}

}  // namespace

std::string describeState(Bus& bus) {
    const bool controllerAbsent = bus.isAbsent(Chip::Pca9685);
    const bool converterAbsent = bus.isAbsent(Chip::Mcp3421);
    return bus.withChips([&](Pca9685Chip& pwm, Mcp3421Chip& adc) {
        std::string text;
        if (controllerAbsent) {
            text += "controller: absent from the bus\n";
        } else {
            for (const auto& output : box::OUTPUTS) {
                const ChannelState state = pwm.channel(output.channel);
                text += std::string(output.label) + ": " + stateText(state);
                // A sleeping controller's oscillator is off: no output is driven,
                // whatever its registers hold.
                if (pwm.sleeping() && state.mode != ChannelState::Mode::FullOff)
                    text += " (off in effect: controller sleeping)";
                text += "\n";
            }
            char line[64];
            std::snprintf(line, sizeof line, "PWM frequency: %.1f Hz\n", pwm.frequencyHz());
            text += line;
            text += std::string("controller: ") + (pwm.sleeping() ? "sleeping" : "running") + "\n";
        }
        if (converterAbsent) {
            text += "converter: absent from the bus\n";
        } else {
            char line[64];
            std::snprintf(line, sizeof line, "input voltage: %.2f V\n", adc.inputVoltage() * box::INPUT_DIVIDER);
            text += line;
        }
        return text;
    });
}

std::string saveState(Bus& bus) {
    return bus.withChips([](Pca9685Chip& pwm, Mcp3421Chip& adc) {
        std::ostringstream out;
        out << std::hex;
        out << "pca9685";
        for (uint8_t value : pwm.registers()) out << ' ' << static_cast<unsigned>(value);
        out << "\nmcp3421 " << static_cast<unsigned>(adc.config()) << '\n';
        return out.str();
    });
}

bool loadState(Bus& bus, const std::string& text) {
    std::istringstream in(text);
    in >> std::hex;
    std::string word;
    Pca9685Chip::Registers registers{};
    unsigned value = 0;
    if (!(in >> word) || word != "pca9685") return false;
    for (auto& reg : registers) {
        if (!(in >> value) || value > 0xFF) return false;
        reg = static_cast<uint8_t>(value);
    }
    if (!(in >> word) || word != "mcp3421" || !(in >> value) || value > 0xFF) return false;
    bus.withChips([&](Pca9685Chip& pwm, Mcp3421Chip& adc) {
        pwm.setRegisters(registers);
        adc.setConfig(static_cast<uint8_t>(value));
    });
    return true;
}

}  // namespace sim
