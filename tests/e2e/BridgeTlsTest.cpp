// quorvelline-bridge with its TLS listener, against real handshakes: the same protocol and bytes as
// the plain port, client certificates checked against the client CA and the allowed names, and
// every way a connection that is not a proper TLS client ends.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "ArchiveFixtures.h"
#include "ChildProcess.h"
#include "LoopbackClient.h"
#include "ScratchDir.h"
#include "SoyalRecords.h"
#include "TlsFixtures.h"
#include "Waiting.h"
#include "config/ConfigArchive.h"
#include "platform/LocalTime.h"
#include "platform/Socket.h"
#include "service/SocketHelper.h"
#include "service/TlsChannel.h"

namespace qv {
namespace {

constexpr int kWaitMs = 10000;
constexpr const char* kConnect = "CONNECT Quorvelline/1.0\r\nSourceTypeName: Soyal\r\n\r\n";
constexpr const char* kQuery = "QUERYDEVICE Quorvelline/1.0\r\n\r\n";

using test::ChildProcess;
using test::MakeCertificates;
using test::RunScript;
using test::TlsClient;

class BridgeTlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A write to a connection the bridge has closed must fail, not end the test.
        std::signal(SIGPIPE, SIG_IGN);
        s_files = std::make_unique<test::ScratchDir>();
        ASSERT_TRUE(MakeCertificates(s_files->Path()));
    }
    static void TearDownTestSuite() { s_files.reset(); }

    void SetUp() override { ASSERT_EQ(mkdir((scratch / "soyal").c_str(), 0700), 0); }

    static std::string File(const std::string& name) { return *s_files / name; }

    // The bridge with both listeners on ports of the OS's choosing, `extra` options added; null
    // (with a failure) when it does not say it listens.
    std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& extra, const std::string& certificate = "",
                                        const std::string& key = "")
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            plainPort = test::PickFreePort();
            tlsPort = test::PickFreePort();
            if (plainPort == tlsPort)
                continue;
            std::vector<std::string> args = {
                "--config-dir", scratch / "config",        "--soyal-folder", scratch / "soyal",
                "--port",       std::to_string(plainPort), "--tls-port",     std::to_string(tlsPort)};
            args.insert(args.end(), {"--tls-certificate", certificate.empty() ? File("server.crt") : certificate,
                                     "--tls-private-key", key.empty() ? File("server.key") : key});
            args.insert(args.end(), extra.begin(), extra.end());
            auto run = std::make_unique<ChildProcess>(QV_BRIDGE_PATH, args);
            if (run->OutHas("listening for TLS on port " + std::to_string(tlsPort) + "\n"))
                return run;
            if (run->err.find("Can't start Service") == std::string::npos) {
                ADD_FAILURE() << "the bridge does not listen; stdout: " << run->out << "\nstderr: " << run->err;
                return nullptr;
            }
            run->Finish();
        }
        ADD_FAILURE() << "no free ports found";
        return nullptr;
    }

    static TlsClientSettings As(const std::string& name)
    {
        return {File("ca.crt"), name.empty() ? "" : File(name + ".crt"), name.empty() ? "" : File(name + ".key"),
                "127.0.0.1"};
    }

    static std::unique_ptr<test::ScratchDir> s_files;
    test::ScratchDir scratch;
    uint16_t plainPort = 0;
    uint16_t tlsPort = 0;
};

std::unique_ptr<test::ScratchDir> BridgeTlsTest::s_files;

std::string DayFile(const std::string& folder)
{
    const LocalTime today = GetLocalTime();
    char name[32];
    std::snprintf(name, sizeof name, "/%04d%02d%02d.msg", today.year, today.month, today.day);
    return folder + name;
}

