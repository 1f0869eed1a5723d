// A small owner of one libmosquitto client on a network thread of its own:
// the thread resolves the broker's name, connects with mosquitto_connect,
// serves the connection with mosquitto_loop and, when it fails, waits and
// connects again. What it hears is queued and handed to the program's own
// thread through a descriptor (eventFd(), then dispatch()), so that the
// program's work, its bus transfers and its watchdog stay in one thread and
// a broker that is slow or down never holds them up.
// MQTT 5, a clean start with nothing kept by the broker once the connection
// ends, QoS 1 for everything it sends and subscribes; subscriptions keep
// the retain flag of each message as it was published.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

struct MqttMessage {
    std::string topic;
    std::string payload;  // may hold any bytes, NUL included
    bool retained;
    std::chrono::steady_clock::time_point received{};
};

// Why a connection attempt or a connection ended.
struct MqttFailure {
    enum class Kind {
        Unreached,  // no connection was made, or the broker never answered the login
        Refused,    // the broker refused the login
        Lost,       // an accepted connection ended
    };
    Kind kind = Kind::Unreached;
    std::string reason;  // the system's, the library's or the broker's words
    // The broker handed this client's session to another with the same id.
    bool takenOver = false;
    std::chrono::seconds retryIn{0};
};

// What the client reports, called from within dispatch().
class MqttEvents {
public:
    virtual ~MqttEvents() = default;
    // The broker accepted the login.
    virtual void onConnected() = 0;
    // An attempt or a connection failed; the client tries again by itself.
    virtual void onFailed(const MqttFailure& failure) = 0;
    virtual void onMessage(const MqttMessage& message) = 0;
    // The broker's answer to a publish or subscription whose id publish()
    // or subscribe() gave: an MQTT 5 reason code, 128 and up a refusal.
    virtual void onPublished(int mid, int reason) = 0;
    virtual void onSubscribed(int mid, int reason) = 0;
};

// libmosquitto's process-wide set-up, for main's whole run.
class MosquittoLibrary {
public:
    MosquittoLibrary();
    ~MosquittoLibrary();
    MosquittoLibrary(const MosquittoLibrary&) = delete;
    MosquittoLibrary& operator=(const MosquittoLibrary&) = delete;
};

// The delay before the next connection attempt: 1 s, doubling up to 60 s.
class RetryDelay {
public:
    std::chrono::seconds next();
    void reset() { delay_ = FIRST; }

private:
    static constexpr std::chrono::seconds FIRST{1};
    static constexpr std::chrono::seconds LAST{60};
    std::chrono::seconds delay_ = FIRST;
};

class MosquittoClient {
public:
    MosquittoClient(const std::string& clientId, MqttEvents& events);
    ~MosquittoClient();
    MosquittoClient(const MosquittoClient&) = delete;
    MosquittoClient& operator=(const MosquittoClient&) = delete;

    // The settings before start(): "" or the reason they were refused.
    // No setting turns off the broker's certificate check.
    std::string setLogin(const std::string& username, const std::string& password);
    // TLS with the broker's certificate and host name checked against caFile;
    // certFile and keyFile (both or neither) a client certificate.
    std::string setTls(const std::string& caFile, const std::string& certFile, const std::string& keyFile);
    std::string setWill(const std::string& topic, const std::string& payload);

    // Starts the network thread, which connects to the broker and keeps
    // connecting again until stop(): "" or why it cannot start.
    std::string start(const std::string& host, int port, int keepAliveSeconds);
    // Ends the connection once what is queued has gone out, and the thread
    // with it; waits for the thread.
    void stop();

    // 0 when the message is on its way (mid, when given, is its id for
    // onPublished()); otherwise a libmosquitto error for describe().
    int publish(const std::string& topic, const std::string& payload, bool retained, int* mid = nullptr);
    int subscribe(const std::string& topic, int* mid = nullptr);
    static std::string describe(int code);
    static bool notConnected(int code);
    // The words of an MQTT 5 reason code ("Not authorized").
    static std::string reasonText(int reason);

    // Readable when dispatch() has something to hand over.
    int eventFd() const { return eventFd_; }
    // Hands what the network thread heard to the events, in order.
    void dispatch();

    bool valid() const { return client_ != nullptr && eventFd_ >= 0; }

private:
    struct Event {
        enum class Kind { Connected, Failed, Message, Published, Subscribed } kind;
        MqttFailure failure;
        MqttMessage message;
        int mid = 0;
        int reason = 0;
    };

    static void connected(mosquitto*, void* self, int code, int flags, const mqtt5__property* properties);
    static void disconnected(mosquitto*, void* self, int code, const mqtt5__property* properties);
    static void received(mosquitto*, void* self, const mosquitto_message* message, const mqtt5__property* properties);
    static void published(mosquitto*, void* self, int mid, int reason, const mqtt5__property* properties);
    static void subscribed(mosquitto*, void* self, int mid, int count, const int* granted,
                           const mqtt5__property* properties);
    static void logged(mosquitto*, void* self, int level, const char* text);

    void run();
    // Serves one connection until it ends: the reason it ended, or "" when stopped.
    std::string serve();
    void failed(MqttFailure failure);
    void post(Event event);
    std::string failure(int code, int error) const;
    bool stopping() const { return stopping_.load(); }

    mosquitto* client_ = nullptr;
    MqttEvents& events_;
    int eventFd_ = -1;
    std::string host_;
    int port_ = 0;
    int keepAlive_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    // Wakes the thread from its wait between attempts.
    std::mutex waitMutex_;
    std::condition_variable wake_;

    std::mutex eventsMutex_;
    std::deque<Event> queued_;

    // Of the network thread alone, set within its callbacks.
    RetryDelay retry_;
    bool accepted_ = false;
    std::chrono::steady_clock::time_point acceptedAt_{};
    int disconnectCode_ = 0;
    std::string lastError_;  // the library's last error line (a TLS failure's detail)
    bool nameMismatch_ = false;  // the broker's certificate is for another name
    std::string refusal_;    // the broker's reason for refusing the login
    // When accepted connections were closed by the broker right after the login.
    std::vector<std::chrono::steady_clock::time_point> shortLives_;
};
