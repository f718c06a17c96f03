// The TCP service with a small echo responder: accepting, serving, reaping, stopping, filtering.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "LoopbackClient.h"
#include "Waiting.h"
#include "platform/Tick.h"
#include "service/TCPService.h"

namespace qv {
namespace {

using test::LoopbackClient;
using test::WaitFor;

std::atomic<int> g_liveResponders{0};

// Reads one request and answers "ECHO <request line>"; optionally holds before answering.
class EchoResponder : public CTCPResponder {
public:
    EchoResponder(uint32_t byteTimeout, CEvent* gate, CEvent* serving)
        : m_byteTimeout(byteTimeout), m_gate(gate), m_serving(serving)
    {
        ++g_liveResponders;
    }
    ~EchoResponder() override
    {
        WaitThread();
        --g_liveResponders;
    }

protected:
    void HandleConnection() override
    {
        std::string request;
        ReceiveUntil(request, "\r\n\r\n", m_byteTimeout);
        if (m_serving)
            m_serving->Set();
        if (m_gate)
            m_gate->Wait(20000);
        SendText("ECHO " + request.substr(0, request.find("\r\n")) + "\r\n\r\n");
    }

private:
    uint32_t m_byteTimeout;
    CEvent* m_gate;
    CEvent* m_serving;
};

class EchoService : public CTCPService {
public:
    EchoService() { SetPort(0); }
    ~EchoService() override { StopListener(); }

    uint32_t byteTimeout = 2000;
    CEvent* gate = nullptr;
    CEvent* serving = nullptr;
    std::atomic<int> created{0};
    std::atomic<int> idlePasses{0};

