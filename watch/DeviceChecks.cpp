#include "DeviceChecks.h"

#include "CurlLibrary.h"
#include "common/ScopedDescriptor.h"
#include "common/WaitTime.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// Bytes after the ICMP header of an echo request, as ping sends them.
constexpr size_t ECHO_PAYLOAD_BYTES = 16;
constexpr size_t RECEIVE_BYTES = 1024;

std::string secondsText(std::chrono::seconds timeout) { return std::to_string(timeout.count()) + " s"; }

uint16_t internetChecksum(const uint8_t* bytes, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (length % 2) sum += static_cast<uint32_t>(bytes[length - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return htons(static_cast<uint16_t>(~sum));
}

socklen_t lengthOf(const sockaddr_storage& address) {
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

void setPort(sockaddr_storage& address, uint16_t port) {
    if (address.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in&>(address).sin_port = htons(port);
}

bool isNumericHost(const std::string& host) {
    unsigned char bytes[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), bytes) == 1 || inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

// The addresses of an address in text, without any lookup: true when host is one.
bool numericAddresses(const std::string& host, std::vector<sockaddr_storage>& addresses) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        sockaddr_storage address{};
        std::memcpy(&address, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof address));
        addresses.push_back(address);
    }
    freeaddrinfo(found);
    return !addresses.empty();
}

size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

// An address as libcurl's CURLOPT_RESOLVE takes it: IPv6 in brackets.
std::string addressText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
        return std::string("[") + text + "]";
    }
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    return text;
}

}  // namespace

// A host name looked up on a thread of its own, which may outlive the
// check that asked (getaddrinfo cannot be cut short): it shares this with
// the checks, and says that it is done by a byte in the pipe. A later check
// of the same port waits on a lookup that still runs instead of starting
// another, so that a resolver that never answers costs one thread a port.
struct DeviceChecks::Lookup {
    std::string host;
    ScopedDescriptor readEnd{-1};
    ScopedDescriptor writeEnd{-1};
    std::mutex mutex;
    bool done = false;
    int error = 0;
    std::vector<sockaddr_storage> addresses;

    bool running() {
        std::lock_guard<std::mutex> lock(mutex);
        return !done;
    }

    // Empty, or why the lookup could not start.
    static std::string start(const std::shared_ptr<Lookup>& lookup, int socketType) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::strerror(errno);
        lookup->readEnd.reset(ends[0]);
        lookup->writeEnd.reset(ends[1]);
        try {
            std::thread([lookup, socketType] {
                addrinfo hints{};
                hints.ai_family = AF_UNSPEC;
                hints.ai_socktype = socketType;
                addrinfo* found = nullptr;
                const int error = getaddrinfo(lookup->host.c_str(), nullptr, &hints, &found);
                {
                    std::lock_guard<std::mutex> lock(lookup->mutex);
                    lookup->error = error;
                    for (const addrinfo* a = error == 0 ? found : nullptr; a; a = a->ai_next) {
                        sockaddr_storage address{};
                        std::memcpy(&address, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof address));
                        lookup->addresses.push_back(address);
                    }
                    lookup->done = true;
                }
                if (found) freeaddrinfo(found);
                const char done = 1;
                (void)!write(lookup->writeEnd.fd(), &done, 1);
            }).detach();
        } catch (const std::system_error& error) {
            return error.what();
        }
        return "";
    }
};

struct DeviceChecks::Running {
    enum class Stage { Lookup, Resolved, Connect, Echo, Http, Ended };

    size_t id = 0;
    WatchCheck check;
    Clock::time_point deadline;
    Stage stage = Stage::Ended;
    bool answered = false;
    std::string reason;

    std::shared_ptr<Lookup> lookup;
    std::vector<sockaddr_storage> addresses;
    size_t next = 0;  // the address a connection tries
    ScopedDescriptor socket{-1};
    bool rawSocket = false;
    uint16_t identifier = 0;
    uint16_t sequence = 0;
    CURL* easy = nullptr;
    curl_slist* resolved = nullptr;  // the looked-up addresses, handed to libcurl
    char curlError[CURL_ERROR_SIZE] = {};

