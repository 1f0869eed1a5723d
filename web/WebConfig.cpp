/*
 * Builds a WebConfig from a file of keys and values, and renders one as a URL and as start lines.
 * The defaults are parsed first, then each entry goes through a setter found by its key, and a
 * listen value becomes a ready socket address on the way. All this happens on a local copy, so the
 * caller's config changes only once the whole file is accepted. Plain HTTP or HTTPS is settled
 * last, and the URL and the lines follow that decision.
 */
#include "WebConfig.h"

#include "common/Decimal.h"
#include "common/KeyValueFile.h"
#include "common/SafeText.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <map>

namespace {

constexpr int PORT_MAX = 65535;

std::string listenRefusal(const std::string& value) {
    return "listen " + quotedText(value) +
           " is not ADDRESS:PORT with a numeric address, such as [::]:8443, 0.0.0.0:8443 or 127.0.0.1:8080";
}

// ADDRESS:PORT, an IPv6 address in brackets: "" or why not.
std::string parseListen(const std::string& value, WebConfig& config) {
    // The last colon splits, since an IPv6 address has colons of its own: "[::]:8443" gives "[::]"
    // and "8443". A value with nothing after the colon is refused here, so portText[0] below
    // exists.
    const size_t colon = value.rfind(':');
    if (colon == std::string::npos || colon + 1 == value.size()) return listenRefusal(value);
    std::string host = value.substr(0, colon);
    const std::string portText = value.substr(colon + 1);
    int32_t port = 0;
    // The first character must be a digit, so "+80" and "-1" are refused whatever the conversion
    // would accept.
    if (!decimal::isDigit(portText[0]) || !parseWholeDecimal(portText.c_str(), port) || port < 0 || port > PORT_MAX)
        return "listen " + quotedText(value) + ": the port is not a whole number from 0 to 65535";
    // The default IPv6 address was parsed into this storage before, and an IPv4 one is shorter:
    // without clearing, old bytes would stay behind it.
    config.socketAddress = {};
    // Only brackets select IPv6. "::1:8080" goes to the IPv4 branch, where inet_pton refuses
    // "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1) return listenRefusal(value);
        config.loopback = IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
        std::memcpy(&config.socketAddress, &v6, sizeof v6);
        config.socketAddressLength = sizeof v6;
    } else {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) return listenRefusal(value);
        config.loopback = (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
        std::memcpy(&config.socketAddress, &v4, sizeof v4);
        config.socketAddressLength = sizeof v4;
    }
    config.listen = value;
    config.address = host;
    config.port = port;
    return "";
}

}  // namespace

bool loadWebConfig(const std::string& path, WebConfig& config, std::string& reason) {
    std::vector<KeyValue> entries;
    if (!readKeyValueFile(path, entries, reason)) return false;
    WebConfig loaded;
    // Fills the address, port and socket address from the default, for a file without a listen
    // key.
    parseListen(loaded.listen, loaded);
    std::map<std::string, size_t> given;
    using Setter = std::function<std::string(const std::string&)>;
    // The setter keeps a reference to a field of loaded, so it may be used only while loaded
    // lives.
    const auto text = [](std::string& field) {
        return Setter([&field](const std::string& value) {
            field = value;
            return std::string();
        });
    };
    const std::map<std::string, Setter> keys = {
        {"listen", Setter([&loaded](const std::string& value) { return parseListen(value, loaded); })},
        {"tls_cert_file", text(loaded.tlsCertFile)},
        {"tls_key_file", text(loaded.tlsKeyFile)},
        {"password_file", text(loaded.passwordFile)},
        {"history_file", text(loaded.historyFile)},
        {"guard_state", text(loaded.guardState)},
        {"watch_state", text(loaded.watchState)},
    };
    for (const KeyValue& entry : entries) {
        const auto found = keys.find(entry.key);
        if (found == keys.end()) {
            reason = keyValueReason(path, entry.line, "unknown key " + entry.key);
            return false;
        }
        if (entry.value.empty()) {
            reason = keyValueReason(path, entry.line, entry.key + " has no value");
            return false;
        }
        const std::string what = found->second(entry.value);
        if (!what.empty()) {
            reason = keyValueReason(path, entry.line, what);
            return false;
        }
        given[entry.key] = entry.line;
    }
    // Each count is 0 or 1, so unequal counts mean that exactly one was given. It is refused
    // because the other would keep its default path, a file that belongs to another pair.
    if (given.count("tls_cert_file") != given.count("tls_key_file")) {
        const bool cert = given.count("tls_cert_file") != 0;
        reason = keyValueReason(path, given.at(cert ? "tls_cert_file" : "tls_key_file"),
                                cert ? "tls_cert_file needs tls_key_file" : "tls_key_file needs tls_cert_file");
        return false;
    }
    loaded.plain = loaded.loopback && given.count("tls_cert_file") == 0;
    config = std::move(loaded);
    return true;
}

// The address is stored without brackets, so the family decides whether to put them back. The port
// is a parameter because config.port may be 0, which is no port to connect to.
std::string serviceUrl(const WebConfig& config, int port) {
    const bool v6 = config.socketAddress.ss_family == AF_INET6;
    return std::string(config.plain ? "http://" : "https://") + (v6 ? "[" : "") + config.address + (v6 ? "]" : "") +
           ":" + std::to_string(port);
}

std::vector<std::string> describeWebConfig(const WebConfig& config) {
    std::vector<std::string> lines;
    lines.push_back("listen: " + serviceUrl(config, config.port) +
                    (config.plain ? ", plain HTTP on loopback (for a proxy of the owner's)" : ""));
    if (!config.plain) lines.push_back("certificate: " + config.tlsCertFile + " with key " + config.tlsKeyFile);
    lines.push_back("password: " + config.passwordFile);
    lines.push_back("voltage history: " + config.historyFile);
    lines.push_back("guard state: " + config.guardState);
    lines.push_back("watch state: " + config.watchState);
    return lines;
}
