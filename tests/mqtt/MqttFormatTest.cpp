// Topics, JSON payloads and the Mqtt settings, on blocks made by the sources' own formatters.
#include <gtest/gtest.h>

#include "JsonValue.h"
#include "ScratchDir.h"
#include "SoyalRecords.h"
#include "mqtt/MqttDiscovery.h"
#include "mqtt/MqttFormat.h"
#include "service/TCPSessionMgr.h"
#include "sources/ccure/AcTycoBlocks.h"
#include "sources/soyal/AcSoyalBlocks.h"

namespace qv {
namespace {

TEST(MqttTopic, EscapesWhatWouldSplitOrMatchTopicsAndDecodesBack)
{
    const struct {
        const char* name;
        std::string level;
        std::string escaped;
    } cases[] = {
        {"plain", "Main Door", "Main Door"},
        {"separator", "Hall/East", "Hall%2FEast"},
        {"wildcards", "a+b#c", "a%2Bb%23c"},
        {"percent itself", "100%", "100%25"},
        {"NUL and control", std::string("x\0y\n", 4), "x%00y%0A"},
        {"8-bit text", "T\xFCr", "T%FCr"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string escaped = EscapeTopicLevel(c.level);
        EXPECT_EQ(escaped, c.escaped);
        std::string decoded;
        for (std::size_t i = 0; i < escaped.size(); ++i) {
            if (escaped[i] == '%') {
                decoded += static_cast<char>(std::stoi(escaped.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                decoded += escaped[i];
            }
        }
        EXPECT_EQ(decoded, c.level);
    }
}

TEST(MqttTopic, HasTheSourceTypeTheDeviceAndForNamingSourcesTheName)
{
    MetadataRecord record;
    record.nDeviceId = 12;
    record.strDeviceName = "Lobby/Main #1";
    EXPECT_EQ(RecordTopic("quorvelline", "Soyal", false, record), "quorvelline/Soyal/12");
    EXPECT_EQ(RecordTopic("site/a", "Tyco", true, record), "site/a/Tyco/12/Lobby%2FMain %231");
    record.strDeviceName.clear();
    EXPECT_EQ(RecordTopic("quorvelline", "Tyco", true, record), "quorvelline/Tyco/12/");
}

TEST(MqttTopic, ClassLevelStandsBeforeTheDevice)
{
    MetadataRecord record;
    record.nDeviceId = 7;
    record.eClass = EventClass::kAlarm;
    EXPECT_EQ(RecordTopic("quorvelline", "Soyal", false, record, true), "quorvelline/Soyal/alarm/7");
    EXPECT_EQ(RecordTopic("quorvelline", "Soyal", false, record), "quorvelline/Soyal/7");
    record.eClass = EventClass::kGranted;
    record.strDeviceName = "Main Door";
    EXPECT_EQ(RecordTopic("q", "Tyco", true, record, true), "q/Tyco/granted/7/Main Door");
}

TEST(MqttJson, SoyalBlockBecomesItsFields)
{
    test::SoyalFields fields;
    fields.code = 3;  // "Invalid card"
    fields.node = 7;
    fields.door = 2;
    fields.time = LocalTime{2024, 5, 1, 8, 9, 10, 0};
    fields.byte13 = 0x20;  // attendance 1: off duty
    fields.cardAddress = 12;
    fields.cardFirst = 123;
    fields.cardSecond = 45678;
    const test::SoyalRecord bytes = test::MakeSoyalRecord(fields);
    MetadataRecord record;
    ASSERT_TRUE(DecodeRecord(bytes.data(), record));
    EXPECT_EQ(JsonPayload(42, record),
              "{\"seq\":42,\"time\":\"2024/05/01 08:09:10\",\"station\":7,"
              "\"message\":\"Invalid card\",\"node\":7,\"door\":2,\"attendance\":\"off duty\","
              "\"cardAddress\":\"00012\",\"cardId\":\"00123, 45678\",\"class\":\"denied\",\"code\":3}");
    // Without numbers there is no "seq".
    EXPECT_EQ(JsonPayload(0, record).rfind("{\"time\":", 0), 0u);
}

TEST(MqttJson, CCureBlocksBecomeTheirPartsInOrder)
{
    CDoorInfo door;
    door.m_nId = 12;
    door.m_strName = "Main \"Door\"";
    door.m_nState = 1;
    const LocalTime time{2011, 5, 3, 14, 22, 7, 0};
    MetadataRecord card;
    card.nDeviceId = 12;
    card.strDeviceName = door.m_strName;
    card.eClass = EventClass::kGranted;
    card.strText =
        FormatBlock(&time, door.m_strName, DoorPart(door) + CardPart(true, 4711, 305) + PersonPart(305, "Staff 42"));
    EXPECT_EQ(JsonPayload(7, card),
              "{\"seq\":7,\"time\":\"2011/05/03 14:22:07\",\"deviceId\":12,\"device\":\"Main \\\"Door\\\"\",\"parts\":["
              "{\"part\":\"DoorInformation\",\"doorId\":12,\"doorName\":\"Main \\\"Door\\\"\",\"doorState\":1},"
              "{\"part\":\"Card_Admit\",\"cardNumber\":4711,\"personId\":305},"
              "{\"part\":\"Person_Info\",\"personId\":305,\"personName\":\"Staff 42\"}],"
              "\"doorName\":\"Main \\\"Door\\\"\",\"holder\":\"Staff 42\",\"class\":\"granted\"}");

    CInputInfo input;
    input.m_nId = 9;
    input.m_strName = "007";  // a name of digits stays a text
    input.m_nState = 0;
    input.m_nType = 3;
    MetadataRecord change;
    change.nDeviceId = 9;
    change.eClass = EventClass::kInput;
    change.strText = FormatBlock(&time, input.m_strName, StateChangePart(9, "Input: Active\tnow") + InputPart(input));
    EXPECT_EQ(JsonPayload(0, change), "{\"time\":\"2011/05/03 14:22:07\",\"deviceId\":9,\"device\":\"007\",\"parts\":["
                                      "{\"part\":\"State_Change\",\"objectId\":9,\"text\":\"Input: Active\\tnow\"},"
                                      "{\"part\":\"InputInformation\",\"inputId\":9,\"inputName\":\"007\","
                                      "\"inputState\":0,\"inputType\":3}],\"class\":\"input\"}");
}

TEST(MqttJson, NamesFromTheSiteFollowTheFieldsAndTheBlockStaysAsItIs)
{
    std::vector<std::string> problems;
    const auto names = CNameTable::Parse("door,7,2,Front \"door\"\ndevice,8,Yard controller\n"
                                         "card,12,00123:45678,\"Roe, Jane\"\ndevice,12,Lobby (site name)\n",
                                         "names.csv", problems);
    ASSERT_TRUE(problems.empty());
    test::SoyalFields fields;
    fields.code = 3;
    fields.node = 7;
    fields.door = 2;
    fields.time = LocalTime{2024, 5, 1, 8, 9, 10, 0};
    fields.cardAddress = 12;
    fields.cardFirst = 123;
    fields.cardSecond = 45678;
    MetadataRecord soyal;
    ASSERT_TRUE(DecodeRecord(test::MakeSoyalRecord(fields).data(), soyal));
    const std::string block = soyal.strText;
    // The names come after the block's fields, before the class.
    const auto withNames = [](const std::string& json, const std::string& fields) {
        const size_t classAt = json.find(",\"class\":");
        return json.substr(0, classAt) + fields + json.substr(classAt);
    };
    EXPECT_EQ(JsonPayload(42, soyal, names.get()),
              withNames(JsonPayload(42, soyal), ",\"doorName\":\"Front \\\"door\\\"\",\"holder\":\"Roe, Jane\""));
    EXPECT_EQ(soyal.strText, block);
    // A door without a row of its own takes its node's device name; an unknown card has no holder.
    fields.node = 8;
    fields.cardSecond = 1;
    MetadataRecord other;
    ASSERT_TRUE(DecodeRecord(test::MakeSoyalRecord(fields).data(), other));
    EXPECT_EQ(JsonPayload(0, other, names.get()),
              withNames(JsonPayload(0, other), ",\"doorName\":\"Yard controller\""));

    // CCure names its doors; a device row for the door's id overrides the name.
    CDoorInfo door;
    door.m_nId = 12;
    door.m_strName = "Lobby";
    const LocalTime time{2011, 5, 3, 14, 22, 7, 0};
    MetadataRecord card;
    card.nDeviceId = 12;
    card.strDeviceName = door.m_strName;
    card.strText =
        FormatBlock(&time, door.m_strName, DoorPart(door) + CardPart(true, 4711, 305) + PersonPart(305, "Staff 42"));
    const std::string own = JsonPayload(7, card);
    EXPECT_EQ(own.substr(own.rfind("],") + 2), "\"doorName\":\"Lobby\",\"holder\":\"Staff 42\",\"class\":\"other\"}");
    const std::string named = JsonPayload(7, card, names.get());
    EXPECT_EQ(named.substr(named.rfind("],") + 2),
              "\"doorName\":\"Lobby (site name)\",\"holder\":\"Staff 42\",\"class\":\"other\"}");
    for (const std::string& json : {JsonPayload(42, soyal, names.get()), named}) {
        test::JsonValue value;
        EXPECT_TRUE(test::ParseJson(json, value)) << json;
    }
}

TEST(MqttJson, AnyBytesGiveValidJson)
{
    MetadataRecord record;
    record.nDeviceId = -1;
    record.strText =
        std::string("caf\xC3\xA9 \xFC\x01\x7F\\ \xE2\x82", 14);  // UTF-8, Latin-1, controls, a cut sequence, NUL
    EXPECT_EQ(JsonPayload(0, record),
              "{\"deviceId\":-1,\"text\":\"caf\xC3\xA9 \\u00FC\\u0001\\u007F\\\\ \\u00E2\\u0082\\u0000\","
              "\"class\":\"other\"}");
}

TEST(MqttStatus, FirstLineIsLivenessAndTheSourceStateCannotAddALine)
{
    const struct {
        std::string state;
        std::string payload;
    } cases[] = {
        {"", "online"},
        {"stopped", "online\nsource: stopped"},
        {"reading today's file: /srv/soyal/20261214.msg",
         "online\nsource: reading today's file: /srv/soyal/20261214.msg"},
        {"folder missing: /srv/a\nb\r\tc\x7F", "online\nsource: folder missing: /srv/a b  c "},
        {"file unreadable: T\xFCr.txt", "online\nsource: file unreadable: T\xFCr.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OnlineStatusPayload(c.state), c.payload) << c.state;
}

TEST(MqttSettings, RefusesWhatThePublisherCannotUse)
{
    const struct {
        const char* key;
        const char* value;
        bool taken;
    } cases[] = {
        {"Port", "8883", true},
        {"Port", "0", false},
        {"Port", "65536", false},
        {"Qos", "1", true},
        {"Qos", "2", false},
        {"PayloadFormat", "json", true},
        {"PayloadFormat", "xml", false},
        {"ProtocolVersion", "5", true},
        {"ProtocolVersion", "3.1", false},
        {"Prefix", "site/a", true},
        {"Prefix", "a/+/b", false},
        {"Prefix", "$SYS", false},
        {"Prefix", "a//b", false},
        {"Prefix", "a/", false},
        {"Nonsense", "1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        MqttSettings settings;
        EXPECT_EQ(SetMqttSetting(settings, c.key, c.value).empty(), c.taken);
    }
}

TEST(MqttSettings, ArchiveKeepsTheSectionAndAnUnusableValueTurnsPublishingOff)
{
    test::ScratchDir folder;
    {
        CTCPSessionMgr service(nullptr);
        service.m_strAppFolder = folder.Path();
        service.m_mqtt.strHost = "broker.example";
        service.m_mqtt.nQos = 0;
        service.m_mqtt.payload = MqttPayload::kJson;
        service.m_mqtt.strPasswordFile = "/etc/quorvelline/mqtt-password";
        ASSERT_TRUE(service.SaveConfig());
    }
    CTCPSessionMgr service(nullptr);
    service.m_strAppFolder = folder.Path();
    ASSERT_TRUE(service.LoadConfig());
    EXPECT_EQ(service.m_mqtt.strHost, "broker.example");
    EXPECT_EQ(service.m_mqtt.nQos, 0);
    EXPECT_EQ(service.m_mqtt.payload, MqttPayload::kJson);
    EXPECT_EQ(service.m_mqtt.strPasswordFile, "/etc/quorvelline/mqtt-password");
    EXPECT_EQ(service.m_mqtt.strPrefix, "quorvelline");
    EXPECT_TRUE(service.m_strMqttWarning.empty());

    // A value no program takes (written by hand or an older tool) leaves the rest of the settings
    // in use and publishing off, saying which key.
    service.m_mqtt.strPrefix = "a/#";
    ASSERT_TRUE(service.SaveConfig());
    ASSERT_TRUE(service.LoadConfig());
    EXPECT_NE(service.m_strMqttWarning.find("Prefix"), std::string::npos) << service.m_strMqttWarning;
    EXPECT_EQ(service.m_mqtt.strHost, "broker.example");
}

// Two bridges on one broker must never share Home Assistant entities, even when their prefixes
// differ only in bytes a node id cannot hold.
TEST(MqttDiscoveryFormat, NodeIdsOfDifferentPrefixesDiffer)
{
    const auto nodeId = [](const std::string& prefix) {
        MqttSettings settings;
        settings.strPrefix = prefix;
        return CDiscoveryFormat(settings, "Soyal").NodeId();
    };
    EXPECT_EQ(nodeId("quorvelline"), "quorvelline");
    EXPECT_EQ(nodeId("site-a_access"), "site-a_access");
    EXPECT_EQ(nodeId("site-a/access"), "site-a_access_c5a2f4ab");
    EXPECT_NE(nodeId("site-a/access"), nodeId("site-a.access"));
}

}  // namespace
}  // namespace qv
