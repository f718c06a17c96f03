// The CCure build of quorvelline-bridge against ccure-sim, both as separate processes: the log-in
// and the blocks a subscriber receives, the source's figures on the metrics page, a refused
// password, a host that goes away, and the command line's handling of the secrets.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "LoopbackClient.h"
#include "ScratchDir.h"
#include "Waiting.h"
#include "platform/Socket.h"

namespace qv {
namespace {

constexpr int kWaitMs = 10000;
// From the journal's first record: the bridge may log in and hand on the site's first blocks
// before a subscriber on a busy machine has connected, and the test must see them all the same.
constexpr const char* kConnect = "CONNECT Quorvelline/1.0\r\nSourceTypeName: Tyco\r\nResume-After: 0\r\n\r\n";

using test::ChildProcess;
using test::EnvChange;
using test::PickFreePort;

const char* const kScenario = R"(# the site of the end-to-end tests
hello 0
operator 7 | admin | secret | 4242
door 12 | Entrance | 1
input 20 | Forced | 0 | 3
event 30 | Entrance_Alarm | 0 | 5 | Door forced open | Door secured | Forced entry alarm
person 305 | Staff 42 | 100
at 300 journal 2 | 305 | 12 | 4711 | Card admitted
at 700 journal 5 | -1 | 20 | 0 | Input Forced active
at 1100 event 30 | 1
)";

// The blocks of that scenario in the order they arrive, each with "TIME" for its time line.
const std::vector<std::string> kExpected = {
    "<Start>\nTIME\nDevice_Name: Entrance\n<Event>\n Event Id: 30\n Event Name: Entrance_Alarm\n"
    " Event Priority: 5 \n Event Active: 0 \n Event Message: Door secured \n Event Desc: Forced entry alarm \n"
    "<DoorInformation>\n Door Id: 12\n Door Name: Entrance\n Door State: 1 \n\n<End>",
    "<Start>\nTIME\nDevice_Name: Entrance\n<DoorInformation>\n Door Id: 12\n Door Name: Entrance\n Door State: 1 \n"
    "<Card_Admit>\n Card number: 4711\n Person ID: 305\n<Person_Info>\n Person ID: 305\n Person name: Staff 42\n"
    "\n<End>",
    "<Start>\nTIME\nDevice_Name: Forced\n<State_Change>\n Object ID: 20\n Input Forced active\n"
    "<InputInformation>\n Input Id: 20\n Input Name: Forced\n Input State: 0 \n Input Type: 3 \n\n<End>",
    "<Start>\nTIME\nDevice_Name: Entrance\n<Event>\n Event Id: 30\n Event Name: Entrance_Alarm\n"
    " Event Priority: 5 \n Event Active: 1 \n Event Message: Door forced open \n Event Desc: Forced entry alarm \n"
    "<DoorInformation>\n Door Id: 12\n Door Name: Entrance\n Door State: 1 \n\n<End>",
};

// The port a child announced with "listening on port N", or 0.
uint16_t AnnouncedPort(ChildProcess& child)
{
    const std::regex pattern("listening on port ([0-9]+)\n");
    std::smatch match;
    if (!child.CollectUntil([&] { return std::regex_search(child.out, match, pattern); }, kWaitMs))
        return 0;
    return static_cast<uint16_t>(std::stoul(match[1]));
}

class CCureBridgeTest : public ::testing::Test {
protected:
    void SetUp() override { StartSim(kScenario); }

    void StartSim(const std::string& scenario)
    {
        std::ofstream(dir / "site.scenario") << scenario;
        sim = std::make_unique<ChildProcess>(
            QV_CCURE_SIM_PATH, std::vector<std::string>{"--scenario", dir / "site.scenario", "--port", "0"});
        simPort = AnnouncedPort(*sim);
        ASSERT_NE(simPort, 0) << sim->err;
    }

