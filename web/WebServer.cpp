/*
 * Serves the box's page, its JSON state and its forms through libmicrohttpd, with no thread of its
 * own. After start(), the caller's loop waits on descriptor() for at most timeoutMs() and then
 * calls run(), which answers requests, takes the voltage sample when due and ends power cycles. A
 * request is gathered over several calls of answer(), checked and carried out by handle(), and
 * sent by send(). Sessions, login waits and the cached view are shared by all requests without
 * locks, which holds only while everything runs on the caller's thread. stop() ends the cycles
 * still running.
 */
#include "WebServer.h"

#include "Page.h"
#include "Switching.h"
#include "adc/InputVoltage.h"
#include "bus/BusSession.h"
#include "common/JsonObject.h"
#include "common/KeyValueFile.h"
#include "common/OutputLine.h"
#include "common/SafeText.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

using SteadyClock = std::chrono::steady_clock;

// One request while it arrives: answer() makes it on the first call and completed() deletes it.
// Headers and cookies are looked up in the connection each time, so they can be read only while
// the request lasts. The form stays empty until handle() has parsed the body.
struct Request {
    MHD_Connection* connection = nullptr;
    std::string method;
    std::string url;
    std::string body;
    bool tooLarge = false;
    std::string address;
    std::map<std::string, std::string> form;

    // A missing header and an empty one both give ""; has() tells them apart.
    std::string header(const char* name) const {
        const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
        return value == nullptr ? "" : value;
    }
    bool has(const char* name) const { return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name) != nullptr; }
    std::string cookie(const std::string& name) const {
        const char* value = MHD_lookup_connection_value(connection, MHD_COOKIE_KIND, name.c_str());
        return value == nullptr ? "" : value;
    }
    // Gives "" for a missing field too; a caller that must know the difference counts the name in
    // form.
    std::string field(const char* name) const {
        const auto found = form.find(name);
        return found == form.end() ? "" : found->second;
    }
    // The page's script asks for JSON; a plain form gets pages.
    bool wantsJson() const { return header("Accept").find("application/json") != std::string::npos; }
};

namespace {

// Counts the body as sent, before decoding.
constexpr size_t BODY_MAX_BYTES = 4096;
constexpr size_t PEM_MAX_BYTES = 64 * 1024;
constexpr unsigned CONNECTION_TIMEOUT_SECONDS = 30;
constexpr unsigned CONNECTIONS_MAX = 32;
// A single client address can take only a quarter of the 32 connections, which leaves room for
// others.
constexpr unsigned CONNECTIONS_PER_ADDRESS_MAX = 8;
constexpr size_t CONNECTION_MEMORY_BYTES = 32 * 1024;
constexpr int LISTEN_BACKLOG = 16;
// Clients poll every second: one reading serves them all for a while.
constexpr std::chrono::milliseconds VIEW_FRESH{500};
constexpr std::chrono::seconds SAMPLE_PERIOD{SAMPLE_SECONDS};
// Used only when another program holds the bus; after a failed measurement the next try waits the
// full period.
constexpr std::chrono::seconds SAMPLE_RETRY{1};

// With only 'self' allowed for scripts and styles, browsers ignore inline ones, so the page's own
// must come from /page.js and /page.css.
const char* const SECURITY_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

// Seconds since boot, suspended time included. Setting the system's clock does not move them, so
// session ages and login waits cannot jump.
int64_t bootSeconds() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<int64_t>(now.tv_sec);
}

