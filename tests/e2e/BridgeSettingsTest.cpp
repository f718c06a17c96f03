// quorvelline-bridge run as a separate process against settings archives it cannot read, which
// end it with a reason instead of a run on the defaults, and against the signals it stops on or
// ignores.
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "ArchiveFixtures.h"
#include "ChildProcess.h"
#include "LoopbackClient.h"
#include "ScratchDir.h"
#include "config/ConfigArchive.h"
#include "config/InitialFile.h"
#include "platform/Socket.h"

namespace qv {
namespace {

// An upper bound in milliseconds for replies, closing connections and the metrics request; the
// waits end as soon as the awaited thing happens.
constexpr int kWaitMs = 10000;
// The blank line at the end closes the request header.
constexpr const char* kConnect = "CONNECT Quorvelline/1.0\r\nSourceTypeName: Soyal\r\n\r\n";

// The archive password is the built-in one whatever the environment of the test run says.
const std::vector<test::EnvChange> kEnv = {{kArchivePasswordVariable, std::nullopt}};

// Starts the bridge without a source on a free port and waits for it to listen; another program
// taking the port between the pick and the bind only costs another attempt.
std::unique_ptr<test::ChildProcess> StartListening(const std::string& config, uint16_t& port)
{
    // Each attempt picks a new port and stores it in the caller's variable, so after success it
    // holds the port the returned process listens on. After five busy ports the test fails and
    // gets null.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = test::PickFreePort();
        auto run = std::make_unique<test::ChildProcess>(
            QV_BRIDGE_PATH,
            std::vector<std::string>{"--config-dir", config, "--no-source", "--port", std::to_string(port)}, "", kEnv);
        if (run->OutHas("listening on port " + std::to_string(port) + "\n"))
            return run;
        // Only a failure to start the service is taken for a busy port. Any other ending is
        // reported at once with both outputs, since another port would not help.
        if (run->err.find("Can't start Service") == std::string::npos) {
            ADD_FAILURE() << "the bridge does not listen; stdout: " << run->out << "\nstderr: " << run->err;
            return nullptr;
        }
        // The failed process is waited for before the next one starts with the same config folder.
        run->Finish();
    }
    ADD_FAILURE() << "no free port found";
    return nullptr;
}

bool Subscribe(test::LoopbackClient& client, uint16_t port)
{
    // The chain stops at the first step that fails. Reading to the blank line takes in the whole
    // reply header, and rfind with position 0 matches only at the start, so the status line must
    // come first.
    return client.Connect(port) && client.Send(kConnect) &&
           client.ReceiveUntil("\r\n\r\n", kWaitMs).rfind("Quorvelline/1.0 200 OK\r\n", 0) == 0;
}

bool Exists(const std::string& path)
{
    struct stat info {};
    // lstat does not follow links, so a link counts as present even when its target is gone; a
    // folder counts too.
    return lstat(path.c_str(), &info) == 0;
}

// The bridge's message names the resolved path, so the expected text has to be resolved as well,
// for instance where the temporary folder is reached through a link. If resolving fails, the path
// is used unchanged.
std::string RealPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

// The sealed password is included so that the error text can be searched for it.
const std::string kSettings = "[Service]\r\nPort=6001\r\nAllowedClients=10.0.0.1\r\n[Option]\r\n"
                              "ApplicationPassword=" +
                              std::string(test::kSealedApplicationPassword) + "\r\n";

// A good archive of the settings above, as the window writes it.
std::string GoodArchive(const std::string& folder)
{
    const std::string ini = folder + "/staged.ini";
    test::WriteFile(ini, kSettings);
    const std::string archive = folder + "/staged.cfg";
    // EXPECT is used because ASSERT contains a plain return and would not compile in a function
    // that returns a string.
    EXPECT_TRUE(PackFile(ini, archive, kDefaultArchivePassword, nullptr));
    std::string bytes = test::ReadFile(archive);
    // Both staged files are removed once the bytes are in memory, and the caller decides where the
    // archive goes and how much of it.
    std::remove(ini.c_str());
    std::remove(archive.c_str());
    return bytes;
}

// The seed is fixed, so every run gets the same 4096 bytes and a failure can be repeated. The
// state wraps modulo 2^32, which is well defined for unsigned numbers. The top byte is taken
// because the low bits of such a generator repeat after short periods. The first step gives
// 3554416254, whose top byte is 211.
std::string NoiseBytes()
{
    std::string bytes;
    uint32_t state = 12345;
    for (int i = 0; i < 4096; ++i) {
        state = state * 1103515245u + 12345u;
        bytes += static_cast<char>(state >> 24);
    }
    return bytes;
}

// An empty maker leaves the config folder without an archive, and a null reason means that the
// bridge is expected to run. In the table the two go together, in the Absent row.
struct ArchiveCase {
    const char* name;
    // Puts something under the archive's name; `staging` is a scratch folder for the making.
    std::function<void(const std::string& archive, const std::string& staging)> make;
    // The reason after "cannot be read: "; null when the bridge runs.
    const char* says;
};

void PrintTo(const ArchiveCase& c, std::ostream* os)
{
    *os << c.name;
}

class BridgeArchiveTest : public ::testing::TestWithParam<ArchiveCase> {
protected:
    test::ScratchDir scratch;
};

TEST_P(BridgeArchiveTest, RunsOnlyWithoutAnArchiveAndElseNamesItAndWhy)
{
    const ArchiveCase& c = GetParam();
    const std::string config = scratch / "config";
    const std::string staging = scratch / "staging";
    ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(staging.c_str(), 0700), 0);
    const std::string archive = config + "/" + kConfigArchiveName;
    // An empty std::function tests false; calling it would throw.
    if (c.make)
        c.make(archive, staging);
    // Taken after the maker has run and before the bridge starts, to be compared at the end.
    const std::string before = test::ReadFile(archive);

