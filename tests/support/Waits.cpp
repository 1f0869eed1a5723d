/*
 * Two waits that ask a condition, sleep until something may have changed it, and ask again until a
 * deadline fixed at the start. One is woken by the bus's trace callback, which counts transfers,
 * the other by inotify events in the file's folder.
 */
#include "Waits.h"

#include "BoxFixture.h"
#include "common/ScopedDescriptor.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

BusEvents::BusEvents(sim::Bus& bus) : bus_(bus) {
    // Called under the bus's own lock: only ours is taken here, never the
    // other way round, as waitFor asks the condition without holding ours.
    bus_.setTrace([this](const sim::Transaction&) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++transfers_;
        changed_.notify_all();
    });
}

// The callback holds this object's address, so it must not outlive it.
BusEvents::~BusEvents() { bus_.setTrace(nullptr); }

bool BusEvents::waitFor(const std::function<bool()>& condition, std::chrono::seconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        uint64_t seen = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Noted before the condition is asked: a transfer that comes meanwhile takes the count
            // from 4 to 5, say, and the wait below returns at once.
            seen = transfers_;
        }
        if (condition()) return true;
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_until(lock, deadline, [&] { return transfers_ != seen; })) return condition();
    }
}

bool waitForFile(const std::string& path, const std::function<bool(const std::string& text)>& condition,
                 std::chrono::seconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // Watching starts before the first read, so a change just after a read is already queued for
    // poll. Non-blocking, so that the loop emptying the queue ends.
    const ScopedDescriptor events(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    const size_t slash = path.rfind('/');
    // The folder is watched because the file may not exist yet or may be replaced by a rename:
    // "/tmp/a" gives "/tmp", "/a" gives "/", "a" gives ".".
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    const bool watching =
        events.ok() && inotify_add_watch(events.fd(), folder.c_str(),
                                         IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MODIFY) >= 0;
    for (;;) {
        if (condition(readFile(path))) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // Without inotify, the folder is looked at again now and then.
        constexpr int UNWATCHED_LOOK_MS = 50;
        pollfd wait{events.fd(), POLLIN, 0};
        if (poll(&wait, watching ? 1 : 0, watching ? static_cast<int>(left.count()) : UNWATCHED_LOOK_MS) > 0) {
            char buffer[4096];
            while (read(events.fd(), buffer, sizeof buffer) > 0) {
            }
        }
    }
}
