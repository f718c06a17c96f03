// The service object end to end over loopback: the request protocol byte for byte, the status
// codes, the notifications, and many clients at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "LoopbackClient.h"
#include "QueueMessageTarget.h"
#include "ScratchDir.h"
#include "TestModel.h"
#include "Waiting.h"
#include "platform/Tick.h"
#include "service/Messages.h"
#include "service/MetadataTCPResponder.h"
#include "service/NetHelper.h"
#include "service/SocketHelper.h"
#include "service/TCPSessionMgr.h"
#include "service/TlsChannel.h"

namespace qv {
namespace {

using test::LoopbackClient;
using test::QueueMessageTarget;
using test::TestModel;
using test::WaitFor;

MetadataRecord Record(int32_t device, std::string text, std::string name = "")
{
    MetadataRecord record;
    record.nDeviceId = device;
    record.strDeviceName = std::move(name);
    record.strText = std::move(text);
    return record;
}

const std::string kConnect = "CONNECT Quorvelline/1.0\r\nSourceTypeName: Soyal\r\n\r\n";

class ServiceTest : public ::testing::Test {
protected:
    explicit ServiceTest(std::unique_ptr<CMetadataModelBase> model = std::make_unique<TestModel>())
        : manager(std::move(model))
    {
    }
    void TearDown() override
    {
        manager.m_pMainWnd.Set(nullptr);
        manager.m_hNetworkPageWnd.Set(nullptr);
        manager.StopService();
    }
    // On a port the system picks: the listener directly, since the service refuses port 0.
    uint16_t Start()
    {
        manager.SetPort(0);
        EXPECT_TRUE(manager.StartListener());
        return manager.GetListeningPort();
    }
    // One request on its own connection; everything the service sends until it closes.
    std::string Exchange(const std::string& request)
    {
        LoopbackClient client(port);
        client.Send(request);
        bool closed = false;
        std::string reply = client.ReceiveAll(10000, &closed);
        EXPECT_TRUE(closed) << "service left the request connection open";
        return reply;
    }
    // Subscribes `client`; the session number, or 0 with the reply left in `reply`.
    uint32_t Subscribe(LoopbackClient& client, std::string* reply = nullptr)
    {
        client.Connect(port);
        client.Send(kConnect);
        const std::string head = client.ReceiveUntil("\r\n\r\n", 10000);
        if (reply)
            *reply = head;
        unsigned number = 0;
        if (std::sscanf(head.c_str(), "Quorvelline/1.0 200 OK\r\nUser-Session-No: %u\r\n\r\n", &number) != 1)
            return 0;
        EXPECT_EQ(head, "Quorvelline/1.0 200 OK\r\nUser-Session-No: " + std::to_string(number) + "\r\n\r\n");
        return number;
    }

