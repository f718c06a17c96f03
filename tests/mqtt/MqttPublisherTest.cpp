// The publisher against a real mosquitto broker on a loopback port: what subscribers receive,
// the status topic, a broker that goes away in the middle of a stream, the queue's bound, the
// replay seam, TLS and passwords.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

#include "ChildProcess.h"
#include "JsonValue.h"
#include "LoopbackClient.h"
#include "MqttBroker.h"
#include "ScratchDir.h"
#include "Waiting.h"
#include "model/EventClass.h"
#include "mqtt/MqttFormat.h"
#include "mqtt/MqttPublisher.h"
#include "service/TCPSessionMgr.h"

namespace qv {
namespace {

using test::MqttBroker;
using test::MqttSubscriber;
using test::ReceivedMessage;

class MqttPublisherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (test::MosquittoPath().empty())
            GTEST_SKIP() << "the mosquitto broker is not installed (scripts/install-deps.sh installs it)";
        std::signal(SIGPIPE, SIG_IGN);  // a TLS write to a broker that went away
    }

    MqttPublisherOptions Options(uint16_t port)
    {
        MqttPublisherOptions options;
        options.settings.strHost = "127.0.0.1";
        options.settings.nPort = port;
        options.settings.strClientId = "quorvelline-test";
        options.strSourceType = "Soyal";
        options.nMaxBackoffMs = 1000;
        options.log = [this](MqttLogLevel /*level*/, const std::string& line) {
            std::lock_guard<std::mutex> guard(m_logLock);
            m_log.push_back(line);
        };
        return options;
    }

    std::size_t LogLinesWith(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(m_logLock);
        std::size_t count = 0;
        for (const std::string& line : m_log)
            count += line.find(text) != std::string::npos ? 1 : 0;
        return count;
    }

    static MetadataRecord Numbered(uint64_t n)
    {
        MetadataRecord record;
        record.nDeviceId = static_cast<int32_t>(n % 7);
        record.strText = "<Start>\nrecord " + std::to_string(n) + "\n<End>";
        return record;
    }

    // The record numbers in the payloads, in order of arrival.
    static std::vector<uint64_t> NumbersOf(const std::vector<ReceivedMessage>& messages)
    {
        std::vector<uint64_t> numbers;
        for (const ReceivedMessage& message : messages) {
            const std::size_t at = message.payload.find("record ");
            if (at != std::string::npos)
                numbers.push_back(std::stoull(message.payload.substr(at + 7)));
        }
        return numbers;
    }

    // Every number from `first` to `last` arrived, and the first arrivals are in order; returns
    // how many arrived twice (at least once means a message may come again after a reconnect).
    static std::size_t ExpectAllInOrder(const std::vector<uint64_t>& numbers, uint64_t first, uint64_t last)
    {
        std::vector<uint64_t> firsts;
        std::map<uint64_t, int> seen;
        std::size_t duplicates = 0;
        for (const uint64_t n : numbers) {
            if (seen[n]++ == 0)
                firsts.push_back(n);
            else
                ++duplicates;
        }
        std::vector<uint64_t> expected;
        for (uint64_t n = first; n <= last; ++n)
            expected.push_back(n);
        EXPECT_EQ(firsts, expected);
        return duplicates;
    }

    test::ScratchDir m_folder;
    std::mutex m_logLock;
    std::vector<std::string> m_log;
};

