// The bridge's run: it connects, acts on what the broker sends, does what
// is due and stops.
#include "BoxBridge.h"
#include "BridgeParts.h"

#include "common/OutputLine.h"

#include <algorithm>

using namespace bridge;

using box::OUTPUTS;

namespace {

// By the MQTT standard a broker drops a client that stays silent for one and a half times this,
// here 90 s.
constexpr int KEEP_ALIVE_SECONDS = 60;
// Nothing else is due for this long at most, so that a clock step cannot
// leave the program asleep.
constexpr std::chrono::seconds HOUSEKEEPING{15};

}  // namespace

BoxBridge::BoxBridge(const MqttConfig& config, const OutputNames& names, const sigset_t& stopSignals)
    : config_(config), names_(names), stopSignals_(stopSignals), client_(std::make_unique<MosquittoClient>("veltrane-" + config.deviceId)),
      broker_(config.host + " port " + std::to_string(config.port)) {}

// Returns "" once the client is started, otherwise the sentence to show. Each step runs only while
// what is still empty, so the first failure is the one reported.
std::string BoxBridge::startConnecting() {
    if (!client_->valid()) return "Cannot make an MQTT client: out of memory";
    std::string what;
    if (!config_.username.empty()) what = client_->setLogin(config_.username, config_.password);
    if (what.empty() && config_.tls()) what = client_->setTls(config_.tlsCaFile, config_.tlsCertFile, config_.tlsKeyFile);
    // MQTT carries the will in the connect packet, so it has to be set before start().
    if (what.empty()) what = client_->setWill(config_.baseTopic + "/availability", OFFLINE);
    if (!what.empty()) return "Cannot set up the connection to " + broker_ + ": " + what;
    sayLine("Connecting to the broker at " + broker_ + (config_.tls() ? " with TLS" : "") + " as device " +
            config_.deviceId + ", topics under " + config_.baseTopic);
    client_->setJitter(config_.jitter);
    what = client_->start(config_.host, config_.port, KEEP_ALIVE_SECONDS);
    return what.empty() ? "" : "Cannot start the connection to " + broker_ + ": " + what;
}

void BoxBridge::actOnEvents() {
    for (const MqttEvent& event : client_->takeEvents()) {
        switch (event.kind) {
            case MqttEvent::Kind::Connected: onConnected(); break;
            case MqttEvent::Kind::Failed: onFailed(event.failure); break;
            case MqttEvent::Kind::Message: onMessage(event.message); break;
            case MqttEvent::Kind::Published: onPublished(event.mid, event.reason); break;
            case MqttEvent::Kind::Subscribed: onSubscribed(event.mid, event.reason); break;
        }
    }
}

void BoxBridge::onConnected() {
    connected_ = true;
    // Two bridges with one device id push each other off in turn. Keeping the takeover text across
    // the reconnect lets onFailed stay quiet about repeats; other reasons are cleared so that a
    // new outage is told.
    if (lastFailure_ != takeover()) lastFailure_.clear();
    sayLine("Connected to the broker at " + broker_);
    announce();
}

void BoxBridge::announce() {
    for (const auto& output : OUTPUTS) follow(topic(output.key, "set"));
    if (config_.discovery) follow(config_.discoveryPrefix + "/status");
    // Called with discovery off too: it then sends empty retained payloads, which delete the
    // configurations.
    publishDiscovery();
    firstRead_ = false;
    const Clock::time_point now = Clock::now();
    lastDiscovery_ = now;
    // The first states go out as soon as the bus is free.
    nextPoll_ = now;
    nextVoltage_ = now;
}

void BoxBridge::tick(Clock::time_point now) {
    if (stopping_) return;
    const bool busUsed = serveCommands();
    if (!connected_) return;
    if (discoveryDue_ && now >= discoveryTime()) {
        // homeAssistantOnline ignores further announcements while this is set, so clearing it lets
        // the next one count.
        discoveryDue_ = false;
        lastDiscovery_ = now;
        sayLine("Home Assistant is online: publishing the discovery configurations again");
        publishDiscovery();
    }
    // Commands go first on the bus.
    if (busUsed || !commands_.empty()) return;
    const bool voltageDue = now >= nextVoltage_;
    // If takeReading returns false, both times stay due and a later tick tries again. A voltage
    // turn moves the poll too: with 10 s and 60 s, a reading at 60 puts the next at 70 and 120.
    if ((voltageDue || now >= nextPoll_) && takeReading(now, voltageDue)) {
        nextPoll_ = now + std::chrono::seconds(config_.pollSeconds);
        if (voltageDue) nextVoltage_ = now + std::chrono::seconds(config_.voltageSeconds);
    }
}

Clock::time_point BoxBridge::nextDue(Clock::time_point now) const {
    Clock::time_point due = now + HOUSEKEEPING;
    if (connected_ && discoveryDue_) due = std::min(due, discoveryTime());
    // An overdue poll would give a time already past and make the caller spin, so only the lock
    // retry counts here.
    if (waiting_) return std::min(due, nextLockTry_);
    // serveCommands carries out at most one command a turn, so the rest need another turn at once.
    if (!commands_.empty()) return now;
    if (connected_) due = std::min({due, nextPoll_, nextVoltage_});
    return due;
}

// After release() client_ is null, so nothing may be called through it any more.
void BoxBridge::finish() {
    // Left running, the thread still uses the client: it ends with the process.
    if (!client_->stop(true)) client_.release();
}

void BoxBridge::beginStop() {
    stopping_ = true;
    waiting_.reset();
    if (!commands_.empty()) sayLine("Stopping: dropped " + commandCount(commands_.waiting()));
    commands_.clear();
    if (!connected_) return;
    const std::string name = config_.baseTopic + "/availability";
    int mid = 0;
    // A normal disconnect makes the broker discard the will, so offline is published explicitly.
    const int code = client_->publish(name, OFFLINE, true, &mid);
    if (code != 0) {
        sayLine("Stopping: cannot publish " + name + ": " + MosquittoClient::describe(code));
        return;
    }
    unanswered_[mid] = name;
    // Set back to 0 by onPublished when the broker answers this message.
    offlineMessage_ = mid;
    sayLine("Stopping: " + name + " is offline");
}
