// veltrane_web end to end: the program against the simulated box, asked
// over HTTP and HTTPS with libcurl as a browser asks it. What crossed the
// bus is the test: a refused request writes nothing to the controller, a
// switch writes what veltrane_port writes.
#include "support/BoxFixture.h"
#include "support/LockHolder.h"
#include "support/NotifySocket.h"
#include "support/RunningProgram.h"
#include "support/ScratchFolder.h"

#include "common/Version.h"
#include "sim/Transaction.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <thread>

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// SetUp stores this password and logIn sends it unless given another. Its space makes each login
// depend on the form's escaping, and the log checks search the server's output for it.
constexpr const char* PASSWORD = "correct horse";
// The limit for eventually() only: a condition that comes true sooner ends the wait at once, so a
// long limit costs time just when a test fails.
constexpr std::chrono::seconds PATIENCE{20};

// What one request brought back. A transfer that failed keeps status 0 and carries libcurl's error
// text as its body, so a failed status check that prints the body also tells why nothing came.
struct Reply {
    long status = 0;
    std::string body;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string certificate;  // the server's, as PEM, over HTTPS
    // The name must be given in lower case, as collectHeader stores it. A header that is missing
    // and one with no value both give an empty string, which the tests use to check that
    // retry-after is not sent.
    std::string header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? "" : found->second;
    }
};

// libcurl may hand over a body in several pieces, hence the append. Returning any number other
// than the bytes offered would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* into) {
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
}

// libcurl calls this once for each header line, the status line and the closing blank line
// included. Those two have no colon and are passed over, but their size must still be returned or
// the transfer would end with an error.
size_t collectHeader(char* data, size_t size, size_t count, void* into) {
    const std::string line(data, size * count);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        // Leading spaces and the line end are cut, so " 60\r\n" becomes "60". For a value with
        // nothing but the line end, find_last_not_of gives npos, which wraps to 0 with the + 1 and
        // empties the string.
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of("\r\n") + 1);
        static_cast<std::multimap<std::string, std::string>*>(into)->emplace(name, value);
    }
    return size * count;
}

// A browser's side of the page: its cookie, the session's CSRF token,
// its Origin on every form.
class Browser {
public:
    explicit Browser(std::string base) : base_(std::move(base)) {}

    // Sends one request on a fresh handle, so nothing carries over from one request to the next
    // except the cookie member. Redirects are not followed, libcurl's default, so a login's 303
    // and its Location reach the test as they were sent.
    Reply ask(const std::string& method, const std::string& path, const std::string& body = "",
              std::vector<std::string> headers = {}) {
        Reply reply;
        const std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
        const std::string url = base_ + path;
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
        if (method == "POST") {
            // libcurl keeps only the pointer here, so body must live until curl_easy_perform
            // returns. The size is set beside it so that libcurl does not measure the text itself.
            curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        }
        // The self-signed certificate is checked against its file by the test itself.
        curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 0L);
        // Without this, libcurl does not keep the server's certificate, and the CURLINFO_CERTINFO
        // query after the transfer would find none.
        curl_easy_setopt(curl.get(), CURLOPT_CERTINFO, 1L);
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
        curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, collectHeader);
        curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &reply.headers);
        if (!cookie.empty()) curl_easy_setopt(curl.get(), CURLOPT_COOKIE, cookie.c_str());
        curl_slist* list = nullptr;
        // curl_slist_append copies each string, but the handle only points at the list, so the
        // list is freed after the transfer and not before. With no headers given it stays null,
        // which sets no extra ones.
        for (const std::string& header : headers) list = curl_slist_append(list, header.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list);
        const CURLcode result = curl_easy_perform(curl.get());
        curl_slist_free_all(list);
        // Returning before the status is read leaves it at 0, which no HTTP answer has. A refused
        // connection or a failed TLS handshake therefore never equals an expected status.
        if (result != CURLE_OK) {
            reply.body = curl_easy_strerror(result);
            return reply;
        }
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
        // The list belongs to the handle, so the text is copied into the reply before the handle
        // is cleaned up. Entry 0 is the server's own certificate, and of its "name:value" fields
        // the one starting with "Cert:" holds the PEM; the + 5 skips that name.
        curl_certinfo* certificates = nullptr;
        if (curl_easy_getinfo(curl.get(), CURLINFO_CERTINFO, &certificates) == CURLE_OK && certificates != nullptr &&
            certificates->num_of_certs > 0)
            for (curl_slist* field = certificates->certinfo[0]; field != nullptr; field = field->next)
                if (std::string(field->data).rfind("Cert:", 0) == 0) reply.certificate = field->data + 5;
        return reply;
    }

    // A form as the page sends it: urlencoded, from the page's own origin.
    Reply post(const std::string& path, const std::string& body) {
        // The Origin is exactly the base the browser was made with, scheme and port included. The
        // server compares it, and a form that comes without one or from another port is refused
        // with 403.
        return ask("POST", path, body, {"Origin: " + base_, "Content-Type: application/x-www-form-urlencoded"});
    }

    // Logs in, keeps the cookie and the page's CSRF token.
    Reply logIn(const std::string& password = PASSWORD) {
        // The password is escaped because a form would otherwise read some of its characters as
        // its own: "correct horse" goes out as "correct%20horse".
        Reply reply = post("/login", "password=" + escape(password));
        const std::string setCookie = reply.header("set-cookie");
        if (reply.status == 303 && !setCookie.empty()) {
            // Only the part before the first semicolon is sent back, name=value, without flags
            // such as HttpOnly. This happens only after a 303, so a refused login leaves both the
            // cookie and the CSRF token as they were.
            cookie = setCookie.substr(0, setCookie.find(';'));
            // The token is not part of the login's answer: it is read from the hidden field of the
            // page, fetched with the cookie just kept. Without a match csrf stays as it was, and
            // the server would refuse the switches that follow.
            const std::smatch found = search(ask("GET", "/").body, "name=\"csrf\" value=\"([0-9a-f]+)\"");
            if (!found.empty()) csrf = found[1];
        }
        return reply;
    }

    // A switch from the page's own form, as its script sends it.
    Reply switchOutput(const std::string& fields) {
        // Differs from post() in the Accept header, which asks for JSON in place of a page, and in
        // adding the CSRF token itself. After a logout the old token is still sent, so a refusal
        // then comes from the ended session and not from a missing field.
        return ask("POST", "/switch", "csrf=" + csrf + "&" + fields,
                   {"Origin: " + base_, "Content-Type: application/x-www-form-urlencoded", "Accept: application/json"});
    }

    // Any status but 200 gives a JSON null. Callers that poll check is_null() before they index
    // it; the others rely on a session that is still open.
    nlohmann::json state() {
        const Reply reply = ask("GET", "/state");
        return reply.status == 200 ? nlohmann::json::parse(reply.body) : nlohmann::json();
    }
    // The state the page shows of an output (data-state), from its script's source.
    std::string stateOf(const std::string& key) {
        // The copy is named so that it outlives the loop over its outputs. It needs a live
        // session, as a null state has no outputs to index; a key that is not among them gives an
        // empty string.
        const nlohmann::json current = state();
        for (const auto& output : current["outputs"])
            if (output["key"] == key) return output["state"];
        return "";
    }

    // Letters and digits stay, and every other byte becomes a percent sign and two hex digits, so
    // "%" turns into "%25". The four chars of the buffer hold just that and the closing zero. The
    // loop runs on unsigned char because isalnum must not be given a negative value.
    static std::string escape(const std::string& text) {
        std::string escaped;
        for (const unsigned char c : text) {
            char code[4];
            std::snprintf(code, sizeof code, "%%%02X", c);
            escaped += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : code;
        }
        return escaped;
    }
    // The match holds iterators into the static string, so the next call makes an earlier result
    // invalid. Copy the groups wanted before searching again, as logIn and WebProgram do. A
    // pattern that is not found gives an empty match.
    static std::smatch search(const std::string& text, const char* pattern) {
        static std::string kept;  // the match refers into it
        kept = text;
        std::smatch match;
        std::regex_search(kept, match, std::regex(pattern));
        return match;
    }

    // Scheme, address and port without a slash at the end: ask() appends paths that start with
    // one, and post() sends it unchanged as the Origin.
    std::string base_;
    // The name=value pair alone, empty until a login succeeds. It is open to the tests so that one
    // can lend a session to another Browser, or check that a login left none.
    std::string cookie;
    std::string csrf;
};

