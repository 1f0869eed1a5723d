#include "BoxView.h"

#include "common/GuardState.h"
#include "common/WatchState.h"
#include "box/BoxStatus.h"
#include "box/OutputLabel.h"

#include <algorithm>

namespace {

std::string labelOf(const box::BoxStatus& status, const box::Output& output) {
    return box::outputLabel(status.names, output);
}

std::string watchLine(const std::string& label, const WatchPortState& port) {
    std::string text = label + ": " + port.check + ", ";
    if (port.cycling) text += "off for a cycle";
    else if (!port.answering) text += "not checked yet";
    else text += *port.answering ? "answering" : "not answering";
    text += ", " + std::to_string(port.cycles) + (port.cycles == 1 ? " cycle" : " cycles");
    if (port.lastCycle) text += ", the last at " + clockText(*port.lastCycle);
    if (port.gaveUp) text += ", gave up";
    return text;
}

}  // namespace

std::string clockText(std::time_t time) {
    std::tm local{};
    localtime_r(&time, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

BoxView readBoxView(const ViewSources& sources) {
    box::BoxStatus status = box::readBox(false);
    std::string reason;
    loadOutputNames(status.names, reason);
    box::readGuard(status, sources.guardState);
    box::readWatch(status, sources.watchState);

    BoxView view;
    view.failures = status.failures;
    if (status.sleeping.read() && *status.sleeping.value)
        view.failures.push_back("The controller sleeps: every output is off until veltrane_init wakes it");
    for (size_t i = 0; i < box::OUTPUTS.size(); ++i) {
        OutputView& output = view.outputs[i];
        output.output = &box::OUTPUTS[i];
        output.label = labelOf(status, box::OUTPUTS[i]);
        const auto& part = status.outputs[i];
        if (!part.read()) {
            output.text = "unavailable";
            continue;
        }
        const std::string percent = box::drivenDutyPercent(status, *part.value);
        if (box::outputDrivenOn(status, *part.value))
            output.state = "on";
        else if (percent == "0.0")
            output.state = "off";
        else
            output.state = percent;
        output.text = output.state == "on" || output.state == "off" ? output.state : percent + " %";
        const auto cycle = sources.cycles.find(box::OUTPUTS[i].key);
        if (cycle != sources.cycles.end()) output.holder = "a cycle of the page's, on again at " + clockText(cycle->second);
    }

    if (status.guard.read() && status.guard.value->shedding()) {
        const GuardState& guard = *status.guard.value;
        std::string shed;
        for (const ShedOutput& entry : guard.shed) {
            shed += (shed.empty() ? "" : ", ") + labelOf(status, *entry.output);
            OutputView& output = view.outputs[box::outputIndex(*entry.output)];
            if (output.holder.empty()) output.holder = "shed by the battery guard since " + clockText(*guard.shedSince);
        }
        view.guard = "shedding since " + clockText(*guard.shedSince) + (shed.empty() ? "" : ": " + shed);
    } else if (status.guard.read()) {
        view.guard = "not shedding";
    } else {
        view.guard = status.guard.error.empty() ? "not running" : "unavailable: " + status.guard.error;
    }
    if (status.watch.read()) {
        for (const WatchPortState& port : status.watch.value->ports) {
            OutputView& output = view.outputs[box::outputIndex(*port.output)];
            view.watch.push_back(watchLine(output.label, port));
            if (port.cycling && output.holder.empty()) output.holder = "off for the watcher's cycle";
        }
    } else if (!status.watch.error.empty()) {
        view.watch.push_back("unavailable: " + status.watch.error);
    }
    return view;
}
