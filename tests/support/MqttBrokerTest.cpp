// The tests' own broker: found where Debian installs it, and a start that
// fails says why.
#include "MqttBroker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

using ::testing::HasSubstr;

// An ordinary user's PATH on Debian has no /usr/sbin, where mosquitto is.
TEST(MqttBrokerTest, StartsWithAPathOfTheUsersFolders) {
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
    std::optional<MqttBroker> broker;
    broker.emplace();
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(broker->error(), "");
    EXPECT_GT(broker->pid(), 0);
}

TEST(MqttBrokerTest, AStartThatFailsSaysWhy) {
    MqttBroker broker;
    ASSERT_EQ(broker.error(), "");
    broker.stop();
    // Someone else takes its plain port meanwhile.
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(broker.port()));
    const int reuse = 1;
    ::setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    EXPECT_FALSE(broker.start());
    ::close(taken);
    EXPECT_THAT(broker.error(), HasSubstr("mosquitto did not start (exit status "));
    EXPECT_THAT(broker.error(), HasSubstr("Address already in use"));
}
