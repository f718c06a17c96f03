// quorvelline-bridge run as a separate process: day-file records reach a subscriber byte for byte,
// the stop signals end it cleanly, and each way it cannot run gives its message and exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "LoopbackClient.h"
#include "ScratchDir.h"
#include "SoyalRecords.h"
#include "Waiting.h"
#include "config/ConfigArchive.h"
#include "config/InitialFile.h"
#include "platform/LocalTime.h"
#include "platform/Socket.h"
#include "sources/soyal/AcSoyalBlocks.h"

extern char** environ;

namespace qv {
namespace {

constexpr int kWaitMs = 10000;
constexpr const char* kConnect = "CONNECT Quorvelline/1.0\r\nSourceTypeName: Soyal\r\n\r\n";

using Clock = std::chrono::steady_clock;

using test::EnvChange;
using test::PickFreePort;

// One run of the bridge.
class BridgeRun : public test::ChildProcess {
public:
    explicit BridgeRun(const std::vector<std::string>& args, const std::string& directory = "",
                       const std::vector<EnvChange>& env = {})
        : ChildProcess(QV_BRIDGE_PATH, args, directory, env)
    {
    }
};

// Starts the bridge on a free port and waits for it to say it listens. Another program may take
// the port between the pick and the bridge's bind; that shows as the busy-port message, and the
// bridge is then simply started again on another port.
std::unique_ptr<BridgeRun> StartListening(std::vector<std::string> args, uint16_t& port,
                                          const std::string& directory = "", const std::vector<EnvChange>& env = {})
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = PickFreePort();
        std::vector<std::string> withPort = args;
        withPort.insert(withPort.end(), {"--port", std::to_string(port)});
        auto run = std::make_unique<BridgeRun>(withPort, directory, env);
        const std::string line = "listening on port " + std::to_string(port) + "\n";
        if (run->OutHas(line))
            return run;
        if (run->err.find("Can't start Service") == std::string::npos) {
            ADD_FAILURE() << "no \"" << line << "\" within " << kWaitMs << " ms; stdout: " << run->out
                          << "\nstderr: " << run->err;
            return nullptr;
        }
        run->Finish();
    }
    ADD_FAILURE() << "no free port found";
    return nullptr;
}

// The session number from a CONNECT reply, 0 when the reply is not a success.
uint32_t Subscribe(test::LoopbackClient& client, uint16_t port)
{
    if (!client.Connect(port) || !client.Send(kConnect))
        return 0;
    const std::string reply = client.ReceiveUntil("\r\n\r\n", kWaitMs);
    const std::string head = "Quorvelline/1.0 200 OK\r\nUser-Session-No: ";
    if (reply.rfind(head, 0) != 0)
        return 0;
    return static_cast<uint32_t>(std::stoul(reply.substr(head.size())));
}

std::string TwoDigits(int value)
{
    return (value < 10 ? "0" : "") + std::to_string(value);
}

std::string DayFile(const std::string& folder, const LocalTime& date)
{
    return folder + "/" + std::to_string(date.year) + TwoDigits(date.month) + TwoDigits(date.day) + ".msg";
}

std::string Stamp(const LocalTime& t)
{
    return std::to_string(t.year) + "/" + TwoDigits(t.month) + "/" + TwoDigits(t.day) + " " + TwoDigits(t.hour) + ":" +
           TwoDigits(t.minute) + ":" + TwoDigits(t.second);
}

// The reader takes today's file by the date of each pass: records written just before midnight
// and stamped after it would be looked for in tomorrow's file.
void WaitIfNearMidnight()
{
    const LocalTime now = GetLocalTime();
    const int left = (23 - now.hour) * 3600 + (59 - now.minute) * 60 + (60 - now.second);
    if (left < 20)
        std::this_thread::sleep_for(std::chrono::seconds(left + 1));
}

// A record stamped a little ahead of now: the bridge never sends one from before it started reading.
test::SoyalFields Fields(const test::SoyalFields& base)
{
    test::SoyalFields fields = base;
    fields.time = test::AddSeconds(GetLocalTime(), 2);
    return fields;
}

// The worked example of the record layout, as its client receives it (the date is the record's).
std::string WorkedExampleBlock(const LocalTime& time)
{
    return "<Start>\n" + Stamp(time) +
           "\nStation Num: 2\n<Information>\n Normal Access\n Node number: 2\n Door number: 1\n"
           " Attendance: off duty\n<CardInformation>\n Card Address: 00012\n Card Id: 00123, 45678\n\n<End>";
}