    // Without an archive the bridge must listen, stop with status 0 on SIGTERM and print nothing
    // but info lines.
    if (c.says == nullptr) {
        uint16_t port = 0;
        auto bridge = StartListening(config, port);
        ASSERT_TRUE(bridge);
        bridge->Signal(SIGTERM);
        EXPECT_EQ(bridge->Finish(), 0) << bridge->err;
        EXPECT_EQ(test::NotInfoLines(bridge->err), "");
        EXPECT_FALSE(Exists(archive)) << "the bridge never writes the archive";
        return;
    }

    test::ChildProcess bridge(QV_BRIDGE_PATH,
                              {"--config-dir", config, "--no-source", "--port", std::to_string(test::PickFreePort())},
                              "", kEnv);
    // No signal is sent here, so the bridge has to end on its own. The empty standard output also
    // shows that it did not get as far as announcing a port.
    EXPECT_EQ(bridge.Finish(), 1) << bridge.err;
    EXPECT_EQ(bridge.out, "");
    // The start of the message is matched at position 0, so nothing may be printed before it; the
    // reason and the advice are then looked for separately.
    const std::string head = "quorvelline-bridge: the settings archive '" + RealPath(config) + "/" +
                             kConfigArchiveName + "' cannot be read: ";
    EXPECT_EQ(bridge.err.rfind(head, 0), 0u) << bridge.err;
    EXPECT_NE(bridge.err.find(c.says), std::string::npos) << bridge.err;
    EXPECT_NE(bridge.err.find("; restore it, or move it away to run with the default settings\n"), std::string::npos)
        << bridge.err;
    // The message may not reveal the sealed password, the archive password or even the name of the
    // password setting.
    for (const char* secret : {test::kSealedApplicationPassword, kDefaultArchivePassword, "ApplicationPassword"})
        EXPECT_EQ(bridge.err.find(secret), std::string::npos) << secret;
    EXPECT_EQ(test::ReadFile(archive), before) << "the archive stays as it was";
    EXPECT_TRUE(Exists(archive));
    // No unpacked settings file may be left beside the archive either.
    EXPECT_FALSE(Exists(config + "/" + kConfigIniName));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BridgeArchiveTest,
    ::testing::Values(
        ArchiveCase{"Absent", nullptr, nullptr},
        ArchiveCase{"RandomBytes",
                    [](const std::string& archive, const std::string&) { test::WriteFile(archive, NoiseBytes()); },
                    "it is not a zip archive (damaged or truncated)"},
        ArchiveCase{"TruncatedArchive",
                    [](const std::string& archive, const std::string& staging) {
                        // A zip keeps its central directory at the end, so dropping the last third
                        // cuts it off while the start still looks like an archive. Of 900 bytes,
                        // the first 600 stay.
                        const std::string bytes = GoodArchive(staging);
                        test::WriteFile(archive, bytes.substr(0, bytes.size() * 2 / 3));
                    },
                    "damaged or truncated"},
        ArchiveCase{"Folder",
                    [](const std::string& archive, const std::string&) { ASSERT_EQ(mkdir(archive.c_str(), 0700), 0); },
                    "it is a folder, not a file"},
        ArchiveCase{"AnotherPassword",
                    [](const std::string& archive, const std::string&) {
                        test::WriteFile(archive, test::WrongPasswordArchive());
                    },
                    "it was written with another archive password"},
        ArchiveCase{"SettingsOverTheSizeBound",
                    [](const std::string& archive, const std::string&) {
                        // Valid settings are followed by as many filler bytes as the bound allows,
                        // so the entry exceeds it by exactly the length of the settings.
                        test::WriteFile(archive, test::StoredZip({{kConfigIniName,
                                                                   kSettings + std::string(kMaxSettingsBytes, ';')}}));
                    },
                    "its settings entry is larger than 1024 KiB"},
        ArchiveCase{"NoSettingsEntry",
                    [](const std::string& archive, const std::string&) {
                        // The contents are the usual settings under a different name, which leaves
                        // the name as the reason for refusal.
                        test::WriteFile(archive, test::StoredZip({{"other.ini", kSettings}}));
                    },
                    "it holds no entry named CCURE800Config.ini"}),
    [](const ::testing::TestParamInfo<ArchiveCase>& info) { return info.param.name; });

