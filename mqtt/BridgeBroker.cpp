// What the bridge sends the broker and how it takes the broker's answers:
// its topics, publishing and subscribing, refusals and failed connections.
#include "BoxBridge.h"

#include "common/OutputLine.h"

using box::OUTPUTS;

namespace {

// MQTT 5 reason codes from 128 up are refusals.
constexpr int FIRST_REFUSAL = 0x80;

}  // namespace

std::string BoxBridge::topic(const std::string& object, const char* leaf) const {
    return config_.baseTopic + "/" + object + "/" + leaf;
}

std::string BoxBridge::takeover() const {
    return "another bridge uses device id " + config_.deviceId +
           ": is /etc/machine-id shared by cloned images? set device_id";
}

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

void BoxBridge::publishState(const std::string& name, const std::string& payload, bool force) {
    const auto found = published_.find(name);
    if (!force && found != published_.end() && found->second == payload) return;
    published_[name] = payload;
    send(name, payload, true);
}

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
    if (!refusals_.insert(what + kind + ": " + text).second) return;
    sayLine(what + name + ": " + text + (alike.empty() ? "" : " (told once for " + alike + ")"));
}

void BoxBridge::onFailed(const MqttFailure& failure) {
    const bool wasConnected = connected_;
    connected_ = false;
    published_.clear();
    unanswered_.clear();
    if (stopping_) return;
    std::string reason = failure.reason;
    if (failure.takenOver) reason = takeover();
    // A broker that refuses the login again and again, or stays away, is
    // told once, and so is a session taken over again and again; a
    // connection that was up is told every time it goes otherwise.
    if ((!wasConnected || failure.takenOver) && reason == lastFailure_) return;
    lastFailure_ = reason;
    if (failure.takenOver) reason += " (" + failure.evidence + ")";
    std::string what = "Cannot reach the broker at " + broker_;
    if (failure.kind == MqttFailure::Kind::Refused) what = "The broker at " + broker_ + " refused the login";
    if (failure.kind == MqttFailure::Kind::Lost) what = "Lost the broker at " + broker_;
    // In whole seconds, rounded up: the delay is random within its step.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(failure.retryIn).count();
    sayLine(what + ": " + reason + "; trying again in " + std::to_string(seconds) + " s, then less and less often");
}