    void finish(bool ok, std::string why) {
        stage = Stage::Ended;
        answered = ok;
        reason = std::move(why);
        socket.reset(-1);
        lookup.reset();
    }

    pollfd waitFor() const {
        switch (stage) {
        case Stage::Lookup: return {lookup->readEnd.fd(), POLLIN, 0};
        case Stage::Connect: return {socket.fd(), POLLOUT, 0};
        case Stage::Echo: return {socket.fd(), POLLIN, 0};
        case Stage::Resolved:
        case Stage::Http:
        case Stage::Ended: break;
        }
        return {-1, 0, 0};
    }

    // Waits for shared, started already or still running for an earlier check.
    void waitForLookup(std::shared_ptr<Lookup> shared) {
        lookup = std::move(shared);
        stage = Stage::Lookup;
    }

    void looked() {
        {
            std::lock_guard<std::mutex> lock(lookup->mutex);
            if (!lookup->done) return;
            if (lookup->error != 0)
                return finish(false, "cannot look up " + check.host + ": " + gai_strerror(lookup->error));
            addresses = lookup->addresses;
        }
        lookup.reset();
        addressesKnown();
    }

    // With the addresses known.
    void addressesKnown() {
        if (addresses.empty()) return finish(false, check.host + " has no address");
        if (check.kind == WatchCheck::Kind::Tcp) return connectNext();
        if (check.kind == WatchCheck::Kind::Http) {
            stage = Stage::Resolved;
            return;
        }
        sendEcho();
    }

    void connectNext() {
        sockaddr_storage address = addresses[next];
        setPort(address, check.port);
        socket.reset(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!socket.ok()) return finish(false, std::string("cannot make a socket: ") + std::strerror(errno));
        if (connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), lengthOf(address)) == 0) return finish(true, "");
        if (errno == EINPROGRESS) {
            stage = Stage::Connect;
            return;
        }
        connectFailed(errno);
    }

    void connectFailed(int error) {
        if (++next < addresses.size()) return connectNext();
        finish(false, std::strerror(error));
    }

    void connectDone() {
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error == 0) return finish(true, "");
        connectFailed(error);
    }

    // An unprivileged ICMP socket where net.ipv4.ping_group_range lets the
    // program's group have one; otherwise a raw one, which needs CAP_NET_RAW.
    void sendEcho() {
        const sockaddr_storage& address = addresses.front();
        const bool v6 = address.ss_family == AF_INET6;
        const int protocol = v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
        socket.reset(::socket(address.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol));
        rawSocket = !socket.ok();
        if (rawSocket) socket.reset(::socket(address.ss_family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol));
        if (!socket.ok())
            return finish(false, std::string("cannot open an ICMP socket: ") + std::strerror(errno) +
                                  " (net.ipv4.ping_group_range leaves the program's group out, and it lacks "
                                  "CAP_NET_RAW)");
        uint8_t packet[sizeof(icmphdr) + ECHO_PAYLOAD_BYTES] = {};
        // ICMP's and ICMPv6's echo headers share their layout: type, code,
        // checksum, identifier, sequence number.
        icmphdr header{};
        header.type = v6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO;
        header.un.echo.id = htons(identifier);
        header.un.echo.sequence = htons(sequence);
        std::memcpy(packet, &header, sizeof header);
        std::memcpy(packet + sizeof header, "veltrane_watch..", ECHO_PAYLOAD_BYTES);
        // The kernel sums an ICMPv6 packet itself, and an ICMP one of an unprivileged socket.
        if (!v6) {
            const uint16_t sum = internetChecksum(packet, sizeof packet);
            std::memcpy(packet + offsetof(icmphdr, checksum), &sum, sizeof sum);
        }
        if (sendto(socket.fd(), packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&address),
                   lengthOf(address)) < 0)
            return finish(false, std::strerror(errno));
        stage = Stage::Echo;
    }

    // Our echo's reply, whatever else arrives: a raw socket sees every
    // ICMP packet of the machine, our own request on loopback among them.
    void echoArrived() {
        const bool v6 = addresses.front().ss_family == AF_INET6;
        for (;;) {
            uint8_t packet[RECEIVE_BYTES];
            const ssize_t got = recv(socket.fd(), packet, sizeof packet, 0);
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
                return finish(false, std::strerror(errno));
            }
            size_t start = 0;
            if (rawSocket && !v6) start = static_cast<size_t>(packet[0] & 0x0f) * 4;  // the IPv4 header's length
            if (static_cast<size_t>(got) < start + sizeof(icmphdr)) continue;
            icmphdr reply{};
            std::memcpy(&reply, packet + start, sizeof reply);
            const uint8_t wanted = v6 ? ICMP6_ECHO_REPLY : ICMP_ECHOREPLY;
            // An unprivileged socket's identifier is the kernel's choice, and only our replies reach it.
            if (reply.type != wanted || ntohs(reply.un.echo.sequence) != sequence ||
                (rawSocket && ntohs(reply.un.echo.id) != identifier))
                continue;
            return finish(true, "");
        }
    }
};