TEST_F(BridgeTlsTest, AnAllowedClientGetsTheSameRepliesAndStreamAsAPlainOne)
{
    auto bridge = Start({"--tls-client-ca", File("ca.crt"), "--tls-allowed-clients", "carol, alice"});
    ASSERT_TRUE(bridge);

    test::LoopbackClient plainQuery(plainPort);
    ASSERT_TRUE(plainQuery.Send(kQuery));
    const std::string plainDevices = plainQuery.ReceiveAll(kWaitMs);
    TlsClient tlsQuery;
    ASSERT_TRUE(tlsQuery.Open(tlsPort, As("alice")));
    ASSERT_TRUE(tlsQuery.Send(kQuery));
    bool ended = false;
    EXPECT_EQ(tlsQuery.ReceiveUntil("\x01", &ended), plainDevices);  // nothing but the close ends it
    EXPECT_TRUE(ended);

    test::LoopbackClient plain(plainPort);
    ASSERT_TRUE(plain.Send(kConnect));
    const std::string head = "Quorvelline/1.0 200 OK\r\nUser-Session-No: ";
    ASSERT_EQ(plain.ReceiveUntil("\r\n\r\n", kWaitMs).rfind(head, 0), 0u);
    TlsClient subscriber;
    ASSERT_TRUE(subscriber.Open(tlsPort, As("alice")));
    ASSERT_TRUE(subscriber.Send(kConnect));
    ASSERT_EQ(subscriber.ReceiveUntil("\r\n\r\n").rfind(head, 0), 0u);
    // The client tool subscribes over TLS just as well.
    ChildProcess sub(QV_SUB_TOOL_PATH,
                     {"--port", std::to_string(tlsPort), "--host", "127.0.0.1", "--tls", "--ca", File("ca.crt"),
                      "--cert", File("alice.crt"), "--key", File("alice.key"), "--count", "1"});
    ASSERT_TRUE(sub.ErrorLineHas("session "));

    test::SoyalFields fields;
    fields.time = test::AddSeconds(GetLocalTime(), 2);
    ASSERT_TRUE(test::AppendRecords(DayFile(scratch / "soyal"), {test::MakeSoyalRecord(fields)}));
    const std::string block = plain.ReceiveUntil("<End>\r\n", kWaitMs);
    ASSERT_NE(block.find("<Start>"), std::string::npos);
    EXPECT_EQ(subscriber.ReceiveUntil("<End>\r\n"), block);
    EXPECT_EQ(sub.Finish(), 0) << sub.err;
    EXPECT_EQ(sub.out, block);

    EXPECT_EQ(test::NotInfoLines(bridge->err), "");

    // The client tool does not take a certificate its CA did not sign.
    ChildProcess doubting(QV_SUB_TOOL_PATH, {"--port", std::to_string(tlsPort), "--tls", "--ca", File("other-ca.crt"),
                                             "--cert", File("alice.crt"), "--key", File("alice.key"), "--query"});
    EXPECT_EQ(doubting.Finish(), 11) << doubting.err;
    EXPECT_NE(doubting.err.find("certificate not accepted"), std::string::npos) << doubting.err;
}

