// The bridge's messages to systemd, read from a datagram socket standing in for systemd's.
#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <string>

#include "NotifyListener.h"
#include "ScratchDir.h"
#include "app/SystemdNotify.h"

namespace qv {
namespace {

using test::LinesStartingWith;
using test::NotifyListener;
using test::ScratchDir;

constexpr int kWaitMs = 5000;

// A service whose heartbeats move or stand still as the test says; every probe is one pass.
struct FakeService {
    std::atomic<bool> acceptMoves{true};
    std::atomic<bool> sourceRunning{true};
    std::atomic<bool> sourceMoves{true};
    std::atomic<uint64_t> accept{0};
    std::atomic<uint64_t> source{0};
    std::atomic<int> probes{0};
    std::mutex lock;
    std::string status = "source: reading today's file; 0 clients";

    void SetStatus(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(lock);
        status = text;
    }
    CSystemdNotify::Probe Probe()
    {
        return [this] {
            ++probes;
            if (acceptMoves)
                ++accept;
            if (sourceMoves)
                ++source;
            std::lock_guard<std::mutex> guard(lock);
            return ServiceHeartbeat{accept, sourceRunning, source, status};
        };
    }
};

class SystemdNotifyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifndef QV_WITH_SYSTEMD
        GTEST_SKIP() << "built without libsystemd";
#endif
        ClearEnvironment();
        ASSERT_TRUE(listener.Bound());
    }
    void TearDown() override
    {
        ClearEnvironment();
    }
    static void ClearEnvironment()
    {
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        unsetenv("WATCHDOG_PID");
    }

    ScratchDir scratch;
    NotifyListener listener{scratch / "notify"};
    FakeService service;
};

TEST_F(SystemdNotifyTest, WithoutANotifySocketNothingIsProbedOrSent)
{
    CSystemdNotify notify;
    EXPECT_FALSE(notify.Active());
    notify.Ready(service.Probe());
    notify.Stopping();
    EXPECT_EQ(service.probes, 0);
    EXPECT_EQ(listener.Receive(200), "");
}

TEST_F(SystemdNotifyTest, ReadyCarriesTheStatusWhichFollowsEveryChangeUntilStopping)
{
    setenv("NOTIFY_SOCKET", listener.Path().c_str(), 1);
    CSystemdNotify notify;
    ASSERT_TRUE(notify.Active());
    EXPECT_EQ(listener.Receive(200), "") << "nothing before the service is ready";

    notify.Ready(service.Probe());
    const std::string ready = listener.Receive(kWaitMs);
    EXPECT_EQ(LinesStartingWith(ready, "READY=1").size(), 1u) << ready;
    EXPECT_EQ(LinesStartingWith(ready, "STATUS="), std::vector<std::string>{"STATUS=" + service.status});

    service.SetStatus("source: folder missing (/srv/701); 1 client");
    std::vector<std::string> seen;
    EXPECT_EQ(listener.WaitForLine("STATUS=", kWaitMs, &seen), "STATUS=source: folder missing (/srv/701); 1 client");

    notify.Stopping();
    const int probes = service.probes;
    EXPECT_NE(listener.WaitForLine("STOPPING=1", kWaitMs, &seen), "");
    EXPECT_EQ(listener.Receive(300), "");
    EXPECT_EQ(service.probes, probes) << "the probe is not called once stopping";
    for (const std::string& datagram : seen)
        EXPECT_TRUE(LinesStartingWith(datagram, "WATCHDOG=").empty()) << "no watchdog was asked for";
}

// The keep-alive needs the accept loop to move, and the source too while one runs. Each case
// stands still long enough for several keep-alives to have been due, then moves again, which
// must bring the keep-alive back.
TEST_F(SystemdNotifyTest, KeepAliveOnlyWhileTheServiceMoves)
{
    struct Case {
        const char* name;
        bool acceptMoves;
        bool sourceRunning;
        bool sourceMoves;
        bool keepAlive;
    };
    const Case cases[] = {
        {"both move", true, true, true, true},
        {"no source runs, accept moves", true, false, false, true},
        {"source thread stuck", true, true, false, false},
        {"accept loop stuck", false, true, true, false},
    };
    setenv("NOTIFY_SOCKET", listener.Path().c_str(), 1);
    setenv("WATCHDOG_USEC", "200000", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.acceptMoves = c.acceptMoves;
        service.sourceRunning = c.sourceRunning;
        service.sourceMoves = c.sourceMoves;
        CSystemdNotify notify;
        notify.Ready(service.Probe());
        ASSERT_NE(listener.WaitForLine("READY=1", kWaitMs), "");
        if (c.keepAlive) {
            EXPECT_NE(listener.WaitForLine("WATCHDOG=1", kWaitMs), "");
        } else {
            // Twenty probes, five intervals: every one would have sent a keep-alive.
            const int from = service.probes;
            std::vector<std::string> seen;
            while (service.probes < from + 20 && !HasFailure()) {
                EXPECT_EQ(listener.WaitForLine("WATCHDOG=1", 100, &seen), "");
                ASSERT_LT(seen.size(), 100u);
            }
            service.acceptMoves = true;
            service.sourceMoves = true;
            EXPECT_NE(listener.WaitForLine("WATCHDOG=1", kWaitMs), "") << "moving again brings the keep-alive back";
        }
        notify.Stopping();
        EXPECT_NE(listener.WaitForLine("STOPPING=1", kWaitMs), "");
    }
}

TEST(BridgeStatusLine, SaysTheSourceStateAndTheClients)
{
    EXPECT_EQ(BridgeStatusLine("reading today's file", "", 0), "source: reading today's file; 0 clients");
    EXPECT_EQ(BridgeStatusLine("folder missing", "/srv/701server", 1),
              "source: folder missing (/srv/701server); 1 client");
    RecordConsumerFigures mqtt;
    mqtt.bConnected = true;
    EXPECT_EQ(BridgeStatusLine("logged in", "", 2, BrokerStatus(mqtt)),
              "source: logged in; 2 clients; broker connected");
    mqtt.bConnected = false;
    mqtt.nQueued = 1200;
    EXPECT_EQ(BrokerStatus(mqtt), "broker away, 1200 waiting");
    EXPECT_EQ(BridgeStatusLine("logged in", "", 2, "", CertificateStatus(1000, 1000)),
              "source: logged in; 2 clients; TLS certificate has expired");
}

TEST(BridgeStatusLine, TellsOfTheCertificateInItsLastWeekOnly)
{
    constexpr int64_t kNow = 1'800'000'000;
    constexpr int64_t kDay = 24 * 3600;
    const struct {
        int64_t notAfter;
        const char* status;
    } cases[] = {
        {0, ""},  // no TLS listener
        {kNow + 8 * kDay, ""},
        {kNow + 7 * kDay + 1, ""},
        {kNow + 7 * kDay, "TLS certificate expires in 7 days"},
        {kNow + 4 * kDay + 1, "TLS certificate expires in 5 days"},
        {kNow + 1, "TLS certificate expires in 1 day"},
        {kNow, "TLS certificate has expired"},
        {kNow - 30 * kDay, "TLS certificate has expired"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CertificateStatus(c.notAfter, kNow), c.status) << "ends " << c.notAfter - kNow << " s from now";
}

}  // namespace
}  // namespace qv
