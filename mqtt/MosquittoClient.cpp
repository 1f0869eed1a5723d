#include "MosquittoClient.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int QOS = 1;
// How long one mosquitto_loop call may wait: a publish from the program's
// thread wakes it at once, so this only paces the keep-alive checks.
constexpr int LOOP_WAIT_MILLISECONDS = 1000;
// A step of a connection attempt (the name's lookup, the TCP connection,
// the login) that has no answer by then is given up: a resolver or a host
// that stays silent would otherwise hold it forever.
constexpr std::chrono::seconds CONNECT_PATIENCE{30};
// How often a lookup or a TCP connection in progress looks for a stop.
constexpr std::chrono::milliseconds STOP_LOOK{50};
// The most events one takeEvents() hands on.
constexpr size_t DISPATCH_MOST = 256;
// How long a stop that may leave the thread waits for it.
constexpr std::chrono::milliseconds STOP_JOIN_WAIT{300};
// A connection that the broker closes this soon after accepting it, twice
// within a minute, was most likely taken over by a client with the same id.
constexpr std::chrono::seconds SHORT_LIFE{5};
constexpr std::chrono::seconds SHORT_LIVES_WINDOW{60};
constexpr size_t SHORT_LIVES_TAKEOVER = 3;
// What libmosquitto logs when the broker's certificate is for another name.
constexpr const char* HOST_NAME_REFUSED = "host name verification failed";