    using CTCPService::SendCommand;

protected:
    std::unique_ptr<CTCPResponder> CreateResponder() override
    {
        ++created;
        return std::make_unique<EchoResponder>(byteTimeout, gate, serving);
    }
    void OnIdle() override { ++idlePasses; }
};

class TCPServiceTest : public ::testing::Test {
protected:
    void SetUp() override { g_liveResponders = 0; }
    void TearDown() override
    {
        service.StopListener();
        EXPECT_EQ(g_liveResponders.load(), 0);
    }
    uint16_t Start()
    {
        EXPECT_TRUE(service.StartListener());
        return service.GetListeningPort();
    }
    EchoService service;
};

TEST_F(TCPServiceTest, ManyConcurrentConnectionsAreServedAndReaped)
{
    const uint16_t port = Start();
    constexpr int kClients = 40;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([port, i, &answered] {
            LoopbackClient client(port);
            const std::string line = "QUERYDEVICE " + std::to_string(i);
            client.Send(line + "\r\n\r\n");
            bool closed = false;
            if (client.ReceiveAll(10000, &closed) == "ECHO " + line + "\r\n\r\n" && closed)
                ++answered;
        });
    }
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(answered.load(), kClients);
    EXPECT_EQ(service.created.load(), kClients);
    EXPECT_TRUE(WaitFor([] { return g_liveResponders.load() == 0; }, 5000));
}

TEST_F(TCPServiceTest, SilentClientIsClosedWithoutReplyAfterTheByteTimeOut)
{
    service.byteTimeout = 200;
    const uint16_t port = Start();
    LoopbackClient client(port);
    const uint32_t start = GetTickCount32();
    EXPECT_TRUE(client.WaitClosed(5000));
    EXPECT_GE(GetTickCount32() - start, 150u);
    EXPECT_TRUE(WaitFor([] { return g_liveResponders.load() == 0; }, 5000));
}

TEST_F(TCPServiceTest, StopWaitsForTheRequestBeingServed)
{
    CEvent gate(true, false);
    CEvent serving(true, false);
    service.gate = &gate;
    service.serving = &serving;
    const uint16_t port = Start();
    LoopbackClient client(port);
    client.Send("CONNECT 1\r\n\r\n");
    ASSERT_TRUE(serving.Wait(5000));

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        service.StopListener();
        stopped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // longer than an accept pass
    EXPECT_FALSE(stopped.load());
    gate.Set();
    stopper.join();
    EXPECT_FALSE(service.IsRunning());
    EXPECT_EQ(g_liveResponders.load(), 0);
    EXPECT_EQ(client.ReceiveAll(2000), "ECHO CONNECT 1\r\n\r\n");
}

TEST_F(TCPServiceTest, StopReachesAnIdleLoopWithinAPass)
{
    Start();
    ASSERT_TRUE(WaitFor([this] { return service.idlePasses.load() >= 1; }, 5000));
    const uint32_t start = GetTickCount32();
    service.StopListener();
    // One pass is 500 ms; the bound leaves room for a slow machine.
    EXPECT_LT(GetTickCount32() - start, 3000u);
    EXPECT_FALSE(service.IsRunning());
}

TEST_F(TCPServiceTest, OtherCommandsAreAnsweredAndTheLoopGoesOn)
{
    const uint16_t port = Start();
    EXPECT_EQ(service.SendCommand(5), 0);
    EXPECT_TRUE(service.IsRunning());
    LoopbackClient client(port);
    client.Send("X\r\n\r\n");
    EXPECT_EQ(client.ReceiveAll(5000), "ECHO X\r\n\r\n");
}

TEST_F(TCPServiceTest, RestartsOnTheSamePortAndRefusesAPortInUse)
{
    const uint16_t port = Start();
    {
        LoopbackClient client(port);
        client.Send("A\r\n\r\n");
        EXPECT_EQ(client.ReceiveAll(5000), "ECHO A\r\n\r\n");
    }
    EchoService other;
    other.SetPort(port);
    EXPECT_FALSE(other.StartListener());
    EXPECT_FALSE(other.IsRunning());

    service.StopListener();
    service.SetPort(port);
    ASSERT_TRUE(service.StartListener());  // old connections in TIME_WAIT do not block it
    LoopbackClient client(port);
    client.Send("B\r\n\r\n");
    EXPECT_EQ(client.ReceiveAll(5000), "ECHO B\r\n\r\n");
}

TEST_F(TCPServiceTest, RefusedPeerIsClosedWithoutAResponder)
{
    service.SetAllowListEnabled(true);  // allow list on, no allow ranges: nobody gets in
    const uint16_t port = Start();
    LoopbackClient client(port);
    client.Send("X\r\n\r\n");
    EXPECT_TRUE(client.WaitClosed(5000));
    EXPECT_EQ(service.created.load(), 0);
}

TEST(TCPResponder, NotStartedCountsAsAliveAndEndedDoesNot)
{
    g_liveResponders = 0;
    {
        EchoResponder responder(100, nullptr, nullptr);
        EXPECT_TRUE(responder.IsAlive());  // created, thread not begun: must not be reaped
        ASSERT_TRUE(responder.StartThread());
        responder.WaitThread();  // no socket: the read throws and the handler ends
        EXPECT_FALSE(responder.IsAlive());
    }
    EXPECT_EQ(g_liveResponders.load(), 0);
}

struct FilterCase {
    const char* name;
    bool allowList;
    bool denyList;
    std::vector<IPRange> ranges;
    const char* address;
    bool allowed;
};

void PrintTo(const FilterCase& c, std::ostream* out)
{
    *out << c.name;
}

class IPFilterTable : public ::testing::TestWithParam<FilterCase> {};
TEST_P(IPFilterTable, DecidesAsTheRulesSay)
{
    const FilterCase& c = GetParam();
    CIPFilter filter;
    for (const IPRange& range : c.ranges)
        filter.AddRange(range.low, range.high, range.allow != 0);
    filter.SetAllowListEnabled(c.allowList);
    filter.SetDenyListEnabled(c.denyList);
    uint32_t address = 0;
    ASSERT_TRUE(ParseIPv4(c.address, address));
    EXPECT_EQ(filter.IsAllowed(address), c.allowed);
}

constexpr uint32_t kNet10Low = 0x0A000000u, kNet10High = 0x0AFFFFFFu;
constexpr uint32_t kHostLow = 0x0A000005u, kHostHigh = 0x0A00000Au;

INSTANTIATE_TEST_SUITE_P(
    Table, IPFilterTable,
    ::testing::Values(
        FilterCase{"SwitchesOffAcceptsEveryone", false, false, {{kNet10Low, kNet10High, 0}}, "10.0.0.7", true},
        FilterCase{"InsideAllowRange", true, false, {{kNet10Low, kNet10High, 1}}, "10.1.2.3", true},
        FilterCase{"OutsideAllowRange", true, false, {{kNet10Low, kNet10High, 1}}, "11.0.0.1", false},
        FilterCase{"AllowSwitchWithoutRangesRefusesAll", true, false, {}, "127.0.0.1", false},
        FilterCase{"RangeEndsAreIncluded", true, false, {{kHostLow, kHostHigh, 1}}, "10.0.0.10", true},
        FilterCase{
            "DenyBeatsAllow", true, true, {{kNet10Low, kNet10High, 1}, {kHostLow, kHostHigh, 0}}, "10.0.0.5", false},
        FilterCase{
            "AllowOutsideDeny", true, true, {{kNet10Low, kNet10High, 1}, {kHostLow, kHostHigh, 0}}, "10.0.0.11", true},
        FilterCase{"DenyOnlyRefusesInside", false, true, {{kHostLow, kHostHigh, 0}}, "10.0.0.6", false},
        FilterCase{"DenyOnlyAcceptsOutside", false, true, {{kHostLow, kHostHigh, 0}}, "10.0.0.4", true},
        FilterCase{"DenyEntriesIgnoredWithDenySwitchOff",
                   true,
                   false,
                   {{kNet10Low, kNet10High, 1}, {kHostLow, kHostHigh, 0}},
                   "10.0.0.5",
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv
