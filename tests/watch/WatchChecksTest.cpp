// The ping and HTTP checks against devices of the test's own: a small HTTP
// server on loopback, and 127.0.0.1 in a network namespace of the test's
// own whose loopback goes down.
#include "WatchTest.h"

#include <signal.h>

#include <filesystem>

using ::testing::HasSubstr;

TEST_F(WatchTest, HttpCheckCyclesOnAStatusOf400OrMore) {
    HttpServer camera;
    const std::string check = "http http://127.0.0.1:" + std::to_string(camera.port()) + "/status";
    camera.answerWith(302);  // a redirect is an answer
    auto watcher = watch(config("watch.camera = " + check), "port1 = camera\n");
    ASSERT_TRUE(stateComes("port1.answering = yes")) << watcher->output();

    camera.answerWith(503);
    ASSERT_TRUE(watcher->waitForLine("port 1 (camera): " + check + ": HTTP status 503")) << watcher->output();
    ASSERT_TRUE(watcher->waitForLine("port 1 (camera): no answer from " + check + " for 2 checks: power-cycling it"))
        << watcher->output();
    ASSERT_TRUE(watcher->waitForLine("port 1 (camera): on again after 1 s off")) << watcher->output();
    camera.answerWith(200);
    ASSERT_TRUE(watcher->waitForLine("port 1 (camera): " + check + " answers again after 1 cycle")) << watcher->output();
    EXPECT_EQ(port(1), ChannelState::Mode::FullOn);
    watcher->signal(SIGTERM);
    EXPECT_EQ(watcher->wait(), 0);
}

// The watcher runs as the namespace's root, which can bring its loopback
// down. With the namespace's net.ipv4.ping_group_range opened it pings
// through an unprivileged ICMP socket; left as it is ("1 0", no group), it
// falls back to a raw one, which CAP_NET_RAW in the namespace allows.
TEST_F(WatchTest, PingCheckCyclesOnceTheLoopbackGoesDown) {
    if (runCommand(unshared({"--net"}, {"ip", "link", "set", "lo", "up"})).status != 0)
        GTEST_SKIP() << "cannot make a network namespace of the test's own (unshare --map-root-user --net): "
                        "unprivileged user namespaces are off, or ip is missing";
    for (const std::string socket : {"unprivileged", "raw"}) {
        const std::string down = folder.path() + "/down";
        std::filesystem::remove(down);
        const std::string path = config("watch.2 = ping 127.0.0.1");
        std::string script = "ip link set lo up || exit 1; ";
        if (socket == "unprivileged") script += "echo '0 0' > /proc/sys/net/ipv4/ping_group_range || exit 1; ";
        script += "(until [ -e " + down + " ]; do sleep 0.1; done; ip link set lo down) & exec";
        for (const std::string& arg : watchArgs(path)) script += " " + arg;
        RunningProgram watcher(unshared({"--net"}, {"sh", "-c", script}));
        ASSERT_TRUE(stateComes("port2.answering = yes")) << socket << "\n" << watcher.output();

        std::ofstream(down).put('\n');
        ASSERT_TRUE(watcher.waitForLine("port 2: ping 127.0.0.1: no answer in 1 s")) << watcher.output();
        ASSERT_TRUE(watcher.waitForLine("port 2: no answer from ping 127.0.0.1 for 2 checks: power-cycling it"))
            << watcher.output();
        ASSERT_TRUE(watcher.waitForLine("port 2: on again after 1 s off")) << watcher.output();
        watcher.signal(SIGTERM);
        EXPECT_EQ(watcher.wait(), 0) << socket;
        EXPECT_EQ(port(2), ChannelState::Mode::FullOn);
        std::filesystem::remove(statePath());
    }
}