    CTCPSessionMgr manager;
    uint16_t port = Start();
};

TEST_F(ServiceTest, WorkedExchangeByteForByte)
{
    LoopbackClient stream;
    const uint32_t number = Subscribe(stream);
    ASSERT_NE(number, 0u);
    ASSERT_TRUE(WaitFor([&] { return manager.GetSessionCount() == 1; }, 5000));

    manager.PushRecord(Record(1, "before booking"));
    EXPECT_EQ(stream.Receive(16, 5000), "before booking\r\n");

    const std::string n = std::to_string(number);
    EXPECT_EQ(Exchange("BOOKDEVICELIST Quorvelline/1.0\r\nUser-Session-No: " + n +
                       "\r\nDeviceCount: 2\r\nDeviceName   0: 3-Door\r\nDeviceName   1: 7\r\n\r\n"),
              "");
    for (int device : {1, 3, 8, 7})
        manager.PushRecord(Record(device, "device " + std::to_string(device)));
    EXPECT_EQ(stream.Receive(20, 5000), "device 3\r\ndevice 7\r\n");

    EXPECT_EQ(Exchange("QUERYDEVICE Quorvelline/1.0\r\n\r\n"),
              "Quorvelline/1.0 200\r\nDevice-Count: 1\r\nDevice00-Type: Door\r\n\r\n\r\n");

    const std::string disconnect = "DISCONNECT Quorvelline/1.0\r\nUser-Session-No: " + n + "\r\n\r\n";
    EXPECT_EQ(Exchange(disconnect), "Quorvelline/1.0 200\r\n\r\n");
    EXPECT_TRUE(stream.WaitClosed(5000));
    EXPECT_EQ(Exchange(disconnect), "Quorvelline/1.0 403\r\n\r\n");
    EXPECT_EQ(manager.GetSessionCount(), 0);
}

// Requests answered with a status (or nothing) on their own connection.
struct StatusCase {
    const char* name;
    std::string request;
    std::string reply;
};

void PrintTo(const StatusCase& c, std::ostream* out)
{
    *out << c.name;
}

class StatusCodes : public ServiceTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusCodes, AnswerAsTheProtocolSays)
{
    EXPECT_EQ(Exchange(GetParam().request), GetParam().reply);
    EXPECT_EQ(manager.GetSessionCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StatusCodes,
    ::testing::Values(
        StatusCase{"VersionInAnotherCase", "CONNECT quorvelline/1.0\r\nSourceTypeName: Soyal\r\n\r\n",
                   "Quorvelline/1.0 401\r\n\r\n"},
        StatusCase{"VersionMissing", "QUERYDEVICE\r\n\r\n", "Quorvelline/1.0 401\r\n\r\n"},
        StatusCase{"MethodTooLong", std::string(40, 'C') + " Quorvelline/1.0\r\n\r\n", "Quorvelline/1.0 401\r\n\r\n"},
        StatusCase{"SourceTypeInLowerCase", "CONNECT Quorvelline/1.0\r\nSourceTypeName: soyal\r\n\r\n",
                   "Quorvelline/1.0 404\r\n\r\n"},
        StatusCase{"SourceTypeMissing", "CONNECT Quorvelline/1.0\r\n\r\n", "Quorvelline/1.0 404\r\n\r\n"},
        StatusCase{"DisconnectWithoutNumber", "DISCONNECT Quorvelline/1.0\r\n\r\n", "Quorvelline/1.0 403\r\n\r\n"},
        StatusCase{"DisconnectBogusNumber", "DISCONNECT Quorvelline/1.0\r\nUser-Session-No: 12345\r\n\r\n",
                   "Quorvelline/1.0 403\r\n\r\n"},
        StatusCase{"BookForNoSession", "BOOKDEVICELIST Quorvelline/1.0\r\nUser-Session-No: x\r\nDeviceCount: 1\r\n\r\n",
                   "Quorvelline/1.0 403\r\n\r\n"},
        StatusCase{"UnknownMethod", "SUBSCRIBE Quorvelline/1.0\r\n\r\n", ""},
        StatusCase{"RequestOverTheBound", "QUERYDEVICE Quorvelline/1.0\r\nX: " + std::string(17000, 'a') + "\r\n\r\n",
                   ""}),
    [](const auto& info) { return std::string(info.param.name); });

// What a BOOKDEVICELIST books: every index below the count is looked up, and the missing ones
// together book one 0 (or one empty name), however many there are.
struct EntriesCase {
    const char* name;
    int32_t count;
    bool namesOnly;
    std::string entries;
    std::set<uint32_t> numbers;
    std::set<std::string> names;
};

void PrintTo(const EntriesCase& c, std::ostream* out)
{
    *out << c.name;
}

class BookingEntries : public ::testing::TestWithParam<EntriesCase> {};

TEST_P(BookingEntries, BookThePresentEntriesAndOneStandInForTheMissing)
{
    const EntriesCase& c = GetParam();
    const std::string request =
        "BOOKDEVICELIST Quorvelline/1.0\r\nUser-Session-No: 1\r\nDeviceCount: " + std::to_string(c.count) + "\r\n" +
        c.entries + "\r\n";
    std::vector<std::string> names;
    std::vector<uint32_t> numbers;
    ReadBookingEntries(request, c.count, c.namesOnly, names, numbers);
    EXPECT_EQ(std::set<uint32_t>(numbers.begin(), numbers.end()), c.numbers);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), c.names);
    EXPECT_LE(numbers.size() + names.size(), 3u);  // never one stand-in per missing index
}

INSTANTIATE_TEST_SUITE_P(
    Table, BookingEntries,
    ::testing::Values(
        EntriesCase{"OnlyTheLastOfEleven", 11, false, "DeviceName  10: 9-Gate\r\n", {0, 9}, {}},
        EntriesCase{"OnlyTheLastOfEight", 8, false, "DeviceName   7: 4\r\n", {0, 4}, {}},
        EntriesCase{"TwoOfTwenty", 20, false, "DeviceName   9: 12-Back\r\nDeviceName   5: 6\r\n", {0, 6, 12}, {}},
        EntriesCase{"AllPresentBookNoStandIn", 2, false, "DeviceName   0: 3-Door\r\nDeviceName   1: 7\r\n", {3, 7}, {}},
        EntriesCase{
            "HugeCountFewEntries", 2147483647, false, "DeviceName   0: 5\r\nDeviceName10000: 8\r\n", {0, 5, 8}, {}},
        EntriesCase{"IndexAtTheCountIsNotRead", 1, false, "DeviceName   1: 5\r\n", {0}, {}},
        EntriesCase{"FirstOccurrenceWins", 1, false, "DeviceName   0: 5\r\nDeviceName   0: 6\r\n", {5}, {}},
        EntriesCase{"NamesWithoutTheFieldSpacesAreMissing", 2, false, "DeviceName0: 5\r\nDeviceName1: 6\r\n", {0}, {}},
        EntriesCase{"ZeroPaddedIndexIsNoEntry", 3, false, "DeviceName  02: 5\r\n", {0}, {}},
        EntriesCase{"SparseNames",
                    30,
                    true,
                    "DeviceName  29: Back Gate \r\nDeviceName   3: Door\r\n",
                    {},
                    {"", "Back Gate ", "Door"}},
        EntriesCase{"NegativeCountBooksNothing", -4, false, "DeviceName   0: 5\r\n", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceTest, ConnectionLimitRefusesWith402UntilASessionIsGone)
{
    manager.m_nMaxConnection = 1;
    LoopbackClient first;
    ASSERT_NE(Subscribe(first), 0u);
    LoopbackClient second;
    std::string reply;
    EXPECT_EQ(Subscribe(second, &reply), 0u);
    EXPECT_EQ(reply, "Quorvelline/1.0 402\r\n\r\n");

    first.Close();  // the idle pass removes the session whose client left
    ASSERT_TRUE(WaitFor([&] { return manager.GetSessionCount() == 0; }, 5000));
    LoopbackClient third;
    EXPECT_NE(Subscribe(third), 0u);
}

TEST_F(ServiceTest, SilentClientIsClosedAfterTheTimeOutWithoutReply)
{
    LoopbackClient silent(port);
    const uint32_t start = GetTickCount32();
    bool closed = false;
    EXPECT_EQ(silent.ReceiveAll(15000, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_GE(GetTickCount32() - start, 4500u);
}

TEST_F(ServiceTest, DrippingClientIsCutAtTheRequestDeadline)
{
    // A byte every half second never trips the per-byte wait; only the whole-request bound ends it.
    LoopbackClient dripping(port);
    const uint32_t start = GetTickCount32();
    bool closed = false;
    while (!closed && GetTickCount32() - start < 3 * kRequestDeadlineMs) {
        dripping.Send("X");
        closed = dripping.WaitClosed(500);
    }
    EXPECT_TRUE(closed) << "a request that never ends held its connection";
    EXPECT_GE(GetTickCount32() - start, kRequestDeadlineMs - 500);
}

TEST_F(ServiceTest, NulFloodIsCutAtTheRequestBound)
{
    LoopbackClient flood(port);
    const std::string nuls(1024, '\0');
    const uint32_t start = GetTickCount32();
    bool closed = false;
    // Sent faster than the per-byte wait: only counting the NUL bytes ends it.
    while (!closed && GetTickCount32() - start < 15000) {
        if (!flood.Send(nuls))
            break;
        closed = flood.WaitClosed(20);
    }
    EXPECT_TRUE(closed || !flood.Send(nuls)) << "NUL bytes were never counted toward the bound";
}

TEST_F(ServiceTest, RequestConnectionsPastTheBoundAreClosedWhileSubscribersGoOn)
{
    LoopbackClient stream;
    ASSERT_NE(Subscribe(stream), 0u);
    // Connections that send nothing hold their responders until the request's byte wait ends.
    // A machine slow enough to start them all only after the first waits ran out has freed room
    // before the last request came; that round shows nothing, so it is played again.
    std::vector<std::unique_ptr<LoopbackClient>> idle;
    const auto anyIdleClosed = [&] {
        return std::any_of(idle.begin(), idle.end(), [](const auto& client) { return client->WaitClosed(10); });
    };
    bool full = false;
    for (int round = 0; round < 3 && !full; ++round) {
        idle.clear();
        for (std::size_t i = 0; i < kMaxUnservedConnections; ++i)
            idle.push_back(std::make_unique<LoopbackClient>(port));
        const uint64_t refusedBefore = manager.GetBusyRefusals();
        const std::string reply = Exchange("QUERYDEVICE Quorvelline/1.0\r\n\r\n");
        // A responder closes its connection before the accept loop can see it ended, so room
        // made by a wait that ran out shows as a closed idle connection by now.
        if (!reply.empty() && anyIdleClosed())
            continue;
        full = true;
        EXPECT_EQ(reply, "");
        EXPECT_EQ(manager.GetBusyRefusals(), refusedBefore + 1);
    }
    ASSERT_TRUE(full) << "the request wait ran out before the bound was reached, three times";
    manager.PushRecord(Record(1, "still flowing"));
    EXPECT_EQ(stream.Receive(15, 10000), "still flowing\r\n");

    idle.clear();  // their requests end, and the room with them
    EXPECT_TRUE(WaitFor([&] { return Exchange("QUERYDEVICE Quorvelline/1.0\r\n\r\n") != ""; }, 10000));
}

TEST_F(ServiceTest, ARepliedRequestIsClosedAtOnce)
{
    // The accept loop's pass is 500 ms; a close that waits for it shows as about that much.
    std::vector<uint32_t> waits;
    for (int i = 0; i < 3; ++i) {
        LoopbackClient client(port);
        client.Send("QUERYDEVICE Quorvelline/1.0\r\n\r\n");
        ASSERT_NE(client.ReceiveUntil("\r\n\r\n\r\n", 5000), "");
        const uint32_t replied = GetTickCount32();
        EXPECT_TRUE(client.WaitClosed(5000));
        waits.push_back(GetTickCount32() - replied);
    }
    std::sort(waits.begin(), waits.end());
    EXPECT_LT(waits[1], kAcceptPassMs / 2) << "the connection waited for the accept loop";
}

TEST_F(ServiceTest, StopEndsRequestsThatAreStillBeingRead)
{
    std::vector<std::unique_ptr<LoopbackClient>> dripping;
    for (int i = 0; i < 4; ++i) {
        dripping.push_back(std::make_unique<LoopbackClient>(port));
        dripping.back()->Send("QUERY");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the responders start reading
    const uint32_t start = GetTickCount32();
    manager.StopService();
    // Without the abort the stop waits out the clients' 5 s silence.
    EXPECT_LT(GetTickCount32() - start, 3000u) << "the stop waited for the clients";
    for (auto& client : dripping)
        EXPECT_TRUE(client->WaitClosed(5000));
}

class ServiceWithoutModel : public ServiceTest {
protected:
    ServiceWithoutModel() : ServiceTest(nullptr) {}
};

TEST_F(ServiceWithoutModel, OnlyAnEmptySourceTypeIsAccepted)
{
    EXPECT_EQ(Exchange(kConnect), "Quorvelline/1.0 404\r\n\r\n");
    LoopbackClient client(port);
    client.Send("CONNECT Quorvelline/1.0\r\nSourceTypeName:\r\n\r\n");
    EXPECT_EQ(client.ReceiveUntil("\r\n\r\n", 5000).substr(0, 22), "Quorvelline/1.0 200 OK");
    EXPECT_EQ(manager.GetSourceTypeName(), "");
    EXPECT_EQ(manager.GetApplicationName(), "");
    EXPECT_FALSE(manager.StartSource());
}

TEST_F(ServiceTest, NotificationsCarryTheirNumbersAndTexts)
{
    QueueMessageTarget mainWindow({WM_DATA_SENT, WM_CALLBACK_DATA});
    QueueMessageTarget servicePage;

    // No session, no window: nothing at all.
    manager.PushRecord(Record(1, "lost"));
    // No session, a main window: one WM_DATA_SENT with lParam 0 and the text plus CR LF.
    manager.m_pMainWnd.Set(&mainWindow);
    manager.PushRecord(Record(1, "alone"));
    auto message = mainWindow.Next(1000);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->message, 32772u);
    EXPECT_EQ(message->lParam, 0);
    EXPECT_EQ(message->text, "alone\r\n");
    EXPECT_EQ(mainWindow.Pending(), 0u);

    EXPECT_TRUE(manager.AddLog("12:00:00 note"));
    message = mainWindow.Next(1000);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->message, 32773u);
    EXPECT_EQ(message->text, "12:00:00 note");
    EXPECT_EQ(message->lParam, reinterpret_cast<intptr_t>(&manager));

    // Killing an unknown session posts nothing; clearing an empty list still posts.
    manager.m_hNetworkPageWnd.Set(&servicePage);
    manager.KillSession(4242);
    manager.KillAllSessions();
    message = servicePage.Next(1000);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->message, 32771u);
    EXPECT_EQ(servicePage.Pending(), 0u);

    // Three sessions: each sends its own copy and says so with its number.
    LoopbackClient clients[3];
    std::vector<uint32_t> numbers;
    for (LoopbackClient& client : clients) {
        numbers.push_back(Subscribe(client));
        message = servicePage.Next(5000);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->message, 32769u);
        EXPECT_EQ(message->wParam, numbers.back());
    }
    manager.PushRecord(Record(1, "fan"));
    std::vector<intptr_t> senders;
    for (int i = 0; i < 3; ++i) {
        message = mainWindow.Next(5000);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->message, 32772u);
        EXPECT_EQ(message->text, "fan\r\n");
        senders.push_back(message->lParam);
    }
    std::sort(senders.begin(), senders.end());
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(std::vector<intptr_t>(numbers.begin(), numbers.end()), senders);
    for (LoopbackClient& client : clients)
        EXPECT_EQ(client.Receive(5, 5000), "fan\r\n");

    // A client that went away is removed by the idle pass, and the page hears of it.
    clients[1].Close();
    message = servicePage.Next(5000);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->message, 32770u);
    EXPECT_EQ(manager.GetSessionCount(), 2);

    // After the window is cleared, nothing reaches it.
    manager.m_pMainWnd.Set(nullptr);
    manager.PushRecord(Record(1, "after"));
    EXPECT_EQ(clients[0].Receive(7, 5000), "after\r\n");
    EXPECT_FALSE(mainWindow.Next(100));

    manager.StopService();
    message = servicePage.Next(1000);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->message, 32771u);
}

