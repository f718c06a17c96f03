// The CCure source against a recording fake of the client library: the callbacks' decoding into
// blocks, the connector's log-in, time-out and stop, and the model's path to the connector.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>

#include "FakeNetLibrary.h"
#include "QueueMessageTarget.h"
#include "TestModel.h"
#include "service/Messages.h"
#include "service/TCPSessionMgr.h"
#include "sources/ccure/AcTycoBlocks.h"
#include "sources/ccure/AcTycoConnector.h"
#include "sources/ccure/MetadataModelBaseAcTyco.h"

namespace qv {
namespace {

using test::FakeLibrary;

LocalTime WorkedTime()
{
    LocalTime time;
    time.year = 2011;
    time.month = 5;
    time.day = 3;
    time.hour = 14;
    time.minute = 22;
    time.second = 7;
    return time;
}

struct Delivered {
    int32_t deviceId;
    std::string deviceName;
    std::string text;
    EventClass eventClass;
};

// What the library would report, as plain calls of the connector's callbacks.
namespace report {

void Hello(int32_t code)
{
    net::HelloRecord hello;
    hello.nResult = code;
    const int32_t value = 0;
    CAcTycoConnector::NetSendHelloCallBack(&hello, &value);
}

void User(uint32_t id, const std::string& name)
{
    net::OperatorRecord user;
    user.nOperatorId = id;
    user.pszUserName = name.data();
    user.nUserNameLength = static_cast<int32_t>(name.size());
    CAcTycoConnector::GetUsersCallBack(&user, 1);
}

void CheckOutcome(int32_t result, uint32_t newId)
{
    net::GeneralInfoRecord info;
    info.nResult = result;
    info.nNewId = newId;
    const int32_t infoCase = 2;
    CAcTycoConnector::GetGeneralInfoCallBack(&info, &infoCase);
}

void Door(uint32_t id, const std::string& name, uint8_t state)
{
    net::DoorStatusBlock status;
    status.nState = state;
    net::DoorRecord door;
    door.nDoorId = id;
    door.pszName = name.data();
    door.nNameLength = static_cast<int32_t>(name.size());
    door.pStatus = &status;
    CAcTycoConnector::GetDoorsCallBack(&door, 1);
}

void Input(uint32_t id, const std::string& name, uint8_t state, int32_t type)
{
    net::InputStatusBlock status;
    status.nState = state;
    status.nType = type;
    net::InputRecord input;
    input.nInputId = id;
    input.pszName = name.data();
    input.nNameLength = static_cast<int32_t>(name.size());
    input.pStatus = &status;
    CAcTycoConnector::GetInputsCallBack(&input, 1);
}

void Event(uint32_t id, const std::string& name, uint8_t active, int32_t priority, const std::string& onMessage,
           const std::string& offMessage, const std::string& description)
{
    net::EventRecord event;
    event.nEventId = id;
    event.pszName = name.data();
    event.nNameLength = static_cast<int32_t>(name.size());
    event.nActive = active;
    event.nPriority = priority;
    event.pszActiveMessage = onMessage.data();
    event.nActiveMessageLength = static_cast<int32_t>(onMessage.size());
    event.pszInactiveMessage = offMessage.data();
    event.nInactiveMessageLength = static_cast<int32_t>(offMessage.size());
    event.pszDescription = description.data();
    event.nDescriptionLength = static_cast<int32_t>(description.size());
    CAcTycoConnector::GetEventsCallBack(&event, 1);
}

void Journal(uint8_t journalClass, int32_t personId, int32_t objectId, int32_t cardNumber, const char* text = "")
{
    net::JournalEntry entry;
    entry.nClass = journalClass;
    entry.nPersonId = personId;
    entry.nObjectId = objectId;
    entry.nCardNumber = cardNumber;
    CAcTycoConnector::GetJournalCallBack(&entry, text);
}

void Person(int32_t id, const char* name, int32_t declaredLength)
{
    net::PersonRecord person;
    person.nPersonId = id;
    person.pszName = name;
    person.nNameLength = declaredLength;
    const int32_t code = 0;
    CAcTycoConnector::GetPersonInfoCallBack(&person, &code);
}

}  // namespace report

// A connector after LogIn (so the callbacks reach it) with a fixed clock, a tick the test moves,
// its log notes in a queue and its deliveries collected.
class CCureConnectorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        service.m_pMainWnd.Set(&log);
        connector = std::make_unique<CAcTycoConnector>(&service, library);
        connector->SetClock(&WorkedTime);
        connector->SetTickSource([this] { return tick; });
        connector->SetCallback(&Collect, this);
        connector->Configure("ccure.example:7800", kTycoDriverName, 1, "api-secret");
        connector->SetCredentials("admin", "pw", 0);
        connector->LogIn();
        service.SetSourceStatus(kSourceStarted);
        library.Take();
    }
    void TearDown() override
    {
        connector.reset();
        service.m_pMainWnd.Set(nullptr);
    }

