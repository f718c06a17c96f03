// The service's one set of figures: what each session is, why sessions ended, why connections
// were refused, what was sent, and the events a log or a status line is told of.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "LoopbackClient.h"
#include "ScratchDir.h"
#include "TestModel.h"
#include "Waiting.h"
#include "service/TCPSessionMgr.h"

namespace qv {
namespace {

using test::LoopbackClient;
using test::TestModel;
using test::WaitFor;

const std::string kConnect = "CONNECT Quorvelline/1.0\r\nSourceTypeName: Soyal\r\n\r\n";

// Every event as one line, in the order told.
class RecordingSink : public IServiceEventSink {
public:
    void OnSessionOpened(const SessionDetail& session) override
    {
        Add("opened " + std::to_string(session.nNumber) + " " + session.strAddress);
    }
    void OnSessionEnded(const SessionDetail& session, SessionEndReason reason) override
    {
        Add("ended " + std::to_string(session.nNumber) + " " + SessionEndReasonName(reason));
    }
    void OnConnectionRefused(const std::string& address, uint16_t port, RefusalReason reason) override
    {
        Add("refused " + address + (port != 0 ? " port" : " noport") + " " + RefusalReasonName(reason));
    }
    void OnSourceStateChanged(const SourceStateSnapshot& before, const SourceStateSnapshot& now) override
    {
        Add(std::string("source ") + SourceStateName(before.state) + " -> " + SourceStateName(now.state) + " " +
            now.strReason);
    }
    void OnRecordKeepingFault(const std::string& text) override { Add("record keeping: " + text); }
    void OnSessionNote(uint32_t session, const std::string& text) override
    {
        Add("note " + std::to_string(session) + ": " + text);
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }
    bool Has(const std::string& line)
    {
        const std::vector<std::string> lines = Lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

private:
    void Add(std::string line)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.push_back(std::move(line));
    }
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

class ServiceFiguresTest : public ::testing::Test {
protected:
    ServiceFiguresTest() : manager(std::make_unique<TestModel>())
    {
        manager.SetServiceEventSink(&sink);
        manager.SetPort(0);
        EXPECT_TRUE(manager.StartListener());
        port = manager.GetListeningPort();
    }
    ~ServiceFiguresTest() override
    {
        manager.StopService();
        manager.SetServiceEventSink(nullptr);
    }
    uint32_t Subscribe(LoopbackClient& client)
    {
        client.Connect(port);
        client.Send(kConnect);
        const std::string head = client.ReceiveUntil("\r\n\r\n", 10000);
        unsigned number = 0;
        return std::sscanf(head.c_str(), "Quorvelline/1.0 200 OK\r\nUser-Session-No: %u", &number) == 1 ? number : 0;
    }
    std::string Exchange(const std::string& request)
    {
        LoopbackClient client(port);
        client.Send(request);
        return client.ReceiveAll(10000);
    }
    SessionDetail Detail(uint32_t number)
    {
        for (const SessionDetail& detail : manager.GetSessionDetails()) {
            if (detail.nNumber == number)
                return detail;
        }
        ADD_FAILURE() << "no session " << number;
        return {};
    }

