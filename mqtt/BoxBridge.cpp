/*
 * Runs the broker side of the bridge and decides when its bus work is due. After startConnecting,
 * the caller alternates between actOnEvents, which hands the client's events to the handlers in
 * turn, and tick, which serves commands, discovery and readings; nextDue tells it how long it may
 * sleep. A new connection subscribes, publishes the discovery and makes a reading due. Message ids
 * wait in unanswered_ until the broker's answer, and published_ holds back unchanged states; both
 * are emptied when a connection fails. A stop goes through beginStop, then the broker's answer,
 * then finish.
 */
#include "BoxBridge.h"
#include "BridgeParts.h"

#include "common/OutputLine.h"

#include <algorithm>

using namespace bridge;

using box::OUTPUTS;

namespace {

constexpr int KEEP_ALIVE_SECONDS = 60;
// Nothing else is due for this long at most, so that a clock step cannot
// leave the program asleep.
constexpr std::chrono::seconds HOUSEKEEPING{15};
// Home Assistant's "online" brings the discovery again at most this often,
// and after a random delay up to this.
constexpr std::chrono::seconds DISCOVERY_PAUSE{1};
constexpr std::chrono::milliseconds DISCOVERY_SPREAD{5000};
// MQTT 5 reason codes from 128 up are refusals.
constexpr int FIRST_REFUSAL = 0x80;

}  // namespace

// The bridge keeps references to all three arguments, so they must outlive it.
BoxBridge::BoxBridge(const MqttConfig& config, const OutputNames& names, const sigset_t& stopSignals)
    : config_(config), names_(names), stopSignals_(stopSignals), client_(std::make_unique<MosquittoClient>("veltrane-" + config.deviceId)),
      broker_(config.host + " port " + std::to_string(config.port)) {}

std::string BoxBridge::topic(const std::string& object, const char* leaf) const {
    return config_.baseTopic + "/" + object + "/" + leaf;
}

// Besides being logged, this text is compared with lastFailure_ to recognise a repeated takeover,
// so it must come out the same at each call.
std::string BoxBridge::takeover() const {
    return "another bridge uses device id " + config_.deviceId +
           ": is /etc/machine-id shared by cloned images? set device_id";
}

std::string BoxBridge::startConnecting() {
    if (!client_->valid()) return "Cannot make an MQTT client: out of memory";
    // Each step runs only while what is still empty, so the first failure is the one returned.
    // Login, TLS and will come before start because the connection is made with them: MQTT carries
    // the will in the CONNECT packet.
    std::string what;
    if (!config_.username.empty()) what = client_->setLogin(config_.username, config_.password);
    if (what.empty() && config_.tls()) what = client_->setTls(config_.tlsCaFile, config_.tlsCertFile, config_.tlsKeyFile);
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
    // Two bridges with one device id push each other out in turn, each logging in successfully in
    // between. Forgetting the takeover here would log it again every round. Other reasons are
    // forgotten, so that the same fault after a good connection is told anew.
    if (lastFailure_ != takeover()) lastFailure_.clear();
    sayLine("Connected to the broker at " + broker_);
    announce();
}

void BoxBridge::onFailed(const MqttFailure& failure) {
    const bool wasConnected = connected_;
    connected_ = false;
    // With published_ empty, the next connection sends each state again even if its value has not
    // changed. The message ids belonged to the connection that has gone.
    published_.clear();
    unanswered_.clear();
    if (stopping_) return;
    std::string reason = failure.reason;
    if (failure.takenOver) reason = takeover();
    // A broker that refuses the login again and again, or stays away, is
    // told once, and so is a session taken over again and again; a
    // connection that was up is told every time it goes otherwise.
    if ((!wasConnected || failure.takenOver) && reason == lastFailure_) return;
    // Kept without the evidence added below, so that a further takeover counts as a repeat
    // whatever its evidence says.
    lastFailure_ = reason;
    if (failure.takenOver) reason += " (" + failure.evidence + ")";
    std::string what = "Cannot reach the broker at " + broker_;
    if (failure.kind == MqttFailure::Kind::Refused) what = "The broker at " + broker_ + " refused the login";
    if (failure.kind == MqttFailure::Kind::Lost) what = "Lost the broker at " + broker_;
    // In whole seconds, rounded up: the delay is random within its step.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(failure.retryIn).count();
    // A retryIn of 1200 ms is told as 2 s.
    sayLine(what + ": " + reason + "; trying again in " + std::to_string(seconds) + " s, then less and less often");
}

