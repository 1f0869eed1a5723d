// Benchmark of veltrane_web on the simulated box, over HTTPS on loopback.
//
// - A click's latency: from the page's script sending a switch (a POST on
//   a connection already open, as a browser keeps one) to the last of the
//   chip's four register writes, beside veltrane_port's own run from its
//   start to the same write; the median of many.
// - The idle server, nobody on the page: its CPU time a minute and its
//   wake-ups; then with the page open, polled every second as its script
//   does; its RSS while it serves (the peak at the start, or the resident
//   set after all of it) and its peak, which a login's yescrypt check
//   raises by 16 MiB for a moment.
//
// The simulated box is this process's own, so each write's time comes from
// the same clock as the start. Figures are shown against their goals and
// never fail the run: the exit status is 0 once everything ran.
#include "BenchStart.h"
#include "ProcessUsage.h"
#include "WriteClock.h"
#include "common/BoxWiring.h"
#include "sim/Launch.h"
#include "sim/SimulatedBox.h"
#include "support/ScratchFolder.h"
#include "support/Signals.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

constexpr double IDLE_CPU_GOAL_S_PER_MINUTE = 0.1;
constexpr double RSS_GOAL_MIB = 8.0;
constexpr const char* PASSWORD = "a bench's password";

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

size_t collect(char* data, size_t size, size_t count, void* into) {
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
}

// The page's side: one connection kept open, its cookie and CSRF token.
class Page {
public:
    explicit Page(std::string base) : base_(std::move(base)), curl_(curl_easy_init()) {
        curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, "");
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
        headers_ = curl_slist_append(headers_, ("Origin: " + base_).c_str());
        headers_ = curl_slist_append(headers_, "Accept: application/json");
    }
    ~Page() {
        curl_slist_free_all(headers_);
        curl_easy_cleanup(curl_);
    }
    long ask(const std::string& path, const std::string* form = nullptr) {
        body_.clear();
        const std::string url = base_ + path;
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        if (form != nullptr) {
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, form->c_str());
        } else {
            curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
        }
        long status = 0;
        if (curl_easy_perform(curl_) == CURLE_OK) curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }
    bool logIn() {
        const std::string form = "password=a+bench%27s+password";
        if (ask("/login", &form) != 303) return false;
        ask("/");
        std::smatch found;
        if (!std::regex_search(body_, found, std::regex("name=\"csrf\" value=\"([0-9a-f]+)\""))) return false;
        csrf_ = found[1];
        return true;
    }
    const std::string& csrf() const { return csrf_; }

private:
    std::string base_;
    CURL* curl_;
    curl_slist* headers_ = nullptr;
    std::string body_;
    std::string csrf_;
};

std::string serverUrl(const std::string& log) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        std::ifstream in(log);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::smatch found;
        if (std::regex_search(text, found, std::regex("serving (https://127\\.0\\.0\\.1:[0-9]+)"))) return found[1];
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
}

void showIdle(const char* what, const Usage& before, const Usage& after, int seconds) {
    const double minutes = seconds / 60.0;
    const double cpu = (after.cpuSeconds - before.cpuSeconds) / minutes;
    std::printf("  %-52s %7.3f s   (goal under %.1f s: %s)\n", what, cpu, IDLE_CPU_GOAL_S_PER_MINUTE,
                cpu < IDLE_CPU_GOAL_S_PER_MINUTE ? "met" : "NOT MET");
    std::printf("  %-52s %7.0f\n", "  wake-ups a minute", static_cast<double>(after.wakeups - before.wakeups) / minutes);
}

}  // namespace