TEST_F(ServiceTest, StartServiceRefusesALimitOfZeroAndSessionsDoNotSurviveAStop)
{
    LoopbackClient client;
    ASSERT_NE(Subscribe(client), 0u);
    manager.StopService();
    EXPECT_TRUE(client.WaitClosed(5000));
    EXPECT_EQ(manager.GetSessionCount(), 0);
    manager.SetPort(port);  // free again
    manager.m_nMaxConnection = 0;
    EXPECT_FALSE(manager.StartService());
    EXPECT_FALSE(manager.IsRunning());
    manager.m_nMaxConnection = 16;
    EXPECT_TRUE(manager.StartService());
    EXPECT_FALSE(manager.StartService());  // already running
    manager.StopService();
    manager.SetPort(0);
    EXPECT_FALSE(manager.StartService());
}

TEST_F(ServiceTest, SessionNumbersAreNonzeroAndDistinct)
{
    std::vector<uint32_t> numbers;
    for (int i = 0; i < 200; ++i)
        numbers.push_back(manager.CreateSession()->GetNumber());
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());
    EXPECT_NE(numbers.front(), 0u);
    SessionInfo info;
    EXPECT_TRUE(manager.FindSessionInfo(numbers[5], info));
    EXPECT_FALSE(manager.GetSessionInfo(200, info));
    EXPECT_FALSE(manager.GetSessionInfo(-1, info));
    manager.KillAllSessions();
}

