// veltrane_web: the box on a phone. An HTTPS server for the owner alone,
// one password, the outputs with their switches, the input voltage over
// the day, the guard and the watcher; started by systemd (Type=notify).
// One thread serves the requests, the bus, the samples and the watchdog in
// turn; a stop request arrives through the daemon's descriptor between two
// of them, so a switch that has begun is finished.
#include "Certificate.h"
#include "Password.h"
#include "WebConfig.h"
#include "WebServer.h"
#include "common/CommandLine.h"
#include "common/Daemon.h"
#include "common/OutputLine.h"
#include "common/OutputNames.h"
#include "common/ProgramStart.h"
#include "common/SafeText.h"
#include "common/Version.h"

#include <gnutls/gnutls.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace {

// The first key is a character (99 in ASCII); the rest start at 256, above any unsigned char
// value, so none of them can equal a letter's key.
constexpr int CONFIG = 'c';
constexpr int CHECK = 256;
constexpr int FINGERPRINT = 257;
constexpr int SET_PASSWORD = 258;
constexpr int MAKE_CERTIFICATE = 259;

// The options are spelled out here by hand and again in main's option table and refusals, so a new
// or renamed one has to change in each.
const CommandLineProgram PROGRAM = {
    "veltrane_web",
    "Usage: veltrane_web [--config FILE] [--check | --fingerprint | --set-password | --make-certificate]\n"
    "   serves the box's page over HTTPS, as the configuration says\n"
    "   --config FILE       reads FILE instead of /etc/veltrane-web.conf\n"
    "   --check             reads the configuration, says what it would serve and exits,\n"
    "                       touching neither the network nor the bus\n"
    "   --fingerprint       prints the SHA-256 fingerprint of the certificate, to check\n"
    "                       against the browser's warning\n"
    "   --set-password      sets the page's password: twice from a terminal, or one line\n"
    "                       from standard input; every session ends\n"
    "   --make-certificate  makes the box's own self-signed certificate and key where\n"
    "                       the configuration names them, unless they exist\n"
    "   --help, -h          this text\n"
    "   --version           the program's version\n",
    stdout,
    -1,
};

// What one run does. Serve has no option of its own: it is what remains when no task is asked for.
enum class Task { Serve, Check, Fingerprint, SetPassword, MakeCertificate };

// Stops at the first thing that fails and returns -1, so the closing "is fine" line appears only
// when names, password and, unless plain, certificate could all be read. It creates neither a
// Daemon nor a WebServer.
int check(const std::string& path, const WebConfig& config) {
    OutputNames names;
    std::string reason;
    if (!loadOutputNames(names, reason)) {
        sayLine(reason);
        return -1;
    }
    for (const std::string& line : describeWebConfig(config)) sayLine(line);
    if (names.any()) sayLine("names: " + names.list());
    std::string hash;
    FileStamp stamp;
    if (!loadPasswordHash(config.passwordFile, hash, stamp, reason)) {
        sayLine(config.passwordFile + ": " + reason + ": set a password with veltrane_web --set-password");
        return -1;
    }
    // Plain serving does without a certificate, so a missing one is no failure then.
    if (!config.plain) {
        std::string fingerprint;
        if (!certificateFingerprint(config.tlsCertFile, fingerprint, reason)) {
            sayLine(reason);
            return -1;
        }
        sayLine("SHA-256 fingerprint: " + fingerprint);
    }
    sayLine(path + " is fine");
    return 0;
}

// Either file alone is enough to keep both paths as they are, so a key is never overwritten
// because its certificate is missing. Keeping returns 0, so the command can be repeated without
// harm.
int makeCertificateOnce(const WebConfig& config) {
    if (access(config.tlsCertFile.c_str(), F_OK) == 0 || access(config.tlsKeyFile.c_str(), F_OK) == 0) {
        sayLine("Kept: " + config.tlsCertFile + " and " + config.tlsKeyFile + " (remove both for a new one)");
        return 0;
    }
    // The initialiser fills the rest of the array with zeros, and gethostname is given 255 of the
    // 256 bytes. A name cut off at 255 bytes, which may come without its terminator, still ends at
    // the last zero.
    char host[256] = "veltrane";
    if (gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "veltrane");
    const std::string failure = makeCertificate(config.tlsCertFile, config.tlsKeyFile, host);
    if (!failure.empty()) {
        sayLine(failure);
        return -1;
    }
    std::string fingerprint;
    std::string unread;  // the certificate was just made
    certificateFingerprint(config.tlsCertFile, fingerprint, unread);
    sayLine("Made a certificate for " + safe::text(host) + " in " + config.tlsCertFile + ", SHA-256 fingerprint " +
            fingerprint);
    return 0;
}