int main(int argc, char** argv) {
    int clicks = 200;
    int idleSeconds = 60;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--short") == 0) {
            clicks = 20;
            idleSeconds = 12;
        } else {
            std::fprintf(stderr, "usage: veltrane_web_bench [--short]\n");
            return 2;
        }
    }
    const std::string bin = startBench(argv);
    sim::SimulatedBox box;
    const sim::LaunchOptions quiet = quietOptions();
    bootBox(box, bin, "0:0:0:0:0:0\n", quiet);

    ScratchFolder folder;
    const std::string f = folder.path();
    const std::string config =
        folder.file("web.conf", "listen = 127.0.0.1:0\ntls_cert_file = " + f + "/certificate.pem\ntls_key_file = " + f +
                                    "/key.pem\npassword_file = " + f + "/password\nhistory_file = " + f +
                                    "/voltage.history\nguard_state = " + f + "/guard.state\nwatch_state = " + f +
                                    "/watch.state\n");
    if (sim::Launch({bin + "/veltrane_web", "--config", config, "--make-certificate"}, quiet).wait() != 0)
        fail("--make-certificate failed");
    if (sim::Launch({"/bin/sh", "-c", "printf '%s\\n' \"$1\" | \"$2\" --config \"$3\" --set-password", "sh", PASSWORD,
                     bin + "/veltrane_web", config},
                    quiet)
            .wait() != 0)
        fail("--set-password failed");
    const int logFd = ::open((f + "/web.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    sim::LaunchOptions logged = quiet;
    logged.stdoutFd = logFd;
    sim::Launch server({bin + "/veltrane_web", "--config", config}, logged);
    const std::string url = serverUrl(f + "/web.log");
    if (url.empty()) fail("veltrane_web did not start");
    std::printf("veltrane_web benchmark, programs from %s\n", bin.c_str());

    const Usage started = usageOf(server.pid());
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::vector<double> fromClick;
    std::vector<double> fromPort;
    {
        Page page(url);
        if (!page.logIn()) fail("cannot log in");
        bench::WriteClock writes(box);
        Clock::time_point done;
        for (int i = 0; i < clicks; ++i) {
            const std::string form =
                "csrf=" + page.csrf() + "&output=port1&action=" + (i % 2 == 0 ? "on" : "off");
            writes.clear();
            const Clock::time_point clicked = Clock::now();
            if (page.ask("/switch", &form) != 200 || !writes.nth(4, done)) fail("a switch from the page did not reach the chip");
            fromClick.push_back(Milliseconds(done - clicked).count());

            fromPort.push_back(bench::portSwitchMilliseconds(writes, bin, i % 2 == 0, quiet));
        }
    }
    std::printf("A switch's latency, %d switches each: start to the chip's fourth register write\n", clicks);
    std::printf("  %-52s median %7.3f ms  (%.2f of veltrane_port's)\n", "the page's POST, on an open connection",
                median(fromClick), median(fromClick) / median(fromPort));
    std::printf("  %-52s median %7.3f ms\n", "veltrane_port 3 on started", median(fromPort));

    std::printf("The server over %d s each\n", idleSeconds);
    Usage before = usageOf(server.pid());
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    Usage after = usageOf(server.pid());
    showIdle("nobody on the page: CPU time a minute", before, after, idleSeconds);
    {
        Page page(url);
        if (!page.logIn()) fail("cannot log in");
        before = usageOf(server.pid());
        for (int second = 0; second < idleSeconds; ++second) {
            page.ask("/state");
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        after = usageOf(server.pid());
    }
    const double cpu = (after.cpuSeconds - before.cpuSeconds) / (idleSeconds / 60.0);
    std::printf("  %-52s %7.3f s\n", "the page open, polled every second: CPU time a minute", cpu);
    // The password's check takes yescrypt's 16 MiB for a moment; they are
    // given back at once, and the peak says so.
    const long serving = std::max(started.peakKib, after.residentKib);
    std::printf("  %-52s %7.2f MiB (goal at most %.0f MiB: %s)\n", "RSS serving, umockdev's preload included",
                mib(serving), RSS_GOAL_MIB, mib(serving) <= RSS_GOAL_MIB ? "met" : "NOT MET");
    std::printf("  %-52s %7.2f MiB\n", "peak RSS, a login's yescrypt check included", mib(after.peakKib));
    curl_global_cleanup();
    signalProcess(server.pid(), SIGTERM);
    server.wait();
    ::close(logFd);
    return 0;
}