// The bridge writes no settings: its application folder holds at most its event journal (with
// SQLite's log files beside it), the numbering's state and mark files, the lock file it holds
// while it runs and the settings archive's lock file, which it takes while it reads them.
bool HoldsNoSettings(const std::string& path)
{
    static const std::set<std::string> kept = {"journal.sqlite3",        "journal.sqlite3-wal", "journal.sqlite3-shm",
                                               "sequence.state",         "sequence.mark",       "quorvelline.lock",
                                               "CCURE800Config.cfg.lock"};
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(path.c_str()), closedir);
    if (!folder)
        return false;
    while (const dirent* entry = readdir(folder.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && kept.count(name) == 0)
            return false;
    }
    return true;
}

mode_t ModeOf(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

std::string CurrentDirectoryOf(pid_t pid)
{
    char target[PATH_MAX];
    const ssize_t length = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "";
}

bool Exists(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch.Path().empty());
        ASSERT_EQ(mkdir((scratch / "soyal").c_str(), 0700), 0);
    }

    test::ScratchDir scratch;
};

TEST_F(BridgeTest, StreamsNewRecordsInOrderAndClosesSubscribersOnSigterm)
{
    WaitIfNearMidnight();
    // Both folders relative to where the bridge starts: the Soyal folder must still be found
    // after the bridge has moved into its application folder.
    uint16_t port = 0;
    auto bridge = StartListening({"--config-dir", "config", "--soyal-folder", "soyal"}, port, scratch.Path());
    ASSERT_TRUE(bridge);
    test::LoopbackClient subscriber;
    ASSERT_NE(Subscribe(subscriber, port), 0u);

    const LocalTime started = GetLocalTime();
    test::SoyalFields old;
    old.time = test::AddSeconds(started, -60);
    const test::SoyalFields example = Fields({});
    test::SoyalFields noBlock = Fields({});
    noBlock.byte0 = 0;
    test::SoyalFields other = Fields({});
    other.code = 3;
    other.node = 7;
    other.door = 4;
    other.byte13 = 0xBF;  // attendance 5; the low bits say nothing
    other.cardAddress = 65535;
    other.cardFirst = 0;
    other.cardSecond = 1;
    ASSERT_TRUE(test::AppendRecords(DayFile(scratch / "soyal", started),
                                    {test::MakeSoyalRecord(old), test::MakeSoyalRecord(example),
                                     test::MakeSoyalRecord(noBlock), test::MakeSoyalRecord(other)}));

    const std::string expected = WorkedExampleBlock(example.time) + "\r\n" + "<Start>\n" + Stamp(other.time) +
                                 "\nStation Num: 7\n<Information>\n Invalid card\n Node number: 7\n"
                                 " Door number: 4\n Attendance: break in\n<CardInformation>\n"
                                 " Card Address: 65535\n Card Id: 00000, 00001\n\n<End>\r\n";
    // At most one record leaves the reader per 200 ms pass.
    EXPECT_EQ(subscriber.Receive(expected.size(), kWaitMs), expected);

    bridge->Signal(SIGTERM);
    EXPECT_EQ(bridge->Finish(), 0) << bridge->err;
    EXPECT_TRUE(subscriber.WaitClosed(kWaitMs));
    EXPECT_EQ(bridge->out, "listening on port " + std::to_string(port) + "\n");
    EXPECT_EQ(test::NotInfoLines(bridge->err), "");
    EXPECT_TRUE(HoldsNoSettings(scratch / "config")) << "the bridge wrote settings into its application folder";
}

// A session that books alarms gets the alarms alone, as their blocks; a plain session beside it
// gets every block as ever, the alarms among them byte for byte the same.
TEST_F(BridgeTest, SessionBookingAlarmsGetsOnlyAlarmsBesideAPlainOne)
{
    WaitIfNearMidnight();
    uint16_t port = 0;
    auto bridge = StartListening({"--config-dir", "config", "--soyal-folder", "soyal"}, port, scratch.Path());
    ASSERT_TRUE(bridge);
    test::LoopbackClient plain;
    ASSERT_NE(Subscribe(plain, port), 0u);
    test::LoopbackClient alarms;
    ASSERT_TRUE(alarms.Connect(port));
    ASSERT_TRUE(alarms.Send("CONNECT Quorvelline/1.0\r\nSourceTypeName: Soyal\r\nEvent-Classes: alarm\r\n\r\n"));
    const std::string reply = alarms.ReceiveUntil("\r\n\r\n", kWaitMs);
    ASSERT_EQ(reply.rfind("Quorvelline/1.0 200 OK\r\nUser-Session-No: ", 0), 0u) << reply;
    EXPECT_EQ(reply.find("Sequence"), std::string::npos) << "classes alone ask for no numbers";

    std::vector<test::SoyalRecord> records;
    std::string everything;
    std::string alarmBlocks;
    // Normal access, duress, invalid card, the duress button, controller off line.
    for (const uint8_t code : {11, 21, 3, 9, 31}) {
        test::SoyalFields fields = Fields({});
        fields.code = code;
        fields.node = static_cast<uint8_t>(code);
        records.push_back(test::MakeSoyalRecord(fields));
        MetadataRecord block;
        ASSERT_TRUE(DecodeRecord(records.back().data(), block));
        everything += block.strText + "\r\n";
        if (code == 21 || code == 9)
            alarmBlocks += block.strText + "\r\n";
    }
    ASSERT_TRUE(test::AppendRecords(DayFile(scratch / "soyal", GetLocalTime()), records));
    EXPECT_EQ(plain.Receive(everything.size(), kWaitMs), everything);
    // The plain session has the last block, so the alarm session has had every one it gets.
    EXPECT_EQ(alarms.Receive(alarmBlocks.size(), kWaitMs), alarmBlocks);
    EXPECT_EQ(alarms.Receive(1, 300), "");

    test::LoopbackClient refused;
    ASSERT_TRUE(refused.Connect(port));
    ASSERT_TRUE(refused.Send("CONNECT Quorvelline/1.0\r\nSourceTypeName: Soyal\r\nEvent-Classes: alarms\r\n\r\n"));
    EXPECT_EQ(refused.ReceiveAll(kWaitMs), "Quorvelline/1.0 400\r\n\r\n");

    bridge->Signal(SIGTERM);
    EXPECT_EQ(bridge->Finish(), 0) << bridge->err;
}