    // Starts the bridge logged in as admin with `password` (from the environment); retried on
    // another port when the picked one was taken meanwhile.
    void StartBridge(const std::string& password, const std::vector<std::string>& more = {})
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = PickFreePort();
            std::vector<std::string> args{"--config-dir",       dir / "config", "--port",
                                          std::to_string(port), "--ccure-host", "127.0.0.1:" + std::to_string(simPort),
                                          "--ccure-user",       "admin"};
            args.insert(args.end(), more.begin(), more.end());
            bridge = std::make_unique<ChildProcess>(QV_BRIDGE_PATH, args, "",
                                                    std::vector<EnvChange>{{"QUORVELLINE_CCURE_PASSWORD", password}});
            if (AnnouncedPort(*bridge) == port)
                return;
            if (bridge->err.find("Can't start Service") == std::string::npos)
                break;
        }
        FAIL() << "the bridge did not start: " << bridge->err;
    }

    // The next block from the subscriber, without the number before it and with its time line
    // replaced by "TIME".
    std::string NextBlock(test::LoopbackClient& client, int waitMs = kWaitMs)
    {
        std::string block = client.ReceiveUntil("<End>\r\n", waitMs);
        if (block.rfind("Sequence-No: ", 0) == 0 && block.find("\r\n") != std::string::npos)
            block.erase(0, block.find("\r\n") + 2);
        if (block.size() < 7)
            return block;
        block.resize(block.size() - 2);
        static const std::regex time("^<Start>\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\n");
        return std::regex_replace(block, time, "<Start>\nTIME\n", std::regex_constants::format_first_only);
    }

    test::ScratchDir dir;
    std::unique_ptr<ChildProcess> sim;
    uint16_t simPort = 0;
    std::unique_ptr<ChildProcess> bridge;
    uint16_t port = 0;
};

TEST_F(CCureBridgeTest, LogInAndBlocksArriveExactly)
{
    // The subscriber is there before the operator is logged in, so it sees every block.
    StartBridge("secret");
    test::LoopbackClient client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.Send(kConnect));
    ASSERT_EQ(client.ReceiveUntil("\r\n\r\n", kWaitMs).rfind("Quorvelline/1.0 200 OK\r\n", 0), 0u);
    for (const std::string& expected : kExpected)
        EXPECT_EQ(NextBlock(client), expected);
    bridge->Signal(SIGTERM);
    EXPECT_EQ(bridge->Finish(), 0) << bridge->err;
    EXPECT_TRUE(sim->CollectUntil([&] { return sim->out.find("logout 4242 admin") != std::string::npos; }))
        << "the operator is logged out with the id from the check: " << sim->out;
    EXPECT_NE(sim->out.find("check admin accepted"), std::string::npos);
}

#if QV_HAVE_METRICS
// The site's blocks and, between them, a card entry whose person the host never names: it is
// read and waits for ever, and the figures say so beside what was handed on.
class CCureFiguresTest : public CCureBridgeTest {
protected:
    void SetUp() override { StartSim(std::string(kScenario) + "at 500 journal 2 | 306 | 12 | 4712 | Card admitted\n"); }
};