// Runs until a stop request or a failed poll. The daemon is declared before the server and so is
// destroyed after it.
int serve(const std::string& path, const WebConfig& config) {
    Daemon daemon;
    if (!daemon.failure().empty()) {
        sayLine(daemon.failure());
        return -1;
    }
    WebServer server(config);
    const std::string failure = server.start();
    if (!failure.empty()) {
        sayLine(failure);
        return -1;
    }
    sayLine(std::string("veltrane_web ") + VELTRANE_VERSION + " serving " + serviceUrl(config, server.port()) +
            ", configuration " + path);
    // Said only after start() has succeeded: with Type=notify, systemd counts the service as
    // started from here, and a failed start has already returned -1.
    daemon.ready();
    int status = 0;
    for (int stop = 0; stop == 0;) {
        const auto now = SteadyClock::now();
        daemon.keepAlive(now);
        // The server's wait becomes a point in time, for example 5000 ms becomes now plus 5 s. The
        // poll's timeout is worked out from a second clock reading, so time spent in between is
        // not waited again.
        const auto due = daemon.wake(now + std::chrono::milliseconds(server.timeoutMs()));
        pollfd fds[2] = {{server.descriptor(), POLLIN, 0}, {daemon.signals(), POLLIN, 0}};
        // An interrupted poll is no failure: revents were set to 0 for this pass, so no stop is
        // seen and the loop goes on.
        if (poll(fds, 2, millisecondsUntil(due, SteadyClock::now())) < 0 && errno != EINTR) {
            sayLine(std::string("Cannot wait for requests: ") + std::strerror(errno));
            status = -1;
            break;
        }
        if ((fds[1].revents & POLLIN) != 0) stop = daemon.takeStop();
        // Runs after a timeout too, not just for a request, because samples and cycles' ends fall
        // due without one. Once a stop is taken, nothing new is begun.
        if (stop == 0) server.run();
    }
    // A failed poll comes through here as well, so outputs in a cycle's off time are switched on
    // again before the -1 is returned.
    daemon.stopping();
    server.stop();
    sayLine("Stopped");
    return status;
}

}  // namespace

// The whole command line is read before the configuration, so --config may follow the task, as in
// "--check --config FILE". A returned -1 reaches the shell as 255.
int main(int argc, char** argv) {
    if (startProgram() != 0) return -1;
    std::string configPath = WEB_CONFIG_PATH;
    Task task = Task::Serve;
    int tasks = 0;
    // A repeated --config replaces the earlier one, while every task option is counted: even
    // "--check --check" makes 2 and is refused below.
    const auto onOption = [&](int key, const char* value) -> std::optional<int> {
        if (key == CONFIG) {
            configPath = value;
            return std::nullopt;
        }
        ++tasks;
        // The last branch takes any key not named before it, so a new task needs its own case here
        // or it would make a certificate.
        task = key == CHECK         ? Task::Check
               : key == FINGERPRINT ? Task::Fingerprint
               : key == SET_PASSWORD ? Task::SetPassword
                                     : Task::MakeCertificate;
        return std::nullopt;
    };
    std::vector<std::string> operands;
    if (const auto status = parseCommandLine(argc, argv, PROGRAM,
                                             {{"config", CONFIG, OptionValue::Required},
                                              {"check", CHECK, OptionValue::None},
                                              {"fingerprint", FINGERPRINT, OptionValue::None},
                                              {"set-password", SET_PASSWORD, OptionValue::None},
                                              {"make-certificate", MAKE_CERTIFICATE, OptionValue::None}},
                                             onOption, operands))
        return *status;
    if (!operands.empty())
        return refuseCommandLine(PROGRAM, "Unknown argument \"" + safe::text(operands.front()) +
                                              "\": give --config FILE and at most one of the other options");
    if (tasks > 1)
        return refuseCommandLine(PROGRAM, "Give at most one of --check, --fingerprint, --set-password and --make-certificate");

    // WebServer holds a reference to this object, so it must outlive serve().
    WebConfig config;
    std::string reason;
    if (!loadWebConfig(configPath, config, reason)) {
        sayLine(reason);
        return -1;
    }
    if (gnutls_global_init() != 0) {
        sayLine("Cannot start GnuTLS");
        return -1;
    }
    int status = 0;
    // The cases set status and break instead of returning, so that gnutls_global_deinit() below is
    // reached. By then serve() has destroyed its server.
    switch (task) {
    case Task::Check: status = check(configPath, config); break;
    case Task::SetPassword: status = setPassword(config.passwordFile); break;
    case Task::MakeCertificate: status = makeCertificateOnce(config); break;
    // The braces keep these variables out of the next case, as a jump to Serve may not pass their
    // initialisation.
    case Task::Fingerprint: {
        std::string fingerprint;
        const bool read = certificateFingerprint(config.tlsCertFile, fingerprint, reason);
        sayLine(read ? "SHA-256 fingerprint of " + config.tlsCertFile + ": " + fingerprint : reason);
        status = read ? 0 : -1;
        break;
    }
    case Task::Serve: status = serve(configPath, config); break;
    }
    gnutls_global_deinit();
    return status;
}
