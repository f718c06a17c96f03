// quorvelline-sub run as a separate process against a service inside the test: the bytes it
// copies, its bookings, and the exit status it gives for each way a request can end.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ChildProcess.h"
#include "LoopbackClient.h"
#include "TestModel.h"
#include "Waiting.h"
#include "platform/Event.h"
#include "service/TCPService.h"
#include "service/TCPSessionMgr.h"

extern char** environ;

namespace qv {
namespace {

constexpr int kWaitMs = 10000;

// One run of the tool.
class ToolRun : public test::ChildProcess {
public:
    explicit ToolRun(const std::vector<std::string>& args) : ChildProcess(QV_SUB_TOOL_PATH, args) {}
};

MetadataRecord Record(int32_t device, std::string name, std::string text)
{
    MetadataRecord record;
    record.nDeviceId = device;
    record.strDeviceName = std::move(name);
    record.strText = std::move(text);
    return record;
}

class SubToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // StartService refuses port 0, which as a configured port is a mistake; the listener
        // underneath takes it as "any free port", which is what a test needs.
        manager.SetPort(0);
        ASSERT_TRUE(manager.StartListener());
    }
    void TearDown() override { manager.StopService(); }

    std::vector<std::string> Args(std::vector<std::string> rest, uint16_t port = 0)
    {
        rest.insert(rest.begin(), {"--port", std::to_string(port != 0 ? port : manager.GetListeningPort())});
        return rest;
    }
    bool WaitForSessions(int32_t count)
    {
        return test::WaitFor([&] { return manager.GetSessionCount() == count; }, kWaitMs);
    }

    CTCPSessionMgr manager{std::make_unique<test::TestModel>()};
};

TEST_F(SubToolTest, CopiesExactlyCountBlocksByteForByte)
{
    // One block per kind of framing: a Soyal block (LF lines), a framed block with a CR LF of its
    // own inside, an unframed text; the fourth must not reach the output.
    const std::string soyal = "<Start>\n2024/03/18 09:15:42\nStation Num: 4\n<Information>\n Normal Access\n"
                              " Node number: 4\n<CardInformation>\n Card Address: 00031\n\n<End>";
    const std::string innerBreak = "<Start>\n2024/03/18 09:15:43\nDevice_Name: Main Door\n<State_Change>\n"
                                   " Object ID: 9\n first line\r\nsecond line\n\n<End>";
    const std::string plain = "door 5 forced";
    ToolRun run(Args({"--count", "3"}));
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(WaitForSessions(1));
    const uint32_t number = manager.GetSessionNumber(0);

    for (const std::string& text : {soyal, innerBreak, plain, std::string("<Start>\nafter the count\n<End>")})
        manager.PushRecord(Record(2, "", text));

    EXPECT_EQ(run.Finish(), 0) << run.err;
    EXPECT_EQ(run.out, soyal + "\r\n" + innerBreak + "\r\n" + plain + "\r\n");
    EXPECT_NE(run.err.find("session " + std::to_string(number) + "\n"), std::string::npos) << run.err;
}

TEST_F(SubToolTest, DisconnectEndsAnotherRunsStream)
{
    ToolRun subscriber(Args({"--count", "2"}));
    ASSERT_TRUE(WaitForSessions(1));
    const uint32_t number = manager.GetSessionNumber(0);
    manager.PushRecord(Record(1, "", "first"));
    ASSERT_TRUE(subscriber.CollectUntil([&] { return subscriber.out == "first\r\n"; })) << subscriber.out;

    ToolRun ender(Args({"--disconnect", std::to_string(number)}));
    EXPECT_EQ(ender.Finish(), 0) << ender.err;
    EXPECT_NE(ender.err.find("session " + std::to_string(number) + " ended"), std::string::npos) << ender.err;
    EXPECT_EQ(subscriber.Finish(), 8) << subscriber.err;
    EXPECT_EQ(subscriber.out, "first\r\n");
    EXPECT_NE(subscriber.err.find("after 1 block"), std::string::npos) << subscriber.err;
}

TEST_F(SubToolTest, ClosedOutputEndsWithItsOwnStatus)
{
    ToolRun run(Args({}));
    ASSERT_TRUE(WaitForSessions(1));
    run.CloseOutput();
    manager.PushRecord(Record(1, "", "nobody reads this"));
    EXPECT_EQ(run.Finish(), 9) << run.err;
}

struct BookingCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<MetadataRecord> records;
    std::string expected;
};

void PrintTo(const BookingCase& c, std::ostream* os)
{
    *os << c.name;
}

class SubToolBookingTest : public SubToolTest, public ::testing::WithParamInterface<BookingCase> {};