// The Service setting MetricsListen: where the bridge serves its metrics unless the command line
// says otherwise; a value it cannot use ends the start with the setting's name.
class BridgeMetricsSettingTest : public ::testing::Test {
protected:
    // Call it once per test and before the bridge starts: mkdir fails if the folder is already
    // there. The plain ini is written beside the config folder, not in it, so the bridge finds
    // just the archive.
    void WriteArchive(const std::string& metricsListen)
    {
        ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
        const std::string ini = scratch / kConfigIniName;
        test::WriteFile(ini, "[Service]\r\nMetricsListen=" + metricsListen + "\r\n");
        ASSERT_TRUE(PackFile(ini, config + "/" + kConfigArchiveName, kDefaultArchivePassword, nullptr));
    }

    test::ScratchDir scratch;
    // Initialised from the folder above, so it has to be declared after it.
    const std::string config = scratch / "config";
};

TEST_F(BridgeMetricsSettingTest, ServesWhereTheSettingSays)
{
    // Port 0 lets the system choose a free port, so the test has to learn the real one from the
    // bridge's output.
    WriteArchive("127.0.0.1:0");
    uint16_t port = 0;
    auto bridge = StartListening(config, port);
    ASSERT_TRUE(bridge);
#if QV_HAVE_METRICS
    const std::string head = "info: serving metrics at http://127.0.0.1:";
    ASSERT_TRUE(bridge->ErrorLineHas(head)) << bridge->err;
    // The number starts right after the matched text, and stoul stops at the first character that
    // is not a digit, so the rest of the output does not matter.
    const auto metrics = static_cast<uint16_t>(std::stoul(bridge->err.substr(bridge->err.find(head) + head.size())));
    // Nothing has connected as a subscriber, so the count of open sessions must be zero.
    EXPECT_EQ(test::SampleOf(test::HttpGet(metrics, "/metrics", kWaitMs), "quorvelline_sessions_open"), 0.0);
#else
    // A build without metrics warns about the setting and keeps running; it does not refuse to
    // start.
    EXPECT_TRUE(bridge->ErrorLineHas("warning: the setting Service MetricsListen is ignored: this build has no "
                                     "metrics endpoint"))
        << bridge->err;
#endif
    bridge->Signal(SIGTERM);
    EXPECT_EQ(bridge->Finish(), 0) << bridge->err;
}

