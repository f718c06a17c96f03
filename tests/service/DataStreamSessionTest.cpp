// One subscriber's session: the booking filter, the order and bytes on the wire, and how a
// session ends when its client goes away or stops reading.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>

#include "LoopbackClient.h"
#include "platform/Tick.h"
#include "service/DataStreamSession.h"

namespace qv {
namespace {

using test::LoopbackClient;

MetadataRecord Record(int32_t device, std::string name, std::string text)
{
    MetadataRecord record;
    record.nDeviceId = device;
    record.strDeviceName = std::move(name);
    record.strText = std::move(text);
    return record;
}

// A session on the server end of a loopback connection.
class SessionOnLoopback : public ::testing::Test {
protected:
    void SetUp() override
    {
        const SocketHandle server = test::ConnectPair(client);
        ASSERT_NE(server, kNoSocket);
        session.Attach(server);
    }
    LoopbackClient client;
    CDataStreamSession session{77};
};

// Booking steps and records, in order; the client must receive exactly `expected`.
struct BookingStep {
    enum Kind { kIds, kNames, kRecord } kind;
    std::vector<uint32_t> ids;
    std::vector<std::string> names;
    MetadataRecord record;
};
BookingStep Ids(std::vector<uint32_t> ids)
{
    return {BookingStep::kIds, std::move(ids), {}, {}};
}
BookingStep Names(std::vector<std::string> names)
{
    return {BookingStep::kNames, {}, std::move(names), {}};
}
BookingStep Rec(int32_t device, std::string name, std::string text)
{
    return {BookingStep::kRecord, {}, {}, Record(device, std::move(name), std::move(text))};
}

struct BookingCase {
    const char* name;
    std::vector<BookingStep> steps;
    std::string expected;
};

void PrintTo(const BookingCase& c, std::ostream* out)
{
    *out << c.name;
}

class BookingFilter : public SessionOnLoopback, public ::testing::WithParamInterface<BookingCase> {};

TEST_P(BookingFilter, SendsExactlyTheBookedRecords)
{
    for (const BookingStep& step : GetParam().steps) {
        if (step.kind == BookingStep::kIds)
            session.BookDeviceIds(step.ids);
        else if (step.kind == BookingStep::kNames)
            session.BookDeviceNames(step.names);
        else {
            session.Enqueue(step.record);
            ASSERT_TRUE(session.Flush());  // the filter applies when a record is flushed
        }
    }
    session.Close();
    EXPECT_EQ(client.ReceiveAll(5000), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BookingFilter,
    ::testing::Values(
        BookingCase{"NewSessionGetsEverything", {Rec(1, "", "a"), Rec(2, "X", "b")}, "a\r\nb\r\n"},
        BookingCase{"NumbersNarrow",
                    {Ids({3, 7}), Rec(7, "", "seven"), Rec(8, "", "eight"), Rec(3, "", "three")},
                    "seven\r\nthree\r\n"},
        BookingCase{
            "EmptyNumberListMeansEverythingAgain", {Ids({3}), Rec(8, "", "no"), Ids({}), Rec(8, "", "yes")}, "yes\r\n"},
        BookingCase{"EmptyNameListSendsNothing", {Names({}), Rec(1, "A", "no"), Rec(2, "", "no")}, ""},
        BookingCase{"NamesAccumulate",
                    {Names({"A"}), Names({"B"}), Rec(1, "A", "a"), Rec(2, "B", "b"), Rec(3, "C", "c")},
                    "a\r\nb\r\n"},
        BookingCase{"NumbersKeepTheNamesForTheNextSwitch",
                    {Names({"A"}), Ids({5}), Rec(5, "Z", "five"), Rec(1, "A", "no"), Names({"B"}), Rec(9, "A", "a")},
                    "five\r\na\r\n"},
        BookingCase{"NamesAreByteExact",
                    {Names({"Door ", "gate"}), Rec(1, "Door", "no"), Rec(2, "Gate", "no"), Rec(3, "Door ", "yes")},
                    "yes\r\n"},
        BookingCase{"NegativeDeviceIdMatchesItsUnsignedNumber", {Ids({4294967295u}), Rec(-1, "", "m")}, "m\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionOnLoopback, BookedNamesAreBoundedAndARefusedBookingChangesNothing)
{
    std::vector<std::string> lines;
    session.SetLogSink([&](const std::string& line) { lines.push_back(line); });
    std::vector<std::string> names;
    for (std::size_t i = 0; i + 1 < kMaxBookedNames; ++i)
        names.push_back("n" + std::to_string(i));
    ASSERT_TRUE(session.BookDeviceNames(names));
    ASSERT_TRUE(session.BookDeviceNames(names));  // booked again: nothing new to hold
    ASSERT_TRUE(session.BookDeviceNames({"last", "n0"}));
    EXPECT_TRUE(lines.empty());

    session.BookDeviceIds({5});
    EXPECT_FALSE(session.BookDeviceNames({"one too many"}));
    EXPECT_FALSE(session.BookDeviceNames({"still too many", "n1"}));
    EXPECT_EQ(lines.size(), 1u) << "the refusal is told once";
    // Refused whole: still filtering by number, and the name did not sneak in for later.
    session.Enqueue(Record(5, "x", "five"));
    session.Enqueue(Record(6, "one too many", "no"));
    ASSERT_TRUE(session.Flush());
    ASSERT_TRUE(session.BookDeviceNames({}));
    session.Enqueue(Record(7, "one too many", "no"));
    session.Enqueue(Record(8, "last", "last"));
    ASSERT_TRUE(session.Flush());
    session.Close();
    EXPECT_EQ(client.ReceiveAll(5000), "five\r\nlast\r\n");
}

TEST_F(SessionOnLoopback, BookedNameBytesAreBounded)
{
    const std::string big(kMaxBookedNameBytes / 2, 'a');
    EXPECT_TRUE(session.BookDeviceNames({big}));
    EXPECT_FALSE(session.BookDeviceNames({big + "b", "c"}));
    EXPECT_TRUE(session.BookDeviceNames({"c"}));
}

TEST_F(SessionOnLoopback, GreetingAndRecordsQueuedBeforeTheThreadArriveFirstAndInOrder)
{
    session.SetGreeting("HELLO\r\n\r\n");
    session.Enqueue(Record(1, "", "early"));
    ASSERT_TRUE(session.StartThread());
    for (int i = 0; i < 200; ++i)
        session.Enqueue(Record(1, "", "r" + std::to_string(i)));
    std::string expected = "HELLO\r\n\r\nearly\r\n";
    for (int i = 0; i < 200; ++i)
        expected += "r" + std::to_string(i) + "\r\n";
    EXPECT_EQ(client.Receive(expected.size(), 5000), expected);
    EXPECT_TRUE(session.IsAlive());
    EXPECT_EQ(session.GetInfo().strAddress, "127.0.0.1");
    EXPECT_EQ(session.GetInfo().nState, kSessionStreaming);
}

TEST_F(SessionOnLoopback, SlowReaderGetsEveryByteAcrossPartialSends)
{
    // A small receive window makes the gathered sends stop at arbitrary places inside records.
    const int small = 16384;
    setsockopt(client.Socket(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        // Lengths from 0 to 700 bytes, an empty text included.
        std::string text =
            std::to_string(i) + ":" + std::string(static_cast<std::size_t>((i * 37) % 700), 'a' + i % 26);
        if (i == 5)
            text.clear();
        expected += text + "\r\n";
        session.Enqueue(Record(1, "", text));
    }
    ASSERT_TRUE(session.StartThread());
    std::string received;
    char buffer[1500];
    const uint32_t start = GetTickCount32();
    while (received.size() < expected.size() && GetTickCount32() - start < 20000) {
        if (SocketWaitReadable(client.Socket(), 1000) != 1)
            continue;
        const long got = SocketReceiveSome(client.Socket(), buffer, sizeof buffer);
        if (got <= 0)
            break;
        received.append(buffer, static_cast<std::size_t>(got));
    }
    ASSERT_EQ(expected.compare(0, received.size(), received), 0) << "the bytes that arrived differ";
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(session.IsAlive());
}

TEST_F(SessionOnLoopback, ClientHangingUpEndsAnIdleSessionAtOnce)
{
    ASSERT_TRUE(session.StartThread());
    client.Send("anything the client sends is never read\r\n");
    client.Close();
    const uint32_t start = GetTickCount32();
    while (session.IsAlive() && GetTickCount32() - start < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(session.IsAlive());  // noticed without any record flowing
    EXPECT_EQ(session.GetState(), kSessionEnded);
    EXPECT_EQ(session.GetInfo().strAddress, "127.0.0.1");  // still known after the peer left
}

TEST_F(SessionOnLoopback, ClientThatStopsReadingIsEndedWithoutHoldingUpEnqueue)
{
    std::vector<std::string> log;
    std::mutex logLock;
    session.SetLogSink([&](const std::string& line) {
        std::lock_guard<std::mutex> guard(logLock);
        log.push_back(line);
    });
    ASSERT_TRUE(session.StartThread());
    // The client reads nothing. Enqueue must stay quick while the session's sends are blocked,
    // and the session must end once the bound is passed.
    const auto record = std::make_shared<const QueuedRecord>(Record(1, "", std::string(330, 'x')));
    const uint32_t start = GetTickCount32();
    std::size_t pushed = 0;
    while (!session.HasOverflowed() && GetTickCount32() - start < 20000) {
        session.Enqueue(record);
        ++pushed;
    }
    EXPECT_TRUE(session.HasOverflowed());
    // The queue, one batch in flight and the socket buffers: nothing else may pile up.
    EXPECT_LT(pushed, 2 * kMaxQueuedRecords + (64u << 20) / 332);
    while (session.IsAlive() && GetTickCount32() - start < 20000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(session.IsAlive());
    std::lock_guard<std::mutex> guard(logLock);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("Session 77 ended: the client stopped reading"), std::string::npos);
}

TEST_F(SessionOnLoopback, DeletingASessionBlockedInASendDoesNotWait)
{
    auto blocked = std::make_unique<CDataStreamSession>(5);
    LoopbackClient reader;
    const SocketHandle server = test::ConnectPair(reader);
    ASSERT_NE(server, kNoSocket);
    blocked->Attach(server);
    ASSERT_TRUE(blocked->StartThread());
    const auto record = std::make_shared<const QueuedRecord>(Record(1, "", std::string(4000, 'y')));
    for (int i = 0; i < 2000; ++i)  // about 8 MB: more than the socket buffers hold
        blocked->Enqueue(record);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the thread block in its send
    const uint32_t start = GetTickCount32();
    blocked.reset();
    EXPECT_LT(GetTickCount32() - start, 3000u);
    bool closed = false;
    reader.ReceiveAll(10000, &closed);  // whatever had left before, then the end of the stream
    EXPECT_TRUE(closed);
}

TEST(DataStreamSession, SessionWithoutAThreadIsDeletedAtOnce)
{
    const uint32_t start = GetTickCount32();
    {
        CDataStreamSession session(1);
        session.Enqueue(Record(1, "", "x"));
        EXPECT_TRUE(session.IsAlive());
    }
    EXPECT_LT(GetTickCount32() - start, 1000u);
}

}  // namespace
}  // namespace qv
