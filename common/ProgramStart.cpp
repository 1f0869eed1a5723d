#include "ProgramStart.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

int startProgram() {
    // Which of them are closed is noted first and /dev/null opened once, on
    // the lowest of them, then copied over the others: under umockdev's
    // preload each open of a /dev node also takes the next free descriptor
    // for a socket of its own, which the copies replace.
    bool closed[STDERR_FILENO + 1] = {};
    bool anyClosed = false;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        closed[fd] = fcntl(fd, F_GETFD) == -1 && errno == EBADF;
        anyClosed |= closed[fd];
    }
    if (anyClosed) {
        const int null = open("/dev/null", O_RDWR);
        if (null < 0) return -1;
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
            if (closed[fd] && fd != null && dup2(null, fd) < 0) return -1;
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    return sigaction(SIGPIPE, &ignore, nullptr);
}
