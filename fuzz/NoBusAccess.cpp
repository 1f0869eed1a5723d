// Linked into each fuzz target: whatever it drives must never reach the bus.
// Every open of an i2c-dev node in the process ends it with a report, which
// libFuzzer takes as a crash; other opens go on as the system call.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void failOnBusAccess(const char* path) {
    std::fprintf(stderr, "bus access from the code under test: open of %s\n", path);
    std::abort();
}

bool isBusNode(const char* path) { return path && std::strncmp(path, "/dev/i2c", 8) == 0; }

// The mode argument is there only when the flags create a file.
mode_t modeOf(int flags, va_list arguments) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

int openAt(int directory, const char* path, int flags, mode_t mode) {
    if (isBusNode(path)) failOnBusAccess(path);
    return static_cast<int>(syscall(SYS_openat, directory, path, flags, mode));
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return openAt(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return openAt(AT_FDCWD, path, flags, mode);
}

int openat(int directory, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return openAt(directory, path, flags, mode);
}

}  // extern "C"