// Seconds since 1970 of a block's time line ("<Start>\nYYYY/MM/DD HH:MM:SS\n..."), local time.
double BlockSeconds(const std::string& block)
{
    std::tm parts{};
    if (std::sscanf(block.c_str(), "<Start>\n%d/%d/%d %d:%d:%d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec) != 6)
        return -1;
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    parts.tm_isdst = -1;
    return static_cast<double>(std::mktime(&parts));
}

TEST_F(CCureFiguresTest, MetricsCountWhatTheConnectorReadsSendsAndHolds)
{
    StartBridge("secret", {"--metrics-listen", "0"});
    const std::string head = "info: serving metrics at http://127.0.0.1:";
    ASSERT_TRUE(bridge->ErrorLineHas(head)) << bridge->err;
    const auto metrics = static_cast<uint16_t>(std::stoul(bridge->err.substr(bridge->err.find(head) + head.size())));
    test::LoopbackClient client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.Send(kConnect));
    ASSERT_EQ(client.ReceiveUntil("\r\n\r\n", kWaitMs).rfind("Quorvelline/1.0 200 OK\r\n", 0), 0u);
    for (std::size_t i = 0; i + 1 < kExpected.size(); ++i)
        EXPECT_EQ(NextBlock(client), kExpected[i]);
    std::string last = client.ReceiveUntil("<End>\r\n", kWaitMs);
    ASSERT_EQ(last.rfind("Sequence-No: ", 0), 0u) << last;
    last.erase(0, last.find("\r\n") + 2);

    // A block is counted as sent once the connector's pass has handed it on, which may be a
    // moment after the subscriber read it.
    std::string page;
    ASSERT_TRUE(test::WaitFor(
        [&] {
            page = test::HttpGet(metrics, "/metrics", kWaitMs);
            return test::SampleOf(page, "quorvelline_source_records_sent_total") == 4;
        },
        kWaitMs))
        << page;
    EXPECT_EQ(test::SampleOf(page, "quorvelline_source_records_read_total"), 5) << page;
    EXPECT_EQ(test::SampleOf(page, "quorvelline_source_records_waiting"), 1) << page;
    EXPECT_GT(test::SampleOf(page, "quorvelline_source_oldest_waiting_age_seconds").value_or(0), 0) << page;
    const auto lastRecord = test::SampleOf(page, "quorvelline_source_last_record_timestamp_seconds");
    ASSERT_TRUE(lastRecord) << page;
    EXPECT_EQ(std::floor(*lastRecord), BlockSeconds(last)) << "the last event read is the last block's\n" << last;

    bridge->Signal(SIGTERM);
    EXPECT_EQ(bridge->Finish(), 0) << bridge->err;
}
#endif

TEST_F(CCureBridgeTest, WrongPasswordTimesOutAndStops)
{
    StartBridge("wrong");
    // The log-in time-out is 10 s after the hello; the bridge then stops the source and ends.
    EXPECT_EQ(bridge->Finish(30000), 1);
    EXPECT_NE(bridge->err.find("no CCure800 operator log-in succeeded within 10 s"), std::string::npos) << bridge->err;
    EXPECT_NE(bridge->err.find("the host refused the password of operator 'admin'"), std::string::npos) << bridge->err;
    EXPECT_TRUE(sim->CollectUntil([&] { return sim->out.find("check admin refused") != std::string::npos; }))
        << sim->out;
}

TEST_F(CCureBridgeTest, UnreachableHostEndsTheBridgeNamingIt)
{
    const std::string nobody = "127.0.0.1:" + std::to_string(PickFreePort());
    ChildProcess run(QV_BRIDGE_PATH,
                     {"--config-dir", dir / "config", "--port", std::to_string(PickFreePort()), "--ccure-host", nobody,
                      "--ccure-user", "admin"},
                     "", {{"QUORVELLINE_CCURE_PASSWORD", "secret"}});
    EXPECT_EQ(run.Finish(15000), 1);
    EXPECT_NE(run.err.find("host unreachable: cannot reach " + nobody), std::string::npos) << run.err;
}

TEST_F(CCureBridgeTest, HostKilledMidRunLeavesTheBridgeRunning)
{
    StartBridge("secret");
    test::LoopbackClient client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.Send(kConnect));
    ASSERT_EQ(client.ReceiveUntil("\r\n\r\n", kWaitMs).rfind("Quorvelline/1.0 200 OK\r\n", 0), 0u);
    EXPECT_EQ(NextBlock(client), kExpected[0]);
    sim->Signal(SIGKILL);
    sim->Finish();
    // The bridge still serves: a new subscriber is taken, and the stop is clean.
    test::LoopbackClient second;
    ASSERT_TRUE(second.Connect(port));
    ASSERT_TRUE(second.Send(kConnect));
    EXPECT_EQ(second.ReceiveUntil("\r\n\r\n", kWaitMs).rfind("Quorvelline/1.0 200 OK\r\n", 0), 0u);
    bridge->Signal(SIGTERM);
    EXPECT_EQ(bridge->Finish(), 0) << bridge->err;
}

