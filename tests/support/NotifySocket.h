// A notification socket of the test's own, as systemd gives a service
// (NOTIFY_SOCKET): it counts the watchdog pings that reach it, read as
// they come as systemd reads them (a datagram socket's queue holds only a
// few, and a sender then waits). It is a file in a folder of its own, so
// that a program in a network namespace of the test's own reaches it too.
#pragma once

#include "ScratchFolder.h"

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

class NotifySocket {
public:
    NotifySocket();
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool ok() const { return bound_; }
    // As NOTIFY_SOCKET names it.
    const std::string& address() const { return path_; }
    // The pings so far.
    size_t pings() const { return pings_; }

private:
    ScratchFolder folder_;
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<size_t> pings_{0};
    std::atomic<bool> stopping_{false};
    std::thread reader_;
};
