// A small owner of one libmosquitto client on a network thread of its own:
// the thread looks the broker's name up and makes a first TCP connection
// itself, each step bounded and left at once by a stop, then connects with
// mosquitto_connect, serves the connection with mosquitto_loop and, when it
// fails, waits and connects again. What it hears is queued and handed to the program's own
// thread through a descriptor (eventFd(), then takeEvents()), so that the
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
#include <random>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;
struct BrokerLookup;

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
    // The broker handed this client's session to another with the same id;
    // evidence says how that is known (the broker's reason, or the pattern).
    bool takenOver = false;
    std::string evidence;
    std::chrono::milliseconds retryIn{0};
};

// What the client heard, handed to the program's thread by takeEvents().
struct MqttEvent {
    enum class Kind {
        Connected,   // the broker accepted the login
        Failed,      // an attempt or a connection failed, for failure; the client tries again by itself
        Message,     // message arrived
        Published,   // the broker's answer to the publish or subscription whose id publish() or
        Subscribed,  // subscribe() gave (mid): reason, an MQTT 5 reason code, 128 and up a refusal
    } kind;
    MqttFailure failure;
    MqttMessage message;
    int mid = 0;
    int reason = 0;
};

// libmosquitto's process-wide set-up, for main's whole run.
class MosquittoLibrary {
public:
    MosquittoLibrary();
    ~MosquittoLibrary();
    MosquittoLibrary(const MosquittoLibrary&) = delete;
    MosquittoLibrary& operator=(const MosquittoLibrary&) = delete;
};

// The delay before the next connection attempt: a step of 1 s, doubling up
// to 60 s. With jitter each delay is drawn at random from the upper half of
// its step (0.5 to 1 s, 1 to 2 s ... 30 to 60 s), so that boxes that lost
// one broker at the same moment come back spread out.
class RetryDelay {
public:
    explicit RetryDelay(bool jitter = true) : jitter_(jitter), random_(std::random_device()()) {}
    void setJitter(bool jitter) { jitter_ = jitter; }
    std::chrono::milliseconds next();
    void reset() { step_ = FIRST; }

private:
    static constexpr std::chrono::seconds FIRST{1};
    static constexpr std::chrono::seconds LAST{60};
    std::chrono::seconds step_ = FIRST;
    bool jitter_;
    std::minstd_rand random_;
};

class MosquittoClient {
public:
    explicit MosquittoClient(const std::string& clientId);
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
    // Whether the retry delays are randomised (the default).
    void setJitter(bool jitter) { retry_.setJitter(jitter); }

    // Starts the network thread, which connects to the broker and keeps
    // connecting again until stop(): "" or why it cannot start.
    std::string start(const std::string& host, int port, int keepAliveSeconds);
    // Ends the connection once what is queued has gone out, and the thread
    // with it; waits for the thread. With mayLeave, a thread still held in
    // mosquitto_connect after a short while is left to end by itself: false
    // then, and the client must outlive the program's run (it is never
    // destroyed), since the thread still uses it.
    bool stop(bool mayLeave = false);
    // Whether a client's thread was left: libmosquitto's process-wide state
    // then stays up until the process ends.
    static bool anyLeft();

    // 0 when the message is on its way (mid, when given, is its id in the
    // Published event); otherwise a libmosquitto error for describe().
    int publish(const std::string& topic, const std::string& payload, bool retained, int* mid = nullptr);
    int subscribe(const std::string& topic, int* mid = nullptr);
    static std::string describe(int code);
    static bool notConnected(int code);
    // The words of an MQTT 5 reason code ("Not authorized").
    static std::string reasonText(int reason);

    // Readable when takeEvents() has something to hand over.
    int eventFd() const { return eventFd_; }
    // What the network thread heard, in order, a few hundred at a time:
    // eventFd() stays readable while more wait.
    std::vector<MqttEvent> takeEvents();

    bool valid() const { return client_ != nullptr && eventFd_ >= 0; }

private:
    static void connected(mosquitto*, void* self, int code, int flags, const mqtt5__property* properties);
    static void disconnected(mosquitto*, void* self, int code, const mqtt5__property* properties);
    static void received(mosquitto*, void* self, const mosquitto_message* message, const mqtt5__property* properties);
    static void published(mosquitto*, void* self, int mid, int reason, const mqtt5__property* properties);
    static void subscribed(mosquitto*, void* self, int mid, int count, const int* granted,
                           const mqtt5__property* properties);
    static void logged(mosquitto*, void* self, int level, const char* text);

    void run();
    // The broker's addresses, each step bounded: true with the first that
    // takes a TCP connection (numeric), or false with the reason (also
    // when stopped).
    bool reach(std::string& address, std::string& reason);
    // Serves one connection until it ends: the reason it ended, or "" when stopped.
    std::string serve();
    void failed(MqttFailure failure);
    void post(MqttEvent event);
    void wakeReader();
    std::string failure(int code, int error) const;
    bool stopping() const { return stopping_.load(); }

    mosquitto* client_ = nullptr;
    int eventFd_ = -1;
    std::string host_;
    int port_ = 0;
    int keepAlive_ = 0;
    bool tls_ = false;  // the name, not an address, goes to the library: its certificate check needs it
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    // Set by the thread as its last act, for a stop that may leave it.
    bool ended_ = false;
    // Wakes the thread from its wait between attempts.
    std::mutex waitMutex_;
    std::condition_variable wake_;

    std::mutex eventsMutex_;
    std::deque<MqttEvent> queued_;

    // Of the network thread alone, set within its callbacks.
    RetryDelay retry_;
    bool accepted_ = false;
    std::chrono::steady_clock::time_point acceptedAt_{};
    int disconnectCode_ = 0;
    std::string lastError_;  // the library's last error line (a TLS failure's detail)
    bool nameMismatch_ = false;  // the broker's certificate is for another name
    std::string refusal_;    // the broker's reason for refusing the login
    // When accepted connections were closed by the broker right after the
    // login, each reconnection working at its first attempt.
    std::vector<std::chrono::steady_clock::time_point> shortLives_;
    // Lookups given up on that glibc has not finished yet.
    std::vector<BrokerLookup*> abandoned_;
};
