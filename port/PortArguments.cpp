#include "PortArguments.h"

#include "common/Decimal.h"
#include "common/StandardOptions.h"
#include "common/BoxWiring.h"
#include "pwm/PCA9685Registers.h"

#include <strings.h>

#include <limits>

namespace {

PortCommand refused(const std::string& line) {
    PortCommand command;
    command.action = PortCommand::Action::Refuse;
    command.refusal = line;
    return command;
}

PortCommand pwmOutput(const std::string& name, uint8_t channel, const char* value) {
    int32_t percent = 0;
    if (!parsePercentage(value, percent))
        return refused("Invalid percentage \"" + std::string(value) + "\" for " + name +
                       ": give a whole number of percent, such as 50");
    PortCommand command;
    command.action = PortCommand::Action::SetPwm;
    command.channel = channel;
    command.percent = percent;
    command.level = levelFromPercent(percent);
    command.line = "Setting PCA9685 port " + name + "(" + std::to_string(channel + 1) + ") PWM to " +
                   std::to_string(percent) + "% (" + std::to_string(command.level) + ")";
    return command;
}

PortCommand powerPort(const char* port, const char* value) {
    int32_t number = 0;
    if (!parseWholeDecimal(port, number) || number < box::FIRST_POWER_PORT || number > box::LAST_POWER_PORT)
        return refused("Unknown port \"" + std::string(port) + "\": give a port number from 1 to 4, pwm1 or pwm2");
    const bool on = strcasecmp(value, "on") == 0;
    if (!on && strcasecmp(value, "off") != 0)
        return refused("Invalid state \"" + std::string(value) + "\" for power port " + std::to_string(number) +
                       ": give on or off");
    PortCommand command;
    command.action = PortCommand::Action::SwitchPort;
    command.channel = box::powerPortChannel(number);
    command.port = number;
    command.on = on;
    command.line = "Setting PCA9685 power port " + std::to_string(number) + " state to " + value;
    return command;
}

}  // namespace

int32_t levelFromPercent(int32_t percent) {
    const double level = percent / 100.0 * pca9685::PWM_STEPS;
    if (level >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (level <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(level);
}

PortCommand parsePortArguments(int argc, const char* const* argv) {
    PortCommand command;
    if (argc >= 2 && isHelpOption(argv[1])) {
        command.action = PortCommand::Action::Help;
        return command;
    }
    if (argc >= 2 && isVersionOption(argv[1])) {
        command.action = PortCommand::Action::Version;
        return command;
    }
    if (argc < 3) return command;
    const std::string output = argv[1];
    if (output == "pwm1") return pwmOutput(output, box::PWM1_CHANNEL, argv[2]);
    if (output == "pwm2") return pwmOutput(output, box::PWM2_CHANNEL, argv[2]);
    return powerPort(argv[1], argv[2]);
}
