// What the operator sees of the running system: the source's state and figures on the source
// pages, the client list's columns, the service's notes in the log, a log that keeps the reader's
// place and saves what it holds, and a window that keeps its controls and its tab strip honest.
#include <QFileDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTreeWidget>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>

#include "FakeNetLibrary.h"
#include "LoopbackClient.h"
#include "TestModel.h"
#include "UiFixture.h"
#include "service/TCPSessionMgr.h"
#include "sources/ccure/MetadataModelBaseAcTyco.h"
#include "sources/soyal/MetadataModelBaseAcSoyal.h"
#include "ui/AcSoyalSettingDlg.h"
#include "ui/AcTycoSettingDlg.h"
#include "ui/LogPage.h"
#include "ui/NetworkPage.h"
#include "ui/QuorvellineDlg.h"
#include "ui/ServiceNoteSink.h"
#include "ui/SourceStatusBox.h"
#include "ui/StringTable.h"
#include "ui/TabCtrlEx.h"
#include "ui/UiLook.h"
#include "ui_AcSoyalSettingDlg.h"
#include "ui_AcTycoSettingDlg.h"
#include "ui_LogPage.h"
#include "ui_NetworkPage.h"

namespace qv {
namespace {

using test::LoopbackClient;
using test::PumpUntil;

const std::string kConnect = "CONNECT Quorvelline/1.0\r\nSourceTypeName: Soyal\r\n\r\n";

std::string ReadBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

uint16_t LocalPort(const LoopbackClient& client)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(client.Socket(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// ---- The source's status ----

struct StatusCase {
    const char* name;
    SourceState state;
    const char* reason;
    const char* shown;
};

class SourceStatus : public test::UiTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(SourceStatus, TickShowsStateReasonAndFigures)
{
    const StatusCase& row = GetParam();
    CAcSoyalSettingDlg::Register();
    CAcTycoSettingDlg::Register();
    test::FakeLibrary library;  // outlives the service and its model
    std::unique_ptr<CMetadataModelBase> model;
    if (row.state >= SourceState::kLoggingIn) {
        auto tyco = std::make_unique<CMetadataModelBaseAcTyco>();
        tyco->SetLibrary(&library);
        model = std::move(tyco);
    } else {
        model = std::make_unique<CMetadataModelBaseAcSoyal>();
    }
    CSourceFigures& figures = model->GetFigures();
    CTCPSessionMgr service(std::move(model));
    CQuorvellineDlg window(service);
    ASSERT_NE(window.SourcePage(), nullptr);
    auto* box = window.SourcePage()->findChild<CSourceStatusBox*>();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->StateLabel()->text(), "stopped");
    EXPECT_EQ(box->LastEventLabel()->text(), kTextSourceNoEvent);

    LocalTime stamp;
    stamp.year = 2024;
    stamp.month = 5;
    stamp.day = 1;
    stamp.hour = 12;
    stamp.second = 7;
    figures.AddRead(5, stamp);
    figures.AddSent(3);
    figures.SetWaiting(2, std::chrono::steady_clock::now() - std::chrono::milliseconds(2500));
    figures.SetState(row.state, row.reason);
    // Only the window's tick shows them: the page never looks by itself.
    EXPECT_EQ(box->ReadLabel()->text(), "0");
    window.OnTimer(CQuorvellineDlg::kSupervisionTimerId);
    EXPECT_EQ(box->StateLabel()->text(), row.shown);
    EXPECT_EQ(box->ReadLabel()->text(), "5");
    EXPECT_EQ(box->SentLabel()->text(), "3");
    EXPECT_TRUE(box->WaitingLabel()->text().startsWith("2 (oldest 2.")) << box->WaitingLabel()->text().toStdString();
    EXPECT_EQ(box->LastEventLabel()->text(), "2024/05/01 12:00:07");
}

INSTANTIATE_TEST_SUITE_P(
    SourcePage, SourceStatus,
    ::testing::Values(StatusCase{"FolderMissing", SourceState::kFolderMissing, "/srv/701", "folder missing (/srv/701)"},
                      StatusCase{"Waiting", SourceState::kWaitingForFile, "/srv/701/20240501.msg",
                                 "waiting for today's file (/srv/701/20240501.msg)"},
                      StatusCase{"Reading", SourceState::kReading, "/srv/701/20240501.msg",
                                 "reading today's file (/srv/701/20240501.msg)"},
                      StatusCase{"Unreadable", SourceState::kFileUnreadable, "20240501.msg: Permission denied",
                                 "file unreadable (20240501.msg: Permission denied)"},
                      StatusCase{"Refused", SourceState::kLoginRefused, "the host refused the connection",
                                 "log-in refused (the host refused the connection)"},
                      StatusCase{"Unreachable", SourceState::kHostUnreachable, "10.0.0.5:7800",
                                 "host unreachable (10.0.0.5:7800)"},
                      StatusCase{"LoggedInWithoutReason", SourceState::kLoggedIn, "", "logged in"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The client list and the service's notes ----

class ServiceViewTest : public test::UiTest {
protected:
    void SetUp() override
    {
        std::ofstream(scratch / kMarkerFileName).flush();  // with the Log page
        service = std::make_unique<CTCPSessionMgr>(std::make_unique<test::TestModel>("Soyal"));
        notes.SetWindow(&service->m_pMainWnd);
        service->SetServiceEventSink(&notes);
        service->SetPort(0);
        ASSERT_TRUE(service->StartListener());
        port = service->GetListeningPort();
        window = std::make_unique<CQuorvellineDlg>(*service);
        list = window->NetworkPage()->Form()->clientList;
    }
    void TearDown() override
    {
        window.reset();
        service.reset();
    }
    // Subscribes and returns the session number the service gave.
    uint32_t Subscribe(LoopbackClient& client)
    {
        EXPECT_TRUE(client.Connect(port));
        client.Send(kConnect);
        const std::string reply = client.ReceiveUntil("\r\n\r\n", 10000);
        const std::size_t at = reply.find("User-Session-No: ");
        EXPECT_NE(at, std::string::npos) << reply;
        return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(reply.substr(at + 17)));
    }
    void Book(uint32_t number, const std::string& headers)
    {
        LoopbackClient request;
        ASSERT_TRUE(request.Connect(port));
        request.Send("BOOKDEVICELIST Quorvelline/1.0\r\nUser-Session-No: " + std::to_string(number) + "\r\n" + headers +
                     "\r\n");
        EXPECT_TRUE(request.WaitClosed(10000));
    }
    QTreeWidgetItem* RowOf(uint32_t number) const
    {
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            if (list->topLevelItem(i)->text(3) == QString::number(number))
                return list->topLevelItem(i);
        }
        return nullptr;
    }

    CServiceNoteSink notes;  // outlives the service, whose threads tell it
    std::unique_ptr<CTCPSessionMgr> service;
    std::unique_ptr<CQuorvellineDlg> window;
    QTreeWidget* list = nullptr;
    uint16_t port = 0;
};

TEST_F(ServiceViewTest, ClientListIdentifiesEachClientAndItsBooking)
{
    LoopbackClient all, devices, names;
    struct Client {
        LoopbackClient* client;
        const char* booking;
        const char* request;
        uint64_t blocks;  // of the two records pushed below, for devices 3 and 5
        uint32_t number = 0;
    } clients[] = {
        {&all, "all", nullptr, 2},
        {&devices, "devices 3, 7", "DeviceCount: 2\r\nDeviceName   0: 3\r\nDeviceName   1: 7\r\n", 1},
        // A name that looks like HTML is shown as it is, in the list and in the tip.
        {&names, "names <b>Main</b> Door, Lobby",
         "DeviceCount: 2\r\nIsDeviceNameOnly: 1\r\nDeviceName   0: Lobby\r\nDeviceName   1: <b>Main</b> Door\r\n", 0},
    };
    for (Client& client : clients)
        client.number = Subscribe(*client.client);
    ASSERT_TRUE(PumpUntil([&] { return list->topLevelItemCount() == 3; }));
    for (Client& client : clients) {
        if (client.request != nullptr)
            Book(client.number, client.request);
    }
    for (int32_t device : {3, 5}) {
        MetadataRecord record;
        record.nDeviceId = device;
        record.strText = "block of device " + std::to_string(device);
        service->PushRecord(record);
    }
    ASSERT_TRUE(all.ReceiveUntil("block of device 5\r\n", 10000).find("device 5") != std::string::npos);
    ASSERT_TRUE(devices.ReceiveUntil("block of device 3\r\n", 10000).find("device 3") != std::string::npos);

    // The figures come with the window's tick, and a sender counts a block only once its send
    // has returned, which may be after the client read it: every row's count is waited for.
    EXPECT_TRUE(PumpUntil([&] {
        window->OnTimer(CQuorvellineDlg::kSupervisionTimerId);
        return std::all_of(std::begin(clients), std::end(clients), [&](const Client& client) {
            const QTreeWidgetItem* row = RowOf(client.number);
            return row != nullptr && row->text(5) == QString::number(client.blocks) && row->text(7) == client.booking;
        });
    }));
    const QRegularExpression since(QStringLiteral("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}$"));
    for (const Client& client : clients) {
        SCOPED_TRACE(client.booking);
        QTreeWidgetItem* row = RowOf(client.number);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->text(0), "Running");
        EXPECT_EQ(row->text(1), "127.0.0.1");
        EXPECT_EQ(row->text(2), QString::number(LocalPort(*client.client)));
        EXPECT_TRUE(since.match(row->text(4)).hasMatch()) << row->text(4).toStdString();
        EXPECT_EQ(row->text(5), QString::number(client.blocks));
        EXPECT_EQ(row->text(6), "plain");
        EXPECT_EQ(row->text(7), client.booking);
        QTextDocument tip;
        if (Qt::mightBeRichText(row->toolTip(7)))
            tip.setHtml(row->toolTip(7));
        else
            tip.setPlainText(row->toolTip(7));
        EXPECT_EQ(tip.toPlainText(), client.booking) << "the whole booking, however narrow the column";
        // Tall enough for its text in the list's font.
        EXPECT_GE(list->visualItemRect(row).height(), QFontMetrics(list->font()).height() + 2);
    }
    std::vector<QString> headers;
    for (int column = 0; column < list->columnCount(); ++column)
        headers.push_back(list->headerItem()->text(column));
    EXPECT_EQ(headers, (std::vector<QString>{"State", "IP", "Port", "Session", "Connected Since", "Blocks Sent",
                                             "Connection", "Booking"}));

    // Sorted as numbers, not as text, in both directions.
    for (const Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
        for (const int column : {3, 5}) {
            list->sortByColumn(column, order);
            for (int i = 1; i < list->topLevelItemCount(); ++i) {
                const qulonglong before = list->topLevelItem(i - 1)->text(column).toULongLong();
                const qulonglong after = list->topLevelItem(i)->text(column).toULongLong();
                EXPECT_TRUE(order == Qt::AscendingOrder ? before <= after : before >= after) << column;
            }
        }
    }
    // Kill Client still takes the selected row's session, whatever the order.
    list->setCurrentItem(RowOf(clients[1].number));
    window->NetworkPage()->Form()->killClientButton->click();
    ASSERT_TRUE(PumpUntil([&] { return list->topLevelItemCount() == 2; }));
    EXPECT_EQ(RowOf(clients[1].number), nullptr);
    EXPECT_TRUE(devices.WaitClosed(10000));
}

TEST_F(ServiceViewTest, LogNotesRefusedConnectionsAndSessions)
{
    service->m_nMaxConnection = 1;
    LoopbackClient first, refused;
    const uint32_t number = Subscribe(first);
    const uint16_t firstPort = LocalPort(first);
    ASSERT_TRUE(refused.Connect(port));
    const uint16_t refusedPort = LocalPort(refused);
    refused.Send(kConnect);
    refused.ReceiveAll(10000);
    first.Close();
    const QString expected[] = {
        QString("session %1 opened for 127.0.0.1:%2").arg(number).arg(firstPort),
        QString("connection from 127.0.0.1:%1 refused: limit reached").arg(refusedPort),
        QString("session %1 of 127.0.0.1:%2 ended: client closed").arg(number).arg(firstPort),
    };
    ASSERT_TRUE(PumpUntil([&] { return window->LogPage()->CallbackText().contains(" ended: client closed"); }))
        << window->LogPage()->CallbackText().toStdString();
    const QString log = window->LogPage()->CallbackText();
    for (const QString& note : expected)
        EXPECT_TRUE(log.contains(note)) << note.toStdString() << " in\n" << log.toStdString();
    // Newest first, each stamped and numbered like the source's notes.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^0002: \\d{2}:\\d{2}:\\d{2} session ")).match(log).hasMatch())
        << log.toStdString();
}

// The publisher as the service sees it.
class FakeConsumer : public IRecordConsumer {
public:
    void Consume(uint64_t, const MetadataRecord&) override {}
    std::string GetStateText() override
    {
        std::lock_guard<std::mutex> guard(lock);
        return text;
    }
    RecordConsumerFigures GetFigures() override { return {}; }
    std::mutex lock;
    std::string text = "connected to 127.0.0.1:1883, 120 published, 0 waiting";
};

TEST_F(ServiceViewTest, MqttStateFollowsTheTickAndShowsOnlyWithABroker)
{
    QLabel* label = window->NetworkPage()->Form()->mqttLabel;
    FakeConsumer consumer;
    service->SetRecordConsumer(&consumer);
    window->OnTimer(CQuorvellineDlg::kSupervisionTimerId);
    EXPECT_TRUE(label->isHidden());

    service->m_mqtt.strHost = "127.0.0.1";
    window->OnTimer(CQuorvellineDlg::kSupervisionTimerId);
    EXPECT_FALSE(label->isHidden());
    EXPECT_EQ(label->text(), "MQTT: connected to 127.0.0.1:1883, 120 published, 0 waiting");
    {
        std::lock_guard<std::mutex> guard(consumer.lock);
        consumer.text = "broker 127.0.0.1:1883 unreachable: refused; next attempt in 2 s, 120 published, 3 waiting";
    }
    window->OnTimer(CQuorvellineDlg::kSupervisionTimerId);
    EXPECT_EQ(label->text(), "MQTT: broker 127.0.0.1:1883 unreachable: refused; next attempt in 2 s, 120 published, "
                             "3 waiting");
    // A publisher that could not start leaves the service without one: the page says so.
    service->SetRecordConsumer(nullptr);
    window->OnTimer(CQuorvellineDlg::kSupervisionTimerId);
    EXPECT_EQ(label->text(), "MQTT: off");
}

// ---- The log page ----

class LogViewTest : public test::UiTest {
protected:
    LogViewTest()
    {
        page.resize(500, 400);
        page.show();
    }
    // The first line the pane shows.
    static QString TopLine(QPlainTextEdit* edit) { return edit->cursorForPosition(QPoint(4, 4)).block().text(); }

    CLogPage page{nullptr};
};

TEST_F(LogViewTest, ScrolledAwayViewKeepsItsPlaceAndTopFollowsNewest)
{
    QPlainTextEdit* pane = page.Form()->callbackEdit;
    page.SetPaneLimit(4000);  // about 250 entries: the cap also cuts while the operator reads
    for (int i = 0; i < 300; ++i)
        page.AddCallbackData("entry " + std::to_string(i));
    page.ShowWaiting();
    EXPECT_EQ(TopLine(pane), "0299: entry 299");

    pane->verticalScrollBar()->setValue(40);
    const QString reading = TopLine(pane);
    EXPECT_EQ(reading, "0259: entry 259");
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 30; ++i)
            page.AddCallbackData("later");
        ASSERT_TRUE(PumpUntil([&] {
            return page.Form()->callbackEdit->toPlainText().startsWith("0" + QString::number(329 + 30 * round));
        }));
        EXPECT_EQ(TopLine(pane), reading) << round;
    }

