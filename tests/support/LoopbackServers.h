// Devices of a test's own on 127.0.0.1, for the port watcher's checks: a
// TCP listener that accepts while open and refuses once closed, and a small
// HTTP server that answers every GET with the status it is given.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

class TcpListener {
public:
    // Listens on a free port.
    TcpListener();
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Listens again on the same port.
    void open();
    void close();
    bool listening() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

class HttpServer {
public:
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    uint16_t port() const { return listener_.port(); }
    void answerWith(int status) { status_ = status; }

private:
    void serve();
    TcpListener listener_;
    std::atomic<int> status_{200};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};
