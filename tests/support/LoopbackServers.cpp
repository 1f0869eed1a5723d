#include "LoopbackServers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

TcpListener::TcpListener() {
    open();
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (fd_ >= 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port_ = ntohs(address.sin_port);
}

TcpListener::~TcpListener() { close(); }

void TcpListener::open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0) close();
}

void TcpListener::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

HttpServer::HttpServer() : thread_([this] { serve(); }) {}

HttpServer::~HttpServer() {
    stopping_ = true;
    thread_.join();
}

void HttpServer::serve() {
    while (!stopping_) {
        pollfd waiting{listener_.fd(), POLLIN, 0};
        if (::poll(&waiting, 1, 100) <= 0) continue;
        const int client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::string request;
        char buffer[1024];
        for (ssize_t n; request.find("\r\n\r\n") == std::string::npos &&
                        (n = ::recv(client, buffer, sizeof buffer, 0)) > 0;)
            request.append(buffer, static_cast<size_t>(n));
        const std::string answer = "HTTP/1.1 " + std::to_string(status_.load()) +
                                   " Status\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)!::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(client);
    }
}
