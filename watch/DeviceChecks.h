// The checks of the watched devices, all in flight at once on one thread:
// a ping (one ICMP echo), a TCP connection, an HTTP GET (libcurl's multi
// interface). Nothing here blocks: a host name is looked up on a thread of
// its own, for the HTTP checks too (libcurl is handed the addresses), and
// every check ends by its deadline at the latest, so that neither a slow
// device nor a resolver that never answers holds back another's check or
// the watcher's loop.
#pragma once

#include "CurlLibrary.h"
#include "WatchConfig.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

struct CheckOutcome {
    size_t id;      // as given to start()
    bool answered;
    std::string reason;  // why not: "Connection refused", "HTTP status 503", "no answer in 3 s"
};

class DeviceChecks {
public:
    // curl: libcurl for the HTTP checks; null when there is none.
    DeviceChecks(std::chrono::seconds timeout, const CurlLibrary* curl);
    ~DeviceChecks();
    DeviceChecks(const DeviceChecks&) = delete;
    DeviceChecks& operator=(const DeviceChecks&) = delete;

    // Starts a check of check's device, known as id from then on. A check
    // that fails at once (no socket, say) ends at the next finished().
    void start(size_t id, const WatchCheck& check, Clock::time_point now);
    bool running(size_t id) const;
    // Ends every check without a result.
    void cancelAll();

    // Waits until a check can go on, extra (the caller's descriptor) is
    // readable, or until: whether extra is.
    bool wait(int extra, Clock::time_point until);
    // Takes what arrived and returns the checks that ended, those past
    // their deadline at now among them.
    std::vector<CheckOutcome> finished(Clock::time_point now);
    // The nearest deadline of a running check; Clock::time_point::max() when none runs.
    Clock::time_point nextDeadline() const;

    struct Running;
    struct Lookup;

private:
    void beginHttp(Running& run);
    void endHttp(Running& run);

    std::chrono::seconds timeout_;
    const CurlLibrary* curl_;
    CURLM* multi_ = nullptr;
    std::vector<std::unique_ptr<Running>> running_;
    std::map<size_t, std::shared_ptr<Lookup>> lookups_;  // each port's latest, by id
};
