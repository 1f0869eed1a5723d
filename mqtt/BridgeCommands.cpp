#include "BoxBridge.h"
#include "BridgeParts.h"

#include "box/BoxStatus.h"
#include "common/Decimal.h"
#include "common/OutputLine.h"
#include "common/SafeText.h"
#include "pwm/PCA9685.h"
#include "pwm/PCA9685Registers.h"

using namespace bridge;

namespace {

// Well over ON, OFF or "100.0"; a longer payload is refused unread.
constexpr size_t PAYLOAD_MAX_BYTES = 16;
constexpr size_t SHOWN_PAYLOAD_BYTES = 40;
constexpr int32_t FULL_PERCENT = 100;

using box::OUTPUTS;
using box::OutputKind;

// The shown payload of a command, safe for the journal.
std::string shownPayload(const std::string& payload) { return quotedText(payload, SHOWN_PAYLOAD_BYTES); }

// A percentage exactly as documented: digits, an optional fraction and an
// optional "%", nothing before or after, and no more than 100.
bool strictPercentage(const std::string& payload, int32_t& percent) {
    if (payload.find('\0') != std::string::npos || !decimal::isDigit(payload[0])) return false;
    if (!parsePercentage(payload.c_str(), percent) || percent < 0 || percent > 100) return false;
    // "100.5" is over 100 although its whole part is not.
    const size_t point = payload.find('.');
    return percent < 100 || point == std::string::npos ||
           payload.find_first_not_of("0%", point + 1) == std::string::npos;
}

// Why a payload is refused for an output, or "" with on set (a power port)
// or percent and its level (a PWM output).
std::string refusal(const box::Output& output, const std::string& payload, bool& on, int32_t& level,
                    int32_t& percent) {
    if (payload.empty()) return "the payload is empty";
    if (payload.size() > PAYLOAD_MAX_BYTES) return "the payload is too long (" + std::to_string(payload.size()) + " bytes)";
    if (output.kind == OutputKind::PowerPort) {
        if (payload != "ON" && payload != "OFF") return "a power port takes ON or OFF";
        on = payload == "ON";
        return "";
    }
    if (!strictPercentage(payload, percent)) return "a PWM output takes a percentage from 0 to 100 (50, 50.0, 50%)";
    level = PCA9685::levelFromPercent(percent);
    return "";
}

}  // namespace

void BoxBridge::onMessage(const MqttMessage& message) {
    // From the stop on, nothing more is taken in.
    if (stopping_) return;
    if (config_.discovery && message.topic == config_.discoveryPrefix + "/status") {
        if (message.payload == ONLINE) homeAssistantOnline(message.received);
        return;
    }
    for (size_t i = 0; i < OUTPUTS.size(); ++i) {
        const box::Output& output = OUTPUTS[i];
        if (message.topic != topic(output.key, "set")) continue;
        BridgeCommand command{i,
                              std::string(output.key) + "/set " + shownPayload(message.payload),
                              output.kind == OutputKind::PowerPort ? BridgeCommand::Kind::Switch : BridgeCommand::Kind::Level,
                              false,
                              0,
                              0,
                              message.received};
        // A retained command would be carried out again at every start.
        if (message.retained) {
            sayLine("Ignored " + command.shown + ": it is retained, and retained commands are never carried out");
            return;
        }
        // A light's on and off: ON restores the output's last level, OFF is 0 %.
        const bool lightSwitch = config_.pwmLight && output.kind == OutputKind::Pwm &&
                                 (message.payload == "ON" || message.payload == "OFF");
        if (lightSwitch && message.payload == "ON") command.kind = BridgeCommand::Kind::Restore;
        std::string refused;
        if (!lightSwitch) refused = refusal(output, message.payload, command.on, command.level, command.percent);
        if (!refused.empty() && config_.pwmLight && output.kind == OutputKind::Pwm)
            refused = "a PWM output as a light takes ON, OFF or a percentage from 0 to 100 (50, 50.0, 50%)";
        if (!refused.empty()) {
            sayLine("Refused " + command.shown + ": " + refused);
            return;
        }
        commands_.add(std::move(command));
        return;
    }
}