TEST_F(ServiceTest, SourceControlDrivesTheModelHooksAndStatus)
{
    auto* model = static_cast<TestModel*>(manager.GetModel());
    EXPECT_EQ(manager.GetSourceStatus(), kSourceStopped);
    model->initializeResult = false;
    EXPECT_FALSE(manager.StartSource());
    EXPECT_EQ(manager.GetSourceStatus(), kSourceStopped);
    model->initializeResult = true;
    EXPECT_TRUE(manager.StartSource());
    EXPECT_EQ(manager.GetSourceStatus(), kSourceStarted);
    EXPECT_EQ(model->startCalls.load(), 1);
    EXPECT_TRUE(manager.StopSource());
    EXPECT_EQ(manager.GetSourceStatus(), kSourceStopped);
    EXPECT_EQ(model->stopCalls.load(), 1);
    EXPECT_EQ(model->uninitializeCalls.load(), 1);
}

TEST_F(ServiceTest, StuckClientDoesNotDelayTheReadersOrThePush)
{
    constexpr int kReaders = 4;
    LoopbackClient readers[kReaders];
    for (LoopbackClient& reader : readers)
        ASSERT_NE(Subscribe(reader), 0u);
    LoopbackClient stuck;
    ASSERT_NE(Subscribe(stuck), 0u);  // never reads another byte

    std::atomic<bool> done{false};
    std::vector<std::string> received(kReaders);  // read by this thread only after the join
    std::atomic<std::size_t> receivedBytes[kReaders] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; ++i) {
        threads.emplace_back([&, i] {
            char buffer[65536];
            while (!done) {
                if (SocketWaitReadable(readers[i].Socket(), 50) != 1)
                    continue;
                const long got = SocketReceiveSome(readers[i].Socket(), buffer, sizeof buffer);
                if (got <= 0)
                    break;
                received[i].append(buffer, static_cast<std::size_t>(got));
                receivedBytes[i] = received[i].size();
            }
        });
    }
    // Push until the stuck session has been ended, bounded in count. The readers are never let
    // fall more than kLead records behind, far from the queue's bound, so that on a slow machine
    // too only the stuck session can overflow.
    constexpr int kLead = 10000;
    static_assert(kLead + 1000 < static_cast<int>(kMaxQueuedRecords) / 2);
    const std::string padding(300, 'p');
    const auto readersHave = [&](std::size_t bytes) {
        for (int i = 0; i < kReaders; ++i)
            if (receivedBytes[i].load() < bytes)
                return false;
        return true;
    };
    std::vector<std::size_t> bytesAfter;  // of the first n records, every 1000
    std::size_t expectedBytes = 0;
    int pushed = 0;
    uint32_t slowestPush = 0;
    bool readersKeptUp = true;
    while (readersKeptUp && manager.GetSessionCount() > kReaders && pushed < 400000) {
        const uint32_t before = GetTickCount32();
        const std::string text = std::to_string(pushed) + padding;
        manager.PushRecord(Record(1, text));
        slowestPush = std::max(slowestPush, GetTickCount32() - before);
        expectedBytes += text.size() + 2;
        ++pushed;
        if (pushed % 1000 == 0) {
            bytesAfter.push_back(expectedBytes);
            if (pushed > kLead)
                readersKeptUp = WaitFor([&] { return readersHave(bytesAfter[(pushed - kLead) / 1000 - 1]); }, 30000);
        }
    }
    EXPECT_TRUE(readersKeptUp) << "a reader fell behind after " << pushed << " records";
    EXPECT_EQ(manager.GetSessionCount(), kReaders);
    // A push that waited on the stuck client would wait out its send time-out.
    EXPECT_LT(slowestPush, kSendTimeoutMs / 3);
    WaitFor([&] { return readersHave(expectedBytes); }, 30000);
    done = true;
    for (std::thread& thread : threads)
        thread.join();
    for (int i = 0; i < kReaders; ++i) {
        ASSERT_EQ(received[i].size(), expectedBytes) << "reader " << i;
        std::size_t at = 0;
        for (int n = 0; n < pushed; ++n) {  // every record, in order
            const std::string line = std::to_string(n) + padding + "\r\n";
            ASSERT_EQ(received[i].compare(at, line.size(), line), 0) << "reader " << i << " record " << n;
            at += line.size();
        }
    }
}

