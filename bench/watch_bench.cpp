// Benchmark of veltrane_watch on the simulated box: four ports watched
// every 30 s against devices of its own on loopback that all answer, once
// by TCP checks and pings, once with an HTTP check among them, which loads
// libcurl. Over an idle stretch it shows the watcher's CPU time a minute,
// its wake-ups and its peak RSS against their goals; the figures never fail
// the run: the exit status is 0 once everything ran.
#include "BenchStart.h"
#include "ProcessUsage.h"
#include "sim/Launch.h"
#include "sim/SimulatedBox.h"
#include "support/LoopbackServers.h"
#include "support/ScratchFolder.h"
#include "support/Signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr double IDLE_CPU_GOAL_S_PER_MINUTE = 0.1;
constexpr double RSS_GOAL_MIB = 6.0;
constexpr int CHECKED_PORTS = 4;

// Whether the state file shows every watched port answering, within a minute.
bool allAnswering(const std::string& state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        std::FILE* file = std::fopen(state.c_str(), "r");
        int answering = 0;
        char line[256];
        while (file && std::fgets(line, sizeof line, file))
            if (std::strstr(line, ".answering = yes")) ++answering;
        if (file) std::fclose(file);
        if (answering == CHECKED_PORTS) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The watcher left alone for idleSeconds once every device has answered.
void idleRun(const std::string& bin, const sim::LaunchOptions& quiet, int idleSeconds, const char* checks,
             const std::string& watched) {
    ScratchFolder folder;
    const std::string config = folder.file("watch.conf", watched);
    const std::string state = folder.path() + "/watch.state";
    sim::Launch watcher({bin + "/veltrane_watch", "--config", config, "--state", state}, quiet);
    if (!allAnswering(state)) {
        signalProcess(watcher.pid(), SIGTERM);
        fail(std::string("not every watched device answered with ") + checks +
             " (a ping needs net.ipv4.ping_group_range or CAP_NET_RAW)");
    }
    const Usage before = usageOf(watcher.pid());
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const Usage after = usageOf(watcher.pid());
    signalProcess(watcher.pid(), SIGTERM);
    watcher.wait();

    const double minutes = idleSeconds / 60.0;
    const double cpu = (after.cpuSeconds - before.cpuSeconds) / minutes;
    std::printf("%d ports checked every 30 s (%s), %d s idle\n", CHECKED_PORTS, checks, idleSeconds);
    std::printf("  %-52s %7.3f s   (goal under %.1f s: %s)\n", "CPU time a minute", cpu, IDLE_CPU_GOAL_S_PER_MINUTE,
                cpu < IDLE_CPU_GOAL_S_PER_MINUTE ? "met" : "NOT MET");
    std::printf("  %-52s %7.0f\n", "wake-ups a minute",
                static_cast<double>(after.wakeups - before.wakeups) / minutes);
    std::printf("  %-52s %7.2f MiB (goal at most %.0f MiB: %s)\n", "peak RSS, umockdev's preload included",
                mib(after.peakKib), RSS_GOAL_MIB, mib(after.peakKib) <= RSS_GOAL_MIB ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
    int idleSeconds = 120;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--short") == 0) {
            idleSeconds = 31;
        } else {
            std::fprintf(stderr, "usage: veltrane_watch_bench [--short]\n");
            return 2;
        }
    }
    const std::string bin = startBench(argv);
    sim::SimulatedBox box;
    const sim::LaunchOptions quiet = quietOptions();
    bootBox(box, bin, "1:1:1:1:0:0\n", quiet);
    std::printf("veltrane_watch benchmark, programs from %s\n", bin.c_str());

    TcpListener ssh;
    TcpListener modem;
    HttpServer camera;
    const std::string tcp = "tcp 127.0.0.1:";
    idleRun(bin, quiet, idleSeconds, "2 tcp, 2 ping",
            "watch.1 = " + tcp + std::to_string(ssh.port()) + "\nwatch.2 = " + tcp + std::to_string(modem.port()) +
                "\nwatch.3 = ping 127.0.0.1\nwatch.4 = ping ::1\n");
    idleRun(bin, quiet, idleSeconds, "2 tcp, http, ping",
            "watch.1 = " + tcp + std::to_string(ssh.port()) + "\nwatch.2 = " + tcp + std::to_string(modem.port()) +
                "\nwatch.3 = http http://127.0.0.1:" + std::to_string(camera.port()) + "/\nwatch.4 = ping 127.0.0.1\n");
    return 0;
}
