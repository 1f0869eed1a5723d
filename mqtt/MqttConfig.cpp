#include "MqttConfig.h"

#include "common/Decimal.h"
#include "common/KeyValueFile.h"
#include "common/SafeText.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <systemd/sd-id128.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

namespace {

constexpr int PLAIN_PORT = 1883;
constexpr int TLS_PORT = 8883;
constexpr size_t DEVICE_ID_MAX = 32;
// Hex digits of the derived device id: 64 bits, so that no two boxes of
// even a large fleet share one.
constexpr size_t DERIVED_ID_DIGITS = 16;
constexpr size_t PASSWORD_FILE_MAX_BYTES = 4096;
// A certificate file may be a system's whole CA bundle: Debian's
// /etc/ssl/certs/ca-certificates.crt is over 200 KiB.
constexpr size_t CERTIFICATE_FILE_MAX_BYTES = 1024 * 1024;
constexpr size_t TOPIC_MAX_BYTES = 200;
constexpr int SECONDS_MAX = 86400;
constexpr unsigned OTHERS_READ = 0004;
constexpr const char* PEM_CERTIFICATE = "-----BEGIN CERTIFICATE-----";

// The box's own application id: the device id is a hash of the machine id
// under it, so the machine id itself is never published.
constexpr sd_id128_t DEVICE_ID_APP = SD_ID128_MAKE(ab, ce, 8d, 5b, ac, 4a, 47, 05, 8f, 1f, d5, 61, 21, 5d, 38, 8d);

std::string shown(const std::string& value) { return quotedText(value); }

bool isDeviceIdCharacter(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

// A topic level path that the box publishes under: no wildcard, no empty
// level, not one of the broker's own "$" topics.
std::string topicPath(const std::string& key, const std::string& value) {
    const std::string refused = key + " " + shown(value);
    if (value.size() > TOPIC_MAX_BYTES) return refused + " is longer than " + std::to_string(TOPIC_MAX_BYTES) + " bytes";
    if (value.find_first_of("+#") != std::string::npos) return refused + " holds a wildcard (+ or #)";
    if (value[0] == '$') return refused + " starts with \"$\", which the broker keeps for itself";
    if (value.front() == '/' || value.back() == '/' || value.find("//") != std::string::npos)
        return refused + " has an empty level (a \"/\" at an end or doubled)";
    return "";
}

std::string fileNamed(const std::string& key, const std::string& path, size_t maxBytes, std::string& text,
                      unsigned* mode = nullptr) {
    std::string what;
    return readRegularFile(path, maxBytes, text, what, mode) ? "" : key + " " + path + ": " + what;
}

std::string derivedDeviceId(std::string& deviceId) {
    sd_id128_t id{};
    const int result = sd_id128_get_machine_app_specific(DEVICE_ID_APP, &id);
    if (result < 0)
        return std::string("no device_id is set and /etc/machine-id gives none (") + std::strerror(-result) +
               "): set device_id";
    char text[SD_ID128_STRING_MAX];
    deviceId = std::string(sd_id128_to_string(id, text)).substr(0, DERIVED_ID_DIGITS);
    return "";
}

struct Given {
    size_t line;
    std::string value;
};

}  // namespace

bool isLoopbackHost(const std::string& host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

namespace {

// The configuration file, and every file it names.
bool loadSettings(const std::string& path, MqttConfig& config, std::string& reason) {
    std::vector<KeyValue> entries;
    if (!readKeyValueFile(path, entries, reason)) return false;

    MqttConfig loaded;
    std::map<std::string, Given> given;
    const auto fail = [&](size_t line, const std::string& what) {
        reason = keyValueReason(path, line, what);
        return false;
    };
    using Setter = std::function<std::string(const std::string&, const std::string&)>;
    const auto text = [](std::string& field) {
        return Setter([&field](const std::string&, const std::string& value) {
            field = value;
            return std::string();
        });
    };
    // In the order of the manual, which an unknown key is answered with.
    const std::vector<std::pair<std::string, Setter>> keys = {
        {"host", Setter([&](const std::string& key, const std::string& value) -> std::string {
             if (value.find_first_of(" \t") != std::string::npos) return key + " " + shown(value) + " holds white space";
             loaded.host = value;
             return "";
         })},
        {"port", Setter([&](const std::string& key, const std::string& value) {
             return wholeNumberReason(key, value, 1, 65535, loaded.port);
         })},
        {"username", text(loaded.username)},
        {"password_file", text(loaded.passwordFile)},
        {"tls_ca_file", text(loaded.tlsCaFile)},
        {"tls_cert_file", text(loaded.tlsCertFile)},
        {"tls_key_file", text(loaded.tlsKeyFile)},
        {"device_id", Setter([&](const std::string& key, const std::string& value) -> std::string {
             bool valid = value.size() <= DEVICE_ID_MAX;
             for (const char c : value) valid = valid && isDeviceIdCharacter(c);
             if (!valid) return key + " " + shown(value) + " is not 1 to 32 of a-z, 0-9, \"_\" and \"-\"";
             loaded.deviceId = value;
             return "";
         })},
        {"base_topic", Setter([&](const std::string& key, const std::string& value) {
             loaded.baseTopic = value;
             return topicPath(key, value);
         })},
        {"discovery_prefix", Setter([&](const std::string& key, const std::string& value) {
             loaded.discoveryPrefix = value;
             return topicPath(key, value);
         })},
        {"discovery", Setter([&](const std::string& key, const std::string& value) -> std::string {
             if (value != "yes" && value != "no") return key + " " + shown(value) + " is neither yes nor no";
             loaded.discovery = value == "yes";
             return "";
         })},
        {"poll_seconds", Setter([&](const std::string& key, const std::string& value) {
             return wholeNumberReason(key, value, 1, SECONDS_MAX, loaded.pollSeconds);
         })},
        {"voltage_seconds", Setter([&](const std::string& key, const std::string& value) {
             return wholeNumberReason(key, value, 1, SECONDS_MAX, loaded.voltageSeconds);
         })},
        {"guard_state", text(loaded.guardState)},
        {"command_max_age_seconds", Setter([&](const std::string& key, const std::string& value) {
             return wholeNumberReason(key, value, 1, SECONDS_MAX, loaded.commandMaxAgeSeconds);
         })},
        {"pwm_entity", Setter([&](const std::string& key, const std::string& value) -> std::string {
             if (value != "number" && value != "light") return key + " " + shown(value) + " is neither number nor light";
             loaded.pwmLight = value == "light";
             return "";
         })},
        {"jitter", Setter([&](const std::string& key, const std::string& value) -> std::string {
             if (value != "yes" && value != "no") return key + " " + shown(value) + " is neither yes nor no";
             loaded.jitter = value == "yes";
             return "";
         })},
    };

    for (const KeyValue& entry : entries) {
        const auto found =
            std::find_if(keys.begin(), keys.end(), [&](const auto& key) { return key.first == entry.key; });
        if (found == keys.end()) {
            std::vector<std::string> known;
            for (const auto& key : keys) known.push_back(key.first);
            return fail(entry.line, unknownKeyReason(entry.key, known));
        }
        if (entry.value.empty()) return fail(entry.line, entry.key + " has no value");
        const std::string what = found->second(entry.key, entry.value);
        if (!what.empty()) return fail(entry.line, what);
        given[entry.key] = {entry.line, entry.value};
    }

    const auto lineOf = [&](const char* key) { return given.at(key).line; };
    if (given.count("tls_cert_file") != given.count("tls_key_file")) {
        const bool cert = given.count("tls_cert_file") != 0;
        return fail(lineOf(cert ? "tls_cert_file" : "tls_key_file"),
                    cert ? "tls_cert_file needs tls_key_file" : "tls_key_file needs tls_cert_file");
    }
    if (given.count("tls_cert_file") != 0 && !loaded.tls())
        return fail(lineOf("tls_cert_file"), "a client certificate needs TLS: set tls_ca_file");
    if (given.count("password_file") != 0 && loaded.username.empty())
        return fail(lineOf("password_file"), "password_file needs username");

    // Every file the configuration names is read now, so that a wrong path
    // shows before any connection.
    for (const char* key : {"tls_ca_file", "tls_cert_file", "tls_key_file"}) {
        if (given.count(key) == 0) continue;
        std::string content;
        const std::string& file = given.at(key).value;
        std::string what = fileNamed(key, file, CERTIFICATE_FILE_MAX_BYTES, content);
        // A key handed over as the CA would be sent to no one, but the
        // broker's certificate could never be checked against it.
        if (what.empty() && std::string(key) == "tls_ca_file") {
            if (content.find("PRIVATE KEY-----") != std::string::npos)
                what = std::string(key) + " " + file + " holds a private key: give the CA's certificate";
            else if (content.find(PEM_CERTIFICATE) == std::string::npos)
                what = std::string(key) + " " + file + " holds no certificate (" + PEM_CERTIFICATE + ")";
        }
        if (!what.empty()) return fail(lineOf(key), what);
    }
    if (given.count("password_file") != 0) {
        std::string content;
        unsigned mode = 0;
        const std::string& file = loaded.passwordFile;
        std::string what = fileNamed("password_file", file, KEY_VALUE_FILE_MAX_BYTES, content, &mode);
        if (what.empty() && (mode & OTHERS_READ) != 0) {
            char octal[16];
            std::snprintf(octal, sizeof octal, "%04o", mode & 07777u);
            what = "password_file " + file + " may be read by others (mode " + octal + "): chmod o-r " + file;
        }
        if (!what.empty()) return fail(lineOf("password_file"), what);
        loaded.password = content.substr(0, content.find('\n'));
        if (!loaded.password.empty() && loaded.password.back() == '\r') loaded.password.pop_back();
        if (loaded.password.empty()) return fail(lineOf("password_file"), "password_file " + file + ": its first line is empty");
        // libmosquitto takes the password as a C string: it would end at the NUL.
        if (loaded.password.find('\0') != std::string::npos)
            return fail(lineOf("password_file"), "password_file " + file + ": its first line holds a NUL byte");
    }

    if (loaded.port == 0) loaded.port = loaded.tls() ? TLS_PORT : PLAIN_PORT;
    if (loaded.deviceId.empty()) {
        const std::string what = derivedDeviceId(loaded.deviceId);
        if (!what.empty()) {
            reason = path + ": " + what;
            return false;
        }
    }
    if (loaded.baseTopic.empty()) loaded.baseTopic = "veltrane/" + loaded.deviceId;
    config = std::move(loaded);
    return true;
}

}  // namespace

bool loadMqttConfig(const std::string& path, const std::string& namesPath, MqttConfig& config, OutputNames& names,
                    std::string& reason) {
    return loadSettings(path, config, reason) && loadOutputNamesFrom(namesPath, names, reason);
}

std::vector<std::string> configWarnings(const MqttConfig& config) {
    if (config.password.empty() || config.tls() || isLoopbackHost(config.host)) return {};
    return {"Warning: the password for " + config.host +
            " travels unencrypted: set tls_ca_file to use TLS"};
}

std::vector<std::string> describeConfig(const MqttConfig& config) {
    std::vector<std::string> lines;
    std::string broker = "broker: " + config.host + " port " + std::to_string(config.port);
    if (config.tls()) {
        broker += ", TLS verified against " + config.tlsCaFile;
        if (!config.tlsCertFile.empty())
            broker += ", client certificate " + config.tlsCertFile + " with key " + config.tlsKeyFile;
    } else {
        broker += ", without TLS";
    }
    lines.push_back(broker);
    if (config.username.empty())
        lines.push_back("login: none");
    else
        lines.push_back("login: " + config.username +
                        (config.password.empty() ? ", no password" : ", password from " + config.passwordFile));
    lines.push_back("device_id: " + config.deviceId);
    lines.push_back("base_topic: " + config.baseTopic);
    lines.push_back("discovery: " + (config.discovery ? "under " + config.discoveryPrefix : std::string("no")));
    // The newer keys are told when they differ from their defaults.
    if (config.pwmLight) lines.push_back("pwm_entity: light");
    if (!config.jitter) lines.push_back("jitter: no");
    lines.push_back("poll_seconds: " + std::to_string(config.pollSeconds));
    lines.push_back("voltage_seconds: " + std::to_string(config.voltageSeconds));
    lines.push_back("command_max_age_seconds: " + std::to_string(config.commandMaxAgeSeconds));
    return lines;
}