    pane->verticalScrollBar()->setValue(0);
    page.AddCallbackData("newest");
    page.ShowWaiting();
    EXPECT_EQ(pane->verticalScrollBar()->value(), 0);
    EXPECT_EQ(TopLine(pane), "0390: newest");
}

TEST_F(LogViewTest, PauseHoldsEntriesBackAndShowsThemInOrderAfter)
{
    page.AddCallbackData("before");
    page.AddSentData("block\r\n", "10.0.0.1");
    page.Form()->pauseButton->click();
    EXPECT_TRUE(page.IsPaused());
    page.AddCallbackData("during 1");
    page.AddCallbackData("during 2");
    page.AddSentData("held\r\n", "10.0.0.2");
    EXPECT_EQ(page.CallbackText(), "0000: before\n");
    EXPECT_FALSE(page.SentText().contains("held"));
    EXPECT_EQ(page.Form()->pauseButton->text(), "Resume (3 new)");
    page.Form()->pauseButton->click();
    EXPECT_FALSE(page.IsPaused());
    EXPECT_EQ(page.CallbackText(), "0002: during 2\n0001: during 1\n0000: before\n");
    EXPECT_TRUE(page.SentText().startsWith("Send to IP = 10.0.0.2\nheld\n"));
    EXPECT_EQ(page.Form()->pauseButton->text(), "Pause");

    // The count is of what arrived during the pause, also what the pane's bound keeps from view.
    page.SetPaneLimit(40);
    page.Form()->pauseButton->click();
    for (int i = 0; i < 50; ++i)
        page.AddCallbackData("x");
    page.ShowWaiting();
    EXPECT_EQ(page.Form()->pauseButton->text(), "Resume (50 new)");
    page.Form()->pauseButton->click();
    EXPECT_EQ(page.CallbackText(), "0052: x\n0051: x\n0050: x\n0049: x\n0048: x\n");
}

TEST_F(LogViewTest, SaveWritesWhatThePaneHolds)
{
    page.AddCallbackData("first 50%");
    page.AddCallbackData("second");
    page.AddSentData("block\r\n", "10.0.0.1");
    mkdir((scratch / "logs").c_str(), 0700);
    const struct {
        const char* name;
        const char* file;  // null: the operator cancels
        QPushButton* Ui::LogPage::*button;
        bool written;
    } rows[] = {
        {"callback", "logs/callback.txt", &Ui::LogPage::saveCallbackButton, true},
        {"sent", "logs/sent.txt", &Ui::LogPage::saveSentButton, true},
        {"cancelled", nullptr, &Ui::LogPage::saveSentButton, false},
        {"no such folder", "missing/sent.txt", &Ui::LogPage::saveSentButton, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        messages.clear();
        const std::string path = row.file != nullptr ? scratch / row.file : std::string();
        modal = [&](QDialog& dialog) {
            auto* chooser = dynamic_cast<QFileDialog*>(&dialog);
            EXPECT_NE(chooser, nullptr);
            if (chooser == nullptr || path.empty())
                return static_cast<int>(QDialog::Rejected);
            EXPECT_EQ(chooser->acceptMode(), QFileDialog::AcceptSave);
            chooser->selectFile(QString::fromStdString(path));
            return static_cast<int>(QDialog::Accepted);
        };
        (page.Form()->*row.button)->click();
        if (row.written) {
            const QString expected = row.button == &Ui::LogPage::saveSentButton ? page.SentText() : page.CallbackText();
            EXPECT_EQ(ReadBytes(path), expected.toStdString());
            EXPECT_TRUE(messages.empty());
        } else if (!path.empty()) {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_TRUE(messages[0].text.contains(QString::fromStdString(path))) << messages[0].text.toStdString();
            EXPECT_EQ(messages[0].caption, "Error");
        } else {
            EXPECT_TRUE(messages.empty());
        }
    }
    EXPECT_EQ(ReadBytes(scratch / "logs/callback.txt"), "0001: second\n0000: first 50%\n");
}

// ---- The window's shape ----

class WindowShapeTest : public test::UiTest {
protected:
    void SetUp() override
    {
        CAcSoyalSettingDlg::Register();
        std::ofstream(scratch / kMarkerFileName).flush();
        service = std::make_unique<CTCPSessionMgr>(std::make_unique<CMetadataModelBaseAcSoyal>());
        window = std::make_unique<CQuorvellineDlg>(*service);
    }
    void TearDown() override
    {
        window.reset();
        service.reset();
    }
    std::unique_ptr<CTCPSessionMgr> service;
    std::unique_ptr<CQuorvellineDlg> window;
};

TEST_F(WindowShapeTest, SmallestWindowKeepsEveryControlOfEveryPageInView)
{
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->resize(250, 200);
    QCoreApplication::processEvents();
    EXPECT_GT(window->width(), 250);
    EXPECT_GT(window->height(), 200);
    for (int tab = 0; tab < window->TabCtrl()->GetItemCount(); ++tab) {
        ASSERT_TRUE(window->TabCtrl()->SetCurSel(tab));
        QCoreApplication::processEvents();
        CTabPageEx* page = window->TabCtrl()->GetPage(tab);
        for (QWidget* control : page->findChildren<QWidget*>()) {
            // The operator's controls: buttons, edits and lists, not the parts lists are made of.
            bool part = false;
            for (QWidget* up = control->parentWidget(); up != page && up != nullptr; up = up->parentWidget())
                part = part || qobject_cast<QAbstractScrollArea*>(up) != nullptr;
            if (part || !control->isVisibleTo(page) ||
                !(qobject_cast<QPushButton*>(control) || qobject_cast<QLineEdit*>(control) ||
                  qobject_cast<QAbstractScrollArea*>(control)))
                continue;
            SCOPED_TRACE(control->objectName().toStdString() + " (" + control->metaObject()->className() + ") on tab " +
                         std::to_string(tab));
            const QRect inWindow(control->mapTo(window.get(), QPoint(0, 0)), control->size());
            EXPECT_TRUE(window->rect().contains(inWindow));
            EXPECT_TRUE(
                QRect(QPoint(0, 0), page->size()).contains(QRect(control->mapTo(page, QPoint(0, 0)), control->size())));
            EXPECT_GE(control->height(), control->minimumSizeHint().height());
        }
    }
    window->hide();
}

// At the smallest size the window allows, every edit of every page shows its longest value whole:
// read back from the edit as drawn, the value's end is reached without scrolling its start away.
TEST_F(WindowShapeTest, SmallestWindowShowsEveryEditsLongestValue)
{
    test::FakeLibrary library;  // outlives the CCure window's model
    CAcTycoSettingDlg::Register();
    const std::map<QString, QString> longest = {
        {"portEdit", "65535"},
        {"maxConnectionEdit", "1000"},
        {"passwordEdit", kWidestText},
        {"confirmEdit", kWidestText},
        {"folderEdit", "C:\\Program Files\\701Server"},
        {"hostEdit", "255.255.255.255:65535"},
        {"apiPasswordEdit", kWidestText},
        {"userNameEdit", kWidestText},
    };
    // Where the edit draws the cursor at either end of its text.
    const auto cursorAt = [](QLineEdit* edit, bool end) {
        if (end)
            edit->end(false);
        else
            edit->home(false);
        edit->grab();  // the edit scrolls its text as it draws
        return edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
    };
    for (const bool ccure : {false, true}) {
        SCOPED_TRACE(ccure ? "CCure" : "Soyal");
        if (ccure) {
            window.reset();
            auto tyco = std::make_unique<CMetadataModelBaseAcTyco>();
            tyco->SetLibrary(&library);
            service = std::make_unique<CTCPSessionMgr>(std::move(tyco));
            window = std::make_unique<CQuorvellineDlg>(*service);
        }
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        window->resize(1, 1);
        QCoreApplication::processEvents();
        int edits = 0;
        for (int tab = 0; tab < window->TabCtrl()->GetItemCount(); ++tab) {
            ASSERT_TRUE(window->TabCtrl()->SetCurSel(tab));
            QCoreApplication::processEvents();
            for (QLineEdit* edit : window->TabCtrl()->GetPage(tab)->findChildren<QLineEdit*>()) {
                SCOPED_TRACE(edit->objectName().toStdString());
                const auto value = longest.find(edit->objectName());
                ASSERT_NE(value, longest.end()) << "an edit without a longest value";
                ++edits;
                edit->setText(value->second);
                const int start = cursorAt(edit, false);
                const int shown = QFontMetrics(edit->font()).horizontalAdvance(edit->displayText());
                EXPECT_GE(cursorAt(edit, true) - start, shown - 1) << "the start scrolled away at " << edit->width();
            }
        }
        EXPECT_EQ(edits, ccure ? 8 : 5);
        window->hide();
    }
}

TEST_F(WindowShapeTest, StripStaysOnTheShownPageWhileAndAfterAChangeIsRefused)
{
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    CTabCtrlEx* tabs = window->TabCtrl();
    QTabBar* bar = tabs->TabBar();
    const struct {
        const char* name;
        std::function<void()> leave;
    } ways[] = {
        // A modal message box takes the release of the click: the strip never sees it.
        {"click", [&] { QTest::mousePress(bar, Qt::LeftButton, {}, bar->tabRect(2).center()); }},
        {"Ctrl+Tab", [&] { QTest::keyClick(window.get(), Qt::Key_Tab, Qt::ControlModifier); }},
        {"arrow key on the strip", [&] { QTest::keyClick(bar, Qt::Key_Right); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        ASSERT_TRUE(tabs->SetCurSel(1));  // the service page
        window->NetworkPage()->Form()->portEdit->setText("5190");
        QCoreApplication::processEvents();
        const QImage before = bar->grab().toImage();
        window->NetworkPage()->Form()->portEdit->setText("70000");
        messages.clear();
        int shownWhileAsked = -1;
        CModalSeam::SetMessageHook([&](QWidget*, const QString& text, const QString& caption, QMessageBox::Icon icon) {
            shownWhileAsked = bar->currentIndex();
            messages.push_back({text, caption, icon});
        });
        way.leave();
        QCoreApplication::processEvents();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, "Please enter an integer between 1 and 65535.");
        EXPECT_EQ(shownWhileAsked, 1);
        EXPECT_EQ(tabs->GetCurSel(), 1);
        EXPECT_EQ(bar->currentIndex(), 1);
        EXPECT_TRUE(window->NetworkPage()->isVisible());
        EXPECT_FALSE(window->LogPage()->isVisible());
        EXPECT_EQ(bar->grab().toImage(), before);
        QTest::mouseRelease(bar, Qt::LeftButton, {}, bar->tabRect(2).center());
    }

    // Mended, the same click goes through.
    window->NetworkPage()->Form()->portEdit->setText("7000");
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(2).center());
    EXPECT_EQ(tabs->GetCurSel(), 2);
    EXPECT_TRUE(window->LogPage()->isVisible());
    window->hide();
}

}  // namespace
}  // namespace qv
