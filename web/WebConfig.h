// veltrane_web's configuration, /etc/veltrane-web.conf: where it listens,
// its certificate, where the owner's password hash and the voltage history
// are kept. Every key has a default, so an empty file serves HTTPS on every
// address with the certificate the package made.
#pragma once

#include "common/BoxWiring.h"

#include <sys/socket.h>

#include <string>
#include <vector>

constexpr const char* WEB_CONFIG_PATH = "/etc/veltrane-web.conf";
constexpr const char* WEB_CERT_PATH = "/etc/veltrane-web/certificate.pem";
constexpr const char* WEB_KEY_PATH = "/etc/veltrane-web/key.pem";
constexpr const char* WEB_PASSWORD_PATH = "/etc/veltrane-web.password";
constexpr const char* WEB_HISTORY_PATH = "/var/lib/veltrane-web/voltage.history";
// The group that alone besides root may read the password hash and the key.
constexpr const char* WEB_GROUP = "veltrane-web";

struct WebConfig {
    std::string listen = "[::]:8443";
    std::string address;  // the listen address alone: "::", "0.0.0.0", "127.0.0.1"
    int port = 8443;      // 0: one the system picks, which the start line names
    sockaddr_storage socketAddress{};
    socklen_t socketAddressLength = 0;
    bool loopback = false;
    // Plain HTTP: a loopback address and no certificate in the file, for
    // the owner's own proxy in front.
    bool plain = false;
    std::string tlsCertFile = WEB_CERT_PATH;
    std::string tlsKeyFile = WEB_KEY_PATH;
    std::string passwordFile = WEB_PASSWORD_PATH;
    std::string historyFile = WEB_HISTORY_PATH;
    std::string guardState = box::GUARD_STATE_PATH;
    std::string watchState = box::WATCH_STATE_PATH;
};

// Reads path: true, or false with the reason naming the file and line
// (`/etc/veltrane-web.conf:2: listen "8443" is not ADDRESS:PORT ...`).
// The certificate and key are not read here: --set-password and
// --make-certificate work before they exist.
bool loadWebConfig(const std::string& path, WebConfig& config, std::string& reason);

// The start and --check's lines: where, how, and with which files.
std::vector<std::string> describeWebConfig(const WebConfig& config);
// "https://[::]:8443", with the port given.
std::string serviceUrl(const WebConfig& config, int port);