bool BoxBridge::stopPending() const {
    sigset_t pending;
    if (sigpending(&pending) != 0) return false;
    for (int signal = 1; signal < NSIG; ++signal)
        if (sigismember(&stopSignals_, signal) == 1 && sigismember(&pending, signal) == 1) return true;
    return false;
}

bool BoxBridge::serveCommands() {
    while (!commands_.empty() && !stopping_) {
        // Each command's age at its own turn: a backlog's last ones have waited the longest.
        const Clock::time_point now = Clock::now();
        const BridgeCommand& command = commands_.front();
        const box::Output& output = OUTPUTS[command.output];
        const auto taken = [&] {
            // Told once, as the newest command leaves the queue.
            if (commands_.supersededByFront() > 0)
                sayLine("Superseded " + commandCount(commands_.supersededByFront()) + " for " + output.label);
            const BridgeCommand copy = command;
            commands_.pop();
            return copy;
        };
        // Also while it waits for the lock: a switch asked for long ago is no longer wanted.
        if (now - command.arrived > std::chrono::seconds(config_.commandMaxAgeSeconds)) {
            const BridgeCommand old = taken();
            sayLine("Dropped " + old.shown + " for " + output.label + ": it waited longer than " +
                    std::to_string(config_.commandMaxAgeSeconds) + " s (command_max_age_seconds)");
            waiting_.reset();
            continue;
        }
        const bool started = waiting_.has_value();
        std::string failure;
        const int locked = lockedBus(now, failure);
        if (locked == 1) {
            if (!started) {
                const std::string holder = waiting_->lockHolder();
                sayLine(command.shown + ": waiting for the bus lock" + (holder.empty() ? "" : ", held by " + holder));
            }
            return false;
        }
        if (locked != 0) {
            taken();
            sayLine(std::string(output.label) + ": " + failure);
            continue;
        }
        // A stop that came while the command waited ends it here, lock or not.
        if (stopPending()) {
            waiting_.reset();
            return false;
        }
        carryOut(taken(), *waiting_);
        waiting_.reset();
        // One session a turn: the caller pings its watchdog before the next.
        return true;
    }
    return false;
}

void BoxBridge::carryOut(const BridgeCommand& given, BusSession& bus) {
    const box::Output& output = OUTPUTS[given.output];
    BridgeCommand command = given;
    if (command.kind == BridgeCommand::Kind::Restore) {
        const int32_t last = restoreLevels_[command.output];
        command.level = last > 0 ? last : PCA9685::levelFromPercent(FULL_PERCENT);
        // To the nearest whole percent: 1638 of 4096, set as 40 %, is told as 40, not 39.
        command.percent = last > 0 ? (last * FULL_PERCENT + pca9685::PWM_STEPS / 2) / pca9685::PWM_STEPS : FULL_PERCENT;
    }
    int32_t result = 0;
    if (output.kind == OutputKind::PowerPort) {
        sayLine(command.shown + ": switching " + output.label + (command.on ? " on" : " off"));
        result = box::switchOutput(bus, record_, output, command.on ? box::onCounts() : box::offCounts(),
                                   box::SwitchedBy::Mqtt);
    } else {
        sayLine(command.shown + ": setting " + output.label + " to " + std::to_string(command.percent) +
                " % (level " + std::to_string(command.level) + ")");
        result = box::switchOutput(bus, record_, output, box::levelCounts(command.level), box::SwitchedBy::Mqtt);
    }
    // Only what the command changed is read back: the channel's counts, and
    // MODE1, whose SLEEP bit drives every output off.
    uint8_t mode1 = 0;
    int32_t onCount = 0;
    int32_t offCount = 0;
    if (result == 0) result = bus.readCounts(output.channel, onCount, offCount);
    if (result == 0) result = bus.readByteData(pca9685::MODE1, mode1);
    if (result != 0) sayLine(std::string(output.label) + ": " + describeBusFailure(bus.getLastFailure()));
    // After a failure, or while the controller was last seen failing: what
    // the chip has now, and which parts can be read, in the same session.
    if (result != 0 || !controllerFailure_.empty()) return readAndPublish(bus, false);
    const bool sleeping = (mode1 & pca9685::MODE1_SLEEP) != 0;
    const box::OutputState state = box::decodeOutput(onCount, offCount);
    rememberLevel(command.output, sleeping, state);
    if (connected_) publishOutput(command.output, sleeping, state, true);
}