    static void Collect(MetadataRecord& record, void* context)
    {
        static_cast<CCureConnectorTest*>(context)->delivered.push_back(
            {record.nDeviceId, std::move(record.strDeviceName), std::move(record.strText), record.eClass});
    }

    // Hello accepted, the operator list with admin (id 7), and, when asked, the password accepted.
    void LogInOperator(bool accept = true, uint32_t newId = 0)
    {
        report::Hello(0);
        report::User(7, "admin");
        report::User(0, "");
        ASSERT_TRUE(connector->TryLogin());
        if (accept)
            report::CheckOutcome(1, newId);
        library.Take();
    }

    // Runs passes until nothing more leaves the queue.
    void Drain()
    {
        for (int i = 0; i < 50; ++i)
            connector->RunPass();
    }

    std::vector<std::string> LogNotes()
    {
        std::vector<std::string> notes;
        while (auto message = log.Next(0))
            notes.push_back(message->text);
        return notes;
    }

    FakeLibrary library;
    test::QueueMessageTarget log{WM_CALLBACK_DATA};
    CTCPSessionMgr service{nullptr};
    std::unique_ptr<CAcTycoConnector> connector;
    uint32_t tick = 0xFFFFF000u;  // close to the wrap, which the time-out must survive
    std::vector<Delivered> delivered;
};

const std::string kWorkedExample = "<Start>\n"
                                   "2011/05/03 14:22:07\n"
                                   "Device_Name: Main Door\n"
                                   "<DoorInformation>\n"
                                   " Door Id: 12\n"
                                   " Door Name: Main Door\n"
                                   " Door State: 1 \n"
                                   "<Card_Admit>\n"
                                   " Card number: 4711\n"
                                   " Person ID: 305\n"
                                   "<Person_Info>\n"
                                   " Person ID: 305\n"
                                   " Person name: Staff 42\n"
                                   "\n"
                                   "<End>";

TEST_F(CCureConnectorTest, WorkedExampleByteForByte)
{
    LogInOperator();
    report::Door(12, "Main Door", 1);
    report::Journal(2, 305, 12, 4711);
    EXPECT_EQ(library.TakeMatching("Ask800PersonInfo"), std::vector<std::string>{"Ask800PersonInfo 305"});
    Drain();
    EXPECT_TRUE(delivered.empty()) << "a card block waits for its person";
    report::Person(305, "Staff 42", 8);
    Drain();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].text, kWorkedExample);
    EXPECT_EQ(delivered[0].deviceId, 12);
    EXPECT_EQ(delivered[0].deviceName, "Main Door");
}

TEST_F(CCureConnectorTest, StateChangeAndEventBlocks)
{
    LogInOperator();
    report::Input(20, "Forced", 1, 3);
    report::Journal(5, -1, 20, 0, "Input Forced active");
    report::Journal(5, -1, 99, 0, "unknown input");
    Drain();
    ASSERT_EQ(delivered.size(), 1u) << "a state change of an unknown input makes no block";
    EXPECT_EQ(delivered[0].deviceId, 20);
    EXPECT_EQ(delivered[0].eventClass, EventClass::kInput);
    EXPECT_EQ(ClassifyTycoBlock(delivered[0].text), EventClass::kInput);
    EXPECT_EQ(delivered[0].text,
              "<Start>\n2011/05/03 14:22:07\nDevice_Name: Forced\n"
              "<State_Change>\n Object ID: 20\n Input Forced active\n"
              "<InputInformation>\n Input Id: 20\n Input Name: Forced\n Input State: 1 \n Input Type: 3 \n"
              "\n<End>");
    delivered.clear();
    report::Event(30, "Lobby_Forced", 1, 5, "Door forced", "Door closed", "Forced entry");
    report::Event(30, "Lobby_Forced", 0, 5, "Door forced", "Door closed", "Forced entry");
    Drain();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].text,
              "<Start>\n2011/05/03 14:22:07\nDevice_Name: Forced\n"
              "<Event>\n Event Id: 30\n Event Name: Lobby_Forced\n Event Priority: 5 \n Event Active: 1 \n"
              " Event Message: Door forced \n Event Desc: Forced entry \n"
              "<InputInformation>\n Input Id: 20\n Input Name: Forced\n Input State: 1 \n Input Type: 3 \n"
              "\n<End>");
    EXPECT_NE(delivered[1].text.find(" Event Active: 0 \n Event Message: Door closed \n"), std::string::npos);
    // An event is an alarm whether it rises or falls: who takes alarms sees both.
    for (const Delivered& event : delivered) {
        EXPECT_EQ(event.eventClass, EventClass::kAlarm);
        EXPECT_EQ(ClassifyTycoBlock(event.text), EventClass::kAlarm);
    }
}