TEST_F(MqttPublisherTest, SubscribersGetEveryRecordByteForByteAndTheStatus)
{
    MqttBroker broker(m_folder.Path());
    ASSERT_TRUE(broker.Start()) << broker.Log();
    // A record of each kind the sources make, and bytes a topic or a JSON text must not pass raw.
    std::vector<MetadataRecord> records(4);
    records[0].nDeviceId = 3;
    records[0].strText = "<Start>\n2024/05/01 08:09:10\nStation Num: 3\n<Information>\n Invalid card\n Node number: 3\n"
                         " Door number: 1\n Attendance: on duty\n<CardInformation>\n Card Address: 00012\n"
                         " Card Id: 00123, 45678\n<End>";
    records[1].nDeviceId = 12;
    records[1].strDeviceName = "Lobby/East+#";
    records[1].strText = "<Start>\n2011/05/03 14:22:07\nDevice_Name: Lobby/East+#\n<DoorInformation>\n Door Id: 12\n"
                         " Door Name: Lobby/East+#\n Door State: 1 \n\n<End>";
    records[2].nDeviceId = 0;
    records[2].strDeviceName = std::string("T\xFCr\0", 4);
    records[2].strText = std::string("bytes \0\x01\xFF\r\n end", 14);
    records[3].nDeviceId = -1;
    records[3].strText = "";
    records[0].eClass = EventClass::kDenied;
    records[0].nCode = 3;
    records[1].eClass = EventClass::kAlarm;

    const struct {
        const char* name;
        MqttPayload payload;
        int version;
        const char* sourceType;
        bool nameLevel;
        bool classLevel;
        const char* secondTopic;
    } cases[] = {
        {"block, MQTT 3.1.1, Soyal topics", MqttPayload::kBlock, 4, "Soyal", false, false, "quorvelline/Soyal/12"},
        {"JSON, MQTT 5, CCure topics", MqttPayload::kJson, 5, "Tyco", true, false,
         "quorvelline/Tyco/12/Lobby%2FEast%2B%23"},
        {"JSON, class topics", MqttPayload::kJson, 4, "Soyal", false, true, "quorvelline/Soyal/alarm/12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MqttSubscriber subscriber(broker.Port(), "quorvelline/#", 1);
        ASSERT_TRUE(subscriber.Ready());
        MqttPublisherOptions options = Options(broker.Port());
        options.settings.payload = c.payload;
        options.settings.nProtocolVersion = c.version;
        options.strSourceType = c.sourceType;
        options.bDeviceNameLevel = c.nameLevel;
        options.settings.bTopicClass = c.classLevel;
        CMqttPublisher publisher(options);
        CTCPSessionMgr service(nullptr);
        service.SetRecordConsumer(&publisher);
        std::string error;
        ASSERT_TRUE(publisher.Start(error)) << error;
        ASSERT_TRUE(subscriber.WaitFor("quorvelline/status", "online"));
        service.PushRecords(records);
        ASSERT_TRUE(subscriber.WaitCount(records.size() + 1)) << publisher.GetStateText();
        service.SetRecordConsumer(nullptr);
        publisher.Stop();
        EXPECT_TRUE(subscriber.WaitFor("quorvelline/status", "offline"));

        const std::vector<ReceivedMessage> got = subscriber.MessagesUnder(std::string("quorvelline/") + c.sourceType);
        ASSERT_EQ(got.size(), records.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].topic, RecordTopic("quorvelline", c.sourceType, c.nameLevel, records[i], c.classLevel));
            EXPECT_EQ(got[i].payload,
                      c.payload == MqttPayload::kJson ? JsonPayload(i + 1, records[i]) : records[i].strText);
        }
        EXPECT_EQ(got[1].topic, c.secondTopic);
        EXPECT_EQ(publisher.GetFigures().nPublished, records.size());
    }
    // Whoever subscribes later learns the bridge's state from the retained status.
    MqttSubscriber late(broker.Port(), "quorvelline/status", 1);
    ASSERT_TRUE(late.WaitCount(1));
    EXPECT_EQ(late.Messages()[0].payload, "offline");
    EXPECT_TRUE(late.Messages()[0].retained);
}

