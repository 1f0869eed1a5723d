#include "PortArguments.h"

#include "common/BoxWiring.h"
#include "common/Decimal.h"
#include "common/OutputNames.h"
#include "common/SafeText.h"
#include "pwm/PCA9685.h"

#include <cstring>

namespace {

const std::string PORTS = ": give a port number from 1 to 4, pwm1 or pwm2";

PortCommand refused(const std::string& line, bool withUsage = true) {
    PortCommand command;
    command.action = PortCommand::Action::Refuse;
    command.refusal = line;
    command.withUsage = withUsage;
    return command;
}

PortCommand pwmOutput(const std::string& name, uint8_t channel, const char* value) {
    if (std::strcmp(value, "cycle") == 0)
        return refused("Cannot cycle " + name + ": cycle is for power ports 1 to 4");
    int32_t percent = 0;
    if (!parsePercentage(value, percent))
        return refused("Invalid percentage \"" + safe::text(value) + "\" for " + name +
                       ": give a number of percent, such as 50, 12.5 or 75%");
    PortCommand command;
    command.action = PortCommand::Action::SetPwm;
    command.channel = channel;
    command.percent = percent;
    command.level = PCA9685::levelFromPercent(percent);
    command.line = "Setting PCA9685 port " + name + "(" + std::to_string(channel + 1) + ") PWM to " +
                   std::to_string(percent) + "% (" + std::to_string(command.level) + ")";
    return command;
}

PortCommand cycle(int32_t number, const char* seconds) {
    PortCommand command;
    command.seconds = CYCLE_DEFAULT_SECONDS;
    if (seconds && (!parseWholeDecimal(seconds, command.seconds) || command.seconds < 1 ||
                    command.seconds > CYCLE_MAX_SECONDS))
        return refused("Invalid time \"" + safe::text(seconds) + "\" for the cycle of power port " +
                       std::to_string(number) + ": give a whole number of seconds from 1 to " +
                       std::to_string(CYCLE_MAX_SECONDS));
    command.action = PortCommand::Action::CyclePort;
    command.channel = box::powerPortChannel(number);
    command.port = number;
    return command;
}

// Whether typed is word in any case ("On", "OFF"): ASCII letters only, as
// the C locale compares them, without its case tables, which each switch
// would map.
bool sameWord(const char* typed, const char* word) {
    for (; *typed && *word; ++typed, ++word) {
        const char lower = *typed >= 'A' && *typed <= 'Z' ? static_cast<char>(*typed - 'A' + 'a') : *typed;
        if (lower != *word) return false;
    }
    return *typed == *word;
}

// A power port by number; value and seconds as typed (seconds may be null).
PortCommand powerPort(int32_t number, const char* value, const char* seconds) {
    if (std::strcmp(value, "cycle") == 0) return cycle(number, seconds);
    const bool on = sameWord(value, "on");
    if (!on && !sameWord(value, "off"))
        return refused("Invalid state \"" + safe::text(value) + "\" for power port " + std::to_string(number) +
                       ": give on, off or cycle");
    PortCommand command;
    command.action = PortCommand::Action::SwitchPort;
    command.channel = box::powerPortChannel(number);
    command.port = number;
    command.on = on;
    command.line = switchLine(number, value);
    return command;
}

PortCommand output(const box::Output& output, const char* value, const char* seconds) {
    if (output.kind == box::OutputKind::Pwm) return pwmOutput(output.key, output.channel, value);
    return powerPort(output.channel + box::FIRST_POWER_PORT, value, seconds);
}

// Whether a port is typed as a number, whatever its value: such a port
// never depends on the names file.
bool numberForm(const char* port) {
    while (*port == ' ' || (*port >= '\t' && *port <= '\r')) ++port;
    if (*port == '+' || *port == '-') ++port;
    return decimal::isDigit(*port);
}

PortCommand named(const std::string& port, const std::string& namesPath, const char* value, const char* seconds) {
    OutputNames names;
    std::string reason;
    if (!loadOutputNamesFrom(namesPath, names, reason)) return refused(reason, false);
    // Without names the port is a mistyped number, as it always was.
    if (!names.any()) return refused("Unknown port \"" + safe::text(port) + "\"" + PORTS);
    const box::Output* found = names.find(port);
    if (!found)
        return refused("Unknown port \"" + safe::text(port) +
                           "\": give a port number from 1 to 4, pwm1, pwm2 or a name from " +
                           namesPath + " (" + names.list() + ")",
                       false);
    return output(*found, value, seconds);
}

}  // namespace

std::string switchLine(int32_t port, const std::string& state) {
    return "Setting PCA9685 power port " + std::to_string(port) + " state to " + state;
}

PortCommand parsePortOperands(const std::vector<std::string>& operands, bool background, const std::string& namesPath) {
    if (operands.size() < 2) return PortCommand();
    const std::string& port = operands[0];
    const char* value = operands[1].c_str();
    const char* seconds = operands.size() >= 3 ? operands[2].c_str() : nullptr;

    PortCommand command;
    if (port == "pwm1") command = pwmOutput(port, box::PWM1_CHANNEL, value);
    else if (port == "pwm2") command = pwmOutput(port, box::PWM2_CHANNEL, value);
    else if (!numberForm(port.c_str())) command = named(port, namesPath, value, seconds);
    else {
        int32_t number = 0;
        if (!parseWholeDecimal(port.c_str(), number) || number < box::FIRST_POWER_PORT ||
            number > box::LAST_POWER_PORT)
            return refused("Unknown port \"" + safe::text(port) + "\"" + PORTS);
        command = powerPort(number, value, seconds);
    }
    if (background && command.action == PortCommand::Action::CyclePort) command.background = true;
    else if (background && command.action != PortCommand::Action::Refuse)
        return refused("--background goes with cycle only: veltrane_port --background PORT cycle [SECONDS]");
    return command;
}