TEST_F(CCureConnectorTest, EventNamePiecesPickTheDevice)
{
    struct Row {
        const char* name;
        std::vector<std::string> doors;
        std::vector<std::string> inputs;
        const char* expected;  // device name, or null for no block
    };
    const Row rows[] = {
        {"Lobby_Forced", {"Lobby"}, {"Forced"}, "Lobby"},
        {"Lobby_Forced", {}, {"Forced"}, "Forced"},
        {"Lobby_Forced", {"Forced"}, {"Lobby"}, "Lobby"},  // pieces in order; an input first piece wins
        {"__Lobby__", {"Lobby"}, {}, "Lobby"},
        {"lobby_forced", {"Lobby"}, {"Forced"}, nullptr},  // names match exactly, case included
        {"Nowhere_Alarm", {"Lobby"}, {"Forced"}, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name + (" doors " + std::to_string(row.doors.size())));
        connector = std::make_unique<CAcTycoConnector>(&service, library);
        connector->SetClock(&WorkedTime);
        connector->SetCallback(&Collect, this);
        connector->LogIn();
        delivered.clear();
        report::Hello(0);
        uint32_t id = 1;
        for (const std::string& door : row.doors)
            report::Door(id++, door, 0);
        for (const std::string& input : row.inputs)
            report::Input(id++, input, 0, 0);
        report::Event(50, row.name, 1, 2, "on", "off", "d");
        Drain();
        if (row.expected == nullptr) {
            EXPECT_TRUE(delivered.empty());
        } else {
            ASSERT_EQ(delivered.size(), 1u);
            EXPECT_EQ(delivered[0].deviceName, row.expected);
        }
    }
}

TEST_F(CCureConnectorTest, CardEntriesAndPersonAnswers)
{
    LogInOperator();
    // Before any door: no block, but the person is still asked for.
    report::Journal(2, 305, 12, 4711);
    EXPECT_EQ(library.TakeMatching("Ask800PersonInfo"), std::vector<std::string>{"Ask800PersonInfo 305"});
    EXPECT_TRUE(connector->GetPending().empty());

    report::Door(12, "Main Door", 1);
    report::Journal(2, 400, 12, 1);  // never answered
    report::Journal(2, 305, 12, 4711);
    report::Journal(3, 305, 12, 4712);
    report::Person(305, "Staff 42", 8);
    Drain();
    ASSERT_EQ(delivered.size(), 2u) << "both entries of one person are ready with one answer, "
                                       "and the unanswered one does not hold them back";
    EXPECT_EQ(delivered[0].text, kWorkedExample);
    EXPECT_NE(delivered[1].text.find("<Card_Reject>\n Card number: 4712\n"), std::string::npos);
    EXPECT_EQ(delivered[0].eventClass, EventClass::kGranted);
    EXPECT_EQ(delivered[1].eventClass, EventClass::kDenied);
    EXPECT_EQ(ClassifyTycoBlock(delivered[0].text), EventClass::kGranted);
    EXPECT_EQ(ClassifyTycoBlock(delivered[1].text), EventClass::kDenied);
    ASSERT_EQ(connector->GetPending().size(), 1u);
    EXPECT_EQ(connector->GetPending()[0].nSecondId, 400);

    // A second answer for a record that is already ready wraps its finished text again.
    delivered.clear();
    report::Journal(2, 305, 12, 4711);
    report::Person(305, "Staff 42", 8);
    report::Person(305, "Staff 42", 8);
    Drain();
    ASSERT_EQ(delivered.size(), 1u);
    const std::string& text = delivered[0].text;
    EXPECT_EQ(text.rfind("<Start>\n2011/05/03 14:22:07\nDevice_Name: Main Door\n<Start>\n", 0), 0u);
    EXPECT_NE(text.find(kWorkedExample + "<Person_Info>\n Person ID: 305\n Person name: Staff 42\n\n<End>"),
              std::string::npos);

    // A card entry is told at the door reported last, whatever object the journal names.
    delivered.clear();
    report::Door(13, "Side Door", 0);
    report::Journal(2, 305, 12, 4711);
    report::Person(305, "Staff 42", 8);
    Drain();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_NE(delivered[0].text.find("Device_Name: Side Door\n"), std::string::npos) << delivered[0].text;
    EXPECT_NE(delivered[0].text.find(" Door Id: 13\n"), std::string::npos) << delivered[0].text;
}

TEST_F(CCureConnectorTest, PersonNameIsCutAtItsDeclaredLength)
{
    struct Row {
        const char* name;
        int32_t declared;
        const char* expected;
    };
    const Row rows[] = {
        {"Staff 42", 8, "Staff 42"},
        {"Staff 42 and more", 8, "Staff 42"},
        {"Short", 40, "Short"},  // the terminator ends it first
        {"Staff", 0, ""},
    };
    LogInOperator();
    report::Door(12, "Main Door", 1);
    int32_t person = 1000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        delivered.clear();
        report::Journal(2, ++person, 12, 1);
        report::Person(person, row.name, row.declared);
        Drain();
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_NE(delivered[0].text.find(std::string(" Person name: ") + row.expected + "\n\n<End>"),
                  std::string::npos);
    }
}