int fromHex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded: false for a bad escape or a field
// given twice.
bool parseForm(const std::string& body, std::map<std::string, std::string>& fields) {
    size_t start = 0;
    // With "<=" a trailing "&" gives one more, empty pair; start then becomes size + 1 and the
    // loop ends.
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        const std::string pair = body.substr(start, end - start);
        start = end + 1;
        // Empty pairs are passed over, so an empty body and "a=1&&b=2" are both well formed.
        if (pair.empty()) continue;
        // Name and value. Only the first "=" moves on to the value: "a=b=c" gives "a" the value
        // "b=c", and "a" alone gets an empty one.
        std::string decoded[2];
        int part = 0;
        for (size_t i = 0; i < pair.size(); ++i) {
            const char c = pair[i];
            if (c == '=' && part == 0) {
                part = 1;
            } else if (c == '+') {
                decoded[part] += ' ';
            } else if (c == '%') {
                // Both digits must lie within the pair: "%4" is refused, while "%41" becomes 4 *
                // 16 + 1 = 65, an "A".
                if (i + 2 >= pair.size() || fromHex(pair[i + 1]) < 0 || fromHex(pair[i + 2]) < 0) return false;
                decoded[part] += static_cast<char>(fromHex(pair[i + 1]) * 16 + fromHex(pair[i + 2]));
                i += 2;
            } else {
                decoded[part] += c;
            }
        }
        // Names are compared after decoding, so "a=1&%61=2" counts as a field given twice.
        if (!fields.emplace(decoded[0], decoded[1]).second) return false;
    }
    return true;
}

// The client's address as digits, without a name lookup that could hold up the loop. Clients whose
// address cannot be told all share "unknown", and so share one login wait.
std::string addressOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr) return "unknown";
    const sockaddr* address = info->client_addr;
    const socklen_t length = address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    char host[NI_MAXHOST];
    if (getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "unknown";
    std::string text = host;
    // An IPv4 client of a dual-stack socket is the same client as over IPv4.
    const std::string mapped = "::ffff:";
    if (text.rfind(mapped, 0) == 0 && text.find('.') != std::string::npos) text = text.substr(mapped.size());
    return text;
}

// libmicrohttpd calls this when a request ends, also when it was broken off, so no Request
// outlives its connection. Deleting a null context does nothing.
void completed(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    delete static_cast<Request*>(*context);
    *context = nullptr;
}

// Leads from the C callback to the object: server is the "this" that start() passes to
// MHD_start_daemon.
MHD_Result answerRequest(void* server, MHD_Connection* connection, const char* url, const char* method,
                         const char*, const char* data, size_t* size, void** context) {
    return static_cast<WebServer*>(server)->answer(connection, url, method, data, size, context);
}

// Reads errno, so it must be called before any other call can change it.
std::string listenFailure(const WebConfig& config, const char* what) {
    return "Cannot listen on " + config.listen + ": " + what + ": " + std::strerror(errno);
}

}  // namespace


// Every output gets its label and a text here, so view_ can be shown even if the bus is busy at
// the first reading.
WebServer::WebServer(const WebConfig& config) : config_(config), history_(config.historyFile) {
    // What the page shows until its first reading.
    for (size_t i = 0; i < box::OUTPUTS.size(); ++i) {
        view_.outputs[i].output = &box::OUTPUTS[i];
        view_.outputs[i].label = box::OUTPUTS[i].label;
        view_.outputs[i].text = "unavailable";
    }
}

WebServer::~WebServer() {
    // The daemon stops before the key is wiped, since it was started with a pointer to these
    // bytes.
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
    explicit_bzero(key_.data(), key_.size());
}

