// The metrics endpoint: its listening address as options and settings give it, and a scrape over
// loopback whose values are the service's and the source's figures of that moment.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "LoopbackClient.h"
#include "TestModel.h"
#include "Waiting.h"
#include "app/CommandLine.h"
#include "app/MetricsEndpoint.h"
#include "platform/Socket.h"
#include "platform/Tick.h"
#include "service/TCPSessionMgr.h"

namespace qv {
namespace {

using test::LoopbackClient;
using test::SampleOf;
using test::WaitFor;

constexpr uint32_t kWaitMs = 10000;
const std::string kConnect = "CONNECT Quorvelline/1.0\r\nSourceTypeName: Soyal\r\n\r\n";

TEST(ListenAddress, APortAloneIsLoopbackAndAnythingElseIsRefused)
{
    struct Case {
        const char* text;
        const char* address;  // null: refused
    };
    for (const Case& c :
         {Case{"9190", "127.0.0.1:9190"}, Case{"0", "127.0.0.1:0"}, Case{"0.0.0.0:9190", "0.0.0.0:9190"},
          Case{"192.168.1.20:65535", "192.168.1.20:65535"}, Case{"65536", nullptr}, Case{"127.0.0.1:", nullptr},
          Case{":9190", nullptr}, Case{"localhost:9190", nullptr}, Case{"127.1:9190", nullptr}, Case{"9190 ", nullptr},
          Case{"-1", nullptr}, Case{"[::1]:9190", nullptr}, Case{"", nullptr}, Case{"1.2.3.4:5:6", nullptr}}) {
        std::string address = "untouched";
        const std::string refusal = ParseListenAddress(c.text, address);
        if (c.address != nullptr) {
            EXPECT_EQ(refusal, "") << c.text;
            EXPECT_EQ(address, c.address) << c.text;
        } else {
            EXPECT_EQ(refusal, std::string("takes PORT or ADDRESS:PORT (an IPv4 address and a port from 0 to 65535), "
                                           "not '") +
                                   c.text + "'");
            EXPECT_EQ(address, "untouched") << c.text;
        }
    }
}

class MetricsEndpointTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!CMetricsEndpoint::Available())
            GTEST_SKIP() << "built without metrics";
        manager.SetPort(0);
        ASSERT_TRUE(manager.StartListener());
        std::string error;
        ASSERT_TRUE(endpoint.Start("127.0.0.1:0", error)) << error;
        ASSERT_NE(endpoint.GetPort(), 0);
    }
    void TearDown() override
    {
        endpoint.Stop();
        manager.StopService();
    }
    std::string Scrape()
    {
        const std::string page = test::HttpGet(endpoint.GetPort(), "/metrics", kWaitMs);
        EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
        return page;
    }
    double Value(const std::string& page, const std::string& series)
    {
        const auto value = SampleOf(page, series);
        EXPECT_TRUE(value.has_value()) << series << " missing from\n" << page;
        return value.value_or(-1);
    }

    test::TestModel* model = new test::TestModel();
    CTCPSessionMgr manager{std::unique_ptr<CMetadataModelBase>(model)};
    CMetricsEndpoint endpoint{manager, "9.8.7", "soyal"};
};