TEST_F(CCureConnectorTest, ObjectsReReported)
{
    report::Hello(0);
    report::User(7, "admin");
    report::User(8, "guard");
    ASSERT_TRUE(connector->TryLogin());
    report::CheckOutcome(1, 0);
    // Re-reported before the end of the list: updated in place and no longer logged in.
    report::User(7, "admin2");
    report::User(0, "");
    report::User(9, "late");  // after the end record: ignored
    report::Door(12, "Main Door", 1);
    report::Door(12, "", 0);
    connector->WithConnectInfo([](CAcTycoConnectInfo& info) {
        ASSERT_EQ(info.m_users.size(), 2u);
        EXPECT_EQ(info.m_users.at(7)->m_strUserName, "admin2");
        EXPECT_FALSE(info.m_users.at(7)->m_bLoggedIn);
        EXPECT_FALSE(info.FindLoggedInUser().has_value());
        const CDoorInfo* door = info.FindDoorById(12);
        ASSERT_NE(door, nullptr);
        EXPECT_EQ(door->m_strName, "Main Door");
        EXPECT_EQ(door->m_nState, 0);
        EXPECT_EQ(info.m_pLastDoor, door);
    });
    EXPECT_TRUE(connector->IsUserListComplete());
}

TEST_F(CCureConnectorTest, ObjectReportsAreLogged)
{
    LogNotes();
    report::Door(12, "Main Door", 1);
    report::Input(20, "Front PIR", 0, 1);
    report::Event(30, "Main Door_Forced", 1, 5, "on", "off", "forced");
    EXPECT_EQ(LogNotes(), (std::vector<std::string>{"14:22:07GetDoorsCallBack 12-Main Door \n",
                                                    "14:22:07GetInputsCallBack 20-Front PIR \n",
                                                    "14:22:07GetEventsCallBack 30-Main Door_Forced \n"}));
}

TEST_F(CCureConnectorTest, JournalClassesWithoutActionOnlyLog)
{
    LogInOperator();
    report::Door(12, "Main Door", 1);
    report::Input(20, "Forced", 1, 3);
    LogNotes();
    const std::pair<uint8_t, const char*> rows[] = {
        {1, "Loginout"},
        {4, "Log_Message"},
        {6, "Manual_Action"},
        {7, "System_Activity"},
        {8, "System_Error"},
        {9, "Device_Activity"},
        {10, "Device_Error"},
        {11, "Asset_Activity"},
        {12, "Asset_Movement_Attempt"},
        {13, "Asset_Movement_Attempt"},
        {14, "Asset_Movement_Attempt"},
        {15, "Asset_Location_Update"},
        {0, ""},
        {16, ""},
        {255, ""},
    };
    for (const auto& [journalClass, name] : rows) {
        SCOPED_TRACE(static_cast<int>(journalClass));
        report::Journal(journalClass, 305, 20, 4711, "text");
        EXPECT_EQ(LogNotes(),
                  std::vector<std::string>{std::string("14:22:07GetJournalCallBack Command Issued: ") + name});
        EXPECT_TRUE(connector->GetPending().empty());
        EXPECT_TRUE(library.TakeMatching("Ask800PersonInfo").empty());
    }
}

TEST_F(CCureConnectorTest, HelloCodes)
{
    // 0, 8 and 14 accept and register the callbacks; 3 withdraws an accepted hello; any other
    // code changes nothing, whether the hello was accepted before or not.
    const std::vector<std::string> registered{"GetUsers",    "InitSendActions", "InitCancelActions", "InitSendAcks",
                                              "InitLogMsgs", "GetGeneralInfo",  "GetPersonInfo"};
    const auto fresh = [&] {
        connector = std::make_unique<CAcTycoConnector>(&service, library);
        connector->LogIn();
        library.Take();
    };
    for (const int32_t code : {0, 8, 14}) {
        SCOPED_TRACE(code);
        fresh();
        report::Hello(code);
        EXPECT_TRUE(connector->IsHelloAccepted());
        EXPECT_EQ(library.Take(), registered);
    }
    for (const int32_t code : {1, 2, 4, 13, -1}) {
        SCOPED_TRACE(code);
        fresh();
        report::Hello(code);
        EXPECT_FALSE(connector->IsHelloAccepted());
        EXPECT_TRUE(library.Take().empty());
        report::Hello(0);
        library.Take();
        report::Hello(code);
        EXPECT_TRUE(connector->IsHelloAccepted());
        EXPECT_TRUE(library.Take().empty());
    }
    fresh();
    report::Hello(0);
    library.Take();
    report::Hello(3);
    EXPECT_FALSE(connector->IsHelloAccepted());
}

TEST_F(CCureConnectorTest, LogInSequence)
{
    connector = std::make_unique<CAcTycoConnector>(&service, library);
    connector->Configure("10.0.0.5:7800", "CCDRVR", 1, "api-secret");
    connector->LogIn();
    EXPECT_EQ(library.Take(), (std::vector<std::string>{"NetOpen 2 CCDRVR 10.0.0.5:7800", "NetSetStatusCallBack",
                                                        "NetSetOptions", "NetSendHello 1 2001 1021 77 api-secret 0"}));
}