void BoxBridge::announce() {
    for (const auto& output : OUTPUTS) follow(topic(output.key, "set"));
    if (config_.discovery) follow(config_.discoveryPrefix + "/status");
    publishDiscovery();
    firstRead_ = false;
    const Clock::time_point now = Clock::now();
    lastDiscovery_ = now;
    // The first states go out as soon as the bus is free.
    nextPoll_ = now;
    // With both times due, the first reading on this connection takes the voltage along with the
    // outputs.
    nextVoltage_ = now;
}

// The topic is kept under its message id, as the broker's answer brings just the id. A connection
// that has gone gets no line here: onFailed tells it, and announce subscribes again after the next
// login.
void BoxBridge::follow(const std::string& name) {
    int mid = 0;
    const int code = client_->subscribe(name, &mid);
    if (code == 0)
        unanswered_[mid] = name;
    else if (!MosquittoClient::notConnected(code))
        sayLine("Cannot subscribe to " + name + ": " + MosquittoClient::describe(code));
}

void BoxBridge::send(const std::string& name, const std::string& payload, bool retained, int* mid) {
    int id = 0;
    const int code = client_->publish(name, payload, retained, &id);
    if (code == 0) {
        unanswered_[id] = name;
        if (mid != nullptr) *mid = id;
    } else if (!MosquittoClient::notConnected(code)) {
        // A connection that has just gone is told by its own line.
        sayLine("Cannot publish " + name + ": " + MosquittoClient::describe(code));
    }
}

// An id that is not in unanswered_ is ignored, such as one from before a lost connection. A
// refusal of the offline message clears offlineMessage_ just as an acceptance does: the stop waits
// for an answer, whichever it is.
void BoxBridge::onPublished(int mid, int reason) {
    const auto found = unanswered_.find(mid);
    if (found == unanswered_.end()) return;
    const std::string name = found->second;
    unanswered_.erase(found);
    if (mid == offlineMessage_) offlineMessage_ = 0;
    refused("The broker refused ", name, reason);
}

void BoxBridge::onSubscribed(int mid, int reason) {
    const auto found = unanswered_.find(mid);
    if (found == unanswered_.end()) return;
    const std::string name = found->second;
    unanswered_.erase(found);
    refused("The broker refused the subscription to ", name, reason);
}

void BoxBridge::refused(const std::string& what, const std::string& name, int reason) {
    if (reason < FIRST_REFUSAL) return;
    // Topics of one kind share their line: an ACL that refuses the
    // discovery would otherwise give one for each configuration.
    std::string kind = name;
    // Stays empty for a topic that shares its line with no other, such as the discovery prefix's
    // status topic, which is then told under its own name.
    std::string alike;
    const std::string prefix = config_.discoveryPrefix + "/";
    if (name.compare(0, prefix.size(), prefix) == 0 && name.size() > prefix.size() &&
        name.compare(name.size() - std::string("/config").size(), std::string::npos, "/config") == 0)
        alike = "every discovery configuration";
    for (const auto& output : OUTPUTS) {
        if (name == topic(output.key, "state")) alike = "every output's state";
        if (name == topic(output.key, "set")) alike = "every output's command topic";
    }
    if (!alike.empty()) kind = alike;
    const std::string text = MosquittoClient::reasonText(reason);
    // The key holds the shared kind, while the line names the topic that was refused first. Two
    // outputs' state topics refused for the same reason make one key and one line; another reason
    // makes a second.
    if (!refusals_.insert(what + kind + ": " + text).second) return;
    sayLine(what + name + ": " + text + (alike.empty() ? "" : " (told once for " + alike + ")"));
}