// Returns "" once the server listens, or the reason why it cannot. The password and the
// certificate are checked before the socket is opened, so a box without them never accepts a
// connection.
std::string WebServer::start() {
    std::string reason;
    if (!loadPasswordHash(config_.passwordFile, hash_, passwordStamp_, reason))
        return "No password is set for the page (" + config_.passwordFile + ": " + reason +
               "): set one with veltrane_web --set-password";
    if (!config_.plain) {
        for (const auto& [path, text] : {std::pair<const std::string&, std::string&>{config_.tlsCertFile, certificate_},
                                         std::pair<const std::string&, std::string&>{config_.tlsKeyFile, key_}}) {
            if (!readRegularFile(path, PEM_MAX_BYTES, text, reason))
                return "Cannot read " + path + ": " + reason +
                       " (the package makes the box's own with veltrane_web --make-certificate)";
        }
    }
    // An unreadable history is only reported: the page works without it.
    if (!history_.load(std::time(nullptr), reason)) sayLine("The voltage history starts afresh: " + reason);

    const int family = config_.socketAddress.ss_family;
    const int listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) return listenFailure(config_, "socket");
    const int yes = 1;
    const int no = 0;
    // Lets a restarted server bind while connections of the previous run are still in TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // [::] takes IPv4 clients as well.
    if (family == AF_INET6) setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&config_.socketAddress), config_.socketAddressLength) != 0 ||
        listen(listener, LISTEN_BACKLOG) != 0) {
        // The text is made before close(), which may change errno.
        const std::string failure = listenFailure(config_, "bind");
        close(listener);
        return failure;
    }

    // The socket is already bound and listening, so the port of 0 given to MHD_start_daemon below
    // is not used.
    std::vector<MHD_OptionItem> options = {
        {MHD_OPTION_LISTEN_SOCKET, listener, nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&completed), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, CONNECTION_TIMEOUT_SECONDS, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, CONNECTIONS_MAX, nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, CONNECTIONS_PER_ADDRESS_MAX, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(CONNECTION_MEMORY_BYTES), nullptr},
    };
    if (!config_.plain) {
        // These are pointers into key_ and certificate_, members that stay in place while the
        // daemon runs.
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, key_.data()});
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, certificate_.data()});
    }
    // This ends the array; the MHD_OPTION_END in the call below ends the argument list itself.
    options.push_back({MHD_OPTION_END, 0, nullptr});
    // No flag asks for an internal thread, so libmicrohttpd works only inside MHD_run().
    unsigned flags = MHD_USE_EPOLL;
    if (!config_.plain) flags |= MHD_USE_TLS;
    if (family == AF_INET6) flags |= MHD_USE_IPv6;
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &answerRequest, this, MHD_OPTION_ARRAY, options.data(),
                               MHD_OPTION_END);
    if (daemon_ == nullptr) {
        close(listener);
        return config_.plain ? "Cannot serve on " + config_.listen
                             : "Cannot serve HTTPS with " + config_.tlsCertFile + " and " + config_.tlsKeyFile +
                                   ": the certificate or its key cannot be used";
    }
    // Gives the page a voltage from the start, if the bus is free, and sets nextSample_ for
    // timeoutMs().
    sample();
    return "";
}

// Asks the daemon, since a configured port of 0 is replaced by one the system picks.
int WebServer::port() const {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    return info == nullptr ? config_.port : info->port;
}

// One epoll descriptor stands for the listener and all connections, so the caller's loop has just
// this one to watch; -1 if there is none.
int WebServer::descriptor() const {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
    return info == nullptr ? -1 : info->epoll_fd;
}

// The shortest of three waits: to the next sample, to the end of the nearest cycle, and the one
// libmicrohttpd asks for, if it does.
int WebServer::timeoutMs() const {
    const auto now = SteadyClock::now();
    auto due = nextSample_;
    if (const auto end = switches_.nextEnd()) due = std::min(due, *end);
    // Rounded up, so that 0.4 ms left gives 1 and not 0, which would make the loop spin until the
    // time came. A time already past gives 0.
    int64_t wait = std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
    MHD_UNSIGNED_LONG_LONG mhd = 0;
    if (MHD_get_timeout(daemon_, &mhd) == MHD_YES) wait = std::min<int64_t>(wait, static_cast<int64_t>(mhd));
    return static_cast<int>(std::min<int64_t>(wait, INT32_MAX));
}

void WebServer::run() {
    MHD_run(daemon_);
    if (SteadyClock::now() >= nextSample_) sample();
    endCycles(false);
}

void WebServer::stop() { endCycles(true); }

// Measures the voltage once and adds it to the history. The next time is set first, so every way
// out leaves a time in the future and the loop does not spin on a failure.
void WebServer::sample() {
    nextSample_ = SteadyClock::now() + SAMPLE_PERIOD;
    BusSession bus;
    int32_t code = 0;
    const int32_t opened = bus.tryOpen();
    if (opened == 1) {
        // Another program's turn on the bus: the sample is taken a second later.
        nextSample_ = SteadyClock::now() + SAMPLE_RETRY;
        return;
    }
    if (opened != 0 || bus.measureInput(code) != 0) {
        const std::string failure = describeBusFailure(bus.getLastFailure());
        // A lasting failure is said once, not every minute, and again only when its text changes
        // or after a good measurement. The page shows the same text through voltageView().
        if (failure != voltageFailure_) sayLine("Cannot measure the input voltage: " + failure);
        voltageFailure_ = failure;
        return;
    }
    voltageFailure_.clear();
    const std::string failure = history_.add(std::time(nullptr), input::volts(code));
    // Reported like a failed measurement: once for as long as the reason stays the same.
    if (!failure.empty() && failure != historyFailure_) sayLine("The voltage history is not kept: " + failure);
    historyFailure_ = failure;
}

