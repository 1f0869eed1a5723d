#include "MosquittoClient.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int QOS = 1;

}  // namespace

MosquittoLibrary::MosquittoLibrary() { mosquitto_lib_init(); }
MosquittoLibrary::~MosquittoLibrary() { mosquitto_lib_cleanup(); }

MosquittoClient::MosquittoClient(const std::string& clientId, MqttEvents& events) : events_(events) {
    // A clean session: the broker keeps no subscription and no queued
    // command for us while we are away.
    client_ = mosquitto_new(clientId.c_str(), true, this);
    if (client_ == nullptr) return;
    // MQTT 5, for its subscription option that keeps the retain flag on
    // every message: a retained command can then always be told apart.
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // A state is a packet of a few bytes: sent at once, not held back for
    // the acknowledgement of the one before.
    mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(client_, &MosquittoClient::connected);
    mosquitto_disconnect_callback_set(client_, &MosquittoClient::disconnected);
    mosquitto_message_callback_set(client_, &MosquittoClient::received);
    mosquitto_log_callback_set(client_, &MosquittoClient::logged);
    mosquitto_publish_callback_set(client_, &MosquittoClient::acknowledgedBy);
}

MosquittoClient::~MosquittoClient() {
    if (client_ != nullptr) mosquitto_destroy(client_);
}

std::string MosquittoClient::failure(int code) const {
    if (code == MOSQ_ERR_ERRNO) return std::strerror(errno);
    std::string text = mosquitto_strerror(code);
    if (code == MOSQ_ERR_TLS && !lastError_.empty()) text += " (" + lastError_ + ")";
    return text;
}

std::string MosquittoClient::setLogin(const std::string& username, const std::string& password) {
    const int code = mosquitto_username_pw_set(client_, username.c_str(), password.empty() ? nullptr : password.c_str());
    return code == MOSQ_ERR_SUCCESS ? "" : failure(code);
}

std::string MosquittoClient::setTls(const std::string& caFile, const std::string& certFile,
                                    const std::string& keyFile) {
    int code = mosquitto_tls_set(client_, caFile.c_str(), nullptr, certFile.empty() ? nullptr : certFile.c_str(),
                                 keyFile.empty() ? nullptr : keyFile.c_str(), nullptr);
    // The broker's certificate must chain to the CA, and its name must be
    // the host's: libmosquitto checks both unless told to be insecure.
    if (code == MOSQ_ERR_SUCCESS) code = mosquitto_tls_opts_set(client_, 1, nullptr, nullptr);
    if (code == MOSQ_ERR_SUCCESS) code = mosquitto_tls_insecure_set(client_, false);
    return code == MOSQ_ERR_SUCCESS ? "" : failure(code);
}

std::string MosquittoClient::setWill(const std::string& topic, const std::string& payload) {
    const int code =
        mosquitto_will_set(client_, topic.c_str(), static_cast<int>(payload.size()), payload.data(), QOS, true);
    return code == MOSQ_ERR_SUCCESS ? "" : failure(code);
}

std::string MosquittoClient::connect(const std::string& host, int port, int keepAliveSeconds) {
    lastError_.clear();
    refusal_.clear();
    disconnecting_ = false;
    const int code = started_ ? mosquitto_reconnect_async(client_)
                              : mosquitto_connect_async(client_, host.c_str(), port, keepAliveSeconds);
    if (code != MOSQ_ERR_SUCCESS) {
        const std::string reason = failure(code);
        // A first attempt that failed still recorded the broker.
        started_ = code != MOSQ_ERR_INVAL;
        connected_ = false;
        return reason;
    }
    started_ = true;
    connected_ = true;
    return "";
}

std::string MosquittoClient::publish(const std::string& topic, const std::string& payload, bool retained, int* mid) {
    const int code = mosquitto_publish(client_, mid, topic.c_str(), static_cast<int>(payload.size()),
                                       payload.data(), QOS, retained);
    return code == MOSQ_ERR_SUCCESS ? "" : failure(code);
}

std::string MosquittoClient::subscribe(const std::string& topic) {
    const int code = mosquitto_subscribe_v5(client_, nullptr, topic.c_str(), QOS, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
    return code == MOSQ_ERR_SUCCESS ? "" : failure(code);
}

void MosquittoClient::disconnect() {
    disconnecting_ = true;
    if (mosquitto_disconnect(client_) != MOSQ_ERR_SUCCESS) lost(MOSQ_ERR_SUCCESS);
}

int MosquittoClient::socket() const { return connected_ ? mosquitto_socket(client_) : -1; }

bool MosquittoClient::wantsWrite() const { return connected_ && mosquitto_want_write(client_); }

void MosquittoClient::loop(bool readable, bool writable) {
    if (!connected_) return;
    int code = MOSQ_ERR_SUCCESS;
    if (readable) code = mosquitto_loop_read(client_, 1);
    if (code == MOSQ_ERR_SUCCESS && connected_ && (writable || mosquitto_want_write(client_)))
        code = mosquitto_loop_write(client_, 1);
    if (code == MOSQ_ERR_SUCCESS && connected_) code = mosquitto_loop_misc(client_);
    // The library leaves a connection that failed in a read or a write to
    // its caller; a reconnect closes its socket.
    if (code != MOSQ_ERR_SUCCESS && connected_) lost(code);
}

void MosquittoClient::lost(int code) {
    if (!connected_) return;
    connected_ = false;
    if (disconnecting_) return events_.onDisconnected(true, "");
    std::string reason = refusal_;
    if (reason.empty()) reason = code == MOSQ_ERR_SUCCESS ? "the broker closed the connection" : failure(code);
    events_.onDisconnected(false, reason);
}

void MosquittoClient::connected(mosquitto*, void* self, int code, int, const mosquitto_property*) {
    auto& client = *static_cast<MosquittoClient*>(self);
    client.refusal_ = code == 0 ? "" : mosquitto_reason_string(code);
    client.events_.onConnected(code, client.refusal_);
}

void MosquittoClient::disconnected(mosquitto*, void* self, int code) {
    auto& client = *static_cast<MosquittoClient*>(self);
    client.lost(code);
}

void MosquittoClient::received(mosquitto*, void* self, const mosquitto_message* message) {
    auto& client = *static_cast<MosquittoClient*>(self);
    MqttMessage received{message->topic, "", message->retain};
    if (message->payload != nullptr && message->payloadlen > 0)
        received.payload.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
    client.events_.onMessage(received);
}

void MosquittoClient::acknowledgedBy(mosquitto*, void* self, int mid) {
    static_cast<MosquittoClient*>(self)->lastAcknowledged_ = mid;
}

void MosquittoClient::logged(mosquitto*, void* self, int level, const char* text) {
    if (level == MOSQ_LOG_ERR && text != nullptr) static_cast<MosquittoClient*>(self)->lastError_ = text;
}
