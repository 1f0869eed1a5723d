/*
 * Slows repeated failed logins from one address. failed counts recent failures and starts a wait
 * once there are LOGIN_TRIES of them, and waitFor tells how much of it is left, dropping a client
 * whose last failure is old enough.
 */
#include "LoginLimit.h"

#include <algorithm>

int64_t LoginLimit::waitFor(const std::string& address, int64_t now) {
    const auto found = clients_.find(address);
    if (found == clients_.end()) return 0;
    if (now - found->second.lastFailure >= LOGIN_FORGET_SECONDS) {
        clients_.erase(found);
        return 0;
    }
    return std::max<int64_t>(0, found->second.blockedUntil - now);
}

int64_t LoginLimit::failed(const std::string& address, int64_t now) {
    waitFor(address, now);  // forgets a client of long ago
    if (clients_.count(address) == 0 && clients_.size() >= LOGIN_ADDRESSES_MAX) {
        const auto oldest = std::min_element(clients_.begin(), clients_.end(), [](const auto& a, const auto& b) {
            return a.second.lastFailure < b.second.lastFailure;
        });
        clients_.erase(oldest);
    }
    Client& client = clients_[address];
    client.lastFailure = now;
    // The failure just added keeps the trimming below from emptying the list.
    client.failures.push_back(now);
    while (now - client.failures.front() >= LOGIN_WINDOW_SECONDS) client.failures.pop_front();
    // Past the first wait every failure starts a longer one.
    if (client.waits == 0 && static_cast<int32_t>(client.failures.size()) < LOGIN_TRIES) return 0;
    // Caps the wait at 64 times the first and keeps the shift small however far waits grows.
    const int32_t doublings = std::min(client.waits, 6);
    const int64_t wait = std::min(LOGIN_FIRST_WAIT_SECONDS << doublings, LOGIN_LONGEST_WAIT_SECONDS);
    ++client.waits;
    // waits stays, so the next failure starts a wait at once.
    client.failures.clear();
    client.blockedUntil = now + wait;
    return wait;
}