DeviceChecks::DeviceChecks(std::chrono::seconds timeout, const CurlLibrary* curl) : timeout_(timeout), curl_(curl) {
    if (curl_ && curl_->global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) multi_ = curl_->multi_init();
}

DeviceChecks::~DeviceChecks() {
    cancelAll();
    if (multi_) {
        curl_->multi_cleanup(multi_);
        curl_->global_cleanup();
    }
}

void DeviceChecks::start(size_t id, const WatchCheck& check, Clock::time_point now) {
    static uint16_t sequence = 0;
    auto run = std::make_unique<Running>();
    run->id = id;
    run->check = check;
    run->deadline = now + timeout_;
    run->identifier = static_cast<uint16_t>((static_cast<unsigned>(getpid()) << 3) ^ id);
    run->sequence = ++sequence;
    if (check.kind == WatchCheck::Kind::Http && multi_ == nullptr) {
        run->finish(false, "cannot start an HTTP request");
    } else if (numericAddresses(check.host, run->addresses)) {
        if (check.kind == WatchCheck::Kind::Http) run->stage = Running::Stage::Resolved;
        else run->addressesKnown();
    } else {
        std::shared_ptr<Lookup>& lookup = lookups_[id];
        if (!lookup || lookup->host != check.host || !lookup->running()) {
            lookup = std::make_shared<Lookup>();
            lookup->host = check.host;
            const std::string failure = Lookup::start(
                lookup, check.kind == WatchCheck::Kind::Ping ? SOCK_DGRAM : SOCK_STREAM);
            if (!failure.empty()) {
                lookup.reset();
                run->finish(false, "cannot look up " + check.host + ": " + failure);
            }
        }
        if (lookup) run->waitForLookup(lookup);
    }
    if (run->stage == Running::Stage::Resolved) beginHttp(*run);
    running_.push_back(std::move(run));
}

// libcurl is given the addresses, so that it never looks a name up itself:
// its own resolver is waited for when a transfer ends, however long it takes.
void DeviceChecks::beginHttp(Running& run) {
    CURL* easy = curl_->easy_init();
    if (easy == nullptr) return run.finish(false, "cannot start an HTTP request");
    run.easy = easy;
    if (!isNumericHost(run.check.host)) {
        const std::string entry = run.check.host + ":" + std::to_string(run.check.port);
        std::string addresses;
        for (const sockaddr_storage& address : run.addresses)
            addresses += (addresses.empty() ? "" : ",") + addressText(address);
        // An entry of an earlier check goes first: libcurl keeps them.
        run.resolved = curl_->slist_append(nullptr, ("-" + entry).c_str());
        if (run.resolved) curl_->slist_append(run.resolved, (entry + ":" + addresses).c_str());
        curl_->easy_setopt(easy, CURLOPT_RESOLVE, run.resolved);
    }
    curl_->easy_setopt(easy, CURLOPT_URL, run.check.url.c_str());
    curl_->easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // A proxy from the environment would be a name that libcurl looks up.
    curl_->easy_setopt(easy, CURLOPT_PROXY, "");
    curl_->easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(run.deadline - Clock::now()).count();
    curl_->easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left, 1)));
    curl_->easy_setopt(easy, CURLOPT_WRITEFUNCTION, discardBody);
    curl_->easy_setopt(easy, CURLOPT_ERRORBUFFER, run.curlError);
    curl_->easy_setopt(easy, CURLOPT_USERAGENT, "veltrane_watch");
    curl_->easy_setopt(easy, CURLOPT_PRIVATE, &run);
    curl_->multi_add_handle(multi_, easy);
    run.stage = Running::Stage::Http;
}