TEST_F(BridgeTlsTest, AHangUpReloadsTheCertificateAndTheSessionsGoOn)
{
    ASSERT_TRUE(
        RunScript(scratch.Path(), "cp " + File("server.crt") + " live.crt; cp -p " + File("server.key") + " live.key"));
    auto bridge = Start({}, scratch / "live.crt", scratch / "live.key");
    ASSERT_TRUE(bridge);
    TlsClient subscriber;
    ASSERT_TRUE(subscriber.Open(tlsPort, As("")));
    EXPECT_NE(subscriber.PeerSubject().find("CN=server"), std::string::npos) << subscriber.PeerSubject();
    ASSERT_TRUE(subscriber.Send(kConnect));
    ASSERT_NE(subscriber.ReceiveUntil("\r\n\r\n").find(" 200 OK"), std::string::npos);

    ASSERT_TRUE(
        RunScript(scratch.Path(), "cp " + File("renewed.crt") + " live.crt; cp " + File("renewed.key") + " live.key"));
    bridge->Signal(SIGHUP);
    ASSERT_TRUE(bridge->ErrorLineHas("TLS reloaded")) << bridge->err;
    TlsClient later;
    ASSERT_TRUE(later.Open(tlsPort, As("")));
    EXPECT_NE(later.PeerSubject().find("CN=renewed"), std::string::npos) << later.PeerSubject();

    // A reload that fails keeps what serves.
    ASSERT_TRUE(RunScript(scratch.Path(), "echo damaged > live.crt"));
    bridge->Signal(SIGHUP);
    ASSERT_TRUE(bridge->ErrorLineHas("TLS reload failed, the certificates in use stay")) << bridge->err;
    TlsClient last;
    ASSERT_TRUE(last.Open(tlsPort, As("")));
    EXPECT_NE(last.PeerSubject().find("CN=renewed"), std::string::npos) << last.PeerSubject();

    test::SoyalFields fields;
    fields.time = test::AddSeconds(GetLocalTime(), 2);
    ASSERT_TRUE(test::AppendRecords(DayFile(scratch / "soyal"), {test::MakeSoyalRecord(fields)}));
    EXPECT_NE(subscriber.ReceiveUntil("<End>\r\n").find("<Start>"), std::string::npos);
    bridge->Signal(SIGTERM);
    EXPECT_EQ(bridge->Finish(), 0) << bridge->err;
}

TEST_F(BridgeTlsTest, WithoutThePlainListenerOnlyTlsServes)
{
    auto bridge = Start({"--no-plain"});
    ASSERT_TRUE(bridge);
    test::LoopbackClient plain;
    EXPECT_FALSE(plain.Connect(plainPort));
    TlsClient query;
    ASSERT_TRUE(query.Open(tlsPort, As("")));
    ASSERT_TRUE(query.Send(kQuery));
    EXPECT_EQ(query.ReceiveUntil("\r\n\r\n").rfind("Quorvelline/1.0 200\r\n", 0), 0u);
    EXPECT_EQ(bridge->out, "listening for TLS on port " + std::to_string(tlsPort) + "\n");
}

TEST_F(BridgeTlsTest, TheSettingsNameFilesInTheApplicationFolderAndAHangUpRereadsThem)
{
    const std::string config = scratch / "config";
    ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
    const auto writeArchive = [&](const std::string& name) {
        const std::string ini = scratch / kConfigIniName;
        test::WriteFile(ini, "[Service]\r\nTlsPort=" + std::to_string(tlsPort) + "\r\nTlsCertificate=" + name +
                                 ".crt\r\nTlsPrivateKey=" + name + ".key\r\n");
        return PackFile(ini, config + "/" + kConfigArchiveName, kDefaultArchivePassword, nullptr);
    };
    ASSERT_TRUE(RunScript(config, "cp -p " + File("server.crt") + " " + File("server.key") + " " + File("renewed.crt") +
                                      " " + File("renewed.key") + " ."));
    tlsPort = test::PickFreePort();
    ASSERT_TRUE(writeArchive("server"));
    ChildProcess bridge(QV_BRIDGE_PATH,
                        {"--config-dir", config, "--no-source", "--port", std::to_string(test::PickFreePort())});
    ASSERT_TRUE(bridge.OutHas("listening for TLS on port " + std::to_string(tlsPort) + "\n")) << bridge.err;
    TlsClient first;
    ASSERT_TRUE(first.Open(tlsPort, As("")));
    EXPECT_NE(first.PeerSubject().find("CN=server"), std::string::npos) << first.PeerSubject();

    ASSERT_TRUE(writeArchive("renewed"));
    bridge.Signal(SIGHUP);
    ASSERT_TRUE(bridge.ErrorLineHas("TLS reloaded")) << bridge.err;
    TlsClient second;
    ASSERT_TRUE(second.Open(tlsPort, As("")));
    EXPECT_NE(second.PeerSubject().find("CN=renewed"), std::string::npos) << second.PeerSubject();
}

