// How long a wait on descriptors (poll, a library's own poll) lasts to
// reach a due time on the steady clock.
#pragma once

#include <chrono>
#include <cstdint>

// Whole milliseconds from now to due, rounded up so that a wait never
// wakes before due: 0 once due has come, at most INT32_MAX.
inline int millisecondsUntil(std::chrono::steady_clock::time_point due, std::chrono::steady_clock::time_point now) {
    if (due <= now) return 0;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
    return static_cast<int>(wait < INT32_MAX ? wait : INT32_MAX);
}
