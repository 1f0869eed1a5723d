// A preload that sets the time of day ahead by VELTRANE_CLOCK_AHEAD
// seconds, as a board without a real-time clock does once it has the time
// from the network; the boot's and the monotonic clocks are left alone.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace {

long secondsAhead() {
    const char* ahead = std::getenv("VELTRANE_CLOCK_AHEAD");
    return ahead ? std::strtol(ahead, nullptr, 10) : 0;
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* now) {
    const long result = syscall(SYS_clock_gettime, clock, now);
    if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) now->tv_sec += secondsAhead();
    return static_cast<int>(result);
}

extern "C" time_t time(time_t* out) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (out) *out = now.tv_sec;
    return now.tv_sec;
}