// A client the listener must not serve: its handshake, or the connection right after it, fails,
// no reply comes, and the log names the peer and why.
struct RefusedClient {
    const char* name;
    const char* certificate;  // of the test's files; empty: none shown
    const char* logged;
    const char* counted;  // the reason's label among the metrics
};

void PrintTo(const RefusedClient& client, std::ostream* out)
{
    *out << client.name;
}

class BridgeTlsRefusalTest : public BridgeTlsTest, public ::testing::WithParamInterface<RefusedClient> {};

TEST_P(BridgeTlsRefusalTest, GetsNoReplyAndIsLogged)
{
    auto bridge = Start({"--tls-client-ca", File("ca.crt"), "--tls-allowed-clients", "alice", "--metrics-listen", "0"});
    ASSERT_TRUE(bridge);
    TlsClient client;
    // In TLS 1.3 the client's part of the handshake is over before the server has judged its
    // certificate: the refusal then ends the connection at the first read.
    if (client.Open(tlsPort, As(GetParam().certificate))) {
        client.Send(kConnect);
        bool ended = false;
        EXPECT_EQ(client.ReceiveUntil("\r\n\r\n", &ended), "");
        EXPECT_TRUE(ended);
    }
    EXPECT_TRUE(bridge->ErrorLineHas(std::string("failed: ") + GetParam().logged)) << bridge->err;
    EXPECT_NE(bridge->err.find("TLS handshake with 127.0.0.1:"), std::string::npos) << bridge->err;
#if QV_HAVE_METRICS
    const std::string head = "info: serving metrics at http://127.0.0.1:";
    ASSERT_TRUE(bridge->ErrorLineHas(head));
    const auto metrics = static_cast<uint16_t>(std::stoul(bridge->err.substr(bridge->err.find(head) + head.size())));
    const std::string page = test::HttpGet(metrics, "/metrics", kWaitMs);
    EXPECT_EQ(test::SampleOf(page, std::string("quorvelline_tls_handshake_failures_total{reason=\"") +
                                       GetParam().counted + "\"}"),
              1)
        << page;
    EXPECT_EQ(test::SampleOf(page, "quorvelline_tls_handshake_failures_total{reason=\"protocol\"}"), 0) << page;
    EXPECT_GT(test::SampleOf(page, "quorvelline_tls_certificate_expiry_timestamp_seconds").value_or(0), 1.7e9);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Clients, BridgeTlsRefusalTest,
    ::testing::Values(RefusedClient{"NoCertificate", "", "no client certificate", "no_client_certificate"},
                      RefusedClient{"AnotherCA", "mallory", "certificate not accepted", "unknown_ca"},
                      RefusedClient{"NameNotAllowed", "bob", "name not allowed", "name_not_allowed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BridgeTlsTest, Tls11IsRefusedAndACertificateNearItsEndIsWarnedOf)
{
    auto bridge = Start({}, File("renewed.crt"), File("renewed.key"));
    ASSERT_TRUE(bridge);
    EXPECT_TRUE(bridge->ErrorLineHas("warning: the TLS certificate CN=renewed expires in ")) << bridge->err;
    // The client's own floor is lowered, so that what refuses is the bridge.
    ChildProcess client("/usr/bin/openssl", {"s_client", "-connect", "127.0.0.1:" + std::to_string(tlsPort), "-tls1_1",
                                             "-cipher", "DEFAULT@SECLEVEL=0"});
    EXPECT_NE(client.Finish(), 0) << client.out;
    EXPECT_TRUE(bridge->ErrorLineHas("failed: protocol: unsupported protocol")) << bridge->err;
}

TEST_F(BridgeTlsTest, PlainTextOnTheTlsPortAndTlsOnThePlainPortAreClosed)
{
    auto bridge = Start({});
    ASSERT_TRUE(bridge);
    test::LoopbackClient plain(tlsPort);
    ASSERT_TRUE(plain.Send(kConnect));
    bool closed = false;
    const std::string answer = plain.ReceiveAll(kWaitMs, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer.find("Quorvelline"), std::string::npos);
    EXPECT_TRUE(bridge->ErrorLineHas("failed: protocol:")) << bridge->err;

    // The plain port takes the client's hello for a request that never ends, and drops it as one.
    TlsClient tls;
    EXPECT_FALSE(tls.Open(plainPort, As("")));
}

TEST_F(BridgeTlsTest, AStalledHandshakeIsCutAtTheRequestDeadline)
{
    auto bridge = Start({});
    ASSERT_TRUE(bridge);
    test::LoopbackClient dripping(tlsPort);
    // A handshake record's header announcing more than ever comes, a byte at a time: each byte
    // comes before the silence limit, so only the whole request's deadline can end it.
    const std::string header("\x16\x03\x01\x10\x00", 5);
    bool closed = false;
    for (int i = 0; i < 40 && !closed; ++i) {
        dripping.Send(std::string(1, i < 5 ? header[static_cast<std::size_t>(i)] : '\x01'));
        dripping.ReceiveAll(1000, &closed);
    }
    EXPECT_TRUE(closed) << "the dripping handshake was never cut";
    EXPECT_TRUE(bridge->ErrorLineHas("failed: timeout")) << bridge->err;
}

// What the bridge refuses to start with, and says why.
struct RefusedStart {
    const char* name;
    std::vector<std::string> options;
    const char* says;
};

void PrintTo(const RefusedStart& start, std::ostream* out)
{
    *out << start.name;
}

class BridgeTlsStartTest : public BridgeTlsTest, public ::testing::WithParamInterface<RefusedStart> {};

TEST_P(BridgeTlsStartTest, RefusesWithAMessage)
{
    std::vector<std::string> args = {"--config-dir", scratch / "config", "--no-source", "--port",
                                     std::to_string(test::PickFreePort())};
    for (const std::string& option : GetParam().options)
        args.push_back(option.rfind("@", 0) == 0 ? File(option.substr(1)) : option);
    ChildProcess bridge(QV_BRIDGE_PATH, args);
    EXPECT_EQ(bridge.Finish(), 1) << bridge.err;
    EXPECT_NE(bridge.err.find(GetParam().says), std::string::npos) << bridge.err;
    EXPECT_EQ(bridge.out, "");
}

TEST_F(BridgeTlsTest, AKeyOthersMayReadIsRefused)
{
    ASSERT_TRUE(RunScript(scratch.Path(), "cp " + File("server.key") + " open.key; chmod 640 open.key"));
    ChildProcess bridge(QV_BRIDGE_PATH,
                        {"--config-dir", scratch / "config", "--no-source", "--port",
                         std::to_string(test::PickFreePort()), "--tls-port", std::to_string(test::PickFreePort()),
                         "--tls-certificate", File("server.crt"), "--tls-private-key", scratch / "open.key"});
    EXPECT_EQ(bridge.Finish(), 1) << bridge.err;
    EXPECT_NE(bridge.err.find("may be read by others than its owner (mode 0640)"), std::string::npos) << bridge.err;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, BridgeTlsStartTest,
    ::testing::Values(
        RefusedStart{"ExpiredCertificate",
                     {"--tls-port", "1", "--tls-certificate", "@expired.crt", "--tls-private-key", "@expired.key"},
                     "has expired"},
        RefusedStart{"KeyOfAnotherCertificate",
                     {"--tls-port", "1", "--tls-certificate", "@server.crt", "--tls-private-key", "@alice.key"},
                     "does not match the certificate"},
        RefusedStart{"NamesWithoutClientCA",
                     {"--tls-port", "1", "--tls-certificate", "@server.crt", "--tls-private-key", "@server.key",
                      "--tls-allowed-clients", "alice"},
                     "allowed client names need a client CA"},
        RefusedStart{"NoPlainWithoutTls", {"--no-plain"}, "needs a TLS port"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv
