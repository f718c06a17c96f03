// Sequence numbers and resume over loopback: the reply and stream bytes for each of the new
// CONNECT headers, old clients beside new ones, the seam between replay and live records, numbers
// across restarts, and a journal that cannot be used.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "LoopbackClient.h"
#include "QueueMessageTarget.h"
#include "ScratchDir.h"
#include "TestModel.h"
#include "Waiting.h"
#include "service/Messages.h"
#include "service/TCPSessionMgr.h"

namespace qv {
namespace {

using test::LoopbackClient;
using test::QueueMessageTarget;
using test::ScratchDir;
using test::TestModel;
using test::WaitFor;

MetadataRecord Block(uint64_t number)
{
    MetadataRecord record;
    record.nDeviceId = static_cast<int32_t>(number);
    record.strText = "block " + std::to_string(number);
    // 1 denied, 2 alarm, 3 door, 4 input, 5 controller, 6 other, 7 granted, 8 denied, 9 alarm.
    record.eClass = kAllEventClasses[number % kAllEventClasses.size()];
    return record;
}

std::string Numbered(uint64_t first, uint64_t last)
{
    std::string bytes;
    for (uint64_t n = first; n <= last; ++n)
        bytes += "Sequence-No: " + std::to_string(n) + "\r\nblock " + std::to_string(n) + "\r\n";
    return bytes;
}

// A service object keeping its numbers (and, when asked, its journal) in a scratch folder.
class RecordKeeping {
public:
    RecordKeeping(const ScratchDir& folder, bool journal, uint64_t maxRecords = 1000)
        : manager(std::make_unique<TestModel>())
    {
        manager.m_strAppFolder = folder.Path();
        manager.m_bJournal = journal;
        manager.m_nJournalMaxRecords = maxRecords;
        manager.m_pMainWnd.Set(&log);
        manager.OpenRecordKeeping();
        manager.SetPort(0);
        EXPECT_TRUE(manager.StartListener());
        port = manager.GetListeningPort();
    }
    ~RecordKeeping()
    {
        manager.m_pMainWnd.Set(nullptr);
        manager.StopService();
    }
    void Push(uint64_t first, uint64_t last)
    {
        std::vector<MetadataRecord> records;
        for (uint64_t n = first; n <= last; ++n)
            records.push_back(Block(n));
        manager.PushRecords(records);
    }
    // The lines the service logged, in order.
    std::vector<std::string> Logged()
    {
        std::vector<std::string> lines;
        while (auto message = log.Next(0))
            if (message->message == WM_CALLBACK_DATA)
                lines.push_back(message->text);
        return lines;
    }
    // Sends a CONNECT with `headers` and reads its reply.
    std::string Connect(LoopbackClient& client, const std::string& headers)
    {
        client.Connect(port);
        client.Send("CONNECT Quorvelline/1.0\r\nSourceTypeName: Soyal\r\n" + headers + "\r\n");
        return client.ReceiveUntil("\r\n\r\n", 10000);
    }

    QueueMessageTarget log{WM_CALLBACK_DATA, WM_DATA_SENT};
    CTCPSessionMgr manager;
    uint16_t port = 0;
};

// The reply as it should be, with the session number read from the one received.
std::string ExpectedReply(const std::string& received, const std::string& extra)
{
    unsigned number = 0;
    std::sscanf(received.c_str(), "Quorvelline/1.0 200 OK\r\nUser-Session-No: %u", &number);
    return "Quorvelline/1.0 200 OK\r\nUser-Session-No: " + std::to_string(number) + "\r\n" + extra + "\r\n";
}

struct HeaderCase {
    const char* name;
    bool journal;
    std::string headers;
    std::string extraReply;  // lines after User-Session-No:, or the whole reply when it is not 200
    std::string stream;      // what follows the reply, record 9 pushed live
};

void PrintTo(const HeaderCase& c, std::ostream* out)
{
    *out << c.name;
}

class NewHeaders : public ::testing::TestWithParam<HeaderCase> {};

// Records 1 to 8 were taken; the journal keeps five (4 to 8). Then the client connects, and
// record 9 is pushed.
TEST_P(NewHeaders, ReplyAndStreamByteForByte)
{
    const HeaderCase& c = GetParam();
    ScratchDir folder;
    RecordKeeping service(folder, c.journal, 5);
    service.Push(1, 8);
    if (c.journal) {
        ASSERT_TRUE(service.manager.GetJournal()->Flush(10000));
        ASSERT_TRUE(WaitFor([&] { return service.manager.GetJournal()->FirstHeld() == 4; }, 10000));
    }
    LoopbackClient client;
    const std::string reply = service.Connect(client, c.headers);
    if (c.extraReply.rfind("Quorvelline/1.0 4", 0) == 0) {
        EXPECT_EQ(reply, c.extraReply);
        EXPECT_TRUE(client.WaitClosed(5000));
        EXPECT_EQ(service.manager.GetSessionCount(), 0);
        return;
    }
    EXPECT_EQ(reply, ExpectedReply(reply, c.extraReply));
    ASSERT_TRUE(WaitFor([&] { return service.manager.GetSessionCount() == 1; }, 5000));
    service.Push(9, 9);
    EXPECT_EQ(client.Receive(c.stream.size(), 10000), c.stream);
    EXPECT_EQ(client.Receive(1, 300), "") << "more than expected";
}

const std::string kNumbers = "Sequence-Numbers: 1\r\n";

INSTANTIATE_TEST_SUITE_P(
    Connect, NewHeaders,
    ::testing::Values(
        HeaderCase{"absent", true, "", "", "block 9\r\n"},
        HeaderCase{"numbers off", true, "Sequence-Numbers: 0\r\n", "", "block 9\r\n"},
        HeaderCase{"numbers on", true, "Sequence-Numbers: 1\r\n", kNumbers, Numbered(9, 9)},
        HeaderCase{"resume inside the journal", true, "Resume-After: 6\r\n", kNumbers, Numbered(7, 9)},
        HeaderCase{"resume at its oldest", true, "Resume-After: 3\r\n", kNumbers, Numbered(4, 9)},
        HeaderCase{"resume before its oldest", true, "Resume-After: 1\r\n", kNumbers + "Resume-Gap: 2-3\r\n",
                   Numbered(4, 9)},
        HeaderCase{"resume from everything", true, "Sequence-Numbers: 1\r\nResume-After: 0\r\n",
                   kNumbers + "Resume-Gap: 1-3\r\n", Numbered(4, 9)},
        HeaderCase{"resume at its newest", true, "Resume-After: 8\r\n", kNumbers, Numbered(9, 9)},
        // A bridge that restarted and numbers again below what the client has.
        HeaderCase{"resume after its newest", true, "Resume-After: 9\r\n", kNumbers, ""},
        HeaderCase{"resume after leading spaces", true, "Resume-After:   6\r\n", kNumbers, Numbered(7, 9)},
        HeaderCase{"resume at the top", true, "Resume-After: 18446744073709551615\r\n", kNumbers, ""},
        HeaderCase{"booking travels with it", true,
                   "Resume-After: 0\r\nDeviceCount: 2\r\nDeviceName   0: 5-Door\r\nDeviceName   1: 9\r\n",
                   kNumbers + "Resume-Gap: 1-3\r\n", Numbered(5, 5) + Numbered(9, 9)},
        HeaderCase{"booking ignored without them", true, "DeviceCount: 1\r\nDeviceName   0: 5\r\n", "", "block 9\r\n"},
        HeaderCase{"resume without a journal", false, "Resume-After: 5\r\n", kNumbers + "Resume-Gap: 6-8\r\n",
                   Numbered(9, 9)},
        HeaderCase{"nothing missed without a journal", false, "Resume-After: 8\r\n", kNumbers, Numbered(9, 9)},
        // Classes narrow the stream, the live one and the replay from the journal alike, and
        // combine with a device booking; the reply is the same as without them.
        HeaderCase{"classes", true, "Event-Classes: alarm\r\n", "", "block 9\r\n"},
        HeaderCase{"classes none live", true, "Event-Classes: granted,door\r\n", "", ""},
        HeaderCase{"classes over a replay", true, "Event-Classes:  denied ,\talarm\r\nResume-After: 3\r\n", kNumbers,
                   Numbered(8, 9)},
        HeaderCase{"classes and devices", true,
                   "Event-Classes: input,alarm\r\nResume-After: 3\r\nDeviceCount: 2\r\nDeviceName   0: 4\r\n"
                   "DeviceName   1: 8\r\n",
                   kNumbers, Numbered(4, 4)},
        HeaderCase{"classes book devices alone", true,
                   "Event-Classes: alarm\r\nDeviceCount: 1\r\nDeviceName   0: 7\r\n", "", ""},
        HeaderCase{"class unknown", true, "Event-Classes: alarm, fire\r\n", "Quorvelline/1.0 400\r\n\r\n", ""},
        HeaderCase{"class in capitals", true, "Event-Classes: Alarm\r\n", "Quorvelline/1.0 400\r\n\r\n", ""},
        HeaderCase{"classes empty", true, "Event-Classes: \r\n", "Quorvelline/1.0 400\r\n\r\n", ""},
        HeaderCase{"classes empty item", true, "Event-Classes: alarm,,denied\r\n", "Quorvelline/1.0 400\r\n\r\n", ""},
        HeaderCase{"numbers 2", true, "Sequence-Numbers: 2\r\n", "Quorvelline/1.0 400\r\n\r\n", ""},
        HeaderCase{"numbers empty", true, "Sequence-Numbers: \r\n", "Quorvelline/1.0 400\r\n\r\n", ""},
        HeaderCase{"resume negative", true, "Resume-After: -1\r\n", "Quorvelline/1.0 400\r\n\r\n", ""},
        HeaderCase{"resume signed", true, "Resume-After: +1\r\n", "Quorvelline/1.0 400\r\n\r\n", ""},
        HeaderCase{"resume past 64 bits", true, "Resume-After: 18446744073709551616\r\n", "Quorvelline/1.0 400\r\n\r\n",
                   ""},
        HeaderCase{"resume not a number", true, "Resume-After: 12x\r\n", "Quorvelline/1.0 400\r\n\r\n", ""},
        HeaderCase{"resume empty", true, "Resume-After:\r\n", "Quorvelline/1.0 400\r\n\r\n", ""},
        HeaderCase{"resume with a tail", true, "Resume-After: 5;6\r\n", "Quorvelline/1.0 400\r\n\r\n", ""},
        HeaderCase{"resume with a trailing space", true, "Resume-After: 5 \r\n", "Quorvelline/1.0 400\r\n\r\n", ""}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) {
        std::string name = info.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

// An old client beside a numbered one, with the journal on: its reply and stream are the bytes
// the protocol has always had, and what it is sent is logged as before.
TEST(SequenceNumbers, OldClientSeesTheSameBytesBesideANumberedOne)
{
    ScratchDir folder;
    RecordKeeping service(folder, true);
    LoopbackClient old;
    LoopbackClient numbered;
    const std::string reply = service.Connect(old, "");
    EXPECT_EQ(reply, ExpectedReply(reply, ""));
    service.Connect(numbered, "Sequence-Numbers: 1\r\n");
    ASSERT_TRUE(WaitFor([&] { return service.manager.GetSessionCount() == 2; }, 5000));
    service.Push(1, 3);
    const std::string blocks = "block 1\r\nblock 2\r\nblock 3\r\n";
    EXPECT_EQ(old.Receive(blocks.size(), 10000), blocks);
    EXPECT_EQ(numbered.Receive(Numbered(1, 3).size(), 10000), Numbered(1, 3));
    EXPECT_EQ(old.Receive(1, 300), "");
}

// BOOKDEVICELIST books classes too: classes alone keep the devices booked before, a later list
// replaces them, and an unknown class is refused with 400 and changes nothing.
TEST(SequenceNumbers, BookingClassesLater)
{
    ScratchDir folder;
    RecordKeeping service(folder, false);
    LoopbackClient stream;
    const std::string reply = service.Connect(stream, "");
    unsigned number = 0;
    ASSERT_EQ(std::sscanf(reply.c_str(), "Quorvelline/1.0 200 OK\r\nUser-Session-No: %u", &number), 1);
    ASSERT_TRUE(WaitFor([&] { return service.manager.GetSessionCount() == 1; }, 5000));
    const auto book = [&](const std::string& headers) {
        LoopbackClient request;
        request.Connect(service.port);
        request.Send("BOOKDEVICELIST Quorvelline/1.0\r\nUser-Session-No: " + std::to_string(number) + "\r\n" + headers +
                     "\r\n");
        return request.ReceiveAll(10000);
    };
    EXPECT_EQ(book("DeviceCount: 2\r\nDeviceName   0: 8\r\nDeviceName   1: 9\r\n"), "");
    EXPECT_EQ(book("Event-Classes: alarm\r\n"), "");
    EXPECT_EQ(book("Event-Classes: alarm, fire\r\n"), "Quorvelline/1.0 400\r\n\r\n");
    service.Push(1, 9);  // of these, 2 and 9 are alarms and 8 and 9 are booked
    EXPECT_EQ(stream.Receive(9, 10000), "block 9\r\n");
    EXPECT_EQ(book("Event-Classes: denied\r\nDeviceCount: 1\r\nDeviceName   0: 1\r\n"), "");
    service.Push(10, 15);  // 11 is the next alarm, 15 denied; device 1 alone is booked now
    service.Push(1, 1);
    EXPECT_EQ(stream.Receive(9, 10000), "block 1\r\n");
    EXPECT_EQ(stream.Receive(1, 300), "");
}

// Records pushed while a replay runs reach the resuming client once each, in order, right after
// the replay; the journal's writer lags behind the pushes all the while.
TEST(SequenceNumbers, RecordsPushedDuringAReplayFollowItOnceInOrder)
{
    constexpr uint64_t kBefore = 20000;
    constexpr uint64_t kDuring = 20000;
    ScratchDir folder;
    RecordKeeping service(folder, true, 1000000);
    service.Push(1, kBefore);
    LoopbackClient client;
    const std::string reply = service.Connect(client, "Resume-After: 0\r\n");
    ASSERT_EQ(reply, ExpectedReply(reply, kNumbers));
    std::thread pusher([&] {
        for (uint64_t n = kBefore + 1; n <= kBefore + kDuring; n += 50)
            service.Push(n, n + 49);
    });
    const std::string expected = Numbered(1, kBefore + kDuring);
    const std::string received = client.Receive(expected.size(), 60000);
    pusher.join();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the stream differs from byte "
                                      << std::mismatch(received.begin(), received.end(), expected.begin()).first -
                                             received.begin();
    EXPECT_EQ(client.Receive(1, 300), "");
}

// Numbers go on after a restart right after the last one handed out, journal or not. A source that reads again from its
// committed position gets the numbers those records had.
TEST(SequenceNumbers, NumbersSurviveARestart)
{
    {
        SCOPED_TRACE("journal");
        ScratchDir folder;
        {
            RecordKeeping first(folder, true);
            first.Push(1, 3);
            first.manager.SavePosition("after 3");
            first.Push(4, 5);
            ASSERT_TRUE(first.manager.GetJournal()->Flush(10000));
        }
        {
            RecordKeeping second(folder, true);
            EXPECT_EQ(second.manager.GetLastSequence(), 5u);
            EXPECT_EQ(second.manager.LoadPosition(), "after 3");
            EXPECT_EQ(second.manager.GetLastSequence(), 3u);
            second.Push(4, 6);
            // Once a number was given in a run, a position read again moves nothing back.
            EXPECT_EQ(second.manager.LoadPosition(), "after 3");
            EXPECT_EQ(second.manager.GetLastSequence(), 6u);
            ASSERT_TRUE(second.manager.GetJournal()->Flush(10000));
        }
        RecordKeeping third(folder, true);
        EXPECT_EQ(third.manager.GetLastSequence(), 6u);
    }
    {
        SCOPED_TRACE("no journal");
        ScratchDir folder;
        uint64_t last = 0;
        {
            RecordKeeping first(folder, false);
            first.Push(1, 3);
            last = first.manager.GetLastSequence();
            EXPECT_EQ(first.manager.LoadPosition(), "");
        }
        {
            // A clean stop leaves the exact next number, not the end of a reservation.
            RecordKeeping second(folder, false);
            EXPECT_EQ(second.manager.GetLastSequence(), last);
            second.Push(1, 1);
            last = second.manager.GetLastSequence();
        }
        // A journal switched on later does not know the numbers given without it.
        RecordKeeping third(folder, true);
        EXPECT_EQ(third.manager.GetLastSequence(), last);
    }
}

// How the application folder looks after a bridge numbered 1 to 50 (kept in its journal, of which
// a copy was made), then 51 to 150, and then something happened to its files.
struct LostNumbersCase {
    const char* name;
    bool restoreJournalCopy;  // else the journal file is gone
    bool stateFromMidRun;     // the numbering's files as a kill while running left them
    bool markOfAnotherBoot;   // as after a power failure
    uint64_t lastNumber;      // where numbering goes on after it
    std::string gapAfter40;   // the reply's lines for a client resuming after 40
    std::string replayAfter40;
};

void PrintTo(const LostNumbersCase& c, std::ostream* out)
{
    *out << c.name;
}

class LostNumbers : public ::testing::TestWithParam<LostNumbersCase> {};

// A number handed out names one record for ever: whatever the journal's file went through, new
// records get new numbers, and a resume over numbers the journal lacks is told of them, in the
// run that finds the loss and the next.
TEST_P(LostNumbers, NeverHandedOutAgainAndToldAsAGap)
{
    const LostNumbersCase& c = GetParam();
    ScratchDir folder;
    const std::string journal = folder / "journal.sqlite3";
    std::string journalCopy;
    std::string stateMidRun;
    std::string markMidRun;
    {
        RecordKeeping first(folder, true);
        first.Push(1, 50);
        ASSERT_TRUE(first.manager.GetJournal()->Flush(10000));
    }
    journalCopy = test::ReadFile(journal);
    ASSERT_FALSE(journalCopy.empty());
    {
        RecordKeeping second(folder, true);
        second.Push(51, 150);
        ASSERT_TRUE(second.manager.GetJournal()->Flush(10000));
        stateMidRun = test::ReadFile(folder / "sequence.state");
        markMidRun = test::ReadFile(folder / "sequence.mark");
    }
    for (const char* log : {"-wal", "-shm"})
        std::remove((journal + log).c_str());
    if (c.restoreJournalCopy)
        test::WriteFile(journal, journalCopy);
    else
        std::remove(journal.c_str());
    if (c.stateFromMidRun) {
        test::WriteFile(folder / "sequence.state", stateMidRun);
        test::WriteFile(folder / "sequence.mark", markMidRun);
    }
    if (c.markOfAnotherBoot) {
        std::string mark = test::ReadFile(folder / "sequence.mark");
        ASSERT_GT(mark.size(), 20u);
        mark.replace(8, 12, "another-boot");
        test::WriteFile(folder / "sequence.mark", mark);
    }
    const uint64_t next = c.lastNumber + 1;
    const MetadataRecord live = Block(next);
    const std::string liveBytes = "Sequence-No: " + std::to_string(next) + "\r\nblock " + std::to_string(next) + "\r\n";
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "the run that finds it" : "the run after");
        RecordKeeping service(folder, true);
        EXPECT_EQ(service.manager.GetLastSequence(), run == 0 ? c.lastNumber : next);
        LoopbackClient behind;
        const std::string reply = service.Connect(behind, "Resume-After: 40\r\n");
        EXPECT_EQ(reply, ExpectedReply(reply, kNumbers + c.gapAfter40));
        LoopbackClient current;
        const std::string upToDate = service.Connect(current, "Resume-After: 150\r\n");
        ASSERT_TRUE(WaitFor([&] { return service.manager.GetSessionCount() == 2; }, 5000));
        if (run == 0) {
            service.manager.PushRecord(live);
            EXPECT_EQ(behind.Receive(c.replayAfter40.size() + liveBytes.size(), 10000), c.replayAfter40 + liveBytes);
            if (c.lastNumber == 150) {
                EXPECT_EQ(current.Receive(liveBytes.size(), 10000), liveBytes);
            }
            ASSERT_TRUE(service.manager.GetJournal()->Flush(10000));
        } else {
            EXPECT_EQ(behind.Receive(c.replayAfter40.size() + liveBytes.size(), 10000), c.replayAfter40 + liveBytes);
        }
        EXPECT_EQ(behind.Receive(1, 300), "") << "more than expected";
        std::size_t reports = 0;
        for (const std::string& line : service.Logged())
            reports += line.find("older than the numbers handed out") != std::string::npos;
        EXPECT_EQ(reports, run == 0 ? 1u : 0u);
        const uint64_t missing = c.restoreJournalCopy ? c.lastNumber - 50 : c.lastNumber;
        EXPECT_EQ(service.manager.GetServiceFigures().nJournalMissingNumbers, run == 0 ? missing : 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Journal, LostNumbers,
    ::testing::Values(
        LostNumbersCase{"an older copy put back", true, false, false, 150, "Resume-Gap: 51-150\r\n", Numbered(41, 50)},
        LostNumbersCase{"killed while the journal lagged", true, true, false, 150, "Resume-Gap: 51-150\r\n",
                        Numbered(41, 50)},
        LostNumbersCase{"journal lost", false, false, false, 150, "Resume-Gap: 41-150\r\n", ""},
        // The mark is not trusted across a boot; the reservation made before 51 was used is.
        LostNumbersCase{"power failure", true, true, true, 100050, "Resume-Gap: 51-100050\r\n", Numbered(41, 50)}),
    [](const ::testing::TestParamInfo<LostNumbersCase>& info) {
        std::string name = info.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

// The numbers of a numbered stream, in order; a block cut short at the end counts if its number came.
std::vector<uint64_t> NumbersIn(const std::string& stream)
{
    std::vector<uint64_t> numbers;
    const std::string tag = "Sequence-No: ";
    for (std::size_t at = stream.find(tag); at != std::string::npos; at = stream.find(tag, at + 1))
        numbers.push_back(std::strtoull(stream.c_str() + at + tag.size(), nullptr, 10));
    return numbers;
}

// A journal that fails in the middle of a replay of several chunks ends that session for the
// reason, with its log line: the live records waiting behind the replay never follow, so the
// client cannot mistake the rest for a stream without a hole.
TEST(SequenceNumbers, JournalFailingMidReplayEndsTheSessionAndNoLiveRecordFollows)
{
    ScratchDir folder;
    RecordKeeping service(folder, true, 100000);
    service.Push(1, 5000);
    ASSERT_TRUE(service.manager.GetJournal()->Flush(10000));
    service.manager.GetJournal()->FailReadsFrom(2);
    LoopbackClient client;
    client.Connect(service.port);
    client.Send("CONNECT Quorvelline/1.0\r\nSourceTypeName: Soyal\r\nResume-After: 0\r\n\r\n");
    const auto failed = [&] { return service.manager.GetServiceFigures().Ended(SessionEndReason::kReplayFailed) == 1; };
    ASSERT_TRUE(WaitFor([&] { return service.manager.GetSessionCount() == 1 || failed(); }, 5000));
    service.Push(5001, 5001);
    // The session may end before its sender sent anything, or after it sent the reply and some of
    // the first chunk: whatever came is that, in order, and never a live record.
    bool closed = false;
    const std::string stream = client.ReceiveAll(10000, &closed);
    EXPECT_TRUE(closed);
    if (!stream.empty()) {
        const std::size_t end = stream.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << stream.substr(0, 200);
        EXPECT_EQ(stream.substr(0, end + 4), ExpectedReply(stream, kNumbers));
    }
    const std::vector<uint64_t> numbers = NumbersIn(stream);
    ASSERT_LT(numbers.size(), 5000u) << "the journal failed after its first chunk";
    for (std::size_t i = 0; i < numbers.size(); ++i)
        ASSERT_EQ(numbers[i], i + 1) << "only the replay's first records, in order";
    EXPECT_TRUE(WaitFor(failed, 5000));
    std::size_t lines = 0;
    for (const std::string& line : service.Logged())
        lines += line.find("ended: the journal failed while its missed records were sent") != std::string::npos;
    EXPECT_EQ(lines, 1u);
}

// Records pruned while a slow client's replay waits: the replay's pin keeps them, so the client
// gets every number after its Resume-After: with no hole, and no gap is claimed.
TEST(SequenceNumbers, PruningDuringASlowReplayLeavesNoHole)
{
    constexpr uint64_t kHeld = 10000;  // the journal's bound, and what it holds when the client comes
    constexpr uint64_t kLive = 9000;   // pushed while the client reads nothing: the bound passes its cursor
    constexpr std::size_t kPad = 1000;
    ScratchDir folder;
    RecordKeeping service(folder, true, kHeld);
    const auto pushBig = [&](uint64_t first, uint64_t last) {
        std::vector<MetadataRecord> records;
        for (uint64_t n = first; n <= last; ++n) {
            MetadataRecord record = Block(n);
            record.strText += " " + std::string(kPad, 'x');  // the replay's chunks outgrow the client's window
            records.push_back(std::move(record));
        }
        service.manager.PushRecords(records);
    };
    pushBig(1, kHeld);
    ASSERT_TRUE(service.manager.GetJournal()->Flush(10000));
    LoopbackClient client;
    const std::string reply = service.Connect(client, "Resume-After: 0\r\n");
    EXPECT_EQ(reply, ExpectedReply(reply, kNumbers));
    ASSERT_TRUE(WaitFor([&] { return service.manager.GetSessionCount() == 1; }, 5000));
    // The client reads nothing yet; the journal's bound moves past what the replay has read.
    pushBig(kHeld + 1, kHeld + kLive);
    ASSERT_TRUE(service.manager.GetJournal()->Flush(10000));
    std::size_t bytes = 0;
    for (uint64_t n = 1; n <= kHeld + kLive; ++n)
        bytes += 2 * std::to_string(n).size() + kPad + std::strlen("Sequence-No: \r\nblock  \r\n");
    const std::vector<uint64_t> numbers = NumbersIn(client.Receive(bytes, 60000));
    ASSERT_EQ(numbers.size(), kHeld + kLive);
    for (std::size_t i = 0; i < numbers.size(); ++i)
        ASSERT_EQ(numbers[i], i + 1);
    EXPECT_TRUE(WaitFor([&] { return service.manager.GetJournal()->FirstHeld() > 1; }, 10000))
        << "the bound applies again once the replay is done";
}

// A damaged journal is reported once; subscribers keep getting live records, and a resume is
// told that the journal cannot give what it missed.
TEST(SequenceNumbers, DamagedJournalIsReportedOnceAndTheStreamGoesOn)
{
    ScratchDir folder;
    test::WriteFile(folder / "journal.sqlite3", std::string(8192, '\x42'));
    RecordKeeping service(folder, true);
    LoopbackClient client;
    service.Connect(client, "");
    ASSERT_TRUE(WaitFor([&] { return service.manager.GetSessionCount() == 1; }, 5000));
    service.Push(1, 2);
    EXPECT_EQ(client.Receive(18, 10000), "block 1\r\nblock 2\r\n");
    LoopbackClient resuming;
    const std::string reply = service.Connect(resuming, "Resume-After: 0\r\n");
    EXPECT_EQ(reply, ExpectedReply(reply, kNumbers + "Resume-Gap: 1-2\r\n"));
    ASSERT_TRUE(WaitFor([&] { return service.manager.GetSessionCount() == 2; }, 5000));
    service.Push(3, 3);
    EXPECT_EQ(client.Receive(9, 10000), "block 3\r\n");
    EXPECT_EQ(client.Receive(1, 300), "");
    EXPECT_EQ(resuming.Receive(Numbered(3, 3).size(), 10000), Numbered(3, 3));
    std::size_t reports = 0;
    for (const std::string& line : service.Logged())
        reports += line.find("journal") != std::string::npos;
    EXPECT_EQ(reports, 1u);
}

}  // namespace
}  // namespace qv