// libmosquitto's texts end in a full stop; the log lines go on after them.
std::string withoutStop(std::string text) {
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

std::string noAnswer(const char* step) {
    return "no answer within " + std::to_string(CONNECT_PATIENCE.count()) + " s to the " + step;
}

std::atomic<bool> clientLeft{false};

// The numeric form of an address, as mosquitto_connect takes a host.
std::string numeric(const addrinfo& address) {
    char text[NI_MAXHOST] = {};
    if (getnameinfo(address.ai_addr, address.ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return "";
    return text;
}

}  // namespace

std::chrono::milliseconds RetryDelay::next() {
    const std::chrono::milliseconds step = step_;
    step_ = std::min(step_ * 2, LAST);
    if (!jitter_) return step;
    std::uniform_int_distribution<int64_t> half(step.count() / 2, step.count());
    return std::chrono::milliseconds(half(random_));
}

// A lookup on glibc's own thread (getaddrinfo_a): a resolver that never
// answers holds up nobody, and nothing has to wait for that thread. The
// request stays in memory until glibc is done with it.
struct BrokerLookup {
    std::string name;
    std::string service;
    addrinfo hints{};
    gaicb request{};

    bool done() const { return gai_error(const_cast<gaicb*>(&request)) != EAI_INPROGRESS; }
    ~BrokerLookup() {
        if (request.ar_result != nullptr) freeaddrinfo(request.ar_result);
    }
};

bool MosquittoClient::anyLeft() { return clientLeft.load(); }

MosquittoLibrary::MosquittoLibrary() { mosquitto_lib_init(); }
MosquittoLibrary::~MosquittoLibrary() {
    // A thread left in mosquitto_connect may still use the library.
    if (!MosquittoClient::anyLeft()) mosquitto_lib_cleanup();
}

MosquittoClient::MosquittoClient(const std::string& clientId) {
    eventFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A clean session: the broker keeps no subscription and no queued
    // command for us while we are away.
    client_ = mosquitto_new(clientId.c_str(), true, this);
    if (client_ == nullptr) return;
    // The program's thread publishes while the network thread serves the
    // connection: the library must guard its state for both.
    mosquitto_threaded_set(client_, true);
    // MQTT 5, for its subscription option that keeps the retain flag on
    // every message (a retained command can then always be told apart) and
    // for the broker's reason codes.
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // A state is a packet of a few bytes: sent at once, not held back for
    // the acknowledgement of the one before.
    mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(client_, &MosquittoClient::connected);
    mosquitto_disconnect_v5_callback_set(client_, &MosquittoClient::disconnected);
    mosquitto_message_v5_callback_set(client_, &MosquittoClient::received);
    mosquitto_publish_v5_callback_set(client_, &MosquittoClient::published);
    mosquitto_subscribe_v5_callback_set(client_, &MosquittoClient::subscribed);
    mosquitto_log_callback_set(client_, &MosquittoClient::logged);
}

MosquittoClient::~MosquittoClient() {
    stop();
    if (client_ != nullptr) mosquitto_destroy(client_);
    if (eventFd_ >= 0) close(eventFd_);
    for (BrokerLookup* lookup : abandoned_)
        if (lookup->done()) delete lookup;
}

std::string MosquittoClient::describe(int code) {
    if (code == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return withoutStop(mosquitto_strerror(code));
}

bool MosquittoClient::notConnected(int code) { return code == MOSQ_ERR_NO_CONN; }

std::string MosquittoClient::reasonText(int reason) { return mosquitto_reason_string(reason); }

std::string MosquittoClient::failure(int code, int error) const {
    if (code == MOSQ_ERR_ERRNO) return std::strerror(error);
    if (code == MOSQ_ERR_EAI) return std::string("cannot look the name up: ") + gai_strerror(error);
    std::string text = withoutStop(mosquitto_strerror(code));
    if (code == MOSQ_ERR_TLS && nameMismatch_)
        return "certificate for " + host_ + " does not match the broker's name";
    if (code == MOSQ_ERR_TLS && !lastError_.empty()) text += " (" + lastError_ + ")";
    return text;
}

std::string MosquittoClient::setLogin(const std::string& username, const std::string& password) {
    const int code = mosquitto_username_pw_set(client_, username.c_str(), password.empty() ? nullptr : password.c_str());
    return code == MOSQ_ERR_SUCCESS ? "" : describe(code);
}

std::string MosquittoClient::setTls(const std::string& caFile, const std::string& certFile,
                                    const std::string& keyFile) {
    int code = mosquitto_tls_set(client_, caFile.c_str(), nullptr, certFile.empty() ? nullptr : certFile.c_str(),
                                 keyFile.empty() ? nullptr : keyFile.c_str(), nullptr);
    // The broker's certificate must chain to the CA, and its name must be
    // the host's: libmosquitto checks both unless told to be insecure.
    if (code == MOSQ_ERR_SUCCESS) code = mosquitto_tls_opts_set(client_, 1, nullptr, nullptr);
    if (code == MOSQ_ERR_SUCCESS) code = mosquitto_tls_insecure_set(client_, false);
    tls_ = code == MOSQ_ERR_SUCCESS;
    return code == MOSQ_ERR_SUCCESS ? "" : describe(code);
}

std::string MosquittoClient::setWill(const std::string& topic, const std::string& payload) {
    const int code =
        mosquitto_will_set(client_, topic.c_str(), static_cast<int>(payload.size()), payload.data(), QOS, true);
    return code == MOSQ_ERR_SUCCESS ? "" : describe(code);
}

std::string MosquittoClient::start(const std::string& host, int port, int keepAliveSeconds) {
    if (!valid()) return "out of memory";
    host_ = host;
    port_ = port;
    keepAlive_ = keepAliveSeconds;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
    return "";
}

bool MosquittoClient::stop(bool mayLeave) {
    if (!thread_.joinable()) return true;
    std::unique_lock<std::mutex> lock(waitMutex_);
    stopping_ = true;
    lock.unlock();
    wake_.notify_all();
    // Queues the DISCONNECT and wakes the loop; without a connection it does nothing.
    mosquitto_disconnect(client_);
    lock.lock();
    if (mayLeave && !wake_.wait_for(lock, STOP_JOIN_WAIT, [this] { return ended_; })) {
        // Still in mosquitto_connect, which no call can cut short.
        clientLeft = true;
        thread_.detach();
        return false;
    }
    lock.unlock();
    thread_.join();
    return true;
}

int MosquittoClient::publish(const std::string& topic, const std::string& payload, bool retained, int* mid) {
    return mosquitto_publish_v5(client_, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), QOS,
                                retained, nullptr);
}

int MosquittoClient::subscribe(const std::string& topic, int* mid) {
    return mosquitto_subscribe_v5(client_, mid, topic.c_str(), QOS, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
}

void MosquittoClient::post(MqttEvent event) {
    {
        std::lock_guard<std::mutex> lock(eventsMutex_);
        queued_.push_back(std::move(event));
    }
    wakeReader();
}

void MosquittoClient::wakeReader() {
    const uint64_t one = 1;
    // A counter that is already set wakes the reader all the same.
    if (write(eventFd_, &one, sizeof one) < 0) return;
}

std::vector<MqttEvent> MosquittoClient::takeEvents() {
    uint64_t count = 0;
    if (read(eventFd_, &count, sizeof count) < 0 && errno != EAGAIN) return {};
    std::vector<MqttEvent> events;
    {
        std::lock_guard<std::mutex> lock(eventsMutex_);
        // A burst is handed on in parts, so that the program's own work
        // (its watchdog above all) comes between them.
        const size_t taken = std::min(queued_.size(), DISPATCH_MOST);
        events.assign(std::make_move_iterator(queued_.begin()), std::make_move_iterator(queued_.begin() + taken));
        queued_.erase(queued_.begin(), queued_.begin() + taken);
        if (!queued_.empty()) wakeReader();
    }
    return events;
}

void MosquittoClient::run() {
    while (!stopping()) {
        accepted_ = false;
        disconnectCode_ = 0;
        refusal_.clear();
        lastError_.clear();
        nameMismatch_ = false;
        std::string address;
        std::string reason;
        if (reach(address, reason)) {
            // The address that took the TCP connection a moment ago: the
            // library's own lookup and connection then find it at once. With
            // TLS the name, which the certificate must carry.
            const int code = mosquitto_connect(client_, tls_ ? host_.c_str() : address.c_str(), port_, keepAlive_);
            const int error = errno;
            reason = code == MOSQ_ERR_SUCCESS ? serve() : failure(code, error);
        }
        if (stopping()) break;

        MqttFailure failure;
        failure.reason = reason;
        failure.kind = accepted_ ? MqttFailure::Kind::Lost
                                 : (refusal_.empty() ? MqttFailure::Kind::Unreached : MqttFailure::Kind::Refused);
        if (!accepted_) {
            // A broker that restarts refuses connections or stays away for a
            // while; another client taking the session over never does.
            shortLives_.clear();
        } else {
            const Clock::time_point now = Clock::now();
            failure.takenOver = disconnectCode_ == MQTT_RC_SESSION_TAKEN_OVER;
            if (failure.takenOver) failure.evidence = "the broker's reason: " + reasonText(disconnectCode_);
            // A broker that does not say why, but closes the connection just
            // after accepting it again and again, each time taking the next
            // connection at once, does the same.
            if (!failure.takenOver && now - acceptedAt_ < SHORT_LIFE) {
                shortLives_.push_back(now);
                shortLives_.erase(std::remove_if(shortLives_.begin(), shortLives_.end(),
                                                 [&](Clock::time_point at) { return now - at > SHORT_LIVES_WINDOW; }),
                                  shortLives_.end());
                failure.takenOver = shortLives_.size() >= SHORT_LIVES_TAKEOVER;
                if (failure.takenOver)
                    failure.evidence = "the broker closed " + std::to_string(shortLives_.size()) +
                                       " connections within " + std::to_string(SHORT_LIFE.count()) +
                                       " s of their login in a minute, each taken again at the first attempt";
            }
            // A connection that worked starts the delays again, unless
            // another client keeps taking it over: then they grow.
            if (!failure.takenOver) retry_.reset();
        }
        failed(failure);
    }
    std::lock_guard<std::mutex> lock(waitMutex_);
    ended_ = true;
    wake_.notify_all();
}

bool MosquittoClient::reach(std::string& address, std::string& reason) {
    for (auto done = abandoned_.begin(); done != abandoned_.end();) {
        if (!(*done)->done()) {
            ++done;
            continue;
        }
        delete *done;
        done = abandoned_.erase(done);
    }
    auto* lookup = new BrokerLookup;
    lookup->name = host_;
    lookup->service = std::to_string(port_);
    lookup->hints.ai_family = AF_UNSPEC;
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->request.ar_name = lookup->name.c_str();
    lookup->request.ar_service = lookup->service.c_str();
    lookup->request.ar_request = &lookup->hints;
    gaicb* requests[] = {&lookup->request};
    int result = getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr);
    const Clock::time_point lookupEnd = Clock::now() + CONNECT_PATIENCE;
    while (result == 0 && !stopping() && !lookup->done() && Clock::now() < lookupEnd) {
        const timespec slice = {0, std::chrono::nanoseconds(STOP_LOOK).count()};
        gai_suspend(requests, 1, &slice);
    }
    if (result == 0) result = gai_error(&lookup->request);
    if (result == EAI_INPROGRESS) {
        // Left to glibc, and freed at a later attempt once it is done.
        if (gai_cancel(&lookup->request) == EAI_CANCELED)
            delete lookup;
        else
            abandoned_.push_back(lookup);
        reason = noAnswer("name lookup");
        return false;
    }
    if (result != 0) {
        reason = result == EAI_SYSTEM ? std::strerror(errno) : std::string("cannot look the name up: ") + gai_strerror(result);
        delete lookup;
        return false;
    }

    // A first TCP connection of this thread's own, bounded and cut short by
    // a stop: mosquitto_connect's would wait for the system's own limit
    // (two minutes when the broker's host drops the attempts).
    reason.clear();
    for (const addrinfo* at = lookup->request.ar_result; at != nullptr && !stopping(); at = at->ai_next) {
        const int fd = socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol);
        if (fd < 0) {
            reason = std::strerror(errno);
            continue;
        }
        int error = connect(fd, at->ai_addr, at->ai_addrlen) == 0 ? 0 : errno;
        const Clock::time_point connectEnd = Clock::now() + CONNECT_PATIENCE;
        while (error == EINPROGRESS && !stopping() && Clock::now() < connectEnd) {
            pollfd wait = {fd, POLLOUT, 0};
            if (poll(&wait, 1, static_cast<int>(STOP_LOOK.count())) <= 0) continue;
            socklen_t length = sizeof error;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        }
        close(fd);
        if (error == 0) {
            address = numeric(*at);
            break;
        }
        reason = error == EINPROGRESS ? noAnswer("TCP connect") : std::strerror(error);
    }
    delete lookup;
    return !address.empty() && !stopping();
}

std::string MosquittoClient::serve() {
    const Clock::time_point started = Clock::now();
    bool leaving = false;
    for (;;) {
        const int code = mosquitto_loop(client_, LOOP_WAIT_MILLISECONDS, 1);
        const int error = errno;
        if (code != MOSQ_ERR_SUCCESS) {
            if (stopping()) return "";
            if (!refusal_.empty()) return refusal_;
            if (disconnectCode_ >= MQTT_RC_UNSPECIFIED) return reasonText(disconnectCode_);
            if (code == MOSQ_ERR_NO_CONN || code == MOSQ_ERR_CONN_LOST) return "the broker closed the connection";
            return failure(code, error);
        }
        if (stopping() && !leaving) {
            leaving = true;
            mosquitto_disconnect(client_);
        }
        if (!accepted_ && refusal_.empty() && Clock::now() - started >= CONNECT_PATIENCE) {
            mosquitto_disconnect(client_);
            return noAnswer("login");
        }
    }
}

void MosquittoClient::failed(MqttFailure failure) {
    failure.retryIn = retry_.next();
    MqttEvent event{MqttEvent::Kind::Failed, failure, {}, 0, 0};
    post(event);
    std::unique_lock<std::mutex> lock(waitMutex_);
    wake_.wait_for(lock, failure.retryIn, [this] { return stopping(); });
}

void MosquittoClient::connected(mosquitto*, void* self, int code, int, const mosquitto_property*) {
    auto& client = *static_cast<MosquittoClient*>(self);
    if (code != 0) {
        // The library closes the connection next; that reason is this one.
        client.refusal_ = reasonText(code);
        return;
    }
    client.accepted_ = true;
    client.acceptedAt_ = Clock::now();
    client.post({MqttEvent::Kind::Connected, {}, {}, 0, 0});
}

void MosquittoClient::disconnected(mosquitto*, void* self, int code, const mosquitto_property*) {
    static_cast<MosquittoClient*>(self)->disconnectCode_ = code;
}

void MosquittoClient::received(mosquitto*, void* self, const mosquitto_message* message, const mosquitto_property*) {
    auto& client = *static_cast<MosquittoClient*>(self);
    MqttEvent event{MqttEvent::Kind::Message, {}, {message->topic, "", message->retain, Clock::now()}, 0, 0};
    if (message->payload != nullptr && message->payloadlen > 0)
        event.message.payload.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
    client.post(std::move(event));
}

void MosquittoClient::published(mosquitto*, void* self, int mid, int reason, const mosquitto_property*) {
    static_cast<MosquittoClient*>(self)->post({MqttEvent::Kind::Published, {}, {}, mid, reason});
}

void MosquittoClient::subscribed(mosquitto*, void* self, int mid, int count, const int* granted,
                                 const mosquitto_property*) {
    // One filter per subscription: its granted QoS, or the broker's refusal.
    const int reason = count > 0 && granted != nullptr ? granted[0] : MQTT_RC_UNSPECIFIED;
    static_cast<MosquittoClient*>(self)->post({MqttEvent::Kind::Subscribed, {}, {}, mid, reason});
}

void MosquittoClient::logged(mosquitto*, void* self, int level, const char* text) {
    if (level != MOSQ_LOG_ERR || text == nullptr) return;
    auto& client = *static_cast<MosquittoClient*>(self);
    // libmosquitto checks the broker's name itself, in its certificate
    // callback, and says so here; OpenSSL's line after it tells only
    // "certificate verify failed", whichever check refused the certificate.
    if (std::strstr(text, HOST_NAME_REFUSED) != nullptr)
        client.nameMismatch_ = true;
    else
        client.lastError_ = text;
}