TEST_F(CCureBridgeTest, HostBackAfterALossIsLoggedInAgainAndTheStreamResumes)
{
    StartBridge("secret");
    test::LoopbackClient client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.Send(kConnect));
    ASSERT_EQ(client.ReceiveUntil("\r\n\r\n", kWaitMs).rfind("Quorvelline/1.0 200 OK\r\n", 0), 0u);
    for (const std::string& expected : kExpected)
        EXPECT_EQ(NextBlock(client), expected);
    sim->Signal(SIGKILL);
    sim->Finish();

    // The same host comes back on its address: the bridge finds it, logs in again, and the
    // subscriber that stayed connected sees the site's blocks once more.
    sim =
        std::make_unique<ChildProcess>(QV_CCURE_SIM_PATH, std::vector<std::string>{"--scenario", dir / "site.scenario",
                                                                                   "--port", std::to_string(simPort)});
    ASSERT_EQ(AnnouncedPort(*sim), simPort) << sim->err;
    for (const std::string& expected : kExpected) {
        const std::string block = NextBlock(client, 20000);
        ASSERT_FALSE(block.empty()) << "no block after the host came back; bridge: " << bridge->err;
        EXPECT_EQ(block, expected);
    }
    EXPECT_TRUE(sim->CollectUntil([&] { return sim->out.find("check admin accepted") != std::string::npos; }))
        << sim->out;
    bridge->Signal(SIGTERM);
    EXPECT_EQ(bridge->Finish(), 0) << bridge->err;
}

TEST(CCureBridgeCommandLine, SecretsNeverOnTheCommandLine)
{
    struct Row {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Row rows[] = {
        {{"--ccure-password", "x"}, 2, "is not taken: a command line is visible to every user"},
        {{"--ccure-api-password=x"}, 2, "is not taken"},
        {{"--ccure-host", "host:0"}, 2, "--ccure-host takes HOST or HOST:PORT"},
        {{"--ccure-user", ""}, 2, "--ccure-user needs a user name"},
        {{"--soyal-folder", "/tmp"}, 2, "--soyal-folder applies to a Soyal source"},
        {{"--ccure-user", "admin", "--no-source"}, 2, "exclude each other"},
    };
    test::ScratchDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0]);
        std::vector<std::string> args = row.args;
        args.insert(args.end(), {"--config-dir", dir / "config", "--port", "1"});
        ChildProcess run(QV_BRIDGE_PATH, args);
        EXPECT_EQ(run.Finish(), row.status);
        EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
    }
    ChildProcess missing(QV_BRIDGE_PATH, {"--config-dir", dir / "config", "--port", std::to_string(PickFreePort()),
                                          "--ccure-password-file", dir / "no-such-file"});
    EXPECT_EQ(missing.Finish(), 1);
    EXPECT_NE(missing.err.find("cannot read the password file"), std::string::npos) << missing.err;

    ChildProcess help(QV_BRIDGE_PATH, {"--help"});
    EXPECT_EQ(help.Finish(), 0);
    for (const char* text : {"--ccure-host H[:P]", "--ccure-user NAME", "--ccure-password-file FILE",
                             "QUORVELLINE_CCURE_PASSWORD", "QUORVELLINE_CCURE_API_PASSWORD", "\"Tyco\""}) {
        SCOPED_TRACE(text);
        EXPECT_NE(help.out.find(text), std::string::npos);
    }
    EXPECT_EQ(help.out.find("--soyal-folder"), std::string::npos);
}

TEST(CCureSimScenario, BadLinesNameTheirLine)
{
    const std::pair<const char*, const char*> rows[] = {
        {"hello 0\ndoor 12 | Entrance\n", ":2: door takes ID | NAME | STATE"},
        {"door 1 | A | 300\n", ":1: door id must be a number and its state 0 to 255"},
        {"\n# c\nat 10 door 9 | 1\n", ":3: door 9 is not declared above"},
        {"at x journal 2 | 1 | 1 | 1 | t\n", ":1: 'at' needs a time"},
        {"person 5 | Name | soon\n", ":1: person delay must be milliseconds or 'never'"},
        {"operator 0 | admin | pw\n", ":1: operator id must be a number above 0"},
        {"frobnicate 1\n", ":1: unknown keyword 'frobnicate'"},
    };
    test::ScratchDir dir;
    for (const auto& [text, message] : rows) {
        SCOPED_TRACE(text);
        std::ofstream(dir / "bad.scenario", std::ios::trunc) << text;
        ChildProcess run(QV_CCURE_SIM_PATH, {"--check", "--scenario", dir / "bad.scenario"});
        EXPECT_EQ(run.Finish(), 3);
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    }
    ChildProcess good(QV_CCURE_SIM_PATH, {"--check", "--scenario", QV_DEMO_SCENARIO});
    EXPECT_EQ(good.Finish(), 0) << good.err;
}

}  // namespace
}  // namespace qv
