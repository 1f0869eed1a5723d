// A descriptor that is closed on every way out of the scope that opened it,
// unless it is handed on.
#pragma once

#include <unistd.h>

class ScopedDescriptor {
public:
    explicit ScopedDescriptor(int fd) : fd_(fd) {}
    ~ScopedDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    ScopedDescriptor(const ScopedDescriptor&) = delete;
    ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;
    int fd() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Closes the descriptor held, if any, and holds fd instead.
    void reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    // Hands the descriptor to the caller, who closes it from then on.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};
