/*
 * Turns the page's switch forms into commands and carries them out on the outputs. decideSwitch
 * only checks and translates; PageSwitches then switches at once or starts a power cycle. A
 * cycle's second half is not run by a timer here: the caller asks nextEnd when to wake, then calls
 * endCycles to switch the ports on again. cycles_ holds at most one waiting cycle for each port.
 */
#include "Switching.h"

#include "bus/BusSession.h"
#include "common/BoxWiring.h"
#include "common/SafeText.h"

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
    // Stays empty when the action does not suit the kind of output, which is the sign for the
    // refusal below. On for pwm1 becomes pwm1 and 100; cycle for pwm1 or level for port1 matches
    // no branch.
    std::vector<std::string> operands;
    if (form.action == "on" || form.action == "off")
        operands = {target, port ? form.action : form.action == "on" ? "100" : "0"};
    else if (form.action == "cycle" && port)
        operands = form.seconds.empty() ? std::vector<std::string>{target, "cycle"}
                                        : std::vector<std::string>{target, "cycle", form.seconds};
    else if (form.action == "level" && !port)
        operands = {target, form.percent};
    // An empty percent needs its own test, because level has by then filled operands with the
    // target and an empty string.
    if (operands.empty() || (form.action == "level" && form.percent.empty())) {
        refused.refusal = "Action " + quotedText(form.action) + " is not for " + output->label + ": give " +
                          (port ? "on, off or cycle" : "on, off or level with a percent");
        return refused;
    }
    return parsePortOperands(operands, false, namesPath);
}

std::string PageSwitches::switchOutput(const PortCommand& command) {
    // SetPwm carries a level; for the other commands that arrive here only on decides between full
    // on and off.
    const box::Counts counts = command.action == PortCommand::Action::SetPwm ? box::levelCounts(command.level)
                               : command.on                                 ? box::onCounts()
                                                                            : box::offCounts();
    BusSession bus;
    int32_t result = bus.open();
    if (result == 0)
        result = box::switchOutput(bus, record_, box::OUTPUTS[box::outputIndexOfChannel(command.channel)], counts,
                                   box::SwitchedBy::Web);
    // The description comes from the bus session, which is why bus is declared outside the test
    // and still exists here, even when opening it was what failed.
    return result == 0 ? "" : describeBusFailure(bus.getLastFailure());
}

std::string PageSwitches::startCycle(const PortCommand& command) {
    std::string said;
    const box::SwitchReport say = [&said](const std::string& line, int) {
        said += (said.empty() ? "" : "; ") + line;
    };
    // The earlier cycle's hold passes to this one with the off switch: it
    // is never switched on by the earlier one.
    cycles_.erase(command.port);
    // emplace leaves an existing entry alone, so the erase above is also what makes this a new
    // cycle. The end is a placeholder until the off switch has worked.
    Cycle& cycle =
        cycles_.emplace(command.port, Cycle{box::PortCycle(box::powerPort(command.port), record_), Clock::time_point{}})
            .first->second;
    // After a failure the entry is removed, so endCycles will not switch on a port whose cycle
    // never began. The lines gathered in say are returned only then; after a success they are
    // dropped.
    if (cycle.cycle.switchOff(command.seconds, say) != 0) {
        cycles_.erase(command.port);
        return said;
    }
    // Counted from after the off switch, so the time spent switching does not shorten the pause.
    // The clock is a steady one, and setting the system's time does not move the end.
    cycle.end = Clock::now() + std::chrono::seconds(command.seconds);
    return "";
}

std::vector<std::string> PageSwitches::endCycles(Clock::time_point now, bool all) {
    std::vector<std::string> lines;
    const box::SwitchReport say = [&lines](const std::string& line, int) { lines.push_back(line); };
    for (auto cycle = cycles_.begin(); cycle != cycles_.end();) {
        // A cycle whose end equals now is due. With all set, cycles still waiting are ended early,
        // so a stop does not leave their ports waiting for a switch that would not come.
        if (!all && cycle->second.end > now) {
            ++cycle;
            continue;
        }
        cycle->second.cycle.switchOn(say, switchLine(cycle->first, "on") + " (the end of the page's cycle)");
        // erase returns the following entry, which is how the loop moves on; the port number in
        // the line above has to be read before it.
        cycle = cycles_.erase(cycle);
    }
    return lines;
}

std::optional<PageSwitches::Clock::time_point> PageSwitches::nextEnd() const {
    std::optional<Clock::time_point> next;
    for (const auto& [port, cycle] : cycles_)
        if (!next || cycle.end < *next) next = cycle.end;
    return next;
}
