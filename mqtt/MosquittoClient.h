// A small owner of one libmosquitto client, driven from the caller's own
// poll loop: the program waits on the client's socket beside its signals
// and timers, so that it wakes only when there is something to do.
// MQTT 5, a clean start with nothing kept by the broker once the connection
// ends, QoS 1 for everything it sends and subscribes; subscriptions keep
// the retain flag of each message as it was published.
#pragma once

#include <string>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

struct MqttMessage {
    std::string topic;
    std::string payload;  // may hold any bytes, NUL included
    bool retained;
};

// What the client reports, called from within loop().
class MqttEvents {
public:
    virtual ~MqttEvents() = default;
    // The broker's answer to the login: 0 accepted, otherwise its reason
    // code and text ("Bad user name or password").
    virtual void onConnected(int code, const std::string& reason) = 0;
    // The connection has gone: expected (after disconnect()) or with its reason.
    virtual void onDisconnected(bool expected, const std::string& reason) = 0;
    virtual void onMessage(const MqttMessage& message) = 0;
};

// libmosquitto's process-wide set-up, for main's whole run.
class MosquittoLibrary {
public:
    MosquittoLibrary();
    ~MosquittoLibrary();
    MosquittoLibrary(const MosquittoLibrary&) = delete;
    MosquittoLibrary& operator=(const MosquittoLibrary&) = delete;
};

class MosquittoClient {
public:
    MosquittoClient(const std::string& clientId, MqttEvents& events);
    ~MosquittoClient();
    MosquittoClient(const MosquittoClient&) = delete;
    MosquittoClient& operator=(const MosquittoClient&) = delete;

    // The settings before the first connect: "" or the reason they were refused.
    // No setting turns off the broker's certificate check.
    std::string setLogin(const std::string& username, const std::string& password);
    // TLS with the broker's certificate and host name checked against caFile;
    // certFile and keyFile (both or neither) a client certificate.
    std::string setTls(const std::string& caFile, const std::string& certFile, const std::string& keyFile);
    std::string setWill(const std::string& topic, const std::string& payload);

    // Starts a connection without waiting for it: "" or why it could not
    // start. Later calls connect again to the same broker.
    std::string connect(const std::string& host, int port, int keepAliveSeconds);
    // mid, when given, receives the message's id for acknowledged().
    std::string publish(const std::string& topic, const std::string& payload, bool retained, int* mid = nullptr);
    // Whether the broker has acknowledged the message with this id.
    bool acknowledged(int mid) const { return mid != 0 && lastAcknowledged_ == mid; }
    std::string subscribe(const std::string& topic);
    // Ends the connection once what is queued has gone out.
    void disconnect();
    // Gives up a connection that does not answer; the next connect() closes it.
    void abandon() { connected_ = false; }

    // The socket to wait on, or -1 without a connection; whether to wait
    // for it to take more.
    int socket() const;
    bool wantsWrite() const;
    // Reads and writes what the socket allows and keeps the connection
    // alive; call when the socket is ready, and at least every few
    // seconds. Events are reported from here.
    void loop(bool readable, bool writable);

    bool valid() const { return client_ != nullptr; }

private:
    static void connected(mosquitto*, void* self, int code, int flags, const mqtt5__property* properties);
    static void disconnected(mosquitto*, void* self, int code);
    static void received(mosquitto*, void* self, const mosquitto_message* message);
    static void logged(mosquitto*, void* self, int level, const char* text);
    static void acknowledgedBy(mosquitto*, void* self, int mid);
    std::string failure(int code) const;
    void lost(int code);

    mosquitto* client_ = nullptr;
    MqttEvents& events_;
    bool started_ = false;
    bool connected_ = false;
    bool disconnecting_ = false;
    // The library's last error line (a TLS failure's detail, say).
    std::string lastError_;
    // The broker's reason when it refused the login of this connection.
    std::string refusal_;
    int lastAcknowledged_ = 0;
};