TEST_F(CCureConnectorTest, TryLoginRefusalsCallNoLibrary)
{
    report::Hello(0);
    report::User(7, "admin");
    report::User(0, "");
    ASSERT_TRUE(connector->TryLogin());
    EXPECT_EQ(library.TakeMatching("CheckPassword"), std::vector<std::string>{"CheckPassword 7 pw admin 0 []"});
    EXPECT_FALSE(connector->TryLogin()) << "a check is outstanding";
    EXPECT_TRUE(library.Take().empty());
    report::CheckOutcome(0, 0);  // refused: the next attempt sends a new check
    EXPECT_FALSE(connector->IsLoginPending());
    ASSERT_TRUE(connector->TryLogin());
    report::CheckOutcome(1, 0);
    library.Take();
    EXPECT_FALSE(connector->TryLogin()) << "the operator is logged in";
    EXPECT_TRUE(library.Take().empty());

    // A user name that is not in the list: no check, and the pending flag stays.
    connector = std::make_unique<CAcTycoConnector>(&service, library);
    connector->SetCredentials("nobody", "pw", 0);
    connector->LogIn();
    report::Hello(0);
    report::User(7, "admin");
    library.Take();
    EXPECT_FALSE(connector->TryLogin());
    EXPECT_TRUE(connector->IsLoginPending());
    EXPECT_FALSE(connector->TryLogin());
    EXPECT_TRUE(library.Take().empty());
}

TEST_F(CCureConnectorTest, NewIdFromTheCheckIsUsedByLogOut)
{
    LogInOperator(true, 4242);
    EXPECT_TRUE(connector->LogOutUser());
    EXPECT_EQ(library.Take(), std::vector<std::string>{"LogOut 4242 admin"});
    EXPECT_TRUE(connector->Shutdown());
    EXPECT_EQ(library.Take(), (std::vector<std::string>{"LogOut 4242 admin", "NetClose", "NetEnd"}));
    EXPECT_EQ(service.GetSourceStatus(), kSourceStopped);
    EXPECT_FALSE(connector->IsHelloAccepted());
}

TEST_F(CCureConnectorTest, ShutdownCallsOnlyWhatWasStarted)
{
    // No hello answer: neither LogOut nor the library's end.
    EXPECT_TRUE(connector->Shutdown());
    EXPECT_TRUE(library.Take().empty());
    EXPECT_EQ(service.GetSourceStatus(), kSourceStopped);
    EXPECT_FALSE(connector->LogOutUser()) << "no current operator";

    // Hello accepted, no operator logged in: the library ends, nobody is logged out.
    connector = std::make_unique<CAcTycoConnector>(&service, library);
    connector->LogIn();
    report::Hello(0);
    report::User(7, "admin");
    library.Take();
    EXPECT_TRUE(connector->Shutdown());
    EXPECT_EQ(library.Take(), (std::vector<std::string>{"NetClose", "NetEnd"}));
    connector->WithConnectInfo([](CAcTycoConnectInfo& info) { EXPECT_TRUE(info.m_users.empty()); });
}

TEST_F(CCureConnectorTest, SourceStatusThroughTheLogIn)
{
    // Without an accepted hello the status is left alone.
    connector->RunPass();
    connector->RunPass();
    EXPECT_EQ(service.GetSourceStatus(), kSourceStarted);

    report::Hello(0);
    report::User(7, "admin");
    report::User(0, "");
    connector->RunPass();  // starts the log-in timer
    EXPECT_EQ(service.GetSourceStatus(), kSourceStarted);
    tick += 1;
    connector->RunPass();
    EXPECT_EQ(service.GetSourceStatus(), kSourceWaiting);
    tick += kTycoLoginTimeoutMs - 1;  // exactly 10 s: still waiting
    connector->RunPass();
    EXPECT_EQ(service.GetSourceStatus(), kSourceWaiting);
    tick += 1;
    connector->RunPass();
    EXPECT_EQ(service.GetSourceStatus(), kSourceTimedOut);

    ASSERT_TRUE(connector->TryLogin());
    report::CheckOutcome(1, 0);
    connector->RunPass();
    EXPECT_EQ(service.GetSourceStatus(), kSourceConnected);
    connector->Shutdown();
    connector->RunPass();
    EXPECT_EQ(service.GetSourceStatus(), kSourceStopped) << "after the end the loop idles";
}

TEST_F(CCureConnectorTest, DeliveryOnePerPassAndNoneWithoutContext)
{
    LogInOperator();
    report::Input(20, "Forced", 1, 3);
    for (int i = 0; i < 3; ++i)
        report::Journal(5, -1, 20, 0, "change");
    connector->RunPass();
    EXPECT_EQ(delivered.size(), 1u);
    connector->RunPass();
    EXPECT_EQ(delivered.size(), 2u);
    connector->SetCallback(&Collect, nullptr);
    connector->RunPass();
    EXPECT_EQ(delivered.size(), 2u);
    EXPECT_TRUE(connector->GetPending().empty()) << "a ready record without a context is removed";
}