// veltrane_web running in the background, with the port it took.
class WebProgram : public RunningProgram {
public:
    // The configuration listens on port 0, which lets the system pick a free one, so the address
    // can only be learnt from the line the server prints once it serves. If that line does not
    // come, url stays empty, and serve() reports it together with the output.
    explicit WebProgram(const std::string& configPath)
        : RunningProgram({program("veltrane_web"), "--config", configPath}) {
        if (!waitForLine(" serving ")) return;
        const std::smatch found = Browser::search(output(), "serving (https?://127\\.0\\.0\\.1:[0-9]+)");
        if (!found.empty()) url = found[1];
    }
    std::string url;
};

// Whether done() came true within the patience, asked every 50 ms.
bool eventually(const std::function<bool()>& done) {
    // The steady clock keeps the limit right if the system time is set meanwhile. done() is asked
    // before the deadline is looked at, so it runs at least once, and a condition that comes true
    // during the last sleep still counts.
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The controller writes in a log: what a switch changed.
std::vector<std::string> controllerWrites(const std::vector<sim::Transaction>& log) {
    std::vector<std::string> writes;
    for (const sim::Transaction& t : log) {
        // A write reaches the bus either as a plain write or as an SMBus transfer whose direction
        // is 0. Both count, or a program using the other way would seem to have written nothing.
        // Reads and other addresses are dropped, so polling by the server does not disturb the
        // comparison.
        const bool write = t.kind == sim::Transaction::Kind::Write ||
                           (t.kind == sim::Transaction::Kind::SMBus && t.readWrite == 0);
        if (write && t.address == 0x40) writes.push_back(sim::describe(t));
    }
    return writes;
}

// The ground for each test: a simulated box with its outputs off, a folder of its own for the
// server's files and a password already stored. A test then calls serve(), which writes the
// configuration again with its extra lines and starts the server on it.
class VeltraneWebTest : public BoxFixture {
protected:
    void SetUp() override {
        BoxFixture::SetUp();
        ASSERT_FALSE(folder.path().empty());
        // The controller woken, every output off, as after a boot.
        ASSERT_EQ(runCommand({program("veltrane_init")}, "0:0:0:0:0:0\n").status, 0);
        // Stored before any server starts, since veltrane_web refuses to run without a password.
        // setPassword also writes web.conf, as the program learns from it where the password file
        // lies.
        ASSERT_EQ(setPassword(PASSWORD).status, 0);
    }

    // Each call writes the same web.conf anew, with the given lines last. All the paths lie in the
    // test's own folder, so history, guard and watch states cannot leak from one test into
    // another, while a second server in the same test finds what the first one left.
    std::string config(const std::string& more = "") {
        return folder.file("web.conf", "listen = 127.0.0.1:0\npassword_file = " + folder.path() +
                                           "/password\nhistory_file = " + folder.path() +
                                           "/voltage.history\nguard_state = " + folder.path() +
                                           "/guard.state\nwatch_state = " + folder.path() + "/watch.state\n" + more);
    }

    // --set-password with the password on its standard input.
    ProgramRun setPassword(const std::string& password) {
        // The password, the program and the configuration are passed as arguments of the shell and
        // used in quotes, so a space or a sign in them is not read as shell code. The "sh" after
        // the script fills $0. The status is that of the last program in the pipe, veltrane_web.
        return runCommand({"/bin/sh", "-c", "printf '%s\\n' \"$1\" | \"$2\" --config \"$3\" --set-password", "sh",
                           password, program("veltrane_web"), config()});
    }

    // The server started on the configuration, and a browser that has logged in.
    std::unique_ptr<WebProgram> serve(const std::string& more = "") {
        // An EXPECT, because an ASSERT can only stand in a function that returns nothing. A server
        // that did not come up is still returned, with an empty url and its output already
        // reported.
        auto web = std::make_unique<WebProgram>(config(more));
        EXPECT_NE(web->url, "") << web->output();
        return web;
    }

    ScratchFolder folder;
};

TEST_F(VeltraneWebTest, LogsInWithThePasswordAndKeepsASessionUntilLogout) {
    auto web = serve();
    Browser browser(web->url);
    const Reply login = browser.ask("GET", "/");
    EXPECT_EQ(login.status, 200);
    EXPECT_THAT(login.body, AllOf(HasSubstr("name=\"password\""), Not(HasSubstr("data-output"))));
    // Without a session the page answers 200 with the login form, while /state answers 401, so a
    // script that polls it can tell that the session is over.
    EXPECT_EQ(browser.ask("GET", "/state").status, 401);

    EXPECT_EQ(browser.logIn("guess-1234").status, 401);
    const Reply in = browser.logIn();
    ASSERT_EQ(in.status, 303) << in.body;
    EXPECT_EQ(in.header("location"), "/");
    // The cookie's flags: no Secure over the loopback's plain HTTP.
    EXPECT_THAT(in.header("set-cookie"),
                AllOf(HasSubstr("; HttpOnly"), HasSubstr("; SameSite=Strict"), HasSubstr("; Path=/"), Not(HasSubstr("Secure"))));
    // regex_match must cover the whole cookie, so this also checks that nothing follows the 64 hex
    // digits.
    EXPECT_TRUE(std::regex_match(browser.cookie, std::regex("veltrane_session=[0-9a-f]{64}")));
    EXPECT_EQ(browser.csrf.size(), 64u);

    const Reply page = browser.ask("GET", "/");
    for (const char* key : {"port1", "port2", "port3", "port4", "pwm1", "pwm2"})
        EXPECT_THAT(page.body, HasSubstr(std::string("data-output=\"") + key + "\" data-state=\"off\"")) << key;
    EXPECT_THAT(page.header("content-security-policy"), HasSubstr("default-src 'none'"));
    EXPECT_EQ(browser.stateOf("port1"), "off");
    // No secret in a log line.
    EXPECT_THAT(web->output(), AllOf(HasSubstr("Logged in from 127.0.0.1"), Not(HasSubstr(PASSWORD)),
                                     Not(HasSubstr("guess-1234")), Not(HasSubstr(browser.csrf)),
                                     Not(HasSubstr(browser.cookie.substr(browser.cookie.find('=') + 1)))));

    // The browser keeps its cookie and token after the logout and goes on sending them, so the two
    // 401s below show that the session ended at the server and not merely in the browser.
    EXPECT_EQ(browser.post("/logout", "csrf=" + browser.csrf).status, 303);
    EXPECT_EQ(browser.ask("GET", "/state").status, 401);
    EXPECT_EQ(browser.switchOutput("output=port1&action=on").status, 401);
    EXPECT_EQ(channel(0).mode, sim::ChannelState::Mode::FullOff);
}

// For each case veltrane_port makes the switch first and its writes on the bus are kept as the
// expected ones. The output is then put back, and the page's form must produce the same writes,
// the same state on the page and the matching row in veltrane_status.
TEST_F(VeltraneWebTest, SwitchesEachOutputAsVeltranePortDoesAndStatusShowsIt) {
    auto web = serve();
    Browser browser(web->url);
    ASSERT_EQ(browser.logIn().status, 303);
    struct Case {
        const char* form;
        std::vector<std::string> port;  // veltrane_port's arguments for the same
        const char* key;
        const char* state;  // data-state
        const char* status;  // veltrane_status's row, as a pattern
    };
    // The form and the arguments in a row must mean the same. "25.9%25" is "25.9%" once decoded,
    // and both programs take it as 25 percent, dropping the fraction. A PWM output switched on
    // equals level 100, and off equals level 0.
    const Case cases[] = {
        {"output=port1&action=on", {"1", "on"}, "port1", "on", "port 1: +on\n"},
        {"output=port2&action=on", {"2", "on"}, "port2", "on", "port 2: +on\n"},
        {"output=port3&action=on", {"3", "on"}, "port3", "on", "port 3: +on\n"},
        {"output=port4&action=on", {"4", "on"}, "port4", "on", "port 4: +on\n"},
        {"output=port2&action=off", {"2", "off"}, "port2", "off", "port 2: +off\n"},
        {"output=pwm1&action=level&percent=50", {"pwm1", "50"}, "pwm1", "50.0", "pwm1: +50.0 %"},
        {"output=pwm2&action=level&percent=25.9%25", {"pwm2", "25.9%"}, "pwm2", "25.0", "pwm2: +25.0 %"},
        {"output=pwm1&action=on", {"pwm1", "100"}, "pwm1", "on", "pwm1: +on\n"},
        {"output=pwm2&action=off", {"pwm2", "0"}, "pwm2", "off", "pwm2: +off\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {program("veltrane_port")};
        args.insert(args.end(), c.port.begin(), c.port.end());
        box.bus().clearLog();
        ASSERT_EQ(runCommand(args).status, 0);
        const std::vector<std::string> expected = controllerWrites(settledLog());
        // Back as it was, then the same from the page.
        const std::string undo = c.port[0].rfind("pwm", 0) == 0 ? "0" : (c.port[1] == "on" ? "off" : "on");
        // The undo gives the opposite for a port, "on" becoming "off", and 0 for a PWM output.
        // Except for pwm2 off, whose undo is the same 0, the state read later can therefore only
        // come from the page's switch.
        ASSERT_EQ(runCommand({program("veltrane_port"), c.port[0], undo}).status, 0);
        // Cleared again, or the writes of the undo would be compared as the page's own.
        box.bus().clearLog();
        const Reply reply = browser.switchOutput(c.form);
        EXPECT_EQ(reply.status, 200) << c.form << ": " << reply.body;
        EXPECT_EQ(controllerWrites(settledLog()), expected) << c.form;
        EXPECT_EQ(browser.stateOf(c.key), c.state) << c.form;
        EXPECT_THAT(runCommand({program("veltrane_status"), "--no-voltage"}).out, ::testing::ContainsRegex(c.status)) << c.form;
    }
    // The log names the level in the controller's counts too: 50 percent of 4096 is 2048.
    EXPECT_THAT(web->output(), AllOf(HasSubstr("Setting PCA9685 power port 1 state to on (from the page, 127.0.0.1)"),
                                     HasSubstr("Setting PCA9685 port pwm1(5) PWM to 50% (2048) (from the page")));
}

// Nearly every case is a request that would pass but for the one thing it is named after, so the
// status and the reason show which check stopped it. Registers and bus log are compared once after
// all of them, which covers the whole table.
TEST_F(VeltraneWebTest, EveryRefusedRequestSaysWhyAndSwitchesNothing) {
    auto web = serve();
    Browser browser(web->url);
    ASSERT_EQ(browser.logIn().status, 303);
    const std::string form = "application/x-www-form-urlencoded";
    const std::string origin = "Origin: " + web->url;
    const std::string csrf = "csrf=" + browser.csrf + "&";
    struct Case {
        const char* what;
        std::string method;
        std::string path;
        std::string body;
        std::vector<std::string> headers;
        bool withCookie;
        long status;
        const char* reason;
    };
    // The other token has the length and digits of a real one, so it fails by comparison and not
    // by form. The pad of 5000 characters alone exceeds the limit of 4096 bytes, and 0 and 3601
    // seconds lie just outside the range of a cycle.
    const std::vector<Case> cases = {
        {"no CSRF token", "POST", "/switch", "output=port1&action=on", {origin, "Content-Type: " + form}, true, 403,
         "carries no CSRF token"},
        {"another CSRF token", "POST", "/switch", "csrf=" + std::string(64, 'a') + "&output=port1&action=on",
         {origin, "Content-Type: " + form}, true, 403, "not this session's"},
        {"no Origin", "POST", "/switch", csrf + "output=port1&action=on", {"Content-Type: " + form}, true, 403,
         "without an Origin"},
        {"a foreign Origin", "POST", "/switch", csrf + "output=port1&action=on",
         {"Origin: https://evil.example", "Content-Type: " + form}, true, 403, "not from this page"},
        {"the Origin of another port", "POST", "/switch", csrf + "output=port1&action=on",
         {"Origin: http://127.0.0.1:1", "Content-Type: " + form}, true, 403, "not from this page"},
        {"no session", "POST", "/switch", csrf + "output=port1&action=on", {origin, "Content-Type: " + form}, false, 401,
         "Not logged in"},
        {"JSON", "POST", "/switch", "{\"output\": \"port1\"}", {origin, "Content-Type: application/json"}, true, 415,
         "application/x-www-form-urlencoded"},
        {"a large form", "POST", "/switch", csrf + "output=port1&action=on&pad=" + std::string(5000, 'x'),
         {origin, "Content-Type: " + form}, true, 413, "larger than 4096 bytes"},
        {"a bad escape", "POST", "/switch", csrf + "output=port1%2&action=on", {origin, "Content-Type: " + form}, true,
         400, "not well formed"},
        {"a field twice", "POST", "/switch", csrf + "output=port1&output=port2&action=on",
         {origin, "Content-Type: " + form}, true, 400, "not well formed"},
        {"an unknown output", "POST", "/switch", csrf + "output=port5&action=on", {origin, "Content-Type: " + form}, true,
         400, "Unknown output \"port5\""},
        {"an unknown action", "POST", "/switch", csrf + "output=port1&action=toggle", {origin, "Content-Type: " + form},
         true, 400, "Action \"toggle\" is not for port 1"},
        {"a level for a port", "POST", "/switch", csrf + "output=port1&action=level&percent=50",
         {origin, "Content-Type: " + form}, true, 400, "is not for port 1"},
        {"a cycle of a PWM output", "POST", "/switch", csrf + "output=pwm1&action=cycle",
         {origin, "Content-Type: " + form}, true, 400, "is not for pwm1"},
        {"a percentage that is no number", "POST", "/switch", csrf + "output=pwm1&action=level&percent=abc",
         {origin, "Content-Type: " + form}, true, 400, "Invalid percentage \"abc\""},
        {"no percentage", "POST", "/switch", csrf + "output=pwm1&action=level", {origin, "Content-Type: " + form}, true,
         400, "level with a percent"},
        {"a cycle of 0 s", "POST", "/switch", csrf + "output=port1&action=cycle&seconds=0",
         {origin, "Content-Type: " + form}, true, 400, "0"},
        {"a cycle of 3601 s", "POST", "/switch", csrf + "output=port1&action=cycle&seconds=3601",
         {origin, "Content-Type: " + form}, true, 400, "3601"},
        {"a switch by GET", "GET", "/switch?output=port1&action=on", "", {}, true, 405, "takes a form (POST)"},
        {"a form to the state", "POST", "/state", csrf, {origin, "Content-Type: " + form}, true, 405, "only read (GET)"},
        {"an unknown page", "GET", "/admin", "", {}, true, 404, "No such page: /admin"},
        {"a logout without its token", "POST", "/logout", "", {origin, "Content-Type: " + form}, true, 403,
         "carries no CSRF token"},
    };
    // Taken after the login and before the first refusal, so that any difference at the end comes
    // from the cases.
    const auto before = registers();
    box.bus().clearLog();
    for (const Case& c : cases) {
        // A fresh Browser for each case sends nothing of its own: ask() adds only the cookie if
        // lent, and the Origin, the type and the token come from the table. A case that leaves one
        // out really goes without it.
        Browser asking(web->url);
        if (c.withCookie) asking.cookie = browser.cookie;
        const Reply reply = asking.ask(c.method, c.path, c.body, c.headers);
        EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
        // A refusal may come back as an HTML page, where quotes are written as &quot; and &#39;.
        // They are turned back so that one reason in the table fits both forms of answer.
        EXPECT_THAT(std::regex_replace(std::regex_replace(reply.body, std::regex("&quot;"), "\""), std::regex("&#39;"), "'"),
                    HasSubstr(c.reason))
            << c.what;
    }
    // Two checks, since neither covers the other: a write of the value already there changes no
    // register but shows in the log, and the registers show a change however it was made.
    EXPECT_EQ(controllerWrites(settledLog()), std::vector<std::string>());
    EXPECT_EQ(registers(), before);
    // The session survived every refusal, the logout's among them.
    EXPECT_EQ(browser.switchOutput("output=port1&action=on").status, 200);
    EXPECT_EQ(channel(0).mode, sim::ChannelState::Mode::FullOn);
}

TEST_F(VeltraneWebTest, LoginFailuresFromOneAddressAreHeldBackAndLoggedOnceEach) {
    auto web = serve();
    Browser browser(web->url);
    // The fifth failure starts the wait, so these four must pass as plain refusals, without a
    // retry-after.
    for (int attempt = 1; attempt <= 4; ++attempt) {
        const Reply reply = browser.logIn("guess number " + std::to_string(attempt));
        EXPECT_EQ(reply.status, 401) << attempt;
        EXPECT_EQ(reply.header("retry-after"), "") << attempt;
    }
    // The fifth failure within the minute starts the wait.
    const Reply fifth = browser.logIn("guess number 5");
    EXPECT_EQ(fifth.status, 401);
    EXPECT_EQ(fifth.header("retry-after"), "60");
    // Then even the right password waits, and is not tried.
    for (int flood = 0; flood < 20; ++flood) {
        // The password is now the right one, so a 429 here means the limit is asked before the
        // password is checked.
        const Reply held = browser.logIn();
        ASSERT_EQ(held.status, 429) << held.body;
        EXPECT_THAT(held.body, HasSubstr("Too many wrong passwords from 127.0.0.1: try again in"));
        EXPECT_NE(held.header("retry-after"), "");
    }
    // logIn keeps a cookie only after a 303, so an empty one shows that none of the twenty held
    // logins got through.
    EXPECT_EQ(browser.cookie, "");
    const std::string log = web->output();
    size_t refused = 0;
    // Counts the refusals in the log. Each search begins one character after the last find, so a
    // line is not counted twice and the loop ends when find gives npos.
    for (size_t at = log.find("Login refused for 127.0.0.1: wrong password"); at != std::string::npos;
         at = log.find("Login refused for", at + 1))
        ++refused;
    EXPECT_EQ(refused, 5u) << log;
    EXPECT_THAT(log, AllOf(HasSubstr("its logins are held back for 60 s"), Not(HasSubstr("guess number")),
                           Not(HasSubstr(PASSWORD)), Not(HasSubstr("Logged in"))));
    EXPECT_EQ(lines(log).size(), 1 + 5 + 0u) << log;  // the start, the five failures; the flood says nothing more
}

TEST_F(VeltraneWebTest, ANewPasswordEndsEverySession) {
    auto web = serve();
    Browser browser(web->url);
    ASSERT_EQ(browser.logIn().status, 303);
    ASSERT_EQ(browser.ask("GET", "/state").status, 200);
    // The password is changed by a second process while the server runs, so the server has to
    // notice it by itself. The very next request with the old session must already be refused.
    const ProgramRun changed = setPassword("another password");
    ASSERT_EQ(changed.status, 0) << changed.out;
    EXPECT_EQ(browser.ask("GET", "/state").status, 401);
    EXPECT_EQ(browser.switchOutput("output=port1&action=on").status, 401);
    EXPECT_EQ(channel(0).mode, sim::ChannelState::Mode::FullOff);
    Browser again(web->url);
    // Without an argument logIn sends PASSWORD, which is the old one by now.
    EXPECT_EQ(again.logIn().status, 401);
    EXPECT_EQ(again.logIn("another password").status, 303);
    EXPECT_THAT(web->output(), HasSubstr("The password was changed: every session has ended"));
}

TEST_F(VeltraneWebTest, ACycleSwitchesThePortOffAndOnAgainAndAStopEndsItWithThePortOn) {
    auto web = serve();
    Browser browser(web->url);
    ASSERT_EQ(browser.logIn().status, 303);
    // The port is switched on first, so that the cycle has something to switch off and the end of
    // it can be told from the start.
    ASSERT_EQ(browser.switchOutput("output=port3&action=on").status, 200);
    // Off long enough for a loaded machine to read the hold in the meantime.
    const Reply cycle = browser.switchOutput("output=port3&action=cycle&seconds=4");
    EXPECT_EQ(cycle.status, 200);
    EXPECT_THAT(cycle.body, HasSubstr("Power port 3 is off for 4 s"));
    // Read once within the 4 s of the off time, as the holder is named only while the cycle lasts.
    // Index 2 is port 3.
    const nlohmann::json state = browser.state();
    EXPECT_THAT(state["outputs"][2]["holder"].get<std::string>(), HasSubstr("off for a power cycle, on again at"));
    ASSERT_TRUE(web->waitForLine("Setting PCA9685 power port 3 state to on (the end of the page's cycle)")) << web->output();
    // Polled rather than read once, as the log line and the transfer on the bus need not reach the
    // test at the same moment.
    EXPECT_TRUE(eventually([&] { return channel(2).mode == sim::ChannelState::Mode::FullOn; }));

    // A stop in the off time switches the port on before the program ends.
    ASSERT_EQ(browser.switchOutput("output=port4&action=on").status, 200);
    // 3600 s is the longest cycle accepted and far longer than the test, so the port can only come
    // on again through the stop.
    ASSERT_EQ(browser.switchOutput("output=port4&action=cycle&seconds=3600").status, 200);
    EXPECT_EQ(channel(3).mode, sim::ChannelState::Mode::FullOff);
    web->signal(SIGTERM);
    // Waiting for the program to end before the channel is read proves the order: the port is on
    // by the time the program has gone, not some time later.
    EXPECT_EQ(web->wait(), 0);
    EXPECT_EQ(channel(3).mode, sim::ChannelState::Mode::FullOn);
    // The last pattern spans two lines, so "Stopped" must follow directly after the switch that
    // ends the cycle.
    EXPECT_THAT(web->output(), AllOf(HasSubstr("power port 4 state to off (from the page, 127.0.0.1), on again in 3600 s"),
                                     HasSubstr("power port 4 state to on (the end of the page's cycle)\nStopped\n")));
}

TEST_F(VeltraneWebTest, ThePagesSwitchIsTheOwnersAndEndsEveryCycle) {
    auto web = serve();
    Browser browser(web->url);
    ASSERT_EQ(browser.logIn().status, 303);
    // The holder is found by its place in the page's list, the four ports first and then the PWM
    // outputs: 2 is port 3 and 5 is pwm2.
    const auto holder = [&browser](size_t index) {
        const nlohmann::json state = browser.state();
        return state["outputs"][index]["holder"].get<std::string>();
    };
    ASSERT_EQ(browser.switchOutput("output=pwm2&action=level&percent=20").status, 200);
    EXPECT_THAT(holder(5), HasSubstr("switched by the page at "));
    // Asks veltrane_status, a separate program, so that the page's switch is seen as others see it
    // and not only as the server tells it. Its outputs are keyed by name, while the page's are a
    // list.
    const auto status = [this] {
        return nlohmann::json::parse(runCommand({program("veltrane_status"), "--json", "--no-voltage"}).out)["outputs"];
    };
    // A plain switch is noted with who made it but holds nothing afterwards, hence the JSON null
    // in held_by. A cycle under way does hold its port, as port 4 shows below.
    EXPECT_EQ(status()["pwm2"]["switched_by"], "web");
    EXPECT_EQ(status()["pwm2"]["held_by"], nullptr);
    ASSERT_EQ(runCommand({program("veltrane_port"), "pwm2", "30"}).status, 0);
    // find() giving 0 means that the text starts so. It is polled because the switch was made by
    // another program, and the server learns of it only at a later reading.
    EXPECT_TRUE(eventually([&] { return holder(5).find("switched by its owner (veltrane_port) at ") == 0; }))
        << holder(5);

    // veltrane_port's cycle of port 3, switched off from the page in its off time: left off.
    ASSERT_EQ(runCommand({program("veltrane_port"), "3", "on"}).status, 0);
    // Off long enough for a loaded machine to switch it from the page first.
    RunningProgram cycle({program("veltrane_port"), "3", "cycle", "6"});
    ASSERT_TRUE(cycle.waitForLine("Setting PCA9685 power port 3 state to off")) << cycle.output();
    EXPECT_TRUE(eventually([&] { return holder(2).find("off for a power cycle, on again at ") == 0; })) << holder(2);
    ASSERT_EQ(browser.switchOutput("output=port3&action=off").status, 200);
    EXPECT_EQ(cycle.wait(), 255);  // veltrane_port's cycle that ends with the port off
    EXPECT_THAT(cycle.output(), HasSubstr("port 3 was switched off by its owner during the cycle: left off"));
    EXPECT_EQ(channel(2).mode, sim::ChannelState::Mode::FullOff);

    // The page's own cycle of port 4, switched on by veltrane_port meanwhile: no second on switch.
    ASSERT_EQ(browser.switchOutput("output=port4&action=cycle&seconds=6").status, 200);
    // Read right after the switch, while the 6 s still run. It makes sure that veltrane_port's on
    // below falls inside the cycle and not after it.
    EXPECT_EQ(status()["port4"]["held_by"], "cycle");
    ASSERT_EQ(runCommand({program("veltrane_port"), "4", "on"}).status, 0);
    ASSERT_TRUE(web->waitForLine("port 4 was switched on by its owner during the cycle: left on")) << web->output();
    EXPECT_EQ(channel(3).mode, sim::ChannelState::Mode::FullOn);
}

TEST_F(VeltraneWebTest, WhileAnotherProgramHoldsTheBusThePageShowsItsLastReading) {
    auto web = serve();
    Browser browser(web->url);
    ASSERT_EQ(browser.logIn().status, 303);
    ASSERT_EQ(browser.switchOutput("output=port2&action=on").status, 200);
    // The page has only its last reading to show once the bus is taken, so one with port 2 on must
    // exist before the lock is held.
    ASSERT_EQ(browser.stateOf("port2"), "on");
    // Kept in an optional so that reset() can let go of the bus in the middle of the test, while
    // the server goes on running.
    std::optional<LockHolder> holder(std::in_place, "veltrane-test-holder");
    ASSERT_GT(holder->pid(), 0);
    box.bus().clearLog();
    // Polled without waiting for the lock: the last reading, said to be one.
    EXPECT_TRUE(eventually([&] {
        // A state that could not be fetched is null, and the list of failures may still be empty,
        // so both are checked before its first entry is read.
        const nlohmann::json state = browser.state();
        return !state.is_null() && !state["failures"].empty() &&
               state["failures"][0].get<std::string>().find("The bus is busy") == 0;
    }));
    const nlohmann::json state = browser.state();
    // Port 2 still shows as on although the bus cannot be read. The failure beside it names the
    // program that holds the bus and the time of the reading, so an old value is not taken for a
    // fresh one.
    EXPECT_EQ(state["outputs"][1]["state"], "on");
    EXPECT_THAT(state["failures"][0].get<std::string>(),
                AllOf(HasSubstr("veltrane-test-holder"), HasSubstr(": showing the reading of ")));
    EXPECT_EQ(controllerWrites(settledLog()), std::vector<std::string>());
    holder.reset();
    // Once the lock is free the failure has to go by itself, without a restart or a new login.
    EXPECT_TRUE(eventually([&] {
        const nlohmann::json after = browser.state();
        return !after.is_null() && after["failures"].empty();
    }));
}

// The watcher's rows go by the outputs' record, as veltrane_status's do: a
// port its state file says is off for a cycle, while the record shows no
// hold of the watcher's on it (the watcher killed in its off time, its
// owner's off since), is not watched.
TEST_F(VeltraneWebTest, TheWatchersRowsGoByTheRecord) {
    folder.file("watch.state", "port3.check = tcp 127.0.0.1:9\nport3.answering = no\nport3.failures = 0\n"
                               "port3.cycles_in_a_row = 1\nport3.cycles = 1\nport3.last_cycle = 2027-01-04T10:02:27Z\n"
                               "port3.gave_up = no\nport3.cycling = yes\nport3.until = 2027-01-04T10:02:33Z\n"
                               "port3.paused = no\n");
    // Both record entries carry the box's own boot ID, so they count as made since this boot. The
    // file ends its line with a newline, which would break the record's single line and is cut off
    // here.
    std::string boot = readFile(box.bootIdFile());
    boot = boot.substr(0, boot.find('\n'));
    const std::string record = box.recordFolder() + "/record";
    // The state file stays the same and only the record changes, so the different rows can come
    // from nothing but the record: first a hold left by the watcher, then a switch by the owner
    // with no hold.
    const struct {
        std::string entry, row;
    } cases[] = {
        {"by=watch at=2027-01-04T10:02:27Z boot=" + boot +
             " held_by=watch until=2027-01-04T10:02:33Z until_boot=1 pid=4242 give_back=4096:0",
         "not watched: off, 1 cycle"},
        {"by=owner at=2027-01-04T10:02:30Z boot=" + boot, "not watched: switched off by its owner, 1 cycle"},
    };
    auto web = serve();
    Browser browser(web->url);
    ASSERT_EQ(browser.logIn().status, 303);
    for (const auto& c : cases) {
        // The stream is a temporary, so the file is written and closed at the end of this
        // statement, before the polling starts. The server is already running and has to pick up
        // each new record.
        std::ofstream(record) << "port3 = counts=0:4096 " << c.entry << "\n";
        EXPECT_TRUE(eventually([&] {
            const nlohmann::json state = browser.state();
            return !state.is_null() && state["watch"].size() == 1 &&
                   state["watch"][0].get<std::string>().find(c.row) != std::string::npos;
        })) << c.row << "\n" << browser.state().dump();
    }
    // Nothing on the page's side may act on the hold in the record: the port is still off, as
    // SetUp left it.
    EXPECT_EQ(channel(2).mode, sim::ChannelState::Mode::FullOff);
}

TEST_F(VeltraneWebTest, AChangeMadeBesideItShowsWithoutAReload) {
    auto web = serve();
    Browser browser(web->url);
    ASSERT_EQ(browser.logIn().status, 303);
    ASSERT_EQ(browser.stateOf("port2"), "off");
    // Switched by another program, so the server gets no request that would tell it. The page must
    // show the change through its own readings.
    ASSERT_EQ(runCommand({program("veltrane_port"), "2", "on"}).status, 0);
    EXPECT_TRUE(eventually([&] { return browser.stateOf("port2") == "on"; }));
}

TEST_F(VeltraneWebTest, TheVoltageIsSampledAndItsDaySurvivesARestart) {
    inputCode(64000);  // 1 V at the converter: 7 V in
    {
        auto web = serve();
        Browser browser(web->url);
        ASSERT_EQ(browser.logIn().status, 303);
        const nlohmann::json state = browser.state();
        EXPECT_EQ(state["volts"], "7.00 V");
        EXPECT_THAT(state["plot"].get<std::string>(), HasSubstr("M288.0 "));
        // The first server is stopped and waited for within the block, so it has ended before the
        // second one opens the same history file.
        web->signal(SIGTERM);
        EXPECT_EQ(web->wait(), 0);
    }
    auto web = serve();
    Browser browser(web->url);
    ASSERT_EQ(browser.logIn().status, 303);
    // The first run's sample and the second's: two points of the day.
    const std::string plot = browser.state()["plot"];
    // In an SVG path each point here is a move (M) or a line (L), and the first one is a move.
    // Counting both gives 2 whether the second sample is joined to the first or starts a piece of
    // its own after a gap.
    EXPECT_EQ(std::count(plot.begin(), plot.end(), 'M') + std::count(plot.begin(), plot.end(), 'L'), 2) << plot;
    // The file holds one line for each sample, so the second run added to it and did not begin it
    // anew.
    EXPECT_EQ(lines(readFile(folder.path() + "/voltage.history")).size(), 2u);
}

TEST_F(VeltraneWebTest, ServesHttpsWithTheBoxsOwnCertificateAndSecureCookies) {
    const std::string tls = "tls_cert_file = " + folder.path() + "/certificate.pem\ntls_key_file = " + folder.path() +
                            "/key.pem\n";
    // The program takes both paths from the configuration, so the files are made just where the
    // server started below will look for them.
    const ProgramRun made = runCommand({program("veltrane_web"), "--config", config(tls), "--make-certificate"});
    ASSERT_EQ(made.status, 0) << made.out;
    EXPECT_THAT(made.out, HasSubstr("Made a certificate for "));
    // A second call must leave the files alone, or a browser that had accepted the certificate
    // would be faced with a new one.
    EXPECT_EQ(runCommand({program("veltrane_web"), "--config", config(tls), "--make-certificate"}).out,
              "Kept: " + folder.path() + "/certificate.pem and " + folder.path() + "/key.pem (remove both for a new one)\n");
    const ProgramRun fingerprint = runCommand({program("veltrane_web"), "--config", config(tls), "--fingerprint"});
    EXPECT_EQ(fingerprint.status, 0);
    // A SHA-256 digest has 32 bytes: 31 pairs of hex digits with a colon after each, then the last
    // pair without one.
    EXPECT_TRUE(std::regex_search(fingerprint.out, std::regex("SHA-256 fingerprint of .*: ([0-9A-F]{2}:){31}[0-9A-F]{2}\n")))
        << fingerprint.out;

    auto web = serve(tls);
    ASSERT_EQ(web->url.rfind("https://", 0), 0u) << web->output();
    Browser browser(web->url);
    const Reply in = browser.logIn();
    ASSERT_EQ(in.status, 303) << in.body;
    // Browsers accept a cookie with the __Host- prefix only if it is Secure, has the path / and
    // names no domain. Over plain HTTP the server leaves out both the prefix and the flag, as the
    // login test shows.
    EXPECT_THAT(in.header("set-cookie"), AllOf(HasSubstr("__Host-veltrane_session="), HasSubstr("; Secure")));
    EXPECT_THAT(readFile(folder.path() + "/certificate.pem"), HasSubstr(in.certificate.substr(0, 200)));
    EXPECT_EQ(browser.switchOutput("output=port1&action=on").status, 200);
    EXPECT_EQ(channel(0).mode, sim::ChannelState::Mode::FullOn);
    // Plain HTTP on the HTTPS port gets nothing.
    Browser plain("http" + web->url.substr(5));
    // Dropping the five letters of "https" keeps the rest of the address, so the request goes to
    // the same port without TLS. A failed transfer has status 0, so this holds for a closed
    // connection as well as for an error answer.
    EXPECT_NE(plain.ask("GET", "/").status, 200);
}

TEST_F(VeltraneWebTest, PingsTheWatchdogWhileItServes) {
    NotifySocket notify;
    ASSERT_TRUE(notify.ok());
    // Pings every 0.2 s, half of this; the server takes its environment at its start.
    ::setenv("NOTIFY_SOCKET", notify.address().c_str(), 1);
    ::setenv("WATCHDOG_USEC", "400000", 1);
    // The variables are set only around the start and removed straight after, so the programs run
    // later in this process do not inherit them.
    auto web = serve();
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    Browser browser(web->url);
    ASSERT_EQ(browser.logIn().status, 303);
    // Pings already sent by now are left out of the count. At 0.2 s apart the next three take
    // about 0.6 s, well within the patience.
    const size_t before = notify.pings();
    EXPECT_TRUE(eventually([&] { return notify.pings() >= before + 3; }));
    EXPECT_EQ(browser.switchOutput("output=port1&action=on").status, 200);
}

TEST_F(VeltraneWebTest, RefusesToStartWithoutAPasswordOrWithAFaultyConfiguration) {
    ::unlink((folder.path() + "/password").c_str());
    // SetUp has stored a password, so the file is removed first. config() still names it, and the
    // refusal tells that path and that it is missing.
    const ProgramRun none = runCommand({program("veltrane_web"), "--config", config()});
    EXPECT_EQ(none.status, 255);
    EXPECT_EQ(none.out, "No password is set for the page (" + folder.path() +
                            "/password: missing): set one with veltrane_web --set-password\n");
    struct Case {
        const char* text;
        const char* reason;
    };
    const Case cases[] = {
        {"listen = 8443\n", ":1: listen \"8443\" is not ADDRESS:PORT"},
        {"listen = localhost:8443\n", ":1: listen \"localhost:8443\" is not ADDRESS:PORT"},
        {"listen = [::1]:70000\n", ":1: listen \"[::1]:70000\": the port is not a whole number from 0 to 65535"},
        {"tls_cert_file = /x.pem\n", ":1: tls_cert_file needs tls_key_file"},
        {"colour = blue\n", ":1: unknown key colour"},
        {"history_file =\n", ":1: history_file has no value"},
    };
    for (const Case& c : cases) {
        // With --check the program ends by itself instead of serving, so a fault that went
        // unnoticed would show as a wrong status and not as a test that hangs.
        const ProgramRun run = runCommand({program("veltrane_web"), "--config", folder.file("bad.conf", c.text), "--check"});
        EXPECT_EQ(run.status, 255) << c.text;
        EXPECT_THAT(run.out, HasSubstr(c.reason)) << c.text;
    }
    // "short" has 5 characters and the least is 8, so it is refused before it can become the
    // password.
    const ProgramRun shortOne = setPassword("short");
    EXPECT_EQ(shortOne.status, 255);
    EXPECT_THAT(shortOne.out, HasSubstr("The password must be 8 to 1024 characters"));
    // Two modes in one command are refused as well: --check and --fingerprint do not go together.
    EXPECT_EQ(runCommand({program("veltrane_web"), "--check", "--fingerprint"}).status, 255);
}

}  // namespace