void WebServer::endCycles(bool all) {
    const std::vector<std::string> lines = switches_.endCycles(SteadyClock::now(), all);
    for (const std::string& line : lines) sayLine(line);
    // A port has been switched, so the cached reading no longer holds and the next request takes a
    // new one.
    if (!lines.empty()) viewFresh_ = false;
}

// handle() calls this before anything else, so a new password takes effect with the next request,
// without a restart. The file is loaded again only when its stamp differs.
void WebServer::checkPassword() {
    if (stampOf(config_.passwordFile) == passwordStamp_) return;
    // Cleared before loading, so that the old password stops working even if the new file cannot
    // be used.
    hash_.clear();
    std::string reason;
    const bool loaded = loadPasswordHash(config_.passwordFile, hash_, passwordStamp_, reason);
    sessions_.endAllSessions();
    sayLine(loaded ? "The password was changed: every session has ended"
                   : "The password file " + config_.passwordFile + " is gone or unusable (" + reason +
                         "): every session has ended, and nobody can log in");
}

// The cached reading, renewed when it is 500 ms old or when a switch has cleared viewFresh_. The
// age is measured on the steady clock; viewReadAt_ holds the time of day for the note.
const BoxView& WebServer::view() {
    const auto now = SteadyClock::now();
    if (viewFresh_ && now - viewRead_ < VIEW_FRESH) return view_;
    std::string holder;
    if (readBoxView({config_.guardState, config_.watchState}, view_, holder)) {
        viewReadAt_ = std::time(nullptr);
        busyNote_.clear();
    } else {
        // The last reading stays, said to be one; the next poll tries again.
        busyNote_ = "The bus is busy" + (holder.empty() ? "" : " (held by " + safe::text(holder) + ")") +
                    (viewReadAt_ == 0 ? ": nothing read yet" : ": showing the reading of " + clockText(viewReadAt_));
    }
    // Set after a failed reading too, so a busy bus is tried at most once in 500 ms however many
    // clients poll.
    viewRead_ = now;
    viewFresh_ = true;
    return view_;
}

// Works on a copy: added to view_ itself, the note would pile up with each request served from the
// cache.
BoxView WebServer::shownView() {
    BoxView shown = view();
    if (!busyNote_.empty()) shown.failures.insert(shown.failures.begin(), busyNote_);
    return shown;
}

VoltageView WebServer::voltageView() const { return {&history_, voltageFailure_, std::time(nullptr)}; }

// Browsers take a "__Host-" cookie only with Secure and Path=/ and without Domain, so plain HTTP
// needs a name without the prefix.
std::string WebServer::cookieName() const { return config_.plain ? "veltrane_session" : "__Host-veltrane_session"; }

// HttpOnly keeps the token from scripts, and SameSite=Strict keeps browsers from sending it with
// requests that other sites start.
std::string WebServer::sessionCookie(const std::string& token) const {
    return cookieName() + "=" + token + "; Path=/; HttpOnly; SameSite=Strict" + (config_.plain ? "" : "; Secure");
}

// libmicrohttpd calls this several times for a request: once with the headers, once for each piece
// of the body, and at last with a size of 0, when the answer is made.
MHD_Result WebServer::answer(MHD_Connection* connection, const char* url, const char* method, const char* data,
                             size_t* size, void** context) {
    if (*context == nullptr) {
        auto* request = new Request;
        request->connection = connection;
        request->method = method;
        request->url = url;
        request->address = addressOf(connection);
        *context = request;
        return MHD_YES;
    }
    Request& request = *static_cast<Request*>(*context);
    // With 4000 bytes held, a piece of 96 still fits, while one of 97 sets tooLarge. Setting *size
    // to 0 reports the piece as used up; otherwise it would be offered again.
    if (*size != 0) {
        // What is beyond the limit is read and dropped: the refusal comes once the body has.
        if (request.body.size() + *size > BODY_MAX_BYTES)
            request.tooLarge = true;
        else
            request.body.append(data, *size);
        *size = 0;
        return MHD_YES;
    }
    return send(connection, handle(request));
}