// Sends a retained state unless this connection last published the topic with the same payload;
// force sends it regardless.
void BoxBridge::publishState(const std::string& name, const std::string& payload, bool force) {
    const auto found = published_.find(name);
    if (!force && found != published_.end() && found->second == payload) return;
    published_[name] = payload;
    send(name, payload, true);
}

void BoxBridge::tick(Clock::time_point now) {
    if (stopping_) return;
    // Commands are served before the connection is checked, so those already queued do not wait
    // for the broker to come back.
    const bool busUsed = serveCommands();
    if (!connected_) return;
    if (discoveryDue_ && now >= discoveryTime()) {
        discoveryDue_ = false;
        lastDiscovery_ = now;
        sayLine("Home Assistant is online: publishing the discovery configurations again");
        publishDiscovery();
    }
    // Commands go first on the bus.
    if (busUsed || !commands_.empty()) return;
    const bool voltageDue = now >= nextVoltage_;
    // takeReading gives false while the bus is not free; the times then stay due and a later tick
    // tries again. A voltage reading counts as a poll too. The next times run from now, not from
    // the missed ones, so a long wait is not followed by a burst of readings.
    if ((voltageDue || now >= nextPoll_) && takeReading(now, voltageDue)) {
        nextPoll_ = now + std::chrono::seconds(config_.pollSeconds);
        if (voltageDue) nextVoltage_ = now + std::chrono::seconds(config_.voltageSeconds);
    }
}

Clock::time_point BoxBridge::nextDue(Clock::time_point now) const {
    Clock::time_point due = now + HOUSEKEEPING;
    if (connected_ && discoveryDue_) due = std::min(due, discoveryTime());
    // Must come before the look at the commands: while a session waits for the lock, a queued
    // command would otherwise make this return now, and the caller would spin until the lock is
    // free.
    if (waiting_) return std::min(due, nextLockTry_);
    if (!commands_.empty()) return now;
    if (connected_) due = std::min({due, nextPoll_, nextVoltage_});
    return due;
}

// The later of the two limits. With the last discovery at 10.0 s and a random time of 10.5 s, it
// goes out at 11.0 s; with a random time of 13 s, at 13 s.
Clock::time_point BoxBridge::discoveryTime() const { return std::max(lastDiscovery_ + DISCOVERY_PAUSE, discoveryAt_); }

void BoxBridge::homeAssistantOnline(Clock::time_point heard) {
    // Another "online" while an answer is due neither adds one nor puts it off.
    if (discoveryDue_) return;
    discoveryDue_ = true;
    discoveryAt_ = heard;
    if (config_.jitter)
        discoveryAt_ += std::chrono::milliseconds(
            std::uniform_int_distribution<int64_t>(0, DISCOVERY_SPREAD.count())(random_));
}

// Must be the last use of the client: after release() client_ is null, and eventFd() and
// actOnEvents() would go through it. release() gives the client up without destroying it under the
// running thread.
void BoxBridge::finish() {
    // Left running, the thread still uses the client: it ends with the process.
    if (!client_->stop(true)) client_.release();
}

void BoxBridge::beginStop() {
    // Set first: from here tick does nothing and onFailed logs nothing.
    stopping_ = true;
    waiting_.reset();
    if (!commands_.empty()) sayLine("Stopping: dropped " + commandCount(commands_.waiting()));
    commands_.clear();
    // Without a connection offlineMessage_ stays 0, so offlineAnswered() is true at once and the
    // caller has nothing to wait for; a failed publish below ends the same way.
    if (!connected_) return;
    const std::string name = config_.baseTopic + "/availability";
    int mid = 0;
    const int code = client_->publish(name, OFFLINE, true, &mid);
    if (code != 0) {
        sayLine("Stopping: cannot publish " + name + ": " + MosquittoClient::describe(code));
        return;
    }
    // Needed for the stop to end early: onPublished passes over ids it does not find here and
    // would leave offlineMessage_ set.
    unanswered_[mid] = name;
    offlineMessage_ = mid;
    sayLine("Stopping: " + name + " is offline");
}
