// How the benchmarks of the long-running programs start: the simulated box
// lives in the bench's own process, so umockdev's preload must be in it
// from the first instruction; the programs measured are the ones built
// beside the bench; and a bench that cannot go on says why in one line.
#pragma once

#include "sim/Launch.h"
#include "sim/SimulatedBox.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

constexpr const char* PRELOAD = "libumockdev-preload.so.0";

// Ends the bench with why, after its name, and status 1.
[[noreturn]] inline void fail(const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
    std::exit(1);
}

// Returns once the process runs under the preload; starts it again under it
// where it does not yet. false: it could not be started again.
inline bool startUnderPreload(char** argv) {
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload != nullptr && std::strstr(preload, PRELOAD) != nullptr) return true;
    ::setenv("LD_PRELOAD", PRELOAD, 1);
    ::execv("/proc/self/exe", argv);
    return false;
}

// The bench's own folder, where the programs are; the bench fails where it
// cannot be told.
inline std::string programFolder() {
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) fail("cannot find my own folder");
    const std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

// Returns once the bench runs under the preload, with the folder of the
// programs it measures; the bench fails where it cannot have both.
inline std::string startBench(char** argv) {
    if (!startUnderPreload(argv)) fail("cannot start again under umockdev's preload");
    return programFolder();
}

// Launch options that send a program's lines to /dev/null, so that the
// bench's own lines are the only ones.
inline sim::LaunchOptions quietOptions() {
    static const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);  // open for the bench's run
    sim::LaunchOptions quiet;
    quiet.stdoutFd = devNull;
    quiet.stderrFd = devNull;
    return quiet;
}

// Wakes the simulated box as its boot does: veltrane_init from bin with the
// port configuration portConfig ("1:1:1:1:0:0\n"), its lines where options
// send them. The bench fails where the box or veltrane_init does.
inline void bootBox(const sim::SimulatedBox& box, const std::string& bin, const std::string& portConfig,
                    sim::LaunchOptions options) {
    if (!box.error().empty()) fail(box.error());
    options.config = portConfig;
    if (sim::Launch({bin + "/veltrane_init"}, options).wait() != 0) fail("veltrane_init failed on the simulated box");
}