// The page's script gets the reason as JSON, a browser as a page. /state answers in JSON whatever
// the client accepts.
WebServer::Answer WebServer::refusal(const Request& request, unsigned status, const std::string& reason) const {
    Answer answer;
    answer.status = status;
    if (request.wantsJson() || request.url == "/state") {
        answer.type = "application/json";
        answer.body = JsonObject().text("message", reason).str() + "\n";
    } else {
        answer.body = refusalPage(static_cast<int>(status), reason);
    }
    return answer;
}

// The script gets the message at once. A plain form is sent back to "/" with a 303, so that
// reloading does not send the form again, and the message waits in the session for that page.
WebServer::Answer WebServer::done(const Request& request, Session& session, const std::string& message) const {
    Answer answer;
    if (request.wantsJson()) {
        answer.type = "application/json";
        answer.body = JsonObject().text("message", message).str() + "\n";
        return answer;
    }
    session.notice = message;
    answer.status = MHD_HTTP_SEE_OTHER;
    answer.location = "/";
    return answer;
}

// The order of the checks matters: path and method first, then for a form its origin, type, size
// and syntax, then the session and its CSRF token. Only a form that passes all of them reaches
// switchRequest().
WebServer::Answer WebServer::handle(Request& request) {
    checkPassword();
    const std::string& url = request.url;
    const bool get = request.method == "GET" || request.method == "HEAD";
    // Served without a session, since the login page is shown before there is one.
    if (url == "/page.css" || url == "/page.js") {
        if (!get) return refusal(request, MHD_HTTP_METHOD_NOT_ALLOWED, url + " is only read (GET)");
        Answer asset;
        asset.type = url == "/page.css" ? "text/css; charset=utf-8" : "text/javascript; charset=utf-8";
        asset.body = url == "/page.css" ? PAGE_CSS : PAGE_SCRIPT;
        return asset;
    }
    const bool page = url == "/" || url == "/state";
    const bool form = url == "/login" || url == "/logout" || url == "/switch";
    if (!page && !form) return refusal(request, MHD_HTTP_NOT_FOUND, "No such page: " + safe::text(url));
    if (page && !get) return refusal(request, MHD_HTTP_METHOD_NOT_ALLOWED, url + " is only read (GET)");
    if (form && request.method != "POST")
        return refusal(request, MHD_HTTP_METHOD_NOT_ALLOWED, url + " takes a form (POST)");

    const int64_t now = bootSeconds();
    if (page) {
        Session* session = sessions_.find(request.cookie(cookieName()), now);
        if (url == "/state") {
            // A script cannot use a login page, so it gets a 401.
            if (session == nullptr) return refusal(request, MHD_HTTP_UNAUTHORIZED, "Not logged in");
            Answer state;
            state.type = "application/json";
            state.body = stateJson(shownView(), voltageView());
            return state;
        }
        Answer answer;
        if (session == nullptr) {
            answer.body = loginPage(hash_.empty() ? "No password is set: set one with veltrane_web --set-password" : "");
            return answer;
        }
        answer.body = boxPage(shownView(), voltageView(), session->csrf, session->notice);
        // Cleared once it is in the page, so a notice is shown a single time.
        session->notice.clear();
        return answer;
    }

    // Every form: from this page's own origin, urlencoded, small.
    if (!request.has("Origin"))
        return refusal(request, MHD_HTTP_FORBIDDEN, "The form came without an Origin header: send it from the page");
    const std::string origin = std::string(config_.plain ? "http://" : "https://") + request.header("Host");
    if (request.header("Origin") != origin)
        return refusal(request, MHD_HTTP_FORBIDDEN,
                       "The form came from " + quotedText(request.header("Origin"), 100) + ", not from this page (" +
                           quotedText(origin, 100) + ")");
    // Only the start is compared, so a charset after the type is accepted.
    if (request.header("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0)
        return refusal(request, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE, "A form is sent as application/x-www-form-urlencoded");
    // Checked before parsing, because a body over the limit was kept only in part.
    if (request.tooLarge)
        return refusal(request, MHD_HTTP_CONTENT_TOO_LARGE,
                       "The form is larger than " + std::to_string(BODY_MAX_BYTES) + " bytes");
    if (!parseForm(request.body, request.form))
        return refusal(request, MHD_HTTP_BAD_REQUEST, "The form is not well formed (a bad %-escape, or a field twice)");
    // A login has no session yet, so it comes before the session and CSRF checks; the origin check
    // above covers it.
    if (url == "/login") return login(request);

    Session* session = sessions_.find(request.cookie(cookieName()), now);
    if (session == nullptr)
        return refusal(request, MHD_HTTP_UNAUTHORIZED, "Not logged in, or the session has ended: log in again");
    // A missing token and a wrong one get different reasons: the first form did not come from the
    // page, the second may come from a page of an earlier session.
    if (request.form.count("csrf") == 0)
        return refusal(request, MHD_HTTP_FORBIDDEN, "The form carries no CSRF token: send it from the page");
    if (!sameSecret(request.field("csrf"), session->csrf))
        return refusal(request, MHD_HTTP_FORBIDDEN, "The form's CSRF token is not this session's: reload the page");
    if (url == "/logout") {
        sessions_.endSession(request.cookie(cookieName()));
        Answer answer;
        answer.status = MHD_HTTP_SEE_OTHER;
        answer.location = "/";
        // Max-Age=0 makes the browser drop the cookie. The name, path and Secure must match those
        // of sessionCookie(), or the "__Host-" cookie would stay.
        answer.cookie = cookieName() + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" +
                        (config_.plain ? "" : "; Secure");
        return answer;
    }
    return switchRequest(request, *session);
}

// Checks the password of an address that is not being held back and opens a session. The wait
// comes first, so a client that keeps trying costs no password hashing.
WebServer::Answer WebServer::login(Request& request) {
    const int64_t now = bootSeconds();
    const std::string& address = request.address;
    const int64_t wait = limit_.waitFor(address, now);
    if (wait > 0) {
        // Said once for each wait, however often the client knocks meanwhile.
        int64_t& said = heldBack_[address];
        if (said < now) sayLine("Logins from " + address + " are held back for " + std::to_string(wait) + " s");
        said = now + wait;
        Answer answer = refusal(request, MHD_HTTP_TOO_MANY_REQUESTS,
                                "Too many wrong passwords from " + address + ": try again in " + std::to_string(wait) + " s");
        answer.retryAfter = wait;
        return answer;
    }
    // The wait is over, so the next one will be reported anew.
    heldBack_.erase(address);
    if (hash_.empty())
        return refusal(request, MHD_HTTP_SERVICE_UNAVAILABLE, "No password is set: set one with veltrane_web --set-password");
    if (request.form.count("password") == 0)
        return refusal(request, MHD_HTTP_BAD_REQUEST, "The form has no password field");
    std::string password = request.field("password");
    const bool matches = passwordMatches(password, hash_);
    explicit_bzero(password.data(), password.size());
    explicit_bzero(request.body.data(), request.body.size());
    if (!matches) {
        const int64_t held = limit_.failed(address, now);
        sayLine("Login refused for " + address + ": wrong password" +
                (held > 0 ? "; its logins are held back for " + std::to_string(held) + " s" : ""));
        if (held > 0) {
            // Waits that have passed are forgotten before the map would outgrow the limit's own.
            if (heldBack_.size() >= LOGIN_ADDRESSES_MAX)
                for (auto entry = heldBack_.begin(); entry != heldBack_.end();)
                    entry = entry->second < now ? heldBack_.erase(entry) : std::next(entry);
            // The line above has already named this wait, so attempts made during it add no second
            // line.
            heldBack_[address] = now + held;
        }
        Answer answer;
        answer.status = MHD_HTTP_UNAUTHORIZED;
        // If no wait was set this is 0, and send() then leaves out Retry-After.
        answer.retryAfter = held;
        if (request.wantsJson()) {
            answer.type = "application/json";
            answer.body = JsonObject().text("message", "Wrong password").str() + "\n";
        } else {
            answer.body = loginPage("Wrong password");
        }
        return answer;
    }
    limit_.succeeded(address);
    const std::string token = sessions_.open(now);
    // An empty token means that no session was made, so no cookie may be sent.
    if (token.empty()) return refusal(request, MHD_HTTP_SERVICE_UNAVAILABLE, "The system gives no random bytes for a session");
    sayLine("Logged in from " + address);
    Answer answer;
    answer.status = MHD_HTTP_SEE_OTHER;
    answer.location = "/";
    answer.cookie = sessionCookie(token);
    return answer;
}

// Carries out a form that handle() has checked. decideSwitch() turns its texts into a command or a
// refusal, and a refusal returns before anything is switched.
WebServer::Answer WebServer::switchRequest(Request& request, Session& session) {
    const SwitchForm form{request.field("output"), request.field("action"), request.field("percent"),
                          request.field("seconds")};
    const PortCommand command = decideSwitch(form, box::NAMES_CONFIG_PATH);
    if (command.action == PortCommand::Action::Refuse) return refusal(request, MHD_HTTP_BAD_REQUEST, command.refusal);
    // Cleared before switching, so that the next page reads the outputs again even if the switch
    // fails halfway.
    viewFresh_ = false;
    const std::string from = " (from the page, " + request.address + ")";
    if (command.action == PortCommand::Action::CyclePort) {
        // Said before the attempt, so the log shows who asked even when the switch fails; the
        // failure then follows on its own line.
        sayLine(switchLine(command.port, "off") + from + ", on again in " + std::to_string(command.seconds) + " s");
        // The request does not wait for the cycle's end: timeoutMs() wakes the loop for it and
        // run() calls endCycles().
        const std::string failure = switches_.startCycle(command);
        if (!failure.empty()) {
            sayLine(failure);
            return refusal(request, MHD_HTTP_SERVICE_UNAVAILABLE, failure);
        }
        return done(request, session,
                    "Power port " + std::to_string(command.port) + " is off for " + std::to_string(command.seconds) + " s");
    }
    sayLine(command.line + from);
    const std::string failure = switches_.switchOutput(command);
    if (!failure.empty()) {
        sayLine(failure);
        return refusal(request, MHD_HTTP_SERVICE_UNAVAILABLE, failure);
    }
    // The cycle has returned above, so what is left is a port turned on or off, or an output set
    // to a percentage.
    const std::string what = command.action == PortCommand::Action::SwitchPort
                                 ? "Power port " + std::to_string(command.port) + " is " + (command.on ? "on" : "off")
                                 : form.output + " is at " +
                                       std::to_string(command.percent) + " %";
    return done(request, session, what);
}

MHD_Result WebServer::send(MHD_Connection* connection, const Answer& answer) const {
    // The body is copied because answer is gone before libmicrohttpd has sent it; the copy also
    // means that the const_cast leads to no write.
    MHD_Response* response = MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()),
                                                              MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", answer.type.c_str());
    MHD_add_response_header(response, "Content-Security-Policy", SECURITY_POLICY);
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    // A form sent with no referrer at all would carry "Origin: null".
    MHD_add_response_header(response, "Referrer-Policy", "same-origin");
    // The page holds the session's CSRF token and a passing state, so neither browser nor proxy
    // may keep it.
    MHD_add_response_header(response, "Cache-Control", "no-store");
    if (!answer.location.empty()) MHD_add_response_header(response, "Location", answer.location.c_str());
    if (!answer.cookie.empty()) MHD_add_response_header(response, "Set-Cookie", answer.cookie.c_str());
    if (answer.retryAfter > 0)
        MHD_add_response_header(response, "Retry-After", std::to_string(answer.retryAfter).c_str());
    const MHD_Result result = MHD_queue_response(connection, answer.status, response);
    // Gives up only this function's reference: a queued response keeps its own until it has been
    // sent.
    MHD_destroy_response(response);
    return result;
}
