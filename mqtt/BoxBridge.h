// The box on an MQTT broker: its outputs, controller, input voltage and the
// battery guard's state as retained state topics under the base topic, each
// part's availability beside them, the outputs' set topics as commands, and
// Home Assistant's discovery configurations. States are always what was
// read from the chips and the guard's file, never what was asked for.
// The class is defined by job, each file using only those before it:
// BridgeBroker.cpp (topics, publishing, the broker's answers), BridgeBus.cpp,
// BridgeStates.cpp, BridgeDiscovery.cpp, BridgeCommands.cpp and BridgeRun.cpp.
#pragma once

#include "CommandQueue.h"
#include "MosquittoClient.h"
#include "MqttConfig.h"
#include "box/BoxStatus.h"
#include "box/OutputRecord.h"
#include "bus/BusSession.h"
#include "common/OutputNames.h"

#include <signal.h>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>

using Clock = std::chrono::steady_clock;

class BoxBridge {
public:
    // names give the entities their names; an output without one has its
    // label. A command is carried out only while none of stopSignals is
    // pending.
    BoxBridge(const MqttConfig& config, const OutputNames& names, const sigset_t& stopSignals);

    // Sets the client up and starts connecting: "" or why the client
    // cannot be set up at all.
    std::string startConnecting();
    // What is due at now: the next command that waits for the bus, or a
    // reading of the outputs or of the voltage; the discovery asked for
    // again. At most one bus session a call, so that the caller's watchdog
    // is never held up by a backlog.
    void tick(Clock::time_point now);
    // When tick() next has something to do.
    Clock::time_point nextDue(Clock::time_point now) const;

    // A stop: the waiting commands dropped, "offline" published. Act
    // on the client's events until offlineAnswered() or the time is up, then
    // finish().
    void beginStop();
    bool offlineAnswered() const { return offlineMessage_ == 0; }
    // Ends the connection; a network thread held in a connect is left to
    // end by itself with the program, and its client with it.
    void finish();

    // Readable while the client has events for actOnEvents().
    int eventFd() const { return client_->eventFd(); }
    // Acts on what the client heard: the connection's changes, commands
    // and the broker's answers.
    void actOnEvents();

private:
    void onConnected();
    void onFailed(const MqttFailure& failure);
    void onMessage(const MqttMessage& message);
    void onPublished(int mid, int reason);
    void onSubscribed(int mid, int reason);
    void announce();
    void publishDiscovery();
    void removeEarlierConfigurations();
    void removeOtherPwmForm();
    // A part's states, with its availability around them.
    void publishPart(const char* part, bool up, const std::function<void()>& states);
    // Clears a state topic not published on this connection.
    void clearEarlier(const std::string& topic);
    // Reads the box back in bus (with the voltage, or not) and publishes
    // what changed.
    void readAndPublish(BusSession& bus, bool withVoltage);
    // A reading at now, once the bus is free: whether it was made.
    bool takeReading(Clock::time_point now, bool withVoltage);
    void send(const std::string& topic, const std::string& payload, bool retained, int* mid = nullptr);
    void follow(const std::string& topic);
    void publishState(const std::string& topic, const std::string& payload, bool force);
    // An output's state (and a light's on or off) as read back.
    void publishOutput(size_t output, bool sleeping, const box::OutputState& state, bool force);
    // The next waiting command, judged by the clock at its turn: whether it
    // used the bus.
    bool serveCommands();
    // Home Assistant said "online" at heard: the discovery goes out again.
    void homeAssistantOnline(Clock::time_point heard);
    Clock::time_point discoveryTime() const;
    void rememberLevel(size_t output, bool sleeping, const box::OutputState& state);
    // 0 with waiting_ open and locked, 1 while another program holds the
    // lock (for up to BUS_LOCK_WAIT), -1 with the failure's line.
    int lockedBus(Clock::time_point now, std::string& failure);
    // The command's writes and the readback of what they changed, in bus.
    void carryOut(const BridgeCommand& command, BusSession& bus);
    // Logs a refusal by the broker once for each kind of topic and reason.
    void refused(const std::string& what, const std::string& name, int reason);
    bool stopPending() const;

    std::string topic(const std::string& object, const char* leaf) const;
    // "veltrane_<device_id>_<object>": unique id, object id and entity id.
    std::string entityId(const std::string& object) const;
    std::string discoveryTopic(const char* component, const std::string& object) const;
    std::string takeover() const;

    const MqttConfig& config_;
    const OutputNames& names_;
    const sigset_t& stopSignals_;
    // Held apart so that a stop can leave it to a network thread still in a connect.
    std::unique_ptr<MosquittoClient> client_;
    std::string broker_;  // "HOST port PORT", as the log names it
    bool connected_ = false;  // the broker accepted the login
    bool stopping_ = false;
    int offlineMessage_ = 0;  // the id of the stop's offline message until the broker answers it
    Clock::time_point nextPoll_{};
    Clock::time_point nextVoltage_{};
    // Home Assistant's "online" republishes the discovery at most this often.
    Clock::time_point lastDiscovery_{};
    bool discoveryDue_ = false;
    // When the answer to Home Assistant's "online" goes out: a random 0 to
    // 5 s after it, so that a fleet does not answer all at once.
    Clock::time_point discoveryAt_{};
    std::minstd_rand random_{std::random_device()()};
    // Whether this connection's first reading, after which the bridge is
    // online, has been made.
    bool firstRead_ = false;

    CommandQueue commands_;
    // Each PWM output's last level other than 0 as read back, which ON on a
    // light's power topic restores; 0 before any.
    std::array<int32_t, box::OUTPUTS.size()> restoreLevels_{};
    // The session of the first command or reading while it waits for the lock.
    std::optional<BusSession> waiting_;
    Clock::time_point waitStarted_{};
    Clock::time_point nextLockTry_{};

    // The last reason of a failed connection that was logged: a repeat is not.
    std::string lastFailure_;
    // The last failure lines of a reading that were logged, each part's
    // apart: a reading without the voltage leaves the converter's as it was.
    std::string controllerFailure_;
    std::string converterFailure_;
    std::string guardFailure_;
    // What each state topic was last published with on this connection.
    std::map<std::string, std::string> published_;
    // What the broker has yet to answer, by message id; and the refusals
    // logged, so that each is logged once.
    std::map<int, std::string> unanswered_;
    std::set<std::string> refusals_;
    // Whether this run has removed the configurations of earlier versions.
    bool earlierRemoved_ = false;
    // Where the clients' switches are recorded as the bridge's.
    box::OutputRecord record_;
};