TEST_F(CCureConnectorTest, FiguresCountEachDecodedRecordAndEachHandedOn)
{
    CSourceFigures figures;
    connector->SetFigures(&figures);
    LogInOperator();
    report::Door(12, "Main Door", 1);
    report::Input(20, "Forced", 1, 3);
    report::Journal(2, 305, 12, 4711);  // waits for its person
    for (int i = 0; i < 2; ++i)
        report::Journal(5, -1, 20, 0, "change");
    struct Row {
        uint64_t read, sent, waiting;
    };
    const auto expect = [&](const Row& row) {
        const SourceFiguresSnapshot now = figures.Snapshot(std::chrono::steady_clock::now() + std::chrono::seconds(5));
        EXPECT_EQ(now.nRead, row.read);
        EXPECT_EQ(now.nSent, row.sent);
        EXPECT_EQ(now.nWaiting, row.waiting);
        EXPECT_EQ(now.nOldestWaitingAgeMs > 0, row.waiting > 0);
    };
    expect({3, 0, 3});
    EXPECT_TRUE(figures.Snapshot().bHasLastRecord);
    connector->RunPass();  // one a pass, the ready state change past the waiting card
    expect({3, 1, 2});
    Drain();
    expect({3, 2, 1});
    report::Person(305, "Staff 42", 8);
    Drain();
    expect({3, 3, 0});
    EXPECT_EQ(delivered.size(), 3u);
    connector->SetFigures(nullptr);  // its shutdown still records the stop, after `figures` is gone
}

TEST_F(CCureConnectorTest, CallbacksAfterTheConnectorIsGoneAreDropped)
{
    report::Hello(0);
    connector.reset();
    // Under AddressSanitizer any use of the destroyed connector would be reported here.
    report::Door(12, "Main Door", 1);
    report::Journal(2, 305, 12, 4711);
    report::Person(305, "Staff 42", 8);
    EXPECT_TRUE(library.TakeMatching("Ask800PersonInfo").empty());
}

TEST_F(CCureConnectorTest, MissingRecordsAndTextsAreHarmless)
{
    LogInOperator();
    CAcTycoConnector::NetSendHelloCallBack(nullptr, nullptr);
    CAcTycoConnector::GetUsersCallBack(nullptr, 1);
    CAcTycoConnector::GetGeneralInfoCallBack(nullptr, nullptr);
    CAcTycoConnector::GetPersonInfoCallBack(nullptr, nullptr);
    CAcTycoConnector::GetDoorsCallBack(nullptr, 1);
    net::DoorRecord noStatus;
    noStatus.nDoorId = 3;
    CAcTycoConnector::GetDoorsCallBack(&noStatus, 1);
    CAcTycoConnector::GetInputsCallBack(nullptr, 1);
    CAcTycoConnector::GetEventsCallBack(nullptr, 1);
    CAcTycoConnector::GetJournalCallBack(nullptr, nullptr);
    net::EventRecord unnamed;  // every text pointer missing
    unnamed.nEventId = 4;
    CAcTycoConnector::GetEventsCallBack(&unnamed, 1);
    report::Input(20, "Forced", 0, 0);
    net::JournalEntry change;
    change.nClass = 5;
    change.nObjectId = 20;
    CAcTycoConnector::GetJournalCallBack(&change, nullptr);
    Drain();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_NE(delivered[0].text.find(" Object ID: 20\n \n"), std::string::npos);
    connector->WithConnectInfo([](CAcTycoConnectInfo& info) {
        EXPECT_EQ(info.FindDoorById(3), nullptr);
        ASSERT_EQ(info.m_events.count(4), 1u);
        EXPECT_EQ(info.m_events.at(4)->m_strName, "");
    });
}

// ---- the model ----

// ---- Giving up, and coming back after a lost host ----

// A connector whose service has a model, so that the source's state can be read.
class CCureRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override { Fresh("admin"); }
    void TearDown() override { connector.reset(); }

    void Fresh(const std::string& user)
    {
        connector = std::make_unique<CAcTycoConnector>(&service, library);
        connector->SetFigures(&service.GetModel()->GetFigures());  // as the CCure model hands over its own
        connector->SetTickSource([this] { return tick; });
        connector->Configure("ccure.example:7800", kTycoDriverName, 1, "api");
        connector->SetCredentials(user, "pw", 0);
        connector->LogIn();
        service.SetSourceStatus(kSourceStarted);
        library.Take();
    }
    static void HostLost(int32_t status = net::kNetNotConnected) { CAcTycoConnector::StatusCallBack(status); }
    void OperatorList()
    {
        report::Hello(0);
        report::User(7, "admin");
        report::User(0, "");
    }
    void LogInOperator()
    {
        OperatorList();
        ASSERT_TRUE(connector->TryLogin());
        report::CheckOutcome(1, 0);
        connector->RunPass();
        ASSERT_EQ(service.GetSourceStatus(), kSourceConnected);
        library.Take();
    }
    // Passes 100 ms apart until the connector opens the library again; the time that took.
    uint32_t UntilReopened()
    {
        uint32_t waited = 0;
        while (library.TakeMatching("NetOpen").empty() && waited <= 2 * kTycoLongestRetryMs) {
            tick += 100;
            waited += 100;
            connector->RunPass();
        }
        return waited;
    }

    FakeLibrary library;
    CTCPSessionMgr service{std::make_unique<test::TestModel>("Tyco")};
    std::unique_ptr<CAcTycoConnector> connector;
    uint32_t tick = 0xFFFFF000u;  // the pauses must survive the wrap too
};

