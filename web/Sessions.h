// Who is logged in: a random 256-bit token for each session, kept in the
// owner's browser as a cookie and here only as its SHA-256, with the
// session's own CSRF token. Times are seconds of the boot's clock, given
// by the caller.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// A session nobody has used for 12 hours has ended.
constexpr int64_t SESSION_IDLE_SECONDS = 12 * 3600;
// The oldest session makes way beyond this many.
constexpr size_t SESSIONS_MAX = 32;

struct Session {
    std::string csrf;     // 256 bits in hex, in every form of the session's pages
    int64_t lastSeen = 0;
    std::string notice;   // what the last form did, shown once on the next page
};

// 256 random bits as 64 hex digits: "" when the system gives none.
std::string randomToken();
// Whether a and b are equal, in a time that does not depend on where they differ.
bool sameSecret(const std::string& a, const std::string& b);

class Sessions {
public:
    // A new session: its token, or "" when no random bits were to be had.
    std::string open(int64_t now);
    // The session of token, its idle time restarted; null when there is
    // none or it has ended.
    Session* find(const std::string& token, int64_t now);
    void endSession(const std::string& token);
    // At a password change.
    void endAllSessions() { sessions_.clear(); }
    size_t count() const { return sessions_.size(); }

private:
    std::map<std::string, Session> sessions_;  // by the token's SHA-256
};
