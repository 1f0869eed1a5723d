#include "MqttBroker.h"

#include "Signals.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

constexpr std::chrono::seconds START_PATIENCE{20};

const char* const TEST_USERS[] = {OWNER_USER, "box", "box2"};

// The README's ACL: each box publishes only under its own base topic and
// its discovery configurations and reads only its own commands and Home
// Assistant's status; owners command every box.
constexpr const char* ACL = R"(user owner
topic readwrite veltrane/#
topic readwrite homeassistant/#

pattern write veltrane/%u/#
pattern read veltrane/%u/+/set
pattern write homeassistant/+/%u/#
pattern read homeassistant/status
)";

// Binds a loopback TCP socket to port (0: any): the port bound, or 0.
int bindLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof address;
    int bound = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        bound = ntohs(address.sin_port);
    ::close(fd);
    return bound;
}

// A port that nothing listens on now, below the range the kernel hands out
// to outgoing connections: a broker stopped and started again on it must
// find it free, and under a busy suite an ephemeral port of some other
// test's connection could take it in between.
int freePort() {
    int ephemeralLow = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
    constexpr int LOWEST = 10000;
    if (ephemeralLow - LOWEST >= 1000) {
        std::random_device random;
        std::uniform_int_distribution<int> pick(LOWEST, ephemeralLow - 1);
        for (int attempt = 0; attempt < 100; ++attempt)
            if (const int port = bindLoopback(pick(random))) return port;
    }
    return bindLoopback(0);
}

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Our environment without umockdev's preload and testbed: the broker and
// the tools have no business with the simulated box.
std::vector<char*> plainEnvironment() {
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "UMOCKDEV_DIR=", 13) != 0)
            env.push_back(*e);
    env.push_back(nullptr);
    return env;
}