void DeviceChecks::endHttp(Running& run) {
    if (run.easy == nullptr) return;
    curl_->multi_remove_handle(multi_, run.easy);
    curl_->easy_cleanup(run.easy);
    run.easy = nullptr;
    if (run.resolved) curl_->slist_free_all(run.resolved);
    run.resolved = nullptr;
}

bool DeviceChecks::running(size_t id) const {
    return std::any_of(running_.begin(), running_.end(), [id](const auto& run) { return run->id == id; });
}

void DeviceChecks::cancelAll() {
    for (const auto& run : running_) endHttp(*run);
    running_.clear();
}

bool DeviceChecks::wait(int extra, Clock::time_point until) {
    std::vector<pollfd> fds{{extra, POLLIN, 0}};
    for (const auto& run : running_) fds.push_back(run->waitFor());
    const int timeout = millisecondsUntil(until, Clock::now());
    if (multi_) {
        std::vector<curl_waitfd> waits;
        for (const pollfd& fd : fds) waits.push_back({fd.fd, static_cast<short>(fd.events ? CURL_WAIT_POLLIN : 0), 0});
        for (size_t i = 0; i < fds.size(); ++i)
            if (fds[i].events & POLLOUT) waits[i].events = CURL_WAIT_POLLOUT;
        curl_->multi_poll(multi_, waits.data(), static_cast<unsigned>(waits.size()), timeout, nullptr);
        for (size_t i = 0; i < fds.size(); ++i) {
            fds[i].revents = 0;
            if (waits[i].revents & CURL_WAIT_POLLIN) fds[i].revents |= POLLIN;
            if (waits[i].revents & CURL_WAIT_POLLOUT) fds[i].revents |= POLLOUT;
        }
    } else if (poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout) < 0) {
        return false;
    }
    for (size_t i = 1; i < fds.size(); ++i) {
        Running& run = *running_[i - 1];
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        switch (run.stage) {
        case Running::Stage::Lookup: run.looked(); break;
        case Running::Stage::Connect: run.connectDone(); break;
        case Running::Stage::Echo: run.echoArrived(); break;
        case Running::Stage::Resolved:
        case Running::Stage::Http:
        case Running::Stage::Ended: break;
        }
        if (run.stage == Running::Stage::Resolved) beginHttp(run);
    }
    return (fds[0].revents & POLLIN) != 0;
}

std::vector<CheckOutcome> DeviceChecks::finished(Clock::time_point now) {
    if (multi_) {
        CURLM* multi = multi_;
        int active = 0;
        curl_->multi_perform(multi, &active);
        int left = 0;
        while (CURLMsg* message = curl_->multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            Running* run = nullptr;
            curl_->easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &run);
            long status = 0;
            curl_->easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
            if (message->data.result == CURLE_OK)
                run->finish(status < 400, status < 400 ? "" : "HTTP status " + std::to_string(status));
            else if (message->data.result == CURLE_OPERATION_TIMEDOUT)
                run->finish(false, "no answer in " + secondsText(timeout_));
            else
                run->finish(false, run->curlError[0] ? run->curlError : curl_->easy_strerror(message->data.result));
        }
    }
    std::vector<CheckOutcome> ended;
    for (auto it = running_.begin(); it != running_.end();) {
        Running& run = **it;
        if (run.stage != Running::Stage::Ended && now >= run.deadline) run.finish(false, "no answer in " + secondsText(timeout_));
        if (run.stage != Running::Stage::Ended) {
            ++it;
            continue;
        }
        endHttp(run);
        ended.push_back({run.id, run.answered, run.reason});
        it = running_.erase(it);
    }
    return ended;
}

Clock::time_point DeviceChecks::nextDeadline() const {
    Clock::time_point next = Clock::time_point::max();
    for (const auto& run : running_) next = std::min(next, run->deadline);
    return next;
}