// A stop must not wait on anybody: not on clients that drip a request a byte at a time, and not
// on a day file that is a FIFO nobody writes.
TEST_F(BridgeTest, SigtermEndsPromptlyWithDrippingClientsAndAFifoDayFile)
{
    WaitIfNearMidnight();
    ASSERT_EQ(mkfifo(DayFile(scratch / "soyal", GetLocalTime()).c_str(), 0600), 0);
    uint16_t port = 0;
    auto bridge =
        StartListening({"--config-dir", scratch / "config", "--soyal-folder", scratch / "soyal", "--log"}, port);
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(bridge->OutHas("is not a regular file; it is skipped")) << bridge->out;

    std::vector<std::unique_ptr<test::LoopbackClient>> dripping;
    for (int i = 0; i < 4; ++i)
        dripping.push_back(std::make_unique<test::LoopbackClient>(port));
    std::atomic<bool> stop{false};
    std::thread drip([&] {
        // A byte a second keeps each request alive for as long as the per-byte wait goes.
        for (int second = 0; second < 15 && !stop; ++second) {
            for (auto& client : dripping)
                client->Send("Q");
            for (int i = 0; i < 10 && !stop; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    bridge->Signal(SIGTERM);
    // The bridge itself needs well under 2 s; the bound leaves room for a slow machine, and
    // stays below the 10 s that the request deadline would take to end the drip.
    const int status = bridge->Finish(6000);
    stop = true;
    drip.join();
    EXPECT_EQ(status, 0) << bridge->err;
}

TEST_F(BridgeTest, LogShowsWhatWasReadAndWhereItWent)
{
    WaitIfNearMidnight();
    uint16_t port = 0;
    auto bridge =
        StartListening({"--config-dir", scratch / "config", "--soyal-folder", scratch / "soyal", "--log"}, port);
    ASSERT_TRUE(bridge);
    const std::string dayFile = DayFile(scratch / "soyal", GetLocalTime());

    const test::SoyalFields unseen = Fields({});
    ASSERT_TRUE(test::AppendRecords(dayFile, {test::MakeSoyalRecord(unseen)}));
    const std::string unseenBlock = WorkedExampleBlock(unseen.time);
    EXPECT_TRUE(bridge->OutHas("not sent, no subscriber:\n" + unseenBlock + "\n")) << bridge->out;

    test::LoopbackClient subscriber;
    const uint32_t session = Subscribe(subscriber, port);
    ASSERT_NE(session, 0u);
    test::SoyalFields seen = Fields({});
    seen.door = 9;
    ASSERT_TRUE(test::AppendRecords(dayFile, {test::MakeSoyalRecord(seen)}));
    std::string seenBlock = WorkedExampleBlock(seen.time);
    seenBlock.replace(seenBlock.find("Door number: 1"), 14, "Door number: 9");
    EXPECT_TRUE(bridge->OutHas("sent to session " + std::to_string(session) + ":\n" + seenBlock + "\n")) << bridge->out;
    // Each record read is logged as well, before it is sent, with the time of its reading ("HH:MM:SS")
    // directly in front of the block.
    const std::size_t read = bridge->out.find(seenBlock);
    ASSERT_GE(read, 9u);
    EXPECT_EQ(bridge->out[read - 9], '\n') << bridge->out;
    EXPECT_EQ(bridge->out[read - 6], ':') << bridge->out;
    EXPECT_EQ(bridge->out[read - 3], ':') << bridge->out;

    bridge->Signal(SIGINT);
    EXPECT_EQ(bridge->Finish(), 0) << bridge->err;
}

// Standard error is the service's log; standard output stays what it was.
TEST_F(BridgeTest, StandardErrorLogsStartSessionsRefusalsAndStop)
{
    uint16_t port = 0;
    // JOURNAL_STREAM names another stream (as when a child of a journald service redirected its
    // standard error): the lines keep their plain levels.
    auto bridge = StartListening(
        {"--config-dir", scratch / "config", "--soyal-folder", scratch / "soyal", "--max-connections", "1"}, port, "",
        {{"JOURNAL_STREAM", "1:1"}});
    ASSERT_TRUE(bridge);
    EXPECT_TRUE(bridge->ErrorLineHas("info: quorvelline-bridge " QV_PROJECT_VERSION " started: listening on port " +
                                     std::to_string(port) + " for at most 1 subscribers, following the Soyal source"))
        << bridge->err;
    EXPECT_TRUE(bridge->ErrorLineHas("info: source: waiting for today's file: ")) << bridge->err;

    test::LoopbackClient subscriber;
    const uint32_t session = Subscribe(subscriber, port);
    ASSERT_NE(session, 0u);
    const std::string peer = "127.0.0.1:" + std::to_string(SocketLocalPort(subscriber.Socket()));
    EXPECT_TRUE(
        bridge->ErrorLineHas("info: session " + std::to_string(session) + " opened for " + peer + ", booking all\n"))
        << bridge->err;

    test::LoopbackClient refused;
    ASSERT_TRUE(refused.Connect(port));
    const std::string refusedPeer = "127.0.0.1:" + std::to_string(SocketLocalPort(refused.Socket()));
    ASSERT_TRUE(refused.Send(kConnect));
    EXPECT_EQ(refused.ReceiveAll(kWaitMs), "Quorvelline/1.0 402\r\n\r\n");
    EXPECT_TRUE(bridge->ErrorLineHas("warning: refused a connection from " + refusedPeer + ": limit reached\n"))
        << bridge->err;

    subscriber.Close();
    EXPECT_TRUE(bridge->ErrorLineHas("info: session " + std::to_string(session) + " of " + peer +
                                     " closed: client closed (0 blocks, "))
        << bridge->err;

    bridge->Signal(SIGTERM);
    EXPECT_EQ(bridge->Finish(), 0) << bridge->err;
    EXPECT_NE(bridge->err.find("info: stopping on a stop signal\n"), std::string::npos) << bridge->err;
    const std::string last = "info: stopped\n";
    EXPECT_EQ(bridge->err.substr(bridge->err.size() - std::min(bridge->err.size(), last.size())), last) << bridge->err;
    EXPECT_EQ(test::NotInfoLines(bridge->err),
              "warning: refused a connection from " + refusedPeer + ": limit reached\n");
    EXPECT_EQ(bridge->out, "listening on port " + std::to_string(port) + "\n");
}

#if QV_HAVE_METRICS
// Seconds since 1970 of a local time, as the metrics give the time of the last record.
double UnixSeconds(const LocalTime& time)
{
    std::tm parts{};
    parts.tm_year = time.year - 1900;
    parts.tm_mon = time.month - 1;
    parts.tm_mday = time.day;
    parts.tm_hour = time.hour;
    parts.tm_min = time.minute;
    parts.tm_sec = time.second;
    parts.tm_isdst = -1;
    return static_cast<double>(std::mktime(&parts));
}

// The port the bridge says it serves metrics on, 0 when it does not say so in time.
uint16_t MetricsPort(test::ChildProcess& bridge)
{
    const std::string head = "info: serving metrics at http://127.0.0.1:";
    if (!bridge.ErrorLineHas(head))
        return 0;
    return static_cast<uint16_t>(std::stoul(bridge.err.substr(bridge.err.find(head) + head.size())));
}

TEST_F(BridgeTest, MetricsScrapeMovesWithTheTraffic)
{
    WaitIfNearMidnight();
    uint16_t port = 0;
    auto bridge = StartListening(
        {"--config-dir", scratch / "config", "--soyal-folder", scratch / "soyal", "--metrics-listen", "0"}, port);
    ASSERT_TRUE(bridge);
    const uint16_t metrics = MetricsPort(*bridge);
    ASSERT_NE(metrics, 0) << bridge->err;
    auto sample = [&](const std::string& page, const std::string& series) {
        const auto value = test::SampleOf(page, series);
        EXPECT_TRUE(value) << series << " missing from\n" << page;
        return value.value_or(-1);
    };

    std::string page = test::HttpGet(metrics, "/metrics", kWaitMs);
    ASSERT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
    EXPECT_EQ(sample(page, R"(quorvelline_build_info{version=")" QV_PROJECT_VERSION R"(",source_kind="soyal"})"), 1);
    EXPECT_EQ(sample(page, "quorvelline_sessions_open"), 0);
    EXPECT_EQ(sample(page, "quorvelline_source_records_read_total"), 0);
    EXPECT_EQ(sample(page, R"(quorvelline_source_state{state="waiting_for_file"})"), 1);

    test::LoopbackClient subscriber;
    ASSERT_NE(Subscribe(subscriber, port), 0u);
    const test::SoyalFields first = Fields({});
    test::SoyalFields second = Fields({});
    second.time = test::AddSeconds(first.time, 1);
    ASSERT_TRUE(test::AppendRecords(DayFile(scratch / "soyal", GetLocalTime()),
                                    {test::MakeSoyalRecord(first), test::MakeSoyalRecord(second)}));
    const std::string blocks = WorkedExampleBlock(first.time) + "\r\n" + WorkedExampleBlock(second.time) + "\r\n";
    ASSERT_EQ(subscriber.Receive(blocks.size(), kWaitMs), blocks);

    // A block is counted once its batch has left, which may be a moment after the subscriber
    // read it: the figures follow, bounded.
    ASSERT_TRUE(test::WaitFor(
        [&] {
            page = test::HttpGet(metrics, "/metrics", kWaitMs);
            return test::SampleOf(page, "quorvelline_blocks_sent_total") == 2 &&
                   test::SampleOf(page, "quorvelline_source_records_sent_total") == 2;
        },
        kWaitMs))
        << page;
    EXPECT_EQ(sample(page, "quorvelline_sessions_open"), 1);
    EXPECT_EQ(sample(page, "quorvelline_sessions_opened_total"), 1);
    EXPECT_EQ(sample(page, "quorvelline_source_records_read_total"), 2);
    EXPECT_EQ(sample(page, "quorvelline_source_records_sent_total"), 2);
    EXPECT_EQ(sample(page, "quorvelline_source_records_waiting"), 0);
    EXPECT_EQ(sample(page, "quorvelline_blocks_sent_total"), 2);
    EXPECT_GE(sample(page, "quorvelline_sent_bytes_total"), static_cast<double>(blocks.size()));
    EXPECT_EQ(sample(page, R"(quorvelline_source_state{state="reading"})"), 1);
    EXPECT_EQ(sample(page, "quorvelline_source_last_record_timestamp_seconds"), UnixSeconds(second.time));

    subscriber.Close();
    bridge->Signal(SIGTERM);
    EXPECT_EQ(bridge->Finish(), 0) << bridge->err;
    EXPECT_EQ(test::NotInfoLines(bridge->err), "");
}
#endif

TEST_F(BridgeTest, LostConsoleEndsTheBridgeWithItsOwnStatus)
{
    WaitIfNearMidnight();
    uint16_t port = 0;
    auto bridge =
        StartListening({"--config-dir", scratch / "config", "--soyal-folder", scratch / "soyal", "--log"}, port);
    ASSERT_TRUE(bridge);
    bridge->CloseOutput();
    ASSERT_TRUE(test::AppendRecords(DayFile(scratch / "soyal", GetLocalTime()), {test::MakeSoyalRecord(Fields({}))}));
    EXPECT_EQ(bridge->Finish(), 1) << bridge->err;
    EXPECT_NE(bridge->err.find("standard output cannot be written"), std::string::npos) << bridge->err;
}

struct FolderCase {
    const char* name;
    std::vector<std::string> args;  // "@" stands for the scratch folder
    std::vector<EnvChange> env;     // likewise in the values
    const char* folder;             // the application folder expected, under the scratch folder
    const char* createdFrom;        // the first folder the bridge had to create
};

void PrintTo(const FolderCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string Expand(const std::string& text, const std::string& scratch)
{
    return text.rfind("@", 0) == 0 ? scratch + text.substr(1) : text;
}

class BridgeFolderTest : public BridgeTest, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(BridgeFolderTest, MakesAPrivateApplicationFolderAndWorksFromIt)
{
    const FolderCase& c = GetParam();
    std::vector<std::string> args{"--no-source"};
    for (const std::string& arg : c.args)
        args.push_back(Expand(arg, scratch.Path()));
    std::vector<EnvChange> env;
    for (const EnvChange& change : c.env)
        env.emplace_back(change.first,
                         change.second ? std::optional(Expand(*change.second, scratch.Path())) : std::nullopt);
    uint16_t port = 0;
    auto bridge = StartListening(args, port, scratch.Path(), env);
    ASSERT_TRUE(bridge);

    const std::string folder = scratch / c.folder;
    EXPECT_EQ(CurrentDirectoryOf(bridge->Pid()), folder);
    for (std::string part = scratch / c.createdFrom;; part = folder.substr(0, folder.find('/', part.size() + 1))) {
        EXPECT_EQ(ModeOf(part), 0700u) << part;
        if (part.size() >= folder.size())
            break;
    }
    // Without a source the service still takes subscriptions for its source type.
    test::LoopbackClient subscriber;
    EXPECT_NE(Subscribe(subscriber, port), 0u);

    bridge->Signal(SIGTERM);
    EXPECT_EQ(bridge->Finish(), 0) << bridge->err;
    EXPECT_TRUE(HoldsNoSettings(folder));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BridgeFolderTest,
    ::testing::Values(
        FolderCase{"ConfigDirWithParents", {"--config-dir", "@/given/deep/qv"}, {}, "given/deep/qv", "given"},
        FolderCase{"XdgConfigHome", {}, {{"XDG_CONFIG_HOME", "@/xdg"}}, "xdg/quorvelline", "xdg"},
        FolderCase{"HomeWhenXdgIsUnset",
                   {},
                   {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", "@/home"}},
                   "home/.config/quorvelline",
                   "home"}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return info.param.name; });

std::string ReadAll(const std::string& path)
{
    std::string content;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            content.append(buffer, got);
        std::fclose(file);
    }
    return content;
}

TEST_F(BridgeTest, ListensOnTheArchivesPortAndLeavesTheArchiveAlone)
{
    const std::string config = scratch / "config";
    ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
    for (int attempt = 0; attempt < 5; ++attempt) {
        const uint16_t port = PickFreePort();
        const std::string ini = scratch / kConfigIniName;
        {
            CInitialFile settings(ini);
            settings.SetValue("Port", std::to_string(port), "Service");
            ASSERT_TRUE(settings.Save());
        }
        const std::string archive = config + "/" + kConfigArchiveName;
        ASSERT_TRUE(PackFile(ini, archive));
        std::remove(ini.c_str());
        const std::string stored = ReadAll(archive);

        BridgeRun bridge({"--config-dir", config, "--no-source"});
        const std::string line = "listening on port " + std::to_string(port) + "\n";
        if (!bridge.OutHas(line) && bridge.err.find("Can't start Service") != std::string::npos) {
            bridge.Finish();
            continue;  // another program took the port meanwhile
        }
        EXPECT_EQ(bridge.out, line) << bridge.err;
        bridge.Signal(SIGTERM);
        EXPECT_EQ(bridge.Finish(), 0) << bridge.err;
        EXPECT_EQ(ReadAll(archive), stored);
        EXPECT_FALSE(Exists(config + "/" + kConfigIniName));
        return;
    }
    ADD_FAILURE() << "no free port found";
}

TEST_F(BridgeTest, TakenPortGivesTheOperatorMessage)
{
    // Held by a listening socket of this test, so that no other program is involved.
    const SocketHandle holder = SocketCreateTcp();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    const std::string port = std::to_string(SocketLocalPort(holder));

    BridgeRun bridge({"--config-dir", scratch / "config", "--soyal-folder", scratch / "soyal", "--port", port});
    EXPECT_EQ(bridge.Finish(), 1);
    EXPECT_EQ(bridge.err, "quorvelline-bridge: Can't start Service. Please check if other application occupied port " +
                              port + ".\n");
    EXPECT_EQ(bridge.out, "");
    SocketClose(holder);
}

TEST_F(BridgeTest, SecondBridgeOnOneFolderIsRefusedNamingTheFirst)
{
    const std::vector<std::string> args = {"--config-dir", scratch / "config", "--no-source"};
    uint16_t port = 0;
    auto first = StartListening(args, port);
    ASSERT_NE(first, nullptr);
    std::vector<std::string> again = args;
    again.insert(again.end(), {"--port", std::to_string(PickFreePort())});
    BridgeRun second(again);
    EXPECT_EQ(second.Finish(), 3);
    EXPECT_NE(second.err.find("Quorvelline is already running on this settings folder (pid " +
                              std::to_string(first->Pid()) + ", quorvelline-bridge)"),
              std::string::npos)
        << second.err;
    EXPECT_EQ(second.out, "");

    // Once the first has ended, the lock file it leaves behind holds nobody back.
    first->Signal(SIGTERM);
    EXPECT_EQ(first->Finish(), 0) << first->err;
    auto third = StartListening(args, port);
    ASSERT_NE(third, nullptr);
    third->Signal(SIGTERM);
    EXPECT_EQ(third->Finish(), 0) << third->err;
}

// The lock is on the folder: removing the lock file while the first runs lets no second one in,
// which would number its own records into the same journal.
TEST_F(BridgeTest, SecondBridgeIsRefusedEvenWithTheLockFileRemoved)
{
    const std::vector<std::string> args = {"--config-dir", scratch / "config", "--no-source"};
    uint16_t port = 0;
    auto first = StartListening(args, port);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(unlink((scratch / "config/quorvelline.lock").c_str()), 0);
    std::vector<std::string> again = args;
    again.insert(again.end(), {"--port", std::to_string(PickFreePort())});
    BridgeRun second(again);
    EXPECT_EQ(second.Finish(), 3);
    EXPECT_NE(second.err.find("Quorvelline is already running on this settings folder (holder unknown: its lock file "
                              "is gone): '"),
              std::string::npos)
        << second.err;
    first->Signal(SIGTERM);
    EXPECT_EQ(first->Finish(), 0) << first->err;
}

TEST_F(BridgeTest, ConnectionLimitZeroIsRefusedWithAReason)
{
    BridgeRun bridge({"--config-dir", scratch / "config", "--no-source", "--port", std::to_string(PickFreePort()),
                      "--max-connections", "0"});
    EXPECT_EQ(bridge.Finish(), 1);
    EXPECT_NE(bridge.err.find("The connection limit must be at least 1"), std::string::npos) << bridge.err;
    EXPECT_EQ(bridge.out, "");
}

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    const char* says;
};

void PrintTo(const UsageCase& c, std::ostream* os)
{
    *os << c.name;
}

class BridgeUsageTest : public BridgeTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(BridgeUsageTest, ExitsTwoBeforeTouchingAnything)
{
    const UsageCase& c = GetParam();
    std::vector<std::string> args{"--config-dir", scratch / "never"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    BridgeRun bridge(args);
    EXPECT_EQ(bridge.Finish(), 2) << bridge.err;
    EXPECT_NE(bridge.err.find(c.says), std::string::npos) << bridge.err;
    EXPECT_NE(bridge.err.find("Try 'quorvelline-bridge --help'."), std::string::npos) << bridge.err;
    EXPECT_EQ(bridge.out, "");
    EXPECT_FALSE(Exists(scratch / "never"));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BridgeUsageTest,
    ::testing::Values(UsageCase{"PortZero", {"--port", "0"}, "--port takes a number from 1 to 65535, not '0'"},
                      UsageCase{"PortTooLarge", {"--port", "65536"}, "not '65536'"},
                      UsageCase{"PortWithSign", {"--port", "+80"}, "not '+80'"},
                      UsageCase{"PortInHex", {"--port", "0x50"}, "not '0x50'"},
                      UsageCase{"PortWithSpace", {"--port", " 80"}, "not ' 80'"},
                      UsageCase{"PortJoinedEmpty", {"--port="}, "not ''"},
                      UsageCase{"PortWithoutValue", {"--port"}, "--port needs a value"},
                      UsageCase{"LimitNegative", {"--max-connections", "-1"}, "--max-connections takes"},
                      UsageCase{"LimitPast32Bits", {"--max-connections", "2147483648"}, "not '2147483648'"},
                      UsageCase{"UnknownOption", {"--verbose"}, "unknown option '--verbose'"},
                      UsageCase{"StrayArgument", {"5190"}, "unexpected argument '5190'"},
                      UsageCase{"FlagWithValue", {"--log=yes"}, "--log takes no value"},
                      UsageCase{"EmptySoyalFolder", {"--soyal-folder", ""}, "--soyal-folder needs a folder"},
                      UsageCase{"NegativePace", {"--max-events-per-second", "-1"}, "--max-events-per-second takes"},
                      UsageCase{"PollBelowBound", {"--poll-interval-ms", "5"}, "--poll-interval-ms takes milliseconds"},
                      UsageCase{"PaceWithoutSource",
                                {"--max-events-per-second", "0", "--no-source"},
                                "the pace options and --no-source exclude each other"},
                      UsageCase{"FolderWithoutSource",
                                {"--soyal-folder", "/srv/701", "--no-source"},
                                "--soyal-folder and --no-source exclude each other"},
                      UsageCase{"CCureHostInSoyalBuild",
                                {"--ccure-host", "ccure.site"},
                                "the --ccure options apply to a CCure800 source; this build follows a Soyal source"},
                      UsageCase{"PasswordOnCommandLine",
                                {"--ccure-password", "x"},
                                "--ccure-password is not taken: a command line is visible to every user"}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return info.param.name; });
#if QV_HAVE_METRICS
INSTANTIATE_TEST_SUITE_P(
    Metrics, BridgeUsageTest,
    ::testing::Values(UsageCase{"MetricsHostName",
                                {"--metrics-listen", "localhost:9190"},
                                "--metrics-listen takes PORT or ADDRESS:PORT (an IPv4 address and a port from 0 to "
                                "65535), not 'localhost:9190'"},
                      UsageCase{"MetricsPortTooLarge", {"--metrics-listen=65536"}, "not '65536'"},
                      UsageCase{"MetricsNoPort", {"--metrics-listen", "127.0.0.1:"}, "not '127.0.0.1:'"}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return info.param.name; });
#else
INSTANTIATE_TEST_SUITE_P(Metrics, BridgeUsageTest,
                         ::testing::Values(UsageCase{"MetricsInABuildWithout",
                                                     {"--metrics-listen", "9190"},
                                                     "--metrics-listen: this build has no metrics endpoint"}),
                         [](const ::testing::TestParamInfo<UsageCase>& info) { return info.param.name; });
#endif

TEST_F(BridgeTest, HelpAndVersion)
{
    BridgeRun help({"--help", "--port", "80"});
    EXPECT_EQ(help.Finish(), 0);
    for (const char* says : {"--config-dir DIR", "--port N", "--max-connections N", "--soyal-folder DIR", "--no-source",
                             "--log", "--version", "--help", "default 5190", "default 16",
                             "$XDG_CONFIG_HOME/quorvelline", "~/.config/quorvelline", "Exit status:"})
        EXPECT_NE(help.out.find(says), std::string::npos) << says;
    EXPECT_EQ(help.out.find("--ccure"), std::string::npos) << "the Soyal build takes no CCure option";

    BridgeRun version({"--version"});
    EXPECT_EQ(version.Finish(), 0);
    EXPECT_EQ(version.out, std::string("quorvelline-bridge ") + QV_PROJECT_VERSION + "\n");
}

}  // namespace
}  // namespace qv
