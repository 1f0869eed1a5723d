// veltrane_port: switches one power port on or off, or sets one PWM output
// to a percentage. It writes the four registers of one channel and nothing else.
//
// Its lines ("Setting PCA9685 power port 1 state to on", the usage text) are
// kept word for word for the scripts that read them; a reason line after a
// failure says what really happened.
#include "PortArguments.h"
#include "common/ProgramStart.h"
#include "common/OutputLine.h"
#include "common/StandardOptions.h"
#include "common/BoxWiring.h"
#include "pwm/PCA9685.h"

#include <cstdint>

namespace {

void printUsage() {
    sayLine("Usage : veltrane_port <port number> <value>");
    sayLine("   port number from 1 to 4 or pwm1, pwm2");
    sayLine("   value is on or off for power port, a percentage for pwm");
    sayLine("   example : ");
    sayLine("     veltrane_port 1 on");
    sayLine("     veltrane_port pwm1 50");
}

}  // namespace

int main(int argc, char** argv) {
    if (startProgram() != 0) return -1;
    const PortCommand command = parsePortArguments(argc, argv);
    switch (command.action) {
    case PortCommand::Action::Usage: printUsage(); return -1;
    case PortCommand::Action::Help: printUsage(); return 0;
    case PortCommand::Action::Version: printVersion("veltrane_port"); return 0;
    case PortCommand::Action::Refuse:
        sayLine(command.refusal);
        printUsage();
        return -1;
    case PortCommand::Action::SwitchPort:
    case PortCommand::Action::SetPwm: break;
    }

    PCA9685 controller;
    controller.setup(box::I2C_BUS, box::PCA9685_ADDRESS);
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
