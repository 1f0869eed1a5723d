// Sessions on times of the test's choosing: 12 hours idle cannot be
// waited out in an end-to-end test.
#include "web/Sessions.h"

#include <gtest/gtest.h>

namespace {

TEST(Sessions, EndAfterTwelveHoursIdleAtALogoutAndAtAPasswordChange) {
    Sessions sessions;
    const std::string token = sessions.open(1000);
    ASSERT_EQ(token.size(), 64u);
    const Session* session = sessions.find(token, 1000 + SESSION_IDLE_SECONDS - 1);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->csrf.size(), 64u);
    EXPECT_NE(session->csrf, token);
    // Each use starts the idle time again.
    EXPECT_NE(sessions.find(token, 1000 + 2 * SESSION_IDLE_SECONDS - 2), nullptr);
    EXPECT_EQ(sessions.find(token, 1000 + 3 * SESSION_IDLE_SECONDS), nullptr);
    EXPECT_EQ(sessions.count(), 0u);

    const std::string other = sessions.open(0);
    EXPECT_EQ(sessions.find(other.substr(0, 63) + (other[63] == 'a' ? "b" : "a"), 1), nullptr);
    sessions.endSession(other);
    EXPECT_EQ(sessions.find(other, 1), nullptr);
    const std::string a = sessions.open(0);
    const std::string b = sessions.open(0);
    sessions.endAllSessions();
    EXPECT_EQ(sessions.find(a, 1), nullptr);
    EXPECT_EQ(sessions.find(b, 1), nullptr);
}

TEST(Sessions, TheOldestMakesWayBeyondTheMost) {
    Sessions sessions;
    const std::string first = sessions.open(0);
    for (size_t i = 1; i < SESSIONS_MAX; ++i) sessions.open(static_cast<int64_t>(i));
    EXPECT_NE(sessions.find(first, 100), nullptr);  // used now: the second is the oldest
    const std::string latest = sessions.open(200);
    EXPECT_EQ(sessions.count(), SESSIONS_MAX);
    EXPECT_NE(sessions.find(first, 201), nullptr);
    EXPECT_NE(sessions.find(latest, 201), nullptr);
}

}  // namespace
