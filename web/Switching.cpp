#include "Switching.h"

#include "box/OutputRecord.h"
#include "box/PortSwitch.h"
#include "bus/BusSession.h"
#include "common/BoxWiring.h"
#include "common/SafeText.h"


#include <map>

namespace {

// The page's switches, recorded as the page's; its cycles as cycles.
box::OutputRecord& record() {
    static box::OutputRecord pageRecord;
    return pageRecord;
}

}  // namespace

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
    const box::Counts counts = command.action == PortCommand::Action::SetPwm ? box::levelCounts(command.level)
                               : command.on                                 ? box::onCounts()
                                                                            : box::offCounts();
    BusSession bus;
    int32_t result = bus.open();
    if (result == 0)
        result = box::switchOutput(bus, record(), box::OUTPUTS[box::outputIndexOfChannel(command.channel)], counts,
                                   box::SwitchedBy::Web);
    return result == 0 ? "" : describeBusFailure(bus.getLastFailure());
}

std::string cycleSwitchOf(int32_t port, bool on, int32_t seconds) {
    // One cycle a port; a later one of the page takes the hold over.
    static std::map<int32_t, box::PortCycle> cycles;
    std::string said;
    const box::SwitchReport say = [&said](const std::string& line, int) {
        said += (said.empty() ? "" : "; ") + line;
    };
    if (!on) {
        cycles.erase(port);
        auto& cycle = cycles.emplace(port, box::PortCycle(box::powerPort(port), record())).first->second;
        return cycle.switchOff(seconds, say) == 0 ? "" : said;
    }
    const auto cycle = cycles.find(port);
    if (cycle == cycles.end()) return "";
    const box::PortCycle::End end = cycle->second.switchOn(say);
    cycles.erase(cycle);
    return end == box::PortCycle::End::On ? "" : said;
}
