// The box on an MQTT broker: its outputs, controller, input voltage and the
// battery guard's state as retained state topics under the base topic, each
// part's availability beside them, the outputs' set topics as commands, and
// Home Assistant's discovery configurations. States are always what was
// read from the chips and the guard's file, never what was asked for.
#pragma once

#include "MosquittoClient.h"
#include "MqttConfig.h"
#include "common/OutputNames.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>

using Clock = std::chrono::steady_clock;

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

class BoxBridge : public MqttEvents {
public:
    // names give the entities their names; an output without one has its label.
    BoxBridge(const MqttConfig& config, const OutputNames& names);

    // Sets the client up and makes the first connection attempt: "" or why
    // the client cannot be set up at all.
    std::string start(Clock::time_point now);
    // What is due at now: a connection attempt, a reading of the outputs or
    // of the voltage.
    void tick(Clock::time_point now);
    // When tick() next has something to do.
    Clock::time_point nextDue() const;

    // A clean stop: "offline" published, then the connection ended once the
    // broker has it, or at giveUp. Loop, calling finishStop(), until stopped().
    void stop();
    void finishStop(Clock::time_point now, Clock::time_point giveUp);
    bool stopped() const { return client_.socket() < 0; }

    MosquittoClient& client() { return client_; }

    void onConnected(int code, const std::string& reason) override;
    void onDisconnected(bool expected, const std::string& reason) override;
    void onMessage(const MqttMessage& message) override;

private:
    void attempt(Clock::time_point now);
    void failed(const std::string& what, const std::string& reason, Clock::time_point now);
    void announce();
    void publishDiscovery();
    void removeEarlierConfigurations();
    // A part's states, with its availability around them.
    void publishPart(const char* part, bool up, const std::function<void()>& states);
    // Clears a state topic not published on this connection.
    void clearEarlier(const std::string& topic);
    // Reads the box back (with the voltage, or not) and publishes what
    // changed; force publishes the one state topic even if it did not.
    void readAndPublish(bool withVoltage, const std::string& force = "");
    void publish(const std::string& topic, const std::string& payload, bool retained);
    void subscribe(const std::string& topic);
    void publishState(const std::string& topic, const std::string& payload, bool force);
    void command(size_t output, const std::string& payload);

    std::string topic(const std::string& object, const char* leaf) const;
    // "veltrane_<device_id>_<object>": unique id, object id and entity id.
    std::string entityId(const std::string& object) const;
    std::string discoveryTopic(const char* component, const std::string& object) const;

    const MqttConfig& config_;
    const OutputNames& names_;
    MosquittoClient client_;
    std::string broker_;  // "HOST port PORT", as the log names it
    RetryDelay retry_;
    bool connected_ = false;   // the broker accepted the login
    bool stopping_ = false;
    bool disconnecting_ = false;
    int offlineMessage_ = 0;  // the id of the stop's offline message
    Clock::time_point nextAttempt_{};
    Clock::time_point attemptStarted_{};
    bool attemptDue_ = false;
    Clock::time_point nextPoll_{};
    Clock::time_point nextVoltage_{};
    // The last reason of a failed connection that was logged: a repeat is not.
    std::string lastFailure_;
    // The last failure lines of a reading that were logged.
    std::string lastReadFailure_;
    // What each state topic was last published with on this connection.
    std::map<std::string, std::string> published_;
    // Whether this run has removed the configurations of earlier versions.
    bool earlierRemoved_ = false;
};