TEST_P(SubToolBookingTest, StreamCarriesOnlyBookedDevices)
{
    const BookingCase& c = GetParam();
    ToolRun run(Args(c.args));
    // The tool says "booked" once the service has closed the booking connection, so the booking
    // holds for every record pushed from here on.
    ASSERT_TRUE(run.ErrorLineHas("booked")) << run.err;
    for (const MetadataRecord& record : c.records)
        manager.PushRecord(record);
    EXPECT_EQ(run.Finish(), 0) << run.err;
    EXPECT_EQ(run.out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SubToolBookingTest,
    ::testing::Values(BookingCase{"Numbers",
                                  {"--devices", "3,7", "--count", "2"},
                                  {Record(8, "", "eight"), Record(3, "", "three"), Record(7, "", "seven")},
                                  "three\r\nseven\r\n"},
                      // Names are byte-exact: case and a trailing space both count.
                      BookingCase{"NamesByteExact",
                                  {"--names", "Main Door,Lobby ", "--count", "2"},
                                  {Record(1, "main door", "lower case"), Record(2, "Lobby", "no space"),
                                   Record(3, "Main Door", "main"), Record(4, "Lobby ", "lobby")},
                                  "main\r\nlobby\r\n"}),
    [](const ::testing::TestParamInfo<BookingCase>& info) { return info.param.name; });

// What stands at the other end of the tool's connection in a status case.
enum class Peer { kService, kServiceAtLimit, kClosedPort, kReplies, kCloses, kStaysSilent };

struct StatusCase {
    const char* name;
    Peer peer;
    std::vector<std::string> args;
    int exitCode;
    const char* says;           // on standard error
    const char* reply = "";     // what a kReplies peer answers
    const char* out = nullptr;  // the whole standard output, when it matters
};

void PrintTo(const StatusCase& c, std::ostream* os)
{
    *os << c.name;
}

// Reads one request and answers with a fixed text, closes, or stays silent until released.
class ScriptedService : public CTCPService {
public:
    ScriptedService(Peer peer, std::string reply) : m_peer(peer), m_reply(std::move(reply)) { SetPort(0); }
    ~ScriptedService() override
    {
        m_release.Set();
        StopListener();
    }

private:
    class Responder : public CTCPResponder {
    public:
        explicit Responder(ScriptedService& service) : m_service(service) {}
        ~Responder() override { WaitThread(); }

    protected:
        void HandleConnection() override
        {
            std::string request;
            ReceiveUntil(request, "\r\n\r\n", 5000);
            if (m_service.m_peer == Peer::kReplies)
                SendText(m_service.m_reply);
            else if (m_service.m_peer == Peer::kStaysSilent)
                m_service.m_release.Wait(kWaitMs);
        }

    private:
        ScriptedService& m_service;
    };

    std::unique_ptr<CTCPResponder> CreateResponder() override { return std::make_unique<Responder>(*this); }

    const Peer m_peer;
    const std::string m_reply;
    CEvent m_release{true, false};
};

class SubToolStatusTest : public SubToolTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(SubToolStatusTest, ExitStatusAndMessage)
{
    const StatusCase& c = GetParam();
    uint16_t port = 0;
    std::unique_ptr<ScriptedService> scripted;
    test::LoopbackClient holder;
    int boundOnly = -1;
    switch (c.peer) {
    case Peer::kService:
        break;
    case Peer::kServiceAtLimit: {
        manager.m_nMaxConnection = 1;
        ASSERT_TRUE(holder.Connect(manager.GetListeningPort()));
        ASSERT_TRUE(holder.Send("CONNECT Quorvelline/1.0\r\nSourceTypeName: Soyal\r\n\r\n"));
        ASSERT_NE(holder.ReceiveUntil("\r\n\r\n", kWaitMs).find(" 200 OK"), std::string::npos);
        break;
    }
    case Peer::kClosedPort: {
        // Bound but not listening: the port stays ours, and a connection to it is refused.
        boundOnly = SocketCreateTcp();
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(boundOnly, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        port = SocketLocalPort(boundOnly);
        break;
    }
    default:
        scripted = std::make_unique<ScriptedService>(c.peer, c.reply);
        ASSERT_TRUE(scripted->StartListener());
        port = scripted->GetListeningPort();
        break;
    }

    ToolRun run(Args(c.args, port));
    EXPECT_EQ(run.Finish(), c.exitCode) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    if (c.out != nullptr) {
        EXPECT_EQ(run.out, c.out);
    }
    if (boundOnly >= 0)
        close(boundOnly);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SubToolStatusTest,
    ::testing::Values(
        StatusCase{"QueryPrintsTheReply",
                   Peer::kService,
                   {"--query"},
                   0,
                   "",
                   "",
                   "Quorvelline/1.0 200\r\nDevice-Count: 1\r\nDevice00-Type: Door\r\n\r\n\r\n"},
        StatusCase{"DisconnectUnknownSession", Peer::kService, {"--disconnect", "12345"}, 43, "no such session"},
        StatusCase{"ConnectAtLimit", Peer::kServiceAtLimit, {"--count", "1"}, 42, "connection limit"},
        StatusCase{"SourceTypeDiffersInCase", Peer::kService, {"--source-type", "soyal"}, 44, "source type"},
        StatusCase{"ConnectionRefused", Peer::kClosedPort, {"--count", "1"}, 3, "connection refused"},
        StatusCase{
            "VersionRefused", Peer::kReplies, {"--count", "1"}, 41, "protocol version", "Quorvelline/1.0 401\r\n\r\n"},
        StatusCase{"ForeignReply", Peer::kReplies, {"--query"}, 7, "not understood", "HTTP/1.1 200 OK\r\n\r\n"},
        StatusCase{"ClosedWithoutReply", Peer::kCloses, {"--disconnect", "5"}, 5, "without a reply"},
        StatusCase{"NoReplyInTime", Peer::kStaysSilent, {"--timeout", "1", "--count", "1"}, 6, "within 1 s"},
        StatusCase{"BookingBothWays", Peer::kService, {"--devices", "3", "--names", "A"}, 2, "exclude each other"}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qv
