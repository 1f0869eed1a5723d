#include "NotifySocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

NotifySocket::NotifySocket() : path_(folder_.path() + "/notify") {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path_.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (!bound_) return;
    reader_ = std::thread([this] {
        // Looks up now and then for the end.
        constexpr int STOP_LOOK_MS = 100;
        while (!stopping_) {
            pollfd wait{fd_, POLLIN, 0};
            if (::poll(&wait, 1, STOP_LOOK_MS) <= 0) continue;
            char buffer[512];
            for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;)
                if (std::string(buffer, static_cast<size_t>(n)).find("WATCHDOG=1") != std::string::npos) ++pings_;
        }
    });
}

NotifySocket::~NotifySocket() {
    stopping_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
}
