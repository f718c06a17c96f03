// The bridge publishing to a mosquitto broker: the status it keeps and the one a dead bridge
// leaves, and the broker password, which only a file or the environment may give.
#include <csignal>
#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "LoopbackClient.h"
#include "MqttBroker.h"
#include "ScratchDir.h"
#include "Waiting.h"

namespace qv {
namespace {

using test::ChildProcess;
using test::MqttBroker;
using test::MqttSubscriber;

// Runs the real bridge as a child process and judges it from outside, by its exit status, its
// output and what a separate subscriber receives from the broker. A skip in SetUp keeps GoogleTest
// from running the test body, so neither test starts on a machine without mosquitto.
class BridgeMqttTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (test::MosquittoPath().empty())
            GTEST_SKIP() << "the mosquitto broker is not installed (scripts/install-deps.sh installs it)";
    }
    test::ScratchDir m_folder;
};

TEST_F(BridgeMqttTest, KilledBridgeTurnsStatusOfflineThroughItsLastWill)
{
    // The -c option creates the password file and -b takes the password from the arguments, so
    // nothing is prompted for. It has to finish before the broker starts, which is given this file
    // in its configuration.
    ChildProcess passwd("/usr/bin/mosquitto_passwd", {"-b", "-c", m_folder / "passwords", "bridge", "pw from file"});
    ASSERT_EQ(passwd.Finish(), 0) << passwd.err;
    MqttBroker broker(m_folder.Path(), "password_file " + (m_folder / "passwords") + "\n");
    ASSERT_TRUE(broker.Start()) << broker.Log();
    // The subscriber is ready before the bridge starts, so it is connected for both the online
    // status and the will.
    MqttSubscriber subscriber(broker.Port(), "site/#", 1);
    ASSERT_TRUE(subscriber.Ready());
    // The file ends in a line break that is not part of the password registered with the broker.
    test::WriteFile(m_folder / "password", "pw from file\n");

    const std::vector<std::string> args = {"--config-dir",
                                           m_folder / "app",
                                           "--no-source",
                                           "--port",
                                           std::to_string(test::PickFreePort()),
                                           "--mqtt-host",
                                           "127.0.0.1",
                                           "--mqtt-port",
                                           std::to_string(broker.Port()),
                                           "--mqtt-prefix",
                                           "site",
                                           "--mqtt-user",
                                           "bridge",
                                           "--mqtt-password-file",
                                           m_folder / "password"};
    // The file wins over the environment.
    ChildProcess bridge(QV_BRIDGE_PATH, args, "", {{"QUORVELLINE_MQTT_PASSWORD", "wrong"}});
    // Liveness is the first line; the second says what the source does, here nothing.
    std::string status;
    ASSERT_TRUE(test::WaitFor(
        [&] {
            // Only the newest status counts. The list is empty until the first one arrives, and
            // back() must not be called on it then.
            const std::vector<test::ReceivedMessage> got = subscriber.MessagesUnder("site/status");
            status = got.empty() ? std::string() : got.back().payload;
            return status.substr(0, status.find('\n')) == "online";
        },
        10000))
        << bridge.err;
    // The status was captured by reference, so it still holds the message that ended the wait, now
    // compared whole.
    EXPECT_EQ(status, "online\nsource: stopped");
    // SIGKILL cannot be caught, so the bridge has no chance to publish anything itself; the
    // offline status has to come from the broker, which sends the will when the connection drops.
    bridge.Signal(SIGKILL);
    bridge.Finish();
    EXPECT_TRUE(subscriber.WaitFor("site/status", "offline")) << broker.Log();
    EXPECT_EQ(bridge.err.find("pw from file"), std::string::npos);
    EXPECT_EQ(bridge.out.find("pw from file"), std::string::npos);
}

TEST_F(BridgeMqttTest, PasswordNeverTakenFromTheCommandLine)
{
    ChildProcess bridge(QV_BRIDGE_PATH, {"--no-source", "--mqtt-host", "127.0.0.1", "--mqtt-password", "secret"});
    // The bridge must end by itself with status 2, and its error has to name the option to use
    // instead without repeating the value it was given.
    EXPECT_EQ(bridge.Finish(), 2);
    EXPECT_NE(bridge.err.find("--mqtt-password-file"), std::string::npos) << bridge.err;
    EXPECT_EQ(bridge.err.find("secret"), std::string::npos) << bridge.err;
}

}  // namespace
}  // namespace qv
