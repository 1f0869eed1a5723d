// The signal helper refuses everything a test did not start. The refusals
// are asked with signal 0, which only checks: a helper that let one through
// still signals nobody.
#include "Signals.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What send() gives, and the failures it reported.
struct Outcome {
    bool sent = false;
    std::vector<std::string> failures;
};

Outcome outcome(const std::function<bool()>& send) {
    ::testing::TestPartResultArray reported;
    Outcome result;
    {
        const ::testing::ScopedFakeTestPartResultReporter intercept(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &reported);
        result.sent = send();
    }
    for (int i = 0; i < reported.size(); ++i) result.failures.push_back(reported.GetTestPartResult(i).message());
    return result;
}

// A child that waits to be signalled, in a process group of its own if asked.
pid_t waitingChild(bool ownGroup) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (ownGroup) ::setpgid(0, 0);
        ::pause();
        ::_exit(0);
    }
    if (ownGroup) ::setpgid(pid, pid);  // set on both sides: the signal may come before the child runs
    return pid;
}

// A process outside this one's tree: the child of a child that has ended,
// which the kernel has given to another parent. It ends with the object.
class Orphan {
public:
    Orphan() {
        int hold[2], report[2];
        if (::pipe2(hold, O_CLOEXEC) != 0) return;
        if (::pipe2(report, O_CLOEXEC) != 0) {
            ::close(hold[0]);
            ::close(hold[1]);
            return;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            const pid_t orphan = ::fork();
            if (orphan == 0) {
                ::close(hold[1]);
                char none;
                (void)!::read(hold[0], &none, 1);  // until the object closes its end
                ::_exit(0);
            }
            (void)!::write(report[1], &orphan, sizeof orphan);
            ::_exit(0);
        }
        ::close(hold[0]);
        ::close(report[1]);
        if (child > 0 && ::read(report[0], &pid_, sizeof pid_) != sizeof pid_) pid_ = -1;
        ::close(report[0]);
        if (child > 0) ::waitpid(child, nullptr, 0);
        hold_ = hold[1];
    }
    ~Orphan() {
        if (hold_ >= 0) ::close(hold_);
    }
    Orphan(const Orphan&) = delete;
    Orphan& operator=(const Orphan&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
};

int endedBy(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

}  // namespace

TEST(SignalsTest, RefusesWhatTheTestDidNotStart) {
    const Orphan orphan;
    ASSERT_GT(orphan.pid(), 1);
    const struct {
        pid_t pid;
        std::string reason;
    } cases[] = {
        {-1, "pid -1 is below 2"},
        {0, "pid 0 is below 2"},
        {1, "pid 1 is below 2"},
        {::getpid(), "is the test itself"},
        {orphan.pid(), "is no descendant of the test"},
    };
    for (const auto& c : cases) {
        const Outcome process = outcome([&] { return signalProcess(c.pid, 0); });
        EXPECT_FALSE(process.sent) << c.pid;
        EXPECT_THAT(process.failures, ElementsAre(HasSubstr(c.reason))) << c.pid;
    }
    const Outcome own = outcome([] { return signalGroup(::getpgrp(), 0); });
    EXPECT_FALSE(own.sent);
    EXPECT_EQ(own.failures.size(), 1u);
}

TEST(SignalsTest, ReachesAChildAndAGroupItLeads) {
    const pid_t child = waitingChild(false);
    ASSERT_GT(child, 0);
    const Outcome notAGroup = outcome([&] { return signalGroup(child, SIGTERM); });
    EXPECT_THAT(notAGroup.failures, ElementsAre(HasSubstr("leads no process group")));
    EXPECT_TRUE(signalProcess(child, SIGTERM));
    EXPECT_EQ(endedBy(child), SIGTERM);

    const pid_t leader = waitingChild(true);
    ASSERT_GT(leader, 0);
    EXPECT_TRUE(signalGroup(leader, SIGINT));
    EXPECT_EQ(endedBy(leader), SIGINT);
    // Reaped, its pid names nothing of ours any more.
    const Outcome gone = outcome([&] { return signalProcess(child, 0); });
    EXPECT_FALSE(gone.sent);
    EXPECT_EQ(gone.failures.size(), 1u);
}
