#include "WatchConfig.h"

#include "common/Decimal.h"
#include "common/SafeText.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace {

constexpr int32_t SECONDS_MAX = 86400;
constexpr int32_t COUNT_MAX = 100;
constexpr int32_t TCP_PORT_MAX = 65535;
constexpr uint16_t HTTP_PORT = 80;
constexpr uint16_t HTTPS_PORT = 443;
constexpr size_t HOST_NAME_MAX_BYTES = 253;  // DNS's limit on a whole name
constexpr const char* WATCH_PREFIX = "watch.";

std::string shown(const std::string& value) { return quotedText(value); }

bool isAddress(const std::string& host) {
    unsigned char bytes[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), bytes) == 1 || inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || decimal::isDigit(c) || c == '-' || c == '_';
}

// A host name of dot-separated labels, or an address.
bool isHost(const std::string& host) {
    if (isAddress(host)) return true;
    if (host.empty() || host.size() > HOST_NAME_MAX_BYTES || host.front() == '.' || host.front() == '-' ||
        host.find("..") != std::string::npos)
        return false;
    return std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || isNameCharacter(c); });
}

// "" for a port number from 1 to 65535, otherwise why not.
std::string tcpPort(const std::string& text, uint16_t& port) {
    int32_t parsed = 0;
    if (!parseBoundedNumber(text.c_str(), 1, TCP_PORT_MAX, parsed))
        return "port " + shown(text) + " is not a number from 1 to " + std::to_string(TCP_PORT_MAX);
    port = static_cast<uint16_t>(parsed);
    return "";
}

// HOST:PORT, or [ADDRESS]:PORT for IPv6.
std::string tcpTarget(const std::string& target, WatchCheck& check) {
    const std::string form = ": give HOST:PORT, or [ADDRESS]:PORT for IPv6";
    std::string host;
    std::string port;
    if (!target.empty() && target[0] == '[') {
        const size_t close = target.find(']');
        if (close == std::string::npos || target.compare(close + 1, 1, ":") != 0)
            return "tcp " + shown(target) + " has no port" + form;
        host = target.substr(1, close - 1);
        port = target.substr(close + 2);
        unsigned char bytes[sizeof(in6_addr)];
        if (inet_pton(AF_INET6, host.c_str(), bytes) != 1)
            return "tcp " + shown(target) + ": " + shown(host) + " is not an IPv6 address";
    } else {
        const size_t colon = target.rfind(':');
        if (colon == std::string::npos) return "tcp " + shown(target) + " has no port" + form;
        host = target.substr(0, colon);
        port = target.substr(colon + 1);
        if (host.find(':') != std::string::npos)
            return "tcp " + shown(target) + ": an IPv6 address goes in brackets, as [ADDRESS]:PORT";
        if (!isHost(host)) return "tcp " + shown(target) + ": " + shown(host) + " is not a host name or address";
    }
    const std::string what = tcpPort(port, check.port);
    if (!what.empty()) return "tcp " + shown(target) + ": " + what;
    check.host = host;
    return "";
}

// http:// or https://, a host, an optional port, then anything.
std::string httpTarget(const std::string& url, WatchCheck& check) {
    const std::string refused = "http " + shown(url);
    size_t start = 0;
    for (const char* scheme : {"http://", "https://"})
        if (url.compare(0, std::strlen(scheme), scheme) == 0) start = std::strlen(scheme);
    if (start == 0) return refused + " is not an http:// or https:// URL";
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const std::string authority = url.substr(start, end - start);
    if (authority.find('@') != std::string::npos)
        return refused + " holds a login: the watcher asks without one";
    std::string host = authority;
    std::optional<std::string> port;
    const bool secure = start == std::strlen("https://");
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return refused + " has an IPv6 address without its \"]\"";
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return refused + " has text after its IPv6 address";
            port = authority.substr(close + 2);
        }
        unsigned char bytes[sizeof(in6_addr)];
        if (inet_pton(AF_INET6, host.c_str(), bytes) != 1) return refused + ": " + shown(host) + " is not an IPv6 address";
    } else {
        const size_t colon = authority.find(':');
        if (colon != std::string::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
        if (!isHost(host)) return refused + " has no host name or address";
    }
    uint16_t number = secure ? HTTPS_PORT : HTTP_PORT;
    const std::string what = port ? tcpPort(*port, number) : "";
    if (!what.empty()) return refused + ": " + what;
    check.url = url;
    check.host = host;
    check.port = number;
    return "";
}

// The power port a key's PORT stands for, or why there is none.
std::string watchedOutput(const std::string& port, const NamesFile& names, const box::Output*& output) {
    const std::string ports = ": give a power port 1 to 4, port1 to port4 or a name from " + names.path;
    int32_t number = 0;
    if (!port.empty() && decimal::isDigit(port[0])) {
        const box::Output* numbered = parseWholeDecimal(port.c_str(), number) ? box::powerPortOutput(number) : nullptr;
        if (numbered == nullptr) return "unknown port " + shown(port) + ports;
        output = numbered;
        return "";
    }
    const box::Output* found = box::findOutput(port);
    if (found == nullptr) {
        if (!names.read) return names.reason;
        found = names.names.find(port);
    }
    if (found == nullptr)
        return "unknown port " + shown(port) + ports + (names.names.any() ? " (" + names.names.list() + ")" : "");
    if (found->kind != box::OutputKind::PowerPort)
        return std::string(found->key) + " is a PWM output: only power ports 1 to 4 can be power-cycled";
    output = found;
    return "";
}

