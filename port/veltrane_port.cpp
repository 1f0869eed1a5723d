// veltrane_port: switches one power port on or off, or sets one PWM output
// to a percentage, writing the four registers of one channel and nothing
// else; or cycles a power port: off, a wait, on again.
//
// Its lines ("Setting PCA9685 power port 1 state to on", the usage text) are
// kept word for word for the scripts that read them; a reason line after a
// failure says what really happened.
#include "PortArguments.h"
#include "PowerCycle.h"
#include "box/OutputRecord.h"
#include "bus/BusSession.h"
#include "common/BoxWiring.h"
#include "common/CommandLine.h"
#include "common/OutputLine.h"
#include "common/ProgramStart.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

// Missing and refused arguments get these six lines and no more, as they
// always did: scripts compare them line by line.
const char* const USAGE =
    "Usage : veltrane_port <port number> <value>\n"
    "   port number from 1 to 4 or pwm1, pwm2\n"
    "   value is on or off for power port, a percentage for pwm\n"
    "   example : \n"
    "     veltrane_port 1 on\n"
    "     veltrane_port pwm1 50\n";
// --help: the six lines, then the rest of what the program takes.
const std::string HELP = std::string(USAGE) +
                         "     veltrane_port [--background | -b] 3 cycle 10\n"
                         "   cycle switches a power port off, waits (5 s unless given, at most 3600)\n"
                         "   and switches it on; --background goes on in the background once it is off\n"
                         "   a port may also be given by its name in /etc/veltrane-names.conf\n"
                         "   --help, -h   this text\n"
                         "   --version    the program's version\n";

constexpr int BACKGROUND = 'b';

}  // namespace

int main(int argc, char** argv) {
    if (startProgram() != 0) return -1;
    // A port is an operand however it is typed: "-1" gets the refusal of a
    // port out of range and the usage text, as "0" does.
    const CommandLineProgram program = {"veltrane_port", HELP.c_str(), stdout, -1, true};
    bool background = false;
    std::vector<std::string> operands;
    const auto onOption = [&background](int, const char*) -> std::optional<int> {
        background = true;
        return std::nullopt;
    };
    if (const auto status =
            parseCommandLine(argc, argv, program, {{"background", BACKGROUND, OptionValue::None}}, onOption, operands))
        return *status;

    const PortCommand command = parsePortOperands(operands, background, box::NAMES_CONFIG_PATH);
    switch (command.action) {
    case PortCommand::Action::Usage: writeText(stdout, USAGE); return -1;
    case PortCommand::Action::Refuse:
        sayLine(command.refusal);
        if (command.withUsage) writeText(stdout, USAGE);
        return -1;
    case PortCommand::Action::SwitchPort:
    case PortCommand::Action::SetPwm:
    case PortCommand::Action::CyclePort: break;
    }

    if (command.action == PortCommand::Action::CyclePort) return cyclePort(command);
    sayLine(command.line);
    const box::Counts counts = command.action == PortCommand::Action::SetPwm ? box::levelCounts(command.level)
                               : command.on                                 ? box::onCounts()
                                                                            : box::offCounts();
    BusSession bus;
    box::OutputRecord record;
    int32_t result = bus.open();
    if (result == 0)
        result = box::switchOutput(bus, record, box::OUTPUTS[box::outputIndexOfChannel(command.channel)], counts,
                                   box::SwitchedBy::Owner);
    if (result != 0) sayLine(describeBusFailure(bus.getLastFailure()));
    return result;
}