TEST_F(MetricsEndpointTest, ScrapeReadsTheFiguresOfThatMoment)
{
    std::string page = Scrape();
    EXPECT_NE(page.find("\r\nContent-Type: text/plain"), std::string::npos) << page;
    EXPECT_EQ(Value(page, R"(quorvelline_build_info{version="9.8.7",source_kind="soyal"})"), 1);
    EXPECT_EQ(Value(page, "quorvelline_sessions_open"), 0);
    EXPECT_EQ(Value(page, R"(quorvelline_source_state{state="stopped"})"), 1);
    EXPECT_EQ(page.find("\nquorvelline_source_last_record_timestamp_seconds "), std::string::npos)
        << "no time before the first record";
    for (const char* family : {"quorvelline_source_records_read_total counter", "quorvelline_sent_bytes_total counter",
                               "quorvelline_source_oldest_waiting_age_seconds gauge"})
        EXPECT_NE(page.find(std::string("# TYPE ") + family + "\n"), std::string::npos) << family;

    // The source: records read and waiting, a state with its reason.
    LocalTime stamp;
    stamp.year = 2024;
    stamp.month = 3;
    stamp.day = 5;
    stamp.hour = 12;
    model->GetFigures().AddRead(5, stamp);
    model->GetFigures().AddSent(2);
    model->GetFigures().SetWaiting(3, std::chrono::steady_clock::now() - std::chrono::seconds(4));
    model->GetFigures().SetState(SourceState::kFileUnreadable, "20240305.msg: Permission denied");

    // The service: one subscriber who receives a block, one refused at the limit, one gone.
    manager.m_nMaxConnection = 1;
    LoopbackClient first;
    ASSERT_TRUE(first.Connect(manager.GetListeningPort()) && first.Send(kConnect));
    ASSERT_NE(first.ReceiveUntil("\r\n\r\n", kWaitMs).find("200 OK"), std::string::npos);
    LoopbackClient second;
    ASSERT_TRUE(second.Connect(manager.GetListeningPort()) && second.Send(kConnect));
    EXPECT_EQ(second.ReceiveAll(kWaitMs), "Quorvelline/1.0 402\r\n\r\n");
    MetadataRecord record;
    record.nDeviceId = 1;
    record.strText = "a block";
    manager.PushRecord(record);
    EXPECT_EQ(first.Receive(9, kWaitMs), "a block\r\n");

    // The sender counts a block once its send returned, which may be after the client read it.
    EXPECT_TRUE(WaitFor(
        [&] {
            page = Scrape();
            return SampleOf(page, "quorvelline_blocks_sent_total") == 1.0;
        },
        kWaitMs))
        << page;
    EXPECT_EQ(Value(page, "quorvelline_source_records_read_total"), 5);
    EXPECT_EQ(Value(page, "quorvelline_source_records_sent_total"), 2);
    EXPECT_EQ(Value(page, "quorvelline_source_records_waiting"), 3);
    EXPECT_GE(Value(page, "quorvelline_source_oldest_waiting_age_seconds"), 4);
    EXPECT_LT(Value(page, "quorvelline_source_oldest_waiting_age_seconds"), 60);
    std::tm parts{};
    parts.tm_year = 124;
    parts.tm_mon = 2;
    parts.tm_mday = 5;
    parts.tm_hour = 12;
    parts.tm_isdst = -1;
    EXPECT_EQ(Value(page, "quorvelline_source_last_record_timestamp_seconds"),
              static_cast<double>(std::mktime(&parts)));
    EXPECT_EQ(Value(page, R"(quorvelline_source_state{state="stopped"})"), 0);
    EXPECT_EQ(Value(page, R"(quorvelline_source_state{state="file_unreadable"})"), 1);
    EXPECT_EQ(
        Value(page,
              R"(quorvelline_source_state_info{state="file_unreadable",reason="20240305.msg: Permission denied"})"),
        1);
    EXPECT_EQ(Value(page, "quorvelline_sessions_open"), 1);
    EXPECT_EQ(Value(page, "quorvelline_sessions_opened_total"), 1);
    EXPECT_EQ(Value(page, R"(quorvelline_connections_refused_total{reason="limit_reached"})"), 1);
    EXPECT_EQ(Value(page, R"(quorvelline_connections_refused_total{reason="denied_address"})"), 0);
    EXPECT_EQ(Value(page, "quorvelline_blocks_sent_total"), 1);
    const double bytes = Value(page, "quorvelline_sent_bytes_total");
    EXPECT_GE(bytes, 9 + 40) << "the block and the CONNECT reply";

    first.Close();
    ASSERT_TRUE(WaitFor([&] { return manager.GetSessionCount() == 0; }, kWaitMs));
    EXPECT_TRUE(WaitFor(
        [&] {
            page = Scrape();
            return SampleOf(page, R"(quorvelline_sessions_ended_total{reason="client_closed"})") == 1.0;
        },
        kWaitMs))
        << page;
    EXPECT_EQ(Value(page, "quorvelline_sessions_open"), 0);
    EXPECT_EQ(Value(page, R"(quorvelline_sessions_ended_total{reason="client_closed"})"), 1);
    EXPECT_EQ(Value(page, R"(quorvelline_sessions_ended_total{reason="not_reading"})"), 0);
}

