// How the benchmarks of the long-running programs start: the simulated box
// lives in the bench's own process, so umockdev's preload must be in it from
// the first instruction, and the programs measured are the ones built beside
// the bench.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

constexpr const char* PRELOAD = "libumockdev-preload.so.0";

// Returns once the process runs under the preload; starts it again under it
// where it does not yet. false: it could not be started again.
inline bool startUnderPreload(char** argv) {
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload != nullptr && std::strstr(preload, PRELOAD) != nullptr) return true;
    ::setenv("LD_PRELOAD", PRELOAD, 1);
    ::execv("/proc/self/exe", argv);
    return false;
}

// The bench's own folder, where the programs are; empty where it cannot be told.
inline std::string ownFolder() {
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    const std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}
