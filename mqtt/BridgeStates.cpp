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

namespace {

// The guard's attributes: the shed outputs' keys and names (JSON strings)
// and since when (JSON).
std::string guardAttributes(const std::vector<std::string>& shed, const std::vector<std::string>& names,
                            const std::string& since) {
    return JsonObject().raw("shed", jsonArray(shed)).raw("shed_names", jsonArray(names)).raw("since", since).str();
}

}  // namespace

void BoxBridge::rememberLevel(size_t output, bool sleeping, const box::OutputState& state) {
    if (OUTPUTS[output].kind == OutputKind::Pwm && !sleeping && state.dutySteps > 0)
        restoreLevels_[output] = state.dutySteps;
}

void BoxBridge::publishOutput(size_t i, bool sleeping, const box::OutputState& state, bool force) {
    const box::Output& output = OUTPUTS[i];
    const std::string payload = output.kind == OutputKind::PowerPort ? (box::outputDrivenOn(sleeping, state) ? "ON" : "OFF")
                                                                     : box::drivenDutyPercent(sleeping, state);
    publishState(topic(output.key, "state"), payload, force);
    // A light is on at any duty above 0.
    if (config_.pwmLight && output.kind == OutputKind::Pwm)
        publishState(topic(output.key, POWER_STATE), !sleeping && state.dutySteps > 0 ? "ON" : "OFF", force);
}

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
    box::BoxStatus box = box::readBox(bus, withVoltage, &record_);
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
    for (size_t i = 0; i < OUTPUTS.size(); ++i)
        if (box.outputs[i].read() && box.sleeping.read()) rememberLevel(i, *box.sleeping.value, *box.outputs[i].value);
    if (!connected_) return;

    publishPart(CONTROLLER, box.controllerUp(), [&] {
        for (size_t i = 0; i < OUTPUTS.size(); ++i) {
            const auto& part = box.outputs[i];
            const std::string name = topic(OUTPUTS[i].key, "state");
            if (!part.read() || !box.sleeping.read()) {
                clearEarlier(name);
                if (config_.pwmLight && OUTPUTS[i].kind == OutputKind::Pwm) clearEarlier(topic(OUTPUTS[i].key, POWER_STATE));
                continue;
            }
publishOutput(i, *box.sleeping.value, *part.value, false);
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
            // Not cleared: Home Assistant takes an empty message on a JSON
            // attributes topic for bad JSON. Nothing shed, as far as is known.
            if (published_.count(attributes) == 0) publishState(attributes, guardAttributes({}, {}, "null"), false);
            return;
        }
        const GuardState& guard = *box.guard.value;
        std::vector<std::string> shed;
        std::vector<std::string> shedNames;
        for (const ShedOutput& entry : guard.shed) {
            // As veltrane_status shows it: only what is off by the guard's
            // hand, not what a cut-short run has still to switch.
            if (entry.mark != ShedOutput::Mark::Off || !box::guardStillHolds(box, *entry.output)) continue;
            const std::string& name = names_.nameOf(*entry.output);
            shed.push_back(safe::json(entry.output->key));
            shedNames.push_back(safe::json(name.empty() ? entry.output->label : name));
        }
        publishState(attributes,
                     guardAttributes(shed, shedNames, guard.shedding() ? safe::json(utcText(*guard.shedSince)) : "null"),
                     false);
        publishState(state, guard.shedding() ? "ON" : "OFF", false);
    });
    if (!firstRead_) {
        // Only after the first reading: until then each part's availability
        // is an earlier run's, and its states would stand as live.
        firstRead_ = true;
        send(config_.baseTopic + "/availability", ONLINE, true);
    }
}

bool BoxBridge::takeReading(Clock::time_point now, bool withVoltage) {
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