// Where a program is: a path as given, else the first of PATH's folders,
// then /usr/sbin and /sbin, that has it. Debian installs mosquitto in
// /usr/sbin, which an ordinary user's PATH often lacks. Empty where none has.
std::string whereIs(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::istringstream folders(std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// How a process ended, from waitpid's status.
std::string ending(int status) {
    if (WIFSIGNALED(status)) return std::string("ended by ") + strsignal(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& output) {
    return spawnTied(argv, output, false);
}

// Runs a tool to its end: true on exit status 0.
bool run(const std::vector<std::string>& argv, const std::string& output) {
    const pid_t pid = spawn(argv, output);
    if (pid < 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string testPassword(const std::string& user) { return user + "-secret"; }

pid_t spawnTied(const std::vector<std::string>& argv, const std::string& output, bool ownGroup) {
    // Everything the child needs is made before fork: after it, a process
    // with other threads may only make plain system calls.
    const std::string file = argv.empty() ? "" : whereIs(argv[0]);
    if (file.empty()) return -1;
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env = plainEnvironment();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // The child ends with us, even when we end without cleaning up.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    if (ownGroup) ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
    ::execve(file.c_str(), args.data(), env.data());
    ::_exit(127);
}

MqttBroker::MqttBroker(const std::vector<std::string>& moreBoxes) {
    if (folder_.path().empty()) {
        error_ = "no scratch folder";
        return;
    }
    if (prepare(moreBoxes)) start();
}

MqttBroker::~MqttBroker() { stop(); }

bool MqttBroker::prepare(const std::vector<std::string>& moreBoxes) {
    const std::string dir = folder_.path();
    const std::string tools = dir + "/tools.log";
    const auto openssl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "openssl");
        return run(args, tools);
    };
    const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    const auto selfSigned = [&](const std::string& name, const std::string& subject) {
        std::vector<std::string> args = {"req", "-x509", "-days", "2", "-subj", subject, "-keyout",
                                         dir + "/" + name + ".key", "-out", dir + "/" + name + ".crt"};
        args.insert(args.begin() + 2, ecKey.begin(), ecKey.end());
        return openssl(args);
    };
    // A broker's certificate from the test CA for the names given.
    const auto signedBy = [&](const std::string& name, const std::string& host, const std::string& names) {
        folder_.file(name + ".ext", "subjectAltName = " + names + "\n");
        std::vector<std::string> request = {"req", "-subj", "/CN=" + host, "-keyout", dir + "/" + name + ".key",
                                            "-out", dir + "/" + name + ".csr"};
        request.insert(request.begin() + 1, ecKey.begin(), ecKey.end());
        return openssl(request) &&
               openssl({"x509", "-req", "-days", "2", "-in", dir + "/" + name + ".csr", "-CA", dir + "/ca.crt",
                        "-CAkey", dir + "/ca.key", "-CAcreateserial", "-extfile", dir + "/" + name + ".ext", "-out",
                        dir + "/" + name + ".crt"});
    };
    if (!selfSigned("ca", "/CN=Veltrane test CA") || !selfSigned("other-ca", "/CN=Another test CA") ||
        !signedBy("server", "localhost", "DNS:localhost, IP:127.0.0.1") ||
        !signedBy("elsewhere", "broker.elsewhere.example", "DNS:broker.elsewhere.example")) {
        error_ = "openssl could not make the certificates: see " + tools;
        return false;
    }

    const std::string passwords = dir + "/passwords";
    bool made = true;
    std::vector<std::string> users(std::begin(TEST_USERS), std::end(TEST_USERS));
    users.insert(users.end(), moreBoxes.begin(), moreBoxes.end());
    for (const std::string& user : users) {
        std::vector<std::string> args = {"mosquitto_passwd", "-b", passwords, user, testPassword(user)};
        if (user == OWNER_USER) args.insert(args.begin() + 1, "-c");
        made = made && run(args, tools);
    }
    if (!made) {
        error_ = "mosquitto_passwd failed: see " + tools;
        return false;
    }
    folder_.file("acl", ACL);

    port_ = freePort();
    tlsPort_ = freePort();
    elsewherePort_ = freePort();
    std::ostringstream config;
    // As root, mosquitto would give up its rights for a user who cannot
    // read the test's private folder.
    if (::geteuid() == 0) config << "user root\n";
    // Small packets go out at once, as a broker for commands should send them.
    config << "per_listener_settings false\nallow_anonymous false\npersistence false\nset_tcp_nodelay true\n"
           << "password_file " << passwords << "\nacl_file " << dir << "/acl\n"
           // Standard error is unbuffered: each line is in the log as it happens.
           << "log_dest stderr\nlog_type all\nconnection_messages true\n"
           << "listener " << port_ << " 127.0.0.1\n"
           << "listener " << tlsPort_ << " 127.0.0.1\ncafile " << dir << "/ca.crt\ncertfile " << dir
           << "/server.crt\nkeyfile " << dir << "/server.key\n"
           << "listener " << elsewherePort_ << " 127.0.0.1\ncafile " << dir << "/ca.crt\ncertfile " << dir
           << "/elsewhere.crt\nkeyfile " << dir << "/elsewhere.key\n";
    folder_.file("mosquitto.conf", config.str());
    return true;
}

bool MqttBroker::start() {
    if (pid_ > 0) return true;
    pid_ = spawn({"mosquitto", "-c", folder_.path() + "/mosquitto.conf"}, folder_.path() + "/broker.log");
    if (pid_ < 0) {
        error_ = "cannot start mosquitto: it is in none of PATH, /usr/sbin and /sbin (Debian's package mosquitto)";
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + START_PATIENCE;
    while (!(accepts(port_) && accepts(tlsPort_) && accepts(elsewherePort_))) {
        int status = 0;
        std::string why;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            why = ending(status);
        } else if (std::chrono::steady_clock::now() > deadline) {
            stop();
            why = "its ports were not open within " + std::to_string(START_PATIENCE.count()) + " s";
        }
        if (!why.empty()) {
            const std::string said = log();
            error_ = "mosquitto did not start (" + why + "): " + (said.empty() ? "it logged nothing" : said);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error_.clear();
    return true;
}

void MqttBroker::stop() {
    if (pid_ < 0) return;
    signalProcess(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::string MqttBroker::log() const {
    std::ifstream in(folder_.path() + "/broker.log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int nextPeer = 0;

MqttPeer::MqttPeer(const MqttBroker& broker, const std::string& user)
    : broker_(broker), user_(user), serial_(++nextPeer),
      client_("test-" + user + "-" + std::to_string(::getpid()) + "-" + std::to_string(serial_)),
      settleTopic_("veltrane/" + user + "/settle" + std::to_string(serial_) + "/set") {}

bool MqttPeer::connect(const std::vector<std::string>& filters) {
    client_.setLogin(user_, testPassword(user_));
    error_ = client_.start("127.0.0.1", broker_.port(), 60);
    if (!error_.empty()) return false;
    const auto deadline = std::chrono::steady_clock::now() + START_PATIENCE;
    while (connectCode_ < 0 && std::chrono::steady_clock::now() < deadline) pump(std::chrono::milliseconds(20));
    if (connectCode_ != 0) {
        if (error_.empty()) error_ = "no answer to the login";
        return false;
    }
    for (const auto& filter : filters) client_.subscribe(filter);
    client_.subscribe(settleTopic_);
    settle();
    return true;
}

void MqttPeer::pump(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    do {
        pumpOnce(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    } while (std::chrono::steady_clock::now() < end);
}

void MqttPeer::pumpOnce(std::chrono::milliseconds patience) {
    pollfd fd = {client_.eventFd(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(std::max<int64_t>(patience.count(), 0))) <= 0) return;
    for (const MqttEvent& event : client_.takeEvents()) {
        if (event.kind == MqttEvent::Kind::Connected) connectCode_ = 0;
        if (event.kind == MqttEvent::Kind::Failed && connectCode_ < 0) {
            connectCode_ = 1;
            error_ = event.failure.reason;
        }
        if (event.kind == MqttEvent::Kind::Message) messages_.push_back(event.message);
    }
}

void MqttPeer::settle() {
    const std::string& topic = settleTopic_;
    const std::string marker = std::to_string(++settled_);
    client_.publish(topic, marker, false);
    const auto deadline = std::chrono::steady_clock::now() + START_PATIENCE;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto got = last(topic);
        if (got && got->payload == marker) return;
        pumpOnce(std::chrono::milliseconds(20));
    }
}

void MqttPeer::publish(const std::string& topic, const std::string& payload, bool retained) {
    client_.publish(topic, payload, retained);
    settle();
}

bool MqttPeer::waitFor(const std::string& topic, const std::string& payload, std::chrono::seconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const auto got = last(topic);
        if (got && got->payload == payload) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pumpOnce(std::chrono::milliseconds(20));
    }
}

std::vector<MqttMessage> MqttPeer::on(const std::string& topic) const {
    std::vector<MqttMessage> found;
    for (const auto& message : messages_)
        if (message.topic == topic) found.push_back(message);
    return found;
}

std::optional<MqttMessage> MqttPeer::last(const std::string& topic) const {
    for (auto it = messages_.rbegin(); it != messages_.rend(); ++it)
        if (it->topic == topic) return *it;
    return std::nullopt;
}