struct NumberSetting {
    const char* key;
    int32_t low;
    int32_t high;
    int32_t WatchConfig::*field;
};

constexpr NumberSetting NUMBER_SETTINGS[] = {
    {"interval_seconds", 1, SECONDS_MAX, &WatchConfig::intervalSeconds},
    {"timeout_seconds", 1, SECONDS_MAX, &WatchConfig::timeoutSeconds},
    {"failures", 1, COUNT_MAX, &WatchConfig::failures},
    {"off_seconds", 1, SECONDS_MAX, &WatchConfig::offSeconds},
    {"grace_seconds", 0, SECONDS_MAX, &WatchConfig::graceSeconds},
    {"max_cycles", 1, COUNT_MAX, &WatchConfig::maxCycles},
    {"recovered_checks", 1, COUNT_MAX, &WatchConfig::recoveredChecks},
};

}  // namespace

std::string parseWatchCheck(const std::string& value, WatchCheck& check) {
    const std::vector<std::string> words = valueWords(value);
    if (words.empty()) return "no check: give ping HOST, tcp HOST:PORT or http URL";
    if (words.size() == 1) return words[0] + " without a target: give ping HOST, tcp HOST:PORT or http URL";
    if (words.size() > 2) return "more than a check and its target in " + shown(value);
    WatchCheck parsed;
    const std::string& target = words[1];
    std::string what;
    if (words[0] == "ping") {
        parsed.kind = WatchCheck::Kind::Ping;
        parsed.host = target;
        if (!isHost(target)) what = "ping " + shown(target) + ": not a host name or address";
    } else if (words[0] == "tcp") {
        parsed.kind = WatchCheck::Kind::Tcp;
        what = tcpTarget(target, parsed);
    } else if (words[0] == "http") {
        parsed.kind = WatchCheck::Kind::Http;
        what = httpTarget(target, parsed);
    } else {
        what = "unknown check " + shown(words[0]) + ": give ping, tcp or http";
    }
    if (!what.empty()) return what;
    parsed.text = words[0] + " " + target;
    check = parsed;
    return "";
}

bool applyWatchSettings(const std::vector<KeyValue>& entries, const std::string& name, const NamesFile& names,
                        WatchConfig& config, std::string& reason) {
    WatchConfig read = config;
    read.ports.clear();
    std::vector<size_t> watchLines;
    size_t intervalLine = 0;
    size_t timeoutLine = 0;
    for (const KeyValue& entry : entries) {
        std::string what;
        if (entry.key.rfind(WATCH_PREFIX, 0) == 0) {
            const box::Output* output = nullptr;
            WatchCheck check;
            what = watchedOutput(entry.key.substr(std::strlen(WATCH_PREFIX)), names, output);
            if (what.empty()) what = parseWatchCheck(entry.value, check);
            for (size_t i = 0; what.empty() && i < read.ports.size(); ++i)
                if (read.ports[i].output->channel == output->channel)
                    what = std::string(output->key) + " is watched already (line " + std::to_string(watchLines[i]) + ")";
            if (what.empty()) {
                read.ports.push_back({output, check});
                watchLines.push_back(entry.line);
            }
        } else {
            const NumberSetting* setting = nullptr;
            for (const auto& known : NUMBER_SETTINGS)
                if (entry.key == known.key) setting = &known;
            if (setting == nullptr)
                what = unknownKeyReason(entry.key, {"watch.PORT", "interval_seconds", "timeout_seconds", "failures",
                                                    "off_seconds", "grace_seconds", "max_cycles", "recovered_checks"});
            else
                what = wholeNumberReason(entry.key, entry.value, setting->low, setting->high, read.*(setting->field));
            if (entry.key == "interval_seconds") intervalLine = entry.line;
            if (entry.key == "timeout_seconds") timeoutLine = entry.line;
        }
        if (!what.empty()) {
            reason = keyValueReason(name, entry.line, what);
            return false;
        }
    }
    if (read.timeoutSeconds >= read.intervalSeconds) {
        reason = keyValueReason(name, std::max({intervalLine, timeoutLine, size_t{1}}),
                                "timeout_seconds " + std::to_string(read.timeoutSeconds) +
                                    " is not below interval_seconds " + std::to_string(read.intervalSeconds));
        return false;
    }
    config = read;
    return true;
}

bool loadWatchConfig(const std::string& path, const std::string& namesPath, WatchConfig& config, OutputNames& names,
                     std::string& reason) {
    const NamesFile file = readNamesFile(namesPath);
    std::vector<KeyValue> entries;
    // An HTTP check's URL may hold a "#".
    if (!readKeyValueFile(path, entries, reason, Comments::AfterBlank) ||
        !applyWatchSettings(entries, path, file, config, reason))
        return false;
    if (!file.read) {
        reason = file.reason;
        return false;
    }
    names = file.names;
    return true;
}