// Each config is checked as Home Assistant's MQTT event platform documents it: JSON, the required
// fields, and no field the platform does not know.
void ExpectEventEntityConfig(const ReceivedMessage& message, const std::string& objectId, const std::string& name)
{
    SCOPED_TRACE(message.topic + " " + message.payload);
    EXPECT_EQ(message.topic, "homeassistant/event/quorvelline/" + objectId + "/config");
    EXPECT_TRUE(message.retained);
    test::JsonValue config;
    ASSERT_TRUE(test::ParseJson(message.payload, config));
    ASSERT_EQ(config.kind, test::JsonValue::Kind::kObject);
    const std::set<std::string> documented = {"availability",
                                              "availability_mode",
                                              "availability_template",
                                              "availability_topic",
                                              "device",
                                              "device_class",
                                              "enabled_by_default",
                                              "encoding",
                                              "entity_category",
                                              "event_types",
                                              "icon",
                                              "json_attributes_template",
                                              "json_attributes_topic",
                                              "name",
                                              "object_id",
                                              "payload_available",
                                              "payload_not_available",
                                              "qos",
                                              "state_topic",
                                              "unique_id",
                                              "value_template"};
    for (const auto& [key, value] : config.members)
        EXPECT_TRUE(documented.count(key)) << key;
    ASSERT_TRUE(config.Has("state_topic") && config.Has("event_types") && config.Has("unique_id"));
    EXPECT_EQ(config["state_topic"].text, "quorvelline/event/" + objectId);
    EXPECT_EQ(config["unique_id"].text, "quorvelline_" + objectId);
    EXPECT_EQ(config["name"].text, name);
    std::vector<std::string> types;
    for (const test::JsonValue& type : config["event_types"].items)
        types.push_back(type.text);
    std::vector<std::string> classes;
    for (const EventClass eventClass : kAllEventClasses)
        classes.emplace_back(EventClassName(eventClass));
    EXPECT_EQ(types, classes);
    EXPECT_EQ(config["availability_topic"].text, "quorvelline/status");
    // The device block identifies the bridge; the platform needs identifiers or connections.
    ASSERT_TRUE(config.Has("device"));
    const std::set<std::string> deviceKeys = {"configuration_url", "connections", "hw_version", "identifiers",
                                              "manufacturer",      "model",       "name",       "suggested_area",
                                              "sw_version",        "via_device"};
    for (const auto& [key, value] : config["device"].members)
        EXPECT_TRUE(deviceKeys.count(key)) << key;
    EXPECT_EQ(config["device"]["identifiers"].items.size(), 1u);
}

TEST_F(MqttPublisherTest, HomeAssistantConfigsAppearForDoorsNamedAndSeenAndVanishWhenTurnedOff)
{
    MqttBroker broker(m_folder.Path());
    ASSERT_TRUE(broker.Start()) << broker.Log();
    CNameBook names;
    std::vector<std::string> problems;
    names.Set(CNameTable::Parse("door,7,2,Front door\ncard,12,00123:45678,Jane Roe\n", "names.csv", problems));
    const std::string file = m_folder / "mqtt-discovery";
    MqttSubscriber watcher(broker.Port(), "homeassistant/#", 1);
    MqttSubscriber events(broker.Port(), "quorvelline/event/#", 1);
    ASSERT_TRUE(watcher.Ready() && events.Ready());
    MetadataRecord seen;
    seen.nDeviceId = 3;
    seen.strText = "<Start>\n2024/05/01 08:09:10\nStation Num: 3\n<Information>\n Invalid card\n Node number: 3\n"
                   " Door number: 1\n Attendance: on duty\n<CardInformation>\n Card Address: 00012\n"
                   " Card Id: 00123, 45678\n<End>";
    seen.eClass = EventClass::kDenied;
    const auto run = [&](bool discovery, const std::vector<MetadataRecord>& records,
                         const std::function<bool()>& done) {
        MqttPublisherOptions options = Options(broker.Port());
        options.settings.bHomeAssistant = discovery;
        options.strDiscoveryFile = file;
        options.pNames = &names;
        CMqttPublisher publisher(options);
        CTCPSessionMgr service(nullptr);
        service.SetRecordConsumer(&publisher);
        std::string error;
        ASSERT_TRUE(publisher.Start(error)) << error;
        service.PushRecords(records);
        EXPECT_TRUE(test::WaitFor(done, 10000)) << publisher.GetStateText();
        service.SetRecordConsumer(nullptr);
        publisher.Stop();
    };

    // On: the named door at connect, the seen one before its first event, which carries the class
    // and the record's fields with the site's names.
    run(true, {seen}, [&] { return events.Messages().size() == 1 && watcher.Messages().size() == 2; });
    const std::vector<ReceivedMessage> events1 = events.Messages();
    ASSERT_EQ(events1.size(), 1u);
    EXPECT_EQ(events1[0].topic, "quorvelline/event/door_3_1");
    test::JsonValue event;
    ASSERT_TRUE(test::ParseJson(events1[0].payload, event)) << events1[0].payload;
    EXPECT_EQ(event["event_type"].text, "denied");
    EXPECT_EQ(event["holder"].text, "Jane Roe");
    EXPECT_EQ(event["node"].text, "3");

    MqttSubscriber late(broker.Port(), "homeassistant/#", 1);
    ASSERT_TRUE(late.WaitCount(2));
    std::vector<ReceivedMessage> configs = late.Messages();
    std::sort(configs.begin(), configs.end(), [](const auto& a, const auto& b) { return a.topic < b.topic; });
    ExpectEventEntityConfig(configs[0], "door_3_1", "Node 3 door 1");
    ExpectEventEntityConfig(configs[1], "door_7_2", "Front door");
    EXPECT_EQ(test::ReadFile(file), configs[0].topic + "\n" + configs[1].topic + "\n");

    // Off: every config this installation left is removed, and the file with them.
    run(false, {seen}, [&] { return access(file.c_str(), F_OK) != 0; });
    for (const ReceivedMessage& config : configs)
        EXPECT_TRUE(watcher.WaitFor(config.topic, ""));
    EXPECT_EQ(events.Messages().size(), 1u);
    // A subscriber that comes now finds no config: the retained ones reach it before anything
    // published after its subscription, such as the next run's status.
    MqttSubscriber after(broker.Port(), "#", 1);
    ASSERT_TRUE(after.Ready());
    run(false, {}, [&] {
        for (const ReceivedMessage& message : after.MessagesUnder("quorvelline/status")) {
            if (message.payload == "online")
                return true;
        }
        return false;
    });
    EXPECT_TRUE(after.MessagesUnder("homeassistant/").empty());
}

