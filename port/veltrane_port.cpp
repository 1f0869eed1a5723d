// veltrane_port: switches one power port on or off, or sets one PWM output
// to a percentage, writing the four registers of one channel and nothing
// else; or cycles a power port: off, a wait, on again.
#include "PortArguments.h"
#include "PowerCycle.h"
#include "common/BoxWiring.h"
#include "common/OutputLine.h"
#include "common/ProgramStart.h"
#include "common/StandardOptions.h"
#include "pwm/PCA9685.h"

#include <cstdint>

namespace {

// The first six lines are kept as they always were, for the scripts that read them.
void printUsage() {
    sayLine("Usage : veltrane_port <port number> <value>");
    sayLine("   port number from 1 to 4 or pwm1, pwm2");
    sayLine("   value is on or off for power port, a percentage for pwm");
    sayLine("   example : ");
    sayLine("     veltrane_port 1 on");
    sayLine("     veltrane_port pwm1 50");
    sayLine("     veltrane_port [--background | -b] 3 cycle 10");
    sayLine("   cycle switches a power port off, waits (5 s unless given, at most 3600)");
    sayLine("   and switches it on; --background goes on in the background once it is off");
    sayLine(std::string("   a port may also be given by its name in ") + box::NAMES_CONFIG_PATH);
    sayLine("   --help, -h   this text");
    sayLine("   --version    the program's version");
}

}  // namespace

int main(int argc, char** argv) {
    if (startProgram() != 0) return -1;
    const PortCommand command = parsePortArguments(argc, argv, box::NAMES_CONFIG_PATH);
    switch (command.action) {
    case PortCommand::Action::Usage: printUsage(); return -1;
    case PortCommand::Action::Help: printUsage(); return 0;
    case PortCommand::Action::Version: printVersion("veltrane_port"); return 0;
    case PortCommand::Action::Refuse:
        sayLine(command.refusal);
        if (command.withUsage) printUsage();
        return -1;
    case PortCommand::Action::SwitchPort:
    case PortCommand::Action::SetPwm:
    case PortCommand::Action::CyclePort: break;
    }

    PCA9685 controller;
    controller.setup(box::I2C_BUS, box::PCA9685_ADDRESS);
    if (command.action == PortCommand::Action::CyclePort) return cyclePort(controller, command);
    sayLine(command.line);
    int32_t result = 0;
    if (command.action == PortCommand::Action::SetPwm)
        result = controller.setLevel(command.channel, command.level);
    else
        result = command.on ? controller.setOn(command.channel) : controller.setOff(command.channel);
    if (result != 0 && controller.getLastFailure().failed())
        sayLine(describeBusFailure(controller.getLastFailure()));
    return result;
}
