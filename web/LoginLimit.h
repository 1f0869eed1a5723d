// How often one client address may try the password: 5 failures within a
// minute, then a wait of a minute, doubled at every failure after it up to
// an hour, until a day passes without a failure. A success forgets the
// address. Times are seconds of the boot's clock, given by the caller.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

constexpr int32_t LOGIN_TRIES = 5;
constexpr int64_t LOGIN_WINDOW_SECONDS = 60;
constexpr int64_t LOGIN_FIRST_WAIT_SECONDS = 60;
constexpr int64_t LOGIN_LONGEST_WAIT_SECONDS = 3600;
constexpr int64_t LOGIN_FORGET_SECONDS = 86400;
// Beyond this many addresses the one that failed longest ago is forgotten.
constexpr size_t LOGIN_ADDRESSES_MAX = 4096;

class LoginLimit {
public:
    // The seconds address must still wait before it may try; 0: it may now.
    int64_t waitFor(const std::string& address, int64_t now);
    // A wrong password from address: the wait that starts with it, or 0.
    int64_t failed(const std::string& address, int64_t now);
    void succeeded(const std::string& address) { clients_.erase(address); }

private:
    struct Client {
        std::deque<int64_t> failures;  // within the last window
        int32_t waits = 0;             // waits imposed since the address was last forgotten
        int64_t lastFailure = 0;
        int64_t blockedUntil = 0;
    };
    std::map<std::string, Client> clients_;
};