    RecordingSink sink;
    CTCPSessionMgr manager;
    uint16_t port = 0;
};

MetadataRecord Record(int32_t device, std::string text, std::string name = "")
{
    MetadataRecord record;
    record.nDeviceId = device;
    record.strDeviceName = std::move(name);
    record.strText = std::move(text);
    return record;
}

TEST_F(ServiceFiguresTest, SessionDetailsNameTheClientAndCountWhatItWasSent)
{
    LoopbackClient all, devices, names;
    const uint32_t allNumber = Subscribe(all);
    const uint32_t devicesNumber = Subscribe(devices);
    const uint32_t namesNumber = Subscribe(names);
    ASSERT_NE(allNumber * devicesNumber * namesNumber, 0u);
    Exchange("BOOKDEVICELIST Quorvelline/1.0\r\nUser-Session-No: " + std::to_string(devicesNumber) +
             "\r\nDeviceCount: 3\r\nDeviceName   0: 12\r\nDeviceName   1: 3\r\nDeviceName   2: 7\r\n\r\n");
    Exchange("BOOKDEVICELIST Quorvelline/1.0\r\nUser-Session-No: " + std::to_string(namesNumber) +
             "\r\nIsDeviceNameOnly: 1\r\nDeviceCount: 2\r\nDeviceName   0: Main Door\r\nDeviceName   1: Lobby\r\n\r\n");

    EXPECT_EQ(Detail(allNumber).strBooking, "all");
    EXPECT_EQ(Detail(devicesNumber).strBooking, "devices 3, 7, 12");  // by value, not as text
    EXPECT_EQ(Detail(namesNumber).strBooking, "names Lobby, Main Door");
    const SessionDetail first = Detail(allNumber);
    EXPECT_EQ(first.strAddress, "127.0.0.1");
    EXPECT_EQ(first.nPort, SocketLocalPort(all.Socket()));  // three clients, three rows told apart
    EXPECT_NE(first.nPort, Detail(devicesNumber).nPort);
    EXPECT_GT(first.connectedSince.year, 2000);

    const std::string block = "<Start>\nblock\n<End>";
    manager.PushRecords({Record(3, block), Record(9, block, "Lobby")});
    const std::string wire = block + "\r\n";
    EXPECT_EQ(all.Receive(2 * wire.size(), 10000).size(), 2 * wire.size());
    EXPECT_EQ(devices.Receive(wire.size(), 10000), wire);
    EXPECT_EQ(names.Receive(wire.size(), 10000), wire);
    ASSERT_TRUE(WaitFor([&] { return manager.GetServiceFigures().nBlocksSent == 4; }, 10000));
    EXPECT_EQ(Detail(allNumber).nBlocksSent, 2u);
    EXPECT_EQ(Detail(devicesNumber).nBlocksSent, 1u);
    const ServiceFiguresSnapshot figures = manager.GetServiceFigures();
    EXPECT_EQ(figures.nSessionsOpen, 3u);
    EXPECT_EQ(figures.nSessionsOpened, 3u);
    // The three replies and the four blocks.
    uint64_t replies = 0;
    for (uint32_t number : {allNumber, devicesNumber, namesNumber})
        replies += ("Quorvelline/1.0 200 OK\r\nUser-Session-No: " + std::to_string(number) + "\r\n\r\n").size();
    EXPECT_EQ(figures.nBytesSent, replies + 4 * wire.size());
    EXPECT_TRUE(sink.Has("opened " + std::to_string(allNumber) + " 127.0.0.1"));
}

TEST_F(ServiceFiguresTest, EachWayASessionEndsIsCountedUnderItsReason)
{
    LoopbackClient byRequest, byOperator, byClient, byStop;
    const uint32_t requested = Subscribe(byRequest);
    const uint32_t killed = Subscribe(byOperator);
    const uint32_t left = Subscribe(byClient);
    const uint32_t stopped = Subscribe(byStop);
    ASSERT_NE(requested * killed * left * stopped, 0u);

    EXPECT_EQ(Exchange("DISCONNECT Quorvelline/1.0\r\nUser-Session-No: " + std::to_string(requested) + "\r\n\r\n"),
              "Quorvelline/1.0 200\r\n\r\n");
    manager.KillSession(killed);
    byClient.Close();
    ASSERT_TRUE(WaitFor([&] { return manager.GetSessionCount() == 1; }, 10000));
    manager.StopService();

    const ServiceFiguresSnapshot figures = manager.GetServiceFigures();
    EXPECT_EQ(figures.nSessionsOpen, 0u);
    EXPECT_EQ(figures.Ended(SessionEndReason::kDisconnected), 1u);
    EXPECT_EQ(figures.Ended(SessionEndReason::kKilledByOperator), 1u);
    EXPECT_EQ(figures.Ended(SessionEndReason::kClientClosed), 1u);
    EXPECT_EQ(figures.Ended(SessionEndReason::kServiceStopped), 1u);
    EXPECT_EQ(figures.Ended(SessionEndReason::kNotReading), 0u);
    EXPECT_TRUE(sink.Has("ended " + std::to_string(requested) + " disconnected"));
    EXPECT_TRUE(sink.Has("ended " + std::to_string(killed) + " killed by the operator"));
    EXPECT_TRUE(sink.Has("ended " + std::to_string(left) + " client closed"));
    EXPECT_TRUE(sink.Has("ended " + std::to_string(stopped) + " service stopped"));
}

// A session's own note (here a booking refused at its bound) reaches the sink, which gives it a
// line of its own in the log and the window's notes, once.
TEST_F(ServiceFiguresTest, ASessionsNoteReachesTheSinkOnce)
{
    LoopbackClient client;
    const uint32_t number = Subscribe(client);
    ASSERT_NE(number, 0u);
    constexpr std::size_t kPerRequest = 600;  // within the request's size bound
    for (std::size_t first = 0; first <= kMaxBookedNames + kPerRequest; first += kPerRequest) {
        std::string request = "BOOKDEVICELIST Quorvelline/1.0\r\nUser-Session-No: " + std::to_string(number) +
                              "\r\nIsDeviceNameOnly: 1\r\nDeviceCount: " + std::to_string(kPerRequest) + "\r\n";
        char line[64];
        for (std::size_t i = 0; i < kPerRequest; ++i) {
            std::snprintf(line, sizeof line, "DeviceName%4zu: n%06zu\r\n", i, first + i);
            request += line;
        }
        Exchange(request + "\r\n");
    }
    const std::string note = "note " + std::to_string(number) + ": Session " + std::to_string(number) +
                             ": a booking of device names was refused";
    const auto notes = [&] {
        std::size_t count = 0;
        for (const std::string& line : sink.Lines())
            count += line.rfind(note, 0) == 0;
        return count;
    };
    ASSERT_TRUE(WaitFor([&] { return notes() > 0; }, 10000));
    EXPECT_EQ(notes(), 1u);
}

TEST_F(ServiceFiguresTest, RefusalsAreCountedUnderTheirReason)
{
    manager.m_nMaxConnection = 1;
    LoopbackClient first, second;
    ASSERT_NE(Subscribe(first), 0u);
    EXPECT_EQ(Subscribe(second), 0u);

    std::string rejected;
    ASSERT_TRUE(manager.SetLists("", "127.0.0.1", rejected));
    LoopbackClient denied(port);
    EXPECT_TRUE(denied.WaitClosed(10000));

    // The accept thread counts a refusal and then tells the sink: each is waited for on its own.
    EXPECT_TRUE(
        WaitFor([&] { return manager.GetServiceFigures().Refused(RefusalReason::kDeniedAddress) == 1; }, 10000));
    EXPECT_TRUE(WaitFor([&] { return sink.Has("refused 127.0.0.1 port denied address"); }, 10000))
        << ::testing::PrintToString(sink.Lines());
    const ServiceFiguresSnapshot figures = manager.GetServiceFigures();
    EXPECT_EQ(figures.Refused(RefusalReason::kLimitReached), 1u);
    EXPECT_EQ(figures.Refused(RefusalReason::kBusy), 0u);
    EXPECT_GT(figures.nAcceptPasses, 0u);
    EXPECT_TRUE(sink.Has("refused 127.0.0.1 port limit reached"));
}

TEST_F(ServiceFiguresTest, SourceStateChangesAreToldOnceEach)
{
    CSourceFigures& figures = manager.GetModel()->GetFigures();
    figures.SetState(SourceState::kFolderMissing, "/srv/701");
    figures.SetState(SourceState::kFolderMissing, "/srv/701");  // where it is on every pass: no news
    figures.SetState(SourceState::kReading, "/srv/701/20261213.msg");
    figures.AddPass();
    EXPECT_EQ(manager.GetSourceState().state, SourceState::kReading);
    EXPECT_EQ(manager.GetSourceState().strReason, "/srv/701/20261213.msg");
    EXPECT_EQ(manager.GetSourceState().nPasses, 1u);
    manager.StopSource();
    EXPECT_EQ(sink.Lines(), (std::vector<std::string>{
                                "source stopped -> folder missing /srv/701",
                                "source folder missing -> reading today's file /srv/701/20261213.msg",
                                "source reading today's file -> stopped ",
                            }));
}

// The bridge's log gives a journal fault its level; it must reach the sink, not bypass it.
TEST(RecordKeepingFault, ReachesTheEventSinkOnce)
{
    test::ScratchDir folder;
    RecordingSink sink;
    CTCPSessionMgr manager(std::make_unique<TestModel>());
    manager.SetServiceEventSink(&sink);
    manager.m_strAppFolder = folder.Path();
    manager.m_strJournalFile = folder / "no such folder/journal.sqlite3";
    manager.SetPort(test::PickFreePort());
    ASSERT_TRUE(manager.StartService());
    manager.PushRecord(Record(1, "a"));
    manager.StopService();
    manager.SetServiceEventSink(nullptr);
    const std::vector<std::string> lines = sink.Lines();
    const auto faults = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("record keeping: the event journal '", 0) == 0;
    });
    EXPECT_EQ(faults, 1) << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace qv