TEST_F(MqttPublisherTest, StatusFollowsTheSourceStateAndALateSubscriberGetsTheLatest)
{
    MqttBroker broker(m_folder.Path());
    ASSERT_TRUE(broker.Start()) << broker.Log();
    MqttSubscriber subscriber(broker.Port(), "quorvelline/status", 1);
    ASSERT_TRUE(subscriber.Ready());
    std::mutex stateLock;
    std::string state = "waiting for today's file: 20261214.msg";
    std::atomic<int> looks{0};
    MqttPublisherOptions options = Options(broker.Port());
    options.sourceStatus = [&] {
        std::lock_guard<std::mutex> guard(stateLock);
        ++looks;
        return state;
    };
    CMqttPublisher publisher(options);
    std::string error;
    ASSERT_TRUE(publisher.Start(error)) << error;
    ASSERT_TRUE(subscriber.WaitFor("quorvelline/status", "online\nsource: waiting for today's file: 20261214.msg"));
    {
        std::lock_guard<std::mutex> guard(stateLock);
        state = "reading today's file: 20261214.msg";
    }
    const std::string reading = "online\nsource: reading today's file: 20261214.msg";
    ASSERT_TRUE(subscriber.WaitFor("quorvelline/status", reading));
    // Looked at again and again, an unchanged state is not published again.
    const int seen = looks;
    ASSERT_TRUE(test::WaitFor([&] { return looks >= seen + 3; }, 10000));
    EXPECT_EQ(subscriber.Messages().size(), 2u);

    MqttSubscriber late(broker.Port(), "quorvelline/status", 1);
    ASSERT_TRUE(late.WaitCount(1));
    EXPECT_EQ(late.Messages()[0].payload, reading);
    EXPECT_TRUE(late.Messages()[0].retained);
    publisher.Stop();
    EXPECT_TRUE(late.WaitFor("quorvelline/status", "offline"));
}