// A TLS subscriber that reads nothing while a burst of megabytes is queued, then everything: its
// sends stop midway once the window is shut, and later passes hold far more than one write takes,
// so a byte lost, doubled or reordered where a write stops or starts shows.
TEST(TlsServiceTest, ASubscriberThatFallsBehindGetsTheBurstWholeAndInOrder)
{
    std::signal(SIGPIPE, SIG_IGN);
    test::ScratchDir files;
    test::ChildProcess openssl("/bin/sh",
                               {"-ec", "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                       "-keyout server.key -out server.crt -subj /CN=127.0.0.1 "
                                       "-addext subjectAltName=IP:127.0.0.1 -days 2 2>/dev/null; chmod 600 server.key"},
                               files.Path());
    ASSERT_EQ(openssl.Finish(60000), 0) << openssl.err;
    std::string error;
    std::shared_ptr<ITlsServer> server =
        CreateTlsServer({files / "server.crt", files / "server.key", "", ""}, nullptr, error);
    ASSERT_TRUE(server) << error;
    CTCPSessionMgr manager(std::make_unique<TestModel>());
    manager.SetPort(0);
    manager.SetTlsListener(test::PickFreePort(), server, nullptr, nullptr);
    ASSERT_TRUE(manager.StartListener());

    CSocketHelper client;
    const SocketHandle socket = SocketCreateTcp();
    ASSERT_NE(socket, kNoSocket);
    client.Attach(socket);
    // A small window: what the client has not read waits on the service's side.
    const int window = 4096;
    setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    int connectError = 0;
    ASSERT_EQ(SocketConnectWithin(socket, kLoopbackAddress, manager.GetTlsListeningPort(), 10000, connectError),
              ConnectOutcome::kConnected);
    std::unique_ptr<ITlsChannel> channel = CreateTlsClient(socket, {files / "server.crt", "", "", "127.0.0.1"}, error);
    ASSERT_TRUE(channel) << error;
    ITlsChannel& tls = *channel;
    client.AttachTls(std::move(channel));
    for (TlsIo step; (step = tls.Handshake()) != TlsIo::kDone;) {
        ASSERT_TRUE(step == TlsIo::kWantRead || step == TlsIo::kWantWrite) << tls.FailureText();
        ASSERT_TRUE(step == TlsIo::kWantRead ? SocketWaitReadable(socket, 10000) == 1
                                             : SocketWaitStream(socket, -1, true, 10000).writable);
    }
    client.Send(kConnect.data(), kConnect.size());
    std::string reply;
    char byte = 0;
    while (reply.size() < 200 && reply.find("\r\n\r\n") == std::string::npos) {
        client.Receive(&byte, 1, 10000);
        reply.push_back(byte);
    }
    ASSERT_EQ(reply.rfind("Quorvelline/1.0 200 OK\r\nUser-Session-No: ", 0), 0u) << reply;
    ASSERT_TRUE(WaitFor([&] { return manager.GetSessionCount() == 1; }, 5000));

    // Some 6.6 MB: past what the socket buffers hold, within what a session queues.
    constexpr int kRecords = 20000;
    const std::string padding(320, 'p');
    std::string expected;
    for (int n = 0; n < kRecords; ++n) {
        const std::string text = std::to_string(n) + padding;
        manager.PushRecord(Record(1, text));
        expected += text + "\r\n";
    }
    std::string received(expected.size(), '\0');
    try {
        client.Receive(received.data(), received.size(), 10000);
    } catch (int32_t code) {
        FAIL() << "the stream ended or stalled (error " << code << ") before all " << expected.size() << " bytes came";
    }
    EXPECT_TRUE(received == expected) << "first difference at byte "
                                      << std::mismatch(received.begin(), received.end(), expected.begin()).first -
                                             received.begin();
    EXPECT_EQ(manager.GetSessionCount(), 1);
    manager.StopService();
}

TEST_F(ServiceTest, StormOfRequestsWhileRecordsFlow)
{
    std::atomic<bool> stop{false};
    std::thread source([&] {
        int n = 0;
        while (!stop) {
            manager.PushRecord(Record(n % 5, std::to_string(n)));
            ++n;
            if (n % 50 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::atomic<int> orderErrors{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 6; ++t) {
        clients.emplace_back([&, t] {
            for (int round = 0; round < 8; ++round) {
                LoopbackClient stream;
                const uint32_t number = Subscribe(stream);
                if (number == 0)
                    continue;  // the limit may refuse; that is fine here
                const std::string n = std::to_string(number);
                if (t % 2 == 0) {
                    LoopbackClient book(port);
                    book.Send("BOOKDEVICELIST Quorvelline/1.0\r\nUser-Session-No: " + n +
                              "\r\nDeviceCount: 2\r\nDeviceName   0: 1\r\nDeviceName   1: 3\r\n\r\n");
                    book.WaitClosed(5000);
                }
                // Whatever arrives must be increasing record numbers.
                const std::string got = stream.Receive(2000, 300);
                long last = -1;
                std::size_t at = 0;
                for (std::size_t end; (end = got.find("\r\n", at)) != std::string::npos; at = end + 2) {
                    const long value = std::stol(got.substr(at, end - at));
                    if (value <= last)
                        ++orderErrors;
                    last = value;
                }
                LoopbackClient bye(port);
                bye.Send("DISCONNECT Quorvelline/1.0\r\nUser-Session-No: " + n + "\r\n\r\n");
                bye.WaitClosed(5000);
                // A second DISCONNECT racing with the first never frees a session twice.
                LoopbackClient again(port);
                again.Send("DISCONNECT Quorvelline/1.0\r\nUser-Session-No: " + n + "\r\n\r\n");
                again.WaitClosed(5000);
            }
        });
    }
    for (std::thread& client : clients)
        client.join();
    stop = true;
    source.join();
    EXPECT_EQ(orderErrors.load(), 0);
    EXPECT_TRUE(WaitFor([&] { return manager.GetSessionCount() == 0; }, 5000));
}

}  // namespace
}  // namespace qv