TEST_F(MetricsEndpointTest, PublisherFiguresAppearOnlyWhilePublishing)
{
    struct FakePublisher : IRecordConsumer {
        void Consume(uint64_t /*sequence*/, const MetadataRecord& /*record*/) override {}
        std::string GetStateText() override { return "connected"; }
        RecordConsumerFigures GetFigures() override { return figures; }
        RecordConsumerFigures figures;
    } publisher;
    EXPECT_EQ(Scrape().find("quorvelline_mqtt_"), std::string::npos);

    publisher.figures.bConnected = true;
    publisher.figures.nConnects = 2;
    publisher.figures.nPublished = 1500;
    publisher.figures.nDropped = 7;
    publisher.figures.nQueued = 40;
    manager.SetRecordConsumer(&publisher);
    const std::string page = Scrape();
    manager.SetRecordConsumer(nullptr);
    EXPECT_EQ(Value(page, "quorvelline_mqtt_connected"), 1);
    EXPECT_EQ(Value(page, "quorvelline_mqtt_connects_total"), 2);
    EXPECT_EQ(Value(page, "quorvelline_mqtt_published_total"), 1500);
    EXPECT_EQ(Value(page, "quorvelline_mqtt_dropped_total"), 7);
    EXPECT_EQ(Value(page, "quorvelline_mqtt_waiting"), 40);
    EXPECT_EQ(Scrape().find("quorvelline_mqtt_"), std::string::npos);
}

// Connections that never send a request: a scrape beside 500 of them is answered long before the
// 30 s an idle connection used to hold a worker, and they are cut within seconds.
TEST_F(MetricsEndpointTest, IdleConnectionsNeitherHoldUpAScrapeNorStayOpen)
{
    RaiseDescriptorLimit();  // both ends of every connection live in this process
    struct Sockets {
        std::vector<SocketHandle> all;
        ~Sockets()
        {
            for (const SocketHandle socket : all)
                SocketClose(socket);
        }
    } idle;
    for (int i = 0; i < 500; ++i) {
        idle.all.push_back(SocketCreateTcp());
        ASSERT_NE(idle.all.back(), kNoSocket);
        int error = 0;
        ASSERT_EQ(SocketConnectWithin(idle.all.back(), kLoopbackAddress, endpoint.GetPort(), kWaitMs, error),
                  ConnectOutcome::kConnected)
            << "connection " << i << ", error " << error;
    }
    Scrape();

    // Cut by the endpoint: the socket reads its end (perhaps after an error page) within the bound.
    const uint32_t deadline = GetTickCount32() + kWaitMs;
    bool cut = false;
    while (!cut && static_cast<int32_t>(deadline - GetTickCount32()) > 0) {
        const auto left = static_cast<uint32_t>(static_cast<int32_t>(deadline - GetTickCount32()));
        if (SocketWaitReadable(idle.all.front(), left) != 1)
            break;
        char sink[512];
        cut = SocketReceiveSome(idle.all.front(), sink, sizeof sink) <= 0;
    }
    EXPECT_TRUE(cut);
}

TEST_F(MetricsEndpointTest, AnAddressInUseIsRefusedWithTheAddress)
{
    CMetricsEndpoint other(manager, "1", "soyal");
    const std::string taken = "127.0.0.1:" + std::to_string(endpoint.GetPort());
    std::string error;
    EXPECT_FALSE(other.Start(taken, error));
    EXPECT_EQ(error.rfind("cannot listen for metrics on " + taken + ": ", 0), 0u) << error;
    EXPECT_EQ(other.GetPort(), 0);
    EXPECT_FALSE(Scrape().empty()) << "the first endpoint still serves";
}

}  // namespace
}  // namespace qv
