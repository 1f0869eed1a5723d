// The page's HTTP(S) server on libmicrohttpd, run from the program's one
// thread: every request, bus session and timer is handled in turn, so the
// bus is never touched from two places of the program at once.
//
// Every request that changes anything is a POST with a matching Origin;
// all but the login carry the session's CSRF token. Each refusal is a 4xx
// with its reason, given before any bus access.
#pragma once

#include "BoxView.h"
#include "LoginLimit.h"
#include "Page.h"
#include "Password.h"
#include "Sessions.h"
#include "Switching.h"
#include "VoltageHistory.h"
#include "WebConfig.h"

#include <microhttpd.h>

#include <chrono>
#include <ctime>
#include <map>
#include <string>

struct Request;

class WebServer {
public:
    explicit WebServer(const WebConfig& config);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Reads the password hash, the certificate and the voltage history, and
    // starts listening: "" or why it cannot serve.
    std::string start();
    // The port it listens on, the system's pick for port 0.
    int port() const;
    // What to wait on: libmicrohttpd's epoll descriptor.
    int descriptor() const;
    // Milliseconds until the server has something to do without a request.
    int timeoutMs() const;
    // Serves what has come and does what is due: samples, cycles' ends.
    void run();
    // A stop: the page's cycles in their off time are switched on now, as
    // veltrane_port's cycle does when it is stopped.
    void stop();

    // For libmicrohttpd's callbacks.
    MHD_Result answer(MHD_Connection* connection, const char* url, const char* method, const char* data,
                      size_t* size, void** context);

private:
    struct Answer {
        unsigned status = MHD_HTTP_OK;
        std::string body;
        std::string type = "text/html; charset=utf-8";
        std::string location;   // a 303's
        std::string cookie;     // Set-Cookie
        int64_t retryAfter = 0;  // a 429's seconds
    };

    Answer handle(Request& request);
    Answer login(Request& request);
    Answer switchRequest(Request& request, Session& session);
    Answer refusal(const Request& request, unsigned status, const std::string& reason) const;
    Answer done(const Request& request, Session& session, const std::string& message) const;
    MHD_Result send(MHD_Connection* connection, const Answer& answer) const;

    // The reading shown, made again when older than a poll's time; while
    // another program holds the bus, the last one, and busyNote_ says so.
    const BoxView& view();
    // view() with the busy note among its failures.
    BoxView shownView();
    VoltageView voltageView() const;
    // Takes a changed password file: every session ends.
    void checkPassword();
    void sample();
    void endCycles(bool all);
    std::string cookieName() const;
    std::string sessionCookie(const std::string& token) const;

    const WebConfig& config_;
    MHD_Daemon* daemon_ = nullptr;
    std::string certificate_;
    std::string key_;
    std::string hash_;  // empty: no password, no login
    FileStamp passwordStamp_;
    Sessions sessions_;
    LoginLimit limit_;
    VoltageHistory history_;
    std::string voltageFailure_;
    std::string historyFailure_;  // the last one said, so that a repeat is not
    std::chrono::steady_clock::time_point nextSample_{};
    BoxView view_;
    std::chrono::steady_clock::time_point viewRead_{};
    bool viewFresh_ = false;
    std::time_t viewReadAt_ = 0;
    std::string busyNote_;
    PageSwitches switches_;
    std::map<std::string, int64_t> heldBack_;  // addresses whose wait was said, until when
};
