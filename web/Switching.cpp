#include "Switching.h"

#include "box/PortSwitch.h"
#include "bus/BusSession.h"
#include "common/BoxWiring.h"
#include "common/SafeText.h"

#include <syslog.h>

PortCommand decideSwitch(const SwitchForm& form, const std::string& namesPath) {
    PortCommand refused;
    refused.action = PortCommand::Action::Refuse;
    refused.withUsage = false;
    const box::Output* output = box::findOutput(form.output);
    if (output == nullptr) {
        refused.refusal = "Unknown output " + quotedText(form.output) + ": give port1 to port4, pwm1 or pwm2";
        return refused;
    }
    const bool port = output->kind == box::OutputKind::PowerPort;
    // A power port by its number, as veltrane_port takes it.
    const std::string target = port ? std::to_string(output->channel + box::FIRST_POWER_PORT) : output->key;
    std::vector<std::string> operands;
    if (form.action == "on" || form.action == "off")
        operands = {target, port ? form.action : form.action == "on" ? "100" : "0"};
    else if (form.action == "cycle" && port)
        operands = form.seconds.empty() ? std::vector<std::string>{target, "cycle"}
                                        : std::vector<std::string>{target, "cycle", form.seconds};
    else if (form.action == "level" && !port)
        operands = {target, form.percent};
    if (operands.empty() || (form.action == "level" && form.percent.empty())) {
        refused.refusal = "Action " + quotedText(form.action) + " is not for " + output->label + ": give " +
                          (port ? "on, off or cycle" : "on, off or level with a percent");
        return refused;
    }
    return parsePortOperands(operands, false, namesPath);
}

std::string switchOutput(const PortCommand& command) {
    BusSession bus;
    int32_t result = bus.open();
    if (result == 0 && command.action == PortCommand::Action::SetPwm)
        result = bus.setLevel(command.channel, command.level);
    else if (result == 0)
        result = command.on ? bus.setOn(command.channel) : bus.setOff(command.channel);
    return result == 0 ? "" : describeBusFailure(bus.getLastFailure());
}

std::string cycleSwitchOf(int32_t port, bool on) {
    std::string failure;
    const int result = box::cycleSwitch(port, on, [&failure](const std::string& line, int priority) {
        if (priority <= LOG_WARNING) failure += (failure.empty() ? "" : "; ") + line;
    });
    return result == 0 ? "" : failure;
}
