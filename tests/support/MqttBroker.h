// A real mosquitto broker of a test's own, on free loopback ports: a plain
// listener and a TLS one with a certificate from a CA made at test time,
// logins from a password file, and the ACL that the README gives for boxes
// and owners. Stopped by its process id.
#pragma once

#include "ScratchFolder.h"
#include "mqtt/MosquittoClient.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// Users of the broker: each box logs in with its device id as user name.
constexpr const char* OWNER_USER = "owner";
// The password of each test user: its name and "-secret".
std::string testPassword(const std::string& user);

// Starts argv (looked up in PATH, then in /usr/sbin and /sbin) without
// umockdev's preload, its output and errors appended to output; in a
// process group of its own if asked. -1 where the program is not found.
// It is ended with SIGTERM when this process ends, however that happens,
// so that no broker outlives its test.
pid_t spawnTied(const std::vector<std::string>& argv, const std::string& output, bool ownGroup);

class MqttBroker {
public:
    // The owner and boxes "box" and "box2", and any further boxes given.
    explicit MqttBroker(const std::vector<std::string>& moreBoxes = {});
    ~MqttBroker();
    MqttBroker(const MqttBroker&) = delete;
    MqttBroker& operator=(const MqttBroker&) = delete;

    // Empty when the broker runs; otherwise what went wrong.
    const std::string& error() const { return error_; }
    // The broker's process, for its CPU time; -1 while it is stopped.
    pid_t pid() const { return pid_; }
    // Starts it again on the same ports; stop() ends it and waits for it.
    bool start();
    void stop();

    int port() const { return port_; }
    int tlsPort() const { return tlsPort_; }
    // TLS with a certificate from the same CA for another host's name.
    int elsewherePort() const { return elsewherePort_; }
    // The CA that signed the broker's certificate, and one that did not.
    std::string caFile() const { return folder_.path() + "/ca.crt"; }
    std::string otherCaFile() const { return folder_.path() + "/other-ca.crt"; }
    // A folder for the test's other files.
    const ScratchFolder& folder() const { return folder_; }
    // What the broker logged so far.
    std::string log() const;

private:
    bool prepare(const std::vector<std::string>& moreBoxes);
    ScratchFolder folder_;
    int port_ = 0;
    int tlsPort_ = 0;
    int elsewherePort_ = 0;
    pid_t pid_ = -1;
    std::string error_;
};

// A client of the test's own, logged in as a test user: it sees every
// message under the topics it subscribes to.
class MqttPeer {
public:
    MqttPeer(const MqttBroker& broker, const std::string& user);
    // Connected and subscribed to each filter, or false with error().
    bool connect(const std::vector<std::string>& filters);
    const std::string& error() const { return error_; }

    // Publishes and waits until the broker has it.
    void publish(const std::string& topic, const std::string& payload, bool retained = false);
    // Waits until the last message on topic holds payload: false if it
    // does not within the time given.
    bool waitFor(const std::string& topic, const std::string& payload,
                 std::chrono::seconds patience = std::chrono::seconds(20));
    // The messages received on topic, in order.
    std::vector<MqttMessage> on(const std::string& topic) const;
    // Every message received, in order.
    const std::vector<MqttMessage>& messages() const { return messages_; }
    std::optional<MqttMessage> last(const std::string& topic) const;
    // Takes in what has arrived within the time given.
    void pump(std::chrono::milliseconds time);
    // Waits until everything published before has reached us: a message of
    // our own on the way back.
    void settle();

private:
    // Takes in what arrives, waiting for it at most patience.
    void pumpOnce(std::chrono::milliseconds patience);

    const MqttBroker& broker_;
    std::string user_;
    int serial_;
    MosquittoClient client_;
    // Where settle() sends its markers: a topic of this peer alone.
    std::string settleTopic_;
    std::vector<MqttMessage> messages_;
    int connectCode_ = -1;
    int settled_ = 0;
    std::string error_;
};
