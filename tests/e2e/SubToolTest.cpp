// quorvelline-sub run as a separate process against a service inside the test: the bytes it
// copies, its bookings, and the exit status it gives for each way a request can end.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ChildProcess.h"
#include "LoopbackClient.h"
#include "ScratchDir.h"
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

MetadataRecord Classed(MetadataRecord record, EventClass eventClass)
{
    record.eClass = eventClass;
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
                                  "main\r\nlobby\r\n"},
                      // Classes travel in the CONNECT and hold beside the devices booked after it.
                      BookingCase{"ClassesAndDevices",
                                  {"--classes", "alarm, denied", "--devices", "3,7", "--count", "2"},
                                  {Classed(Record(3, "", "granted at 3"), EventClass::kGranted),
                                   Classed(Record(8, "", "alarm at 8"), EventClass::kAlarm),
                                   Classed(Record(3, "", "denied at 3"), EventClass::kDenied),
                                   Classed(Record(7, "", "other at 7"), EventClass::kOther),
                                   Classed(Record(7, "", "alarm at 7"), EventClass::kAlarm)},
                                  "denied at 3\r\nalarm at 7\r\n"}),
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

// A numbering service in miniature: it keeps each request it reads, answers `reply`, sends
// `stream` in small pieces (so that number lines and blocks arrive split), and keeps the
// connection open until it is destroyed.
class NumberedService : public CTCPService {
public:
    NumberedService(std::string reply, std::string stream) : m_reply(std::move(reply)), m_stream(std::move(stream))
    {
        SetPort(0);
    }
    ~NumberedService() override
    {
        m_release.Set();
        StopListener();
    }
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_requests;
    }

private:
    class Responder : public CTCPResponder {
    public:
        explicit Responder(NumberedService& service) : m_service(service) {}
        ~Responder() override { WaitThread(); }

    protected:
        void HandleConnection() override
        {
            std::string request;
            ReceiveUntil(request, "\r\n\r\n", 5000);
            {
                std::lock_guard<std::mutex> guard(m_service.m_lock);
                m_service.m_requests.push_back(request);
            }
            SendText(m_service.m_reply);
            for (std::size_t at = 0; at < m_service.m_stream.size(); at += 7) {
                SendText(m_service.m_stream.substr(at, 7));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            m_service.m_release.Wait(kWaitMs);
        }

    private:
        NumberedService& m_service;
    };

    std::unique_ptr<CTCPResponder> CreateResponder() override { return std::make_unique<Responder>(*this); }

    const std::string m_reply;
    const std::string m_stream;
    std::mutex m_lock;
    std::vector<std::string> m_requests;
    CEvent m_release{true, false};
};

const std::string kNumberedReply = "Quorvelline/1.0 200 OK\r\nUser-Session-No: 77\r\nSequence-Numbers: 1\r\n\r\n";
const std::string kGapReply =
    "Quorvelline/1.0 200 OK\r\nUser-Session-No: 77\r\nSequence-Numbers: 1\r\nResume-Gap: 3-41\r\n\r\n";

// The blocks of a plain subscription's test above, each after its number.
const std::string kSoyalBlock = "<Start>\n2024/03/18 09:15:42\nStation Num: 4\n<Information>\n Normal Access\n"
                                " Node number: 4\n<CardInformation>\n Card Address: 00031\n\n<End>";
const std::string kInnerBreakBlock = "<Start>\n2024/03/18 09:15:43\nDevice_Name: Main Door\n<State_Change>\n"
                                     " Object ID: 9\n first line\r\nsecond line\n\n<End>";
const std::string kNumberedStream = "Sequence-No: 42\r\n" + kSoyalBlock + "\r\nSequence-No: 43\r\n" + kInnerBreakBlock +
                                    "\r\nSequence-No: 44\r\ndoor 5 forced\r\n";

struct ResumeCase {
    const char* name;
    std::optional<std::string> file;  // the resume file before the run; none: no file
    std::vector<std::string> args;
    std::string reply;
    int exitCode;
    std::vector<std::string> requestHas;  // each in the one request the service gets
    std::string requestLacks;
    std::string says;  // on standard error
    std::string fileAfter;
    std::string out = kSoyalBlock + "\r\n" + kInnerBreakBlock + "\r\ndoor 5 forced\r\n";
};

void PrintTo(const ResumeCase& c, std::ostream* os)
{
    *os << c.name;
}