TEST_F(BridgeMetricsSettingTest, AValueItCannotUseEndsTheStartNamingTheSetting)
{
    // The word is neither a port nor an address with a port.
    WriteArchive("all");
    test::ChildProcess bridge(QV_BRIDGE_PATH,
                              {"--config-dir", config, "--no-source", "--port", std::to_string(test::PickFreePort())},
                              "", kEnv);
    EXPECT_EQ(bridge.Finish(), 1) << bridge.err;
    // The whole error output is compared, so any additional line would fail the test as well.
    EXPECT_EQ(bridge.err, "quorvelline-bridge: the setting Service MetricsListen takes PORT or ADDRESS:PORT (an IPv4 "
                          "address and a port from 0 to 65535), not 'all'; correct it with quorvelline-config, or "
                          "unset it to serve no metrics\n");
    EXPECT_EQ(bridge.out, "");
}

class BridgeSignalTest : public ::testing::Test {
protected:
    test::ScratchDir scratch;
};

TEST_F(BridgeSignalTest, QuitStopsItCleanly)
{
    for (const int stop : {SIGQUIT}) {
        // Adds the signal's number to failure messages, which tells the rounds apart if more
        // signals are listed.
        SCOPED_TRACE(stop);
        uint16_t port = 0;
        auto bridge = StartListening(scratch / "config", port);
        ASSERT_TRUE(bridge);
        test::LoopbackClient subscriber;
        // A subscriber is connected first, so the stop also has to close a session in use; the
        // client then waits to see its connection end.
        ASSERT_TRUE(Subscribe(subscriber, port));
        bridge->Signal(stop);
        EXPECT_EQ(bridge->Finish(), 0) << bridge->err;
        EXPECT_TRUE(subscriber.WaitClosed(kWaitMs));
        EXPECT_EQ(test::NotInfoLines(bridge->err), "");
    }
}

TEST_F(BridgeSignalTest, UserSignalsLeaveItRunning)
{
    uint16_t port = 0;
    auto bridge = StartListening(scratch / "config", port);
    ASSERT_TRUE(bridge);
    bridge->Signal(SIGUSR1);
    bridge->Signal(SIGUSR2);
    // A hang-up asks for a reload of the TLS certificates; without a TLS listener it only says so.
    bridge->Signal(SIGHUP);
    // Waiting for this line makes sure the hang-up has been handled before the connection is
    // tried.
    ASSERT_TRUE(bridge->ErrorLineHas("nothing to reload")) << bridge->err;
    // Any of these signals' default action would have ended the process before it could answer.
    test::LoopbackClient subscriber;
    EXPECT_TRUE(Subscribe(subscriber, port));
    // SIGTERM must still stop it with status 0 after the three signals it survived.
    bridge->Signal(SIGTERM);
    EXPECT_EQ(bridge->Finish(), 0) << bridge->err;
    EXPECT_EQ(test::NotInfoLines(bridge->err), "");
}

}  // namespace
}  // namespace qv