// Before any log-in nothing is tried again: the source gives up at once (or after the 10 s a
// log-in may take), the state naming why, and a stop leaves that state for the operator.
TEST_F(CCureRecoveryTest, GivingUpBeforeALogInNamesTheReason)
{
    struct Row {
        const char* name;
        const char* user;
        std::function<void()> happen;
        SourceState state;
        const char* reason;
    };
    const Row rows[] = {
        {"host unknown", "admin", [] { HostLost(net::kNetHostUnknown); }, SourceState::kHostUnreachable,
         "cannot reach ccure.example:7800: unknown host name"},
        {"hello refused", "admin", [] { report::Hello(3); }, SourceState::kLoginRefused,
         "the host refused the connection (check the API password)"},
        {"hello unanswered", "admin", [this] { tick += kTycoLoginTimeoutMs + 1; }, SourceState::kHostUnreachable,
         "ccure.example:7800 did not answer within 10 s"},
        {"password refused", "admin",
         [this] {
             OperatorList();
             EXPECT_TRUE(connector->TryLogin());
             report::CheckOutcome(0, 0);
             connector->RunPass();  // starts the log-in timer
             tick += kTycoLoginTimeoutMs + 1;
         },
         SourceState::kLoginRefused,
         "no CCure800 operator log-in succeeded within 10 s: the host refused the password of operator 'admin'"},
        {"no such operator", "nobody",
         [this] {
             OperatorList();
             EXPECT_FALSE(connector->TryLogin());
             connector->RunPass();
             tick += kTycoLoginTimeoutMs + 1;
         },
         SourceState::kLoginRefused,
         "no CCure800 operator log-in succeeded within 10 s: the host has no operator named 'nobody'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fresh(row.user);
        row.happen();
        connector->RunPass();
        // The service's start sets its status after the connector's start, which a quick
        // failure may precede: the next pass says it again.
        service.SetSourceStatus(kSourceStarted);
        connector->RunPass();
        EXPECT_EQ(service.GetSourceStatus(), kSourceTimedOut);
        EXPECT_EQ(service.GetSourceState().state, row.state);
        EXPECT_EQ(service.GetSourceState().strReason, row.reason);
        tick += 3 * kTycoLongestRetryMs;
        connector->RunPass();
        EXPECT_TRUE(library.TakeMatching("NetOpen").empty()) << "tried again";
        connector->Shutdown();
        connector.reset();  // a second Shutdown
        EXPECT_EQ(service.GetSourceStatus(), kSourceStopped);
        EXPECT_EQ(service.GetSourceState().state, row.state) << "the reason stays after the stop";
    }
}

TEST_F(CCureRecoveryTest, LostHostIsTriedAgainWithGrowingPausesAndTheStreamResumes)
{
    LogInOperator();
    HostLost();
    connector->RunPass();
    EXPECT_EQ(service.GetSourceStatus(), kSourceStarted) << "neither connected nor given up";
    EXPECT_EQ(service.GetSourceState().state, SourceState::kHostUnreachable);
    EXPECT_EQ(service.GetSourceState().strReason, "lost the connection to ccure.example:7800; trying again in 1 s");
    connector->WithConnectInfo([](CAcTycoConnectInfo& info) { EXPECT_TRUE(info.m_users.empty()); });

    std::vector<uint32_t> pauses;
    for (int attempt = 0; attempt < 9; ++attempt) {
        pauses.push_back(UntilReopened());
        HostLost();  // this try fails too
        connector->RunPass();
    }
    EXPECT_EQ(pauses, (std::vector<uint32_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
    EXPECT_EQ(service.GetSourceStatus(), kSourceStarted);
    EXPECT_EQ(service.GetSourceState().strReason, "cannot reach ccure.example:7800; trying again in 60 s");

    // The host is back: the worker logs the operator in by itself and records flow again.
    EXPECT_EQ(UntilReopened(), 60000u);
    OperatorList();
    connector->RunPass();
    EXPECT_EQ(library.TakeMatching("CheckPassword"), std::vector<std::string>{"CheckPassword 7 pw admin 0 []"});
    report::CheckOutcome(1, 0);
    connector->RunPass();
    EXPECT_EQ(service.GetSourceStatus(), kSourceConnected);
    EXPECT_EQ(service.GetSourceState().state, SourceState::kLoggedIn);
    EXPECT_FALSE(library.TakeMatching("GetDoorObjects").empty()) << "the objects are asked for again";

    // A later loss starts again from the shortest pause.
    HostLost();
    connector->RunPass();
    EXPECT_EQ(UntilReopened(), 1000u);
}

TEST_F(CCureRecoveryTest, StopWhileRetryingEndsTheLibraryAndARefusalAfterReconnectGivesUp)
{
    LogInOperator();
    HostLost();
    connector->RunPass();
    ASSERT_EQ(UntilReopened(), 1000u);
    EXPECT_TRUE(connector->Shutdown());
    EXPECT_EQ(library.Take(), (std::vector<std::string>{"NetClose", "NetEnd"})) << "the reopened library ends";
    EXPECT_EQ(service.GetSourceState().state, SourceState::kStopped) << "stopped by the operator";
    EXPECT_EQ(UntilReopened(), 2 * kTycoLongestRetryMs + 100) << "nothing opens the library after the stop";

    // Reconnected, but the password that worked is refused now: that is the host's answer.
    Fresh("admin");
    LogInOperator();
    HostLost();
    connector->RunPass();
    ASSERT_EQ(UntilReopened(), 1000u);
    OperatorList();
    connector->RunPass();
    report::CheckOutcome(0, 0);
    connector->RunPass();
    EXPECT_EQ(service.GetSourceStatus(), kSourceTimedOut);
    EXPECT_EQ(service.GetSourceState().state, SourceState::kLoginRefused);
    EXPECT_EQ(service.GetSourceState().strReason, "the host refused the password of operator 'admin'");
}

class CCureModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto owned = std::make_unique<CMetadataModelBaseAcTyco>();
        model = owned.get();
        model->SetLibrary(&library);
        service = std::make_unique<CTCPSessionMgr>(std::move(owned));
    }

    FakeLibrary library;
    std::unique_ptr<CTCPSessionMgr> service;
    CMetadataModelBaseAcTyco* model = nullptr;
};

TEST_F(CCureModelTest, NamesAndNoConnector)
{
    EXPECT_EQ(service->GetSourceTypeName(), "Tyco");
    EXPECT_EQ(service->GetApplicationName(), "Tyco(CCure800) Application");
    EXPECT_FALSE(model->Connect());
    EXPECT_FALSE(model->Disconnect());
    EXPECT_FALSE(model->OnStart());
    ASSERT_TRUE(service->StartSource());
    ASSERT_TRUE(service->StopSource());
    EXPECT_FALSE(model->Connect()) << "after OnUninitialize";
    EXPECT_FALSE(model->Disconnect());
}

TEST_F(CCureModelTest, ValuesSetBeforeStartAndConnectAreTheOnesUsed)
{
    model->SetHostAddress("first:1");
    model->SetHostAddress("ccure.site:7800");
    model->SetDriver("CCDRVR");
    model->SetApiPassword("api-secret");
    model->SetUserName("admin");
    model->SetPassword("old");
    ASSERT_TRUE(service->StartSource());
    EXPECT_EQ(library.TakeMatching("Net"),
              (std::vector<std::string>{"NetOpen 2 CCDRVR ccure.site:7800", "NetSetStatusCallBack", "NetSetOptions",
                                        "NetSendHello 1 2001 1021 77 api-secret 0"}));
    report::Hello(0);
    report::User(7, "admin");
    report::User(8, "guard");
    report::User(0, "");
    model->SetUserName("guard");
    model->SetPassword("new");
    EXPECT_TRUE(service->Connect());
    EXPECT_EQ(library.TakeMatching("CheckPassword"), std::vector<std::string>{"CheckPassword 8 new guard 0 []"});
    service->StopSource();
}

TEST_F(CCureModelTest, SettingsKeepEverythingButThePasswords)
{
    model->SetHostAddress("ccure.site");
    model->SetDriver("CCDRVR2");
    model->SetUserName("admin");
    model->SetApiPassword("api-secret");
    model->SetPassword("pw");
    std::string section;
    std::vector<SourceSetting> settings;
    ASSERT_TRUE(model->GetSourceSettings(section, settings));
    EXPECT_EQ(section, "AcTycoApp");
    ASSERT_EQ(settings.size(), 4u);
    EXPECT_EQ(settings[0].strKey, "AcTycoIP");
    EXPECT_EQ(settings[0].strValue, "ccure.site");
    EXPECT_EQ(settings[1].strKey, "AcTycoDriver");
    EXPECT_EQ(settings[1].strValue, "CCDRVR2");
    EXPECT_EQ(settings[2].strKey, "AcTycoUsername");
    EXPECT_EQ(settings[2].strValue, "admin");
    EXPECT_EQ(settings[3].strKey, "MaxEventsPerSecond");
    EXPECT_EQ(settings[3].strValue, "10");

    CMetadataModelBaseAcTyco fresh;
    EXPECT_EQ(fresh.GetDriver(), "CCDRVR");
    fresh.ApplySourceSettings(
        {{"AcTycoIP", "10.1.1.1"}, {"AcTycoDriver", ""}, {"AcTycoUsername", "op"}, {"MaxEventsPerSecond", "0"}});
    EXPECT_EQ(fresh.GetMaxEventsPerSecond(), 0);
    EXPECT_EQ(fresh.GetHostAddress(), "10.1.1.1");
    EXPECT_EQ(fresh.GetDriver(), "CCDRVR") << "an empty value keeps the default";
    EXPECT_EQ(fresh.GetUserName(), "op");
}

}  // namespace
}  // namespace qv