class SubToolResumeTest : public ::testing::Test, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(SubToolResumeTest, RequestOutputAndFile)
{
    const ResumeCase& c = GetParam();
    test::ScratchDir folder;
    const std::string file = folder / "position";
    if (c.file)
        test::WriteFile(file, *c.file);
    NumberedService service(c.reply, kNumberedStream);
    ASSERT_TRUE(service.StartListener());
    std::vector<std::string> args = {"--port", std::to_string(service.GetListeningPort()), "--resume", file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun run(args);
    EXPECT_EQ(run.Finish(), c.exitCode) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(test::ReadFile(file), c.fileAfter);
    const std::vector<std::string> requests = service.Requests();
    if (c.requestHas.empty()) {
        EXPECT_TRUE(requests.empty());
        return;
    }
    ASSERT_EQ(requests.size(), 1u) << "the booking travels in the subscription";
    for (const std::string& part : c.requestHas)
        EXPECT_NE(requests[0].find(part), std::string::npos) << requests[0];
    if (!c.requestLacks.empty()) {
        EXPECT_EQ(requests[0].find(c.requestLacks), std::string::npos) << requests[0];
    }
    if (c.exitCode == 0) {
        EXPECT_EQ(run.out, c.out);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SubToolResumeTest,
    ::testing::Values(ResumeCase{"NoFileStartsFromTheLiveStream",
                                 std::nullopt,
                                 {"--count", "3"},
                                 kNumberedReply,
                                 0,
                                 {"CONNECT Quorvelline/1.0\r\nSourceTypeName: Soyal\r\nSequence-Numbers: 1\r\n\r\n"},
                                 "Resume-After",
                                 "session 77",
                                 "44\n"},
                      ResumeCase{"BlankFileStartsFromTheLiveStream",
                                 " \n",
                                 {"--count", "3"},
                                 kNumberedReply,
                                 0,
                                 {"Sequence-Numbers: 1\r\n"},
                                 "Resume-After",
                                 "",
                                 "44\n"},
                      ResumeCase{"FileWithANumberCarriesOnAfterIt",
                                 "41\n",
                                 {"--count", "2"},
                                 kNumberedReply,
                                 0,
                                 {"\r\nResume-After: 41\r\n"},
                                 "Sequence-Numbers",
                                 "",
                                 "43\n",
                                 kSoyalBlock + "\r\n" + kInnerBreakBlock + "\r\n"},
                      ResumeCase{"GarbageStopsBeforeConnecting",
                                 "12ab\n",
                                 {"--count", "1"},
                                 kNumberedReply,
                                 10,
                                 {},
                                 "",
                                 "holds no block number",
                                 "12ab\n"},
                      ResumeCase{"GapIsReportedAndTheStreamGoesOn",
                                 "2",
                                 {"--count", "3"},
                                 kGapReply,
                                 0,
                                 {"Resume-After: 2\r\n"},
                                 "",
                                 "resume gap 3-41",
                                 "44\n"},
                      ResumeCase{
                          "BookingTravelsInTheSubscription",
                          "41",
                          {"--devices", "3,7", "--count", "3"},
                          kNumberedReply,
                          0,
                          {"Resume-After: 41\r\nDeviceCount: 2\r\nDeviceName   0: 3\r\nDeviceName   1: 7\r\n\r\n"},
                          "BOOKDEVICELIST",
                          "booked device numbers 3, 7",
                          "44\n"},
                      ResumeCase{"ShowSequenceKeepsTheNumbers",
                                 std::nullopt,
                                 {"--show-sequence", "--count", "3"},
                                 kNumberedReply,
                                 0,
                                 {"Sequence-Numbers: 1\r\n"},
                                 "",
                                 "",
                                 "44\n",
                                 kNumberedStream},
                      ResumeCase{"ServiceThatDoesNotNumber",
                                 "41",
                                 {"--count", "1"},
                                 "Quorvelline/1.0 200 OK\r\nUser-Session-No: 77\r\n\r\n",
                                 7,
                                 {"Resume-After: 41"},
                                 "",
                                 "does not number",
                                 "41"},
                      ResumeCase{"RefusedAsMalformed",
                                 "41",
                                 {"--count", "1"},
                                 "Quorvelline/1.0 400\r\n\r\n",
                                 40,
                                 {"Resume-After: 41"},
                                 "",
                                 "malformed (400)",
                                 "41"}),
    [](const ::testing::TestParamInfo<ResumeCase>& info) { return info.param.name; });

// Written into a regular file, what a killed run wrote past its last recorded block is taken
// back, so that the block coming again is there once.
TEST(SubToolResume, UnrecordedOutputIsTakenBackFromARegularFile)
{
    test::ScratchDir folder;
    const std::string out = folder / "out";
    const std::string recordedPart = kSoyalBlock + "\r\n";
    test::WriteFile(out, recordedPart + "<Start>\n2024/03/18 09:15:43\nDevice_Na");  // killed mid-write
    struct stat info {};
    ASSERT_EQ(stat(out.c_str(), &info), 0);
    const std::string file = folder / "position";
    test::WriteFile(file, "42\noutput " + std::to_string(info.st_dev) + " " + std::to_string(info.st_ino) + " " +
                              std::to_string(recordedPart.size()) + "\n");
    NumberedService service(kNumberedReply, kNumberedStream.substr(kNumberedStream.find("Sequence-No: 43")));
    ASSERT_TRUE(service.StartListener());
    test::ChildProcess run("/bin/sh",
                           {"-c", "exec \"$0\" \"$@\" >>\"$OUT\"", QV_SUB_TOOL_PATH, "--port",
                            std::to_string(service.GetListeningPort()), "--resume", file, "--count", "2"},
                           "", {{"OUT", out}});
    EXPECT_EQ(run.Finish(), 0) << run.err;
    EXPECT_NE(run.err.find("took back"), std::string::npos) << run.err;
    EXPECT_EQ(test::ReadFile(out), recordedPart + kInnerBreakBlock + "\r\ndoor 5 forced\r\n");
    ASSERT_EQ(stat(out.c_str(), &info), 0);
    EXPECT_EQ(test::ReadFile(file), "44\noutput " + std::to_string(info.st_dev) + " " + std::to_string(info.st_ino) +
                                        " " + std::to_string(info.st_size) + "\n");
}

}  // namespace
}  // namespace qv