TEST_F(MqttPublisherTest, BrokerRestartInTheMiddleOfAStreamLosesNothing)
{
    constexpr uint64_t kRecords = 2000;
    MqttBroker broker(m_folder.Path());
    ASSERT_TRUE(broker.Start()) << broker.Log();
    MqttSubscriber subscriber(broker.Port(), "quorvelline/Soyal/#", 1, true, "restart-subscriber");
    ASSERT_TRUE(subscriber.Ready());

    CMqttPublisher publisher(Options(broker.Port()));
    CTCPSessionMgr service(nullptr);
    service.SetRecordConsumer(&publisher);
    std::string error;
    ASSERT_TRUE(publisher.Start(error)) << error;
    ASSERT_TRUE(test::WaitFor([&] { return publisher.GetFigures().bConnected; }, 10000));

    std::atomic<uint64_t> pushed{0};
    std::thread source([&] {
        for (uint64_t n = 1; n <= kRecords; ++n) {
            service.PushRecord(Numbered(n));
            pushed = n;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    ASSERT_TRUE(test::WaitFor([&] { return pushed.load() >= 600; }, 20000));
    broker.Stop();
    ASSERT_TRUE(test::WaitFor([&] { return pushed.load() >= 1200; }, 20000));
    ASSERT_TRUE(broker.Start()) << broker.Log();
    source.join();

    ASSERT_TRUE(test::WaitFor(
        [&] { return NumbersOf(subscriber.Messages()).size() >= kRecords && publisher.GetFigures().nQueued == 0; },
        60000))
        << publisher.GetStateText();
    const std::size_t duplicates = ExpectAllInOrder(NumbersOf(subscriber.Messages()), 1, kRecords);
    std::printf("broker restart: %llu records, %zu arrived twice\n", static_cast<unsigned long long>(kRecords),
                duplicates);
    RecordProperty("duplicates", static_cast<int>(duplicates));
    EXPECT_EQ(publisher.GetFigures().nDropped, 0u);
    EXPECT_EQ(LogLinesWith("cannot be reached"), 1u);        // said once for the outage, however many attempts
    EXPECT_EQ(LogLinesWith("connected to the broker"), 2u);  // at first, and again after the outage
    service.SetRecordConsumer(nullptr);
}

TEST_F(MqttPublisherTest, MessageIdsComingRoundDoNotStallTheStream)
{
    // MQTT message ids have 16 bits: past 65535 records the ids of the first messages (the
    // "online" status among them) come again.
    constexpr uint64_t kRecords = 66000;
    MqttBroker broker(m_folder.Path());
    ASSERT_TRUE(broker.Start()) << broker.Log();
    MqttPublisherOptions options = Options(broker.Port());
    options.settings.nQos = 0;
    CMqttPublisher publisher(options);
    std::string error;
    ASSERT_TRUE(publisher.Start(error)) << error;
    MetadataRecord record;
    record.strText = "x";
    for (uint64_t n = 1; n <= kRecords; ++n) {
        publisher.Consume(0, record);
        if (n % 10000 == 0)
            test::WaitFor([&] { return publisher.GetFigures().nQueued < 10000; }, 60000);
    }
    EXPECT_TRUE(test::WaitFor([&] { return publisher.GetFigures().nPublished == kRecords; }, 120000))
        << publisher.GetStateText();
}

TEST_F(MqttPublisherTest, FullQueueIsCountedAndSaidOnceAndWhatItHeldArrives)
{
    MqttBroker broker(m_folder.Path());
    ASSERT_TRUE(broker.Start()) << broker.Log();
    // A session the broker keeps while it is down, so nothing depends on who connects first.
    {
        MqttSubscriber registration(broker.Port(), "quorvelline/Soyal/#", 1, true, "overflow-subscriber");
        ASSERT_TRUE(registration.Ready());
    }
    broker.Stop();

    MqttPublisherOptions options = Options(broker.Port());
    options.nQueueLimit = 10;
    CMqttPublisher publisher(options);
    std::string error;
    ASSERT_TRUE(publisher.Start(error)) << error;
    for (uint64_t n = 1; n <= 25; ++n)
        publisher.Consume(0, Numbered(n));
    EXPECT_EQ(publisher.GetFigures().nDropped, 15u);
    EXPECT_EQ(LogLinesWith("is full"), 1u);
    EXPECT_NE(publisher.GetStateText().find("15 dropped"), std::string::npos) << publisher.GetStateText();

    ASSERT_TRUE(broker.Start()) << broker.Log();
    MqttSubscriber subscriber(broker.Port(), "quorvelline/Soyal/#", 1, true, "overflow-subscriber");
    ASSERT_TRUE(subscriber.WaitCount(10, 20000)) << publisher.GetStateText();
    ExpectAllInOrder(NumbersOf(subscriber.Messages()), 1, 10);
    ASSERT_TRUE(test::WaitFor([&] { return LogLinesWith("15 records were dropped") == 1; }, 10000));
}

TEST_F(MqttPublisherTest, ReplayResumesAfterTheAcknowledgedAndFillsWhatTheQueueDropped)
{
    // The journal stand-in: every record numbered, as the service keeps them before it pushes.
    std::mutex journalLock;
    std::map<uint64_t, MetadataRecord> journal;
    const auto journalTo = [&](uint64_t last) {
        std::lock_guard<std::mutex> guard(journalLock);
        for (uint64_t n = 1; n <= last; ++n)
            journal[n] = Numbered(n);
    };
    journalTo(30);
    std::atomic<int> replays{0};
    const MqttReplay replay = [&](uint64_t after, const MqttReplayVisit& visit) {
        ++replays;
        std::lock_guard<std::mutex> guard(journalLock);
        for (auto it = journal.upper_bound(after); it != journal.end(); ++it) {
            if (!visit(it->first, it->second))
                break;
        }
        return true;
    };
    const std::string ackedFile = m_folder / "mqtt-acked";
    test::WriteFile(ackedFile, "5\n");  // an earlier run saw 1 to 5 acknowledged

    MqttBroker broker(m_folder.Path());
    ASSERT_TRUE(broker.Start()) << broker.Log();
    MqttSubscriber subscriber(broker.Port(), "quorvelline/Soyal/#", 1, true, "replay-subscriber");
    ASSERT_TRUE(subscriber.Ready());

    MqttPublisherOptions options = Options(broker.Port());
    options.strAckedFile = ackedFile;
    options.nQueueLimit = 5;
    {
        CMqttPublisher publisher(options);
        publisher.SetReplay(replay);
        std::string error;
        ASSERT_TRUE(publisher.Start(error)) << error;
        // The journal holds 6 to 30 from before; these come live after them.
        ASSERT_TRUE(subscriber.WaitCount(25, 20000)) << publisher.GetStateText();
        journalTo(33);
        for (uint64_t n = 31; n <= 33; ++n)
            publisher.Consume(n, Numbered(n));
        ASSERT_TRUE(subscriber.WaitCount(28, 20000)) << publisher.GetStateText();

        // The broker goes away; the queue keeps 34 to 38 and drops 39 to 50, which the journal has.
        broker.Stop();
        ASSERT_TRUE(test::WaitFor([&] { return !publisher.GetFigures().bConnected; }, 10000));
        journalTo(50);
        for (uint64_t n = 34; n <= 50; ++n)
            publisher.Consume(n, Numbered(n));
        EXPECT_EQ(publisher.GetFigures().nDropped, 12u);
        ASSERT_TRUE(broker.Start()) << broker.Log();
        // What was dropped is replayed once the queue has room, without waiting for a next record.
        ASSERT_TRUE(test::WaitFor([&] { return publisher.GetFigures().nLastAcked == 50; }, 20000))
            << publisher.GetStateText();
        journalTo(51);
        publisher.Consume(51, Numbered(51));
        ASSERT_TRUE(test::WaitFor([&] { return publisher.GetFigures().nLastAcked == 51; }, 20000))
            << publisher.GetStateText();
        publisher.Stop();
    }
    ASSERT_TRUE(subscriber.WaitCount(46, 20000));
    ExpectAllInOrder(NumbersOf(subscriber.Messages()), 6, 51);
    EXPECT_GE(replays.load(), 2);
    EXPECT_EQ(CMqttAckedFile::Read(ackedFile), 51u);
}

// Makes a CA and a server and a client certificate signed by it, with openssl.
bool MakeCertificates(const std::string& folder)
{
    const std::string script =
        "set -e; cd '" + folder +
        "'; "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=test-ca 2>/dev/null; "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null; "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext; "
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 "
        "-extfile san.ext 2>/dev/null; "
        "openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj /CN=publisher 2>/dev/null; "
        "openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out client.crt -days 2 "
        "2>/dev/null; "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other-ca.crt -days 2 -subj /CN=other "
        "2>/dev/null";
    return std::system(script.c_str()) == 0;
}

TEST_F(MqttPublisherTest, TlsWithClientCertificate)
{
    ASSERT_TRUE(MakeCertificates(m_folder.Path()));
    const uint16_t tlsPort = test::PickFreePort();
    const std::string folder = m_folder.Path();
    MqttBroker broker(folder, "listener " + std::to_string(tlsPort) + " 127.0.0.1\ncafile " + folder +
                                  "/ca.crt\ncertfile " + folder + "/server.crt\nkeyfile " + folder +
                                  "/server.key\nrequire_certificate true\n");
    ASSERT_TRUE(broker.Start()) << broker.Log();
    MqttSubscriber subscriber(broker.Port(), "quorvelline/Soyal/#", 1);
    ASSERT_TRUE(subscriber.Ready());

    const struct {
        const char* name;
        std::string ca;
        bool clientCertificate;
        bool connects;
    } cases[] = {
        {"our CA and a client certificate", folder + "/ca.crt", true, true},
        {"no client certificate", folder + "/ca.crt", false, false},
        {"a CA that did not sign the broker's certificate", folder + "/other-ca.crt", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MqttPublisherOptions options = Options(tlsPort);
        options.settings.strCaFile = c.ca;
        if (c.clientCertificate) {
            options.settings.strCertFile = folder + "/client.crt";
            options.settings.strKeyFile = folder + "/client.key";
        }
        CMqttPublisher publisher(options);
        std::string error;
        ASSERT_TRUE(publisher.Start(error)) << error;
        if (c.connects) {
            publisher.Consume(0, Numbered(1));
            ASSERT_TRUE(subscriber.WaitCount(1)) << publisher.GetStateText();
            EXPECT_EQ(NumbersOf(subscriber.Messages()), std::vector<uint64_t>{1});
        } else {
            ASSERT_TRUE(test::WaitFor(
                [&] { return publisher.GetStateText().find("next attempt") != std::string::npos; }, 10000));
            EXPECT_EQ(publisher.GetFigures().nConnects, 0u);
            if (c.clientCertificate) {
                EXPECT_NE(publisher.GetStateText().find("a TLS error occurred (CA file '" + c.ca +
                                                        "', certificate file '" + folder + "/client.crt')"),
                          std::string::npos)
                    << publisher.GetStateText();
            }
        }
    }
}

// A CA file the library takes but cannot use fails every connection with a bare TLS error: it is
// refused at the start, naming the file and what is wrong with it.
TEST_F(MqttPublisherTest, CaFileWithoutCertificateIsRefusedNamingIt)
{
    const struct {
        const char* name;
        std::string content;
        const char* reason;
    } cases[] = {
        {"empty", "", "is empty"},
        {"not PEM", "just some text\n", "holds no PEM certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ca = m_folder / "ca.pem";
        test::WriteFile(ca, c.content);
        MqttPublisherOptions options = Options(test::PickFreePort());
        options.settings.strCaFile = ca;
        CMqttPublisher publisher(options);
        std::string error;
        EXPECT_FALSE(publisher.Start(error));
        EXPECT_EQ(error.find("the MQTT CA file '" + ca + "' " + c.reason), 0u) << error;
    }
}

TEST_F(MqttPublisherTest, UserAndPassword)
{
    test::ChildProcess passwd("/usr/bin/mosquitto_passwd",
                              {"-b", "-c", m_folder / "passwords", "bridge", "s3cret word"});
    ASSERT_EQ(passwd.Finish(), 0) << passwd.err;
    MqttBroker broker(m_folder.Path(), "password_file " + (m_folder / "passwords") + "\n");
    // The listener of the config takes anonymous clients; this one broker-wide setting refuses them.
    test::WriteFile(m_folder / "mosquitto.conf", [&] {
        std::string config = test::ReadFile(m_folder / "mosquitto.conf");
        config.replace(config.find("allow_anonymous true"), 20, "allow_anonymous false");
        return config;
    }());
    ASSERT_TRUE(broker.Start()) << broker.Log();
    const struct {
        const char* name;
        std::string password;
        bool connects;
    } cases[] = {{"right password", "s3cret word", true}, {"wrong password", "guess", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MqttPublisherOptions options = Options(broker.Port());
        options.settings.strUser = "bridge";
        options.strPassword = c.password;
        CMqttPublisher publisher(options);
        std::string error;
        ASSERT_TRUE(publisher.Start(error)) << error;
        if (c.connects) {
            ASSERT_TRUE(test::WaitFor([&] { return publisher.GetFigures().bConnected; }, 10000));
        } else {
            ASSERT_TRUE(
                test::WaitFor([&] { return publisher.GetStateText().find("refused") != std::string::npos; }, 10000))
                << publisher.GetStateText();
        }
        publisher.Stop();
    }
    std::lock_guard<std::mutex> guard(m_logLock);
    for (const std::string& line : m_log)
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

}  // namespace
}  // namespace qv
