#include "BoxBridge.h"
#include "BridgeParts.h"

#include "adc/InputVoltage.h"
#include "common/GuardState.h"
#include "common/JsonObject.h"
#include "common/OutputLine.h"
#include "common/SafeText.h"
#include "box/BoxStatus.h"

using namespace bridge;

using box::OUTPUTS;
using box::OutputKind;

void BoxBridge::publishPart(const char* part, bool up, const std::function<void()>& states) {
    // Home Assistant takes an entity as available once both of its
    // availability topics say so: a part going away is marked first, a part
    // coming back only once its states are out.
    const std::string name = topic(part, "availability");
    if (!up) publishState(name, OFFLINE, false);
    states();
    if (up) publishState(name, ONLINE, false);
}

void BoxBridge::clearEarlier(const std::string& name) {
    // A retained state from before this connection that cannot be read now
    // is removed: nobody, Home Assistant or a script that comes later, is to
    // take it for a reading.
    if (published_.count(name) == 0) publishState(name, "", false);
}

void BoxBridge::readAndPublish(BusSession& bus, bool withVoltage) {
    box::BoxStatus box = box::readBox(bus, withVoltage);
    box::readGuard(box, config_.guardState);
    std::string unread;
    for (const std::string* error : {&box.sleeping.error, &box.prescale.error})
        if (unread.empty()) unread = *error;
    for (const auto& output : box.outputs)
        if (unread.empty()) unread = output.error;
    const std::string& converter = withVoltage ? box.volts.error : converterFailure_;
    if (unread != controllerFailure_ || converter != converterFailure_ || box.guard.error != guardFailure_) {
        controllerFailure_ = unread;
        converterFailure_ = converter;
        guardFailure_ = box.guard.error;
        std::string failures;
        for (const std::string* line : {&controllerFailure_, &converterFailure_, &guardFailure_})
            if (!line->empty()) failures += (failures.empty() ? "" : "; ") + *line;
        sayLine(failures.empty() ? "The box reads back again" : "Cannot read the box back: " + failures);
    }
    if (!connected_) return;

    publishPart(CONTROLLER, box.controllerUp(), [&] {
        for (size_t i = 0; i < OUTPUTS.size(); ++i) {
            const auto& part = box.outputs[i];
            const std::string name = topic(OUTPUTS[i].key, "state");
            if (!part.read() || !box.sleeping.read()) {
                clearEarlier(name);
                continue;
            }
            const std::string payload = OUTPUTS[i].kind == OutputKind::PowerPort
                                            ? (box::outputDrivenOn(box, *part.value) ? "ON" : "OFF")
                                            : box::drivenDutyPercent(box, *part.value);
            publishState(name, payload, false);
        }
        const char* controller = "unavailable";
        if (box.controllerUp()) controller = *box.sleeping.value ? "sleeping" : "running";
        publishState(topic(CONTROLLER, "state"), controller, false);
    });
    if (withVoltage) {
        publishPart(VOLTAGE, box.converterUp(), [&] {
            const std::string name = topic(VOLTAGE, "state");
            if (box.converterUp())
                publishState(name, input::formatVolts(*box.volts.value), false);
            else
                clearEarlier(name);
        });
    }
    publishPart(GUARD, box.guard.read(), [&] {
        const std::string state = topic(GUARD, "state");
        const std::string attributes = topic(GUARD, "attributes");
        if (!box.guard.read()) {
            clearEarlier(state);
            clearEarlier(attributes);
            return;
        }
        const GuardState& guard = *box.guard.value;
        std::vector<std::string> shed;
        std::vector<std::string> shedNames;
        for (const ShedOutput& entry : guard.shed) {
            // As veltrane_status shows it: only what is off by the guard's
            // hand, not what a cut-short run has still to switch.
            if (entry.mark != ShedOutput::Mark::Off) continue;
            const std::string& name = names_.nameOf(*entry.output);
            shed.push_back(safe::json(entry.output->key));
            shedNames.push_back(safe::json(name.empty() ? entry.output->label : name));
        }
        publishState(attributes,
                     JsonObject()
                         .raw("shed", jsonArray(shed))
                         .raw("shed_names", jsonArray(shedNames))
                         .raw("since", guard.shedding() ? safe::json(utcText(*guard.shedSince)) : "null")
                         .str(),
                     false);
        publishState(state, guard.shedding() ? "ON" : "OFF", false);
    });
    if (!firstRead_) {
        // Only after the first reading: until then each part's availability
        // is an earlier run's, and its states would stand as live.
        firstRead_ = true;
        publish(config_.baseTopic + "/availability", ONLINE, true);
    }
}

bool BoxBridge::poll(Clock::time_point now, bool withVoltage) {
    std::string failure;
    const int locked = lockedBus(now, failure);
    if (locked == 1) return false;
    if (locked != 0) {
        // Told as the reading's failure, once.
        if (failure != controllerFailure_) sayLine("Cannot read the box back: " + failure);
        controllerFailure_ = failure;
        return true;
    }
    readAndPublish(*waiting_, withVoltage);
    waiting_.reset();
    return true;
}
