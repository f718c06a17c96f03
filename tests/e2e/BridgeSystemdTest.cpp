// quorvelline-bridge started as systemd starts a Type=notify service: READY=1 comes once a client
// can connect, the status follows the clients, the watchdog is fed, and STOPPING=1 ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "ChildProcess.h"
#include "LoopbackClient.h"
#include "NotifyListener.h"
#include "ScratchDir.h"
#include "Waiting.h"

namespace qv {
namespace {

using test::LinesStartingWith;
using test::LoopbackClient;

constexpr int kWaitMs = 10000;
constexpr const char* kConnect = "CONNECT Quorvelline/1.0\r\nSourceTypeName: Soyal\r\n\r\n";

TEST(BridgeSystemd, ReadyOnceListeningThenStatusAndWatchdogUntilStopping)
{
    test::ScratchDir scratch;
    ASSERT_EQ(mkdir((scratch / "soyal").c_str(), 0700), 0);
    test::NotifyListener listener(scratch / "notify");
    ASSERT_TRUE(listener.Bound());
    const std::vector<test::EnvChange> env = {
        {"NOTIFY_SOCKET", listener.Path()}, {"WATCHDOG_USEC", "2000000"}, {"WATCHDOG_PID", std::nullopt}};

    // Another program may take the picked port before the bridge binds it: then no READY comes,
    // and the bridge is started again on another port.
    std::unique_ptr<test::ChildProcess> bridge;
    uint16_t port = 0;
    std::vector<std::string> seen;
    for (int attempt = 0; attempt < 5 && seen.empty(); ++attempt) {
        port = test::PickFreePort();
        bridge = std::make_unique<test::ChildProcess>(QV_BRIDGE_PATH,
                                                      std::vector<std::string>{"--config-dir", scratch / "app",
                                                                               "--soyal-folder", scratch / "soyal",
                                                                               "--port", std::to_string(port)},
                                                      "", env);
        if (listener.WaitForLine("READY=1", kWaitMs, &seen).empty()) {
            // Another program took the picked port before the bridge bound it: another port.
            bridge->Finish();
            ASSERT_NE(bridge->err.find("Can't start Service"), std::string::npos) << "no READY=1; " << bridge->err;
            seen.clear();
        }
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.size(), 1u) << "nothing comes before READY=1";
    const auto status = LinesStartingWith(seen.back(), "STATUS=source: ");
    ASSERT_EQ(status.size(), 1u) << seen.back();
    EXPECT_TRUE(status[0].ends_with("; 0 clients")) << status[0];

    // At once, before anything else is waited for: READY=1 means the port takes clients.
    LoopbackClient client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.Send(kConnect));
    EXPECT_EQ(client.ReceiveUntil("\r\n\r\n", kWaitMs).rfind("Quorvelline/1.0 200 OK\r\n", 0), 0u);

    // The source's state may change meanwhile too; the line that counts the client comes later.
    const auto waitForStatusEnding = [&listener](const std::string& end) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        for (std::string line; test::MillisecondsLeft(deadline) > 0;) {
            line = listener.WaitForLine("STATUS=", test::MillisecondsLeft(deadline));
            if (line.ends_with(end))
                return true;
        }
        return false;
    };
    EXPECT_TRUE(waitForStatusEnding("; 1 client"));
    EXPECT_NE(listener.WaitForLine("WATCHDOG=1", kWaitMs), "");
    client.Close();
    EXPECT_TRUE(waitForStatusEnding("; 0 clients"));

    bridge->Signal(SIGTERM);
    EXPECT_NE(listener.WaitForLine("STOPPING=1", kWaitMs), "");
    EXPECT_EQ(bridge->Finish(), 0) << bridge->err;
}

}  // namespace
}  // namespace qv
