// The operator interface: start-up and the password gate, the main window and its tabs, the
// service page against a live service, the log page, the Soyal page driving the reader, and the
// CCure page starting its source.
#include <QAction>
#include <QDateTime>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTreeWidget>
#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>

#include "ArchiveFixtures.h"
#include "ChildProcess.h"
#include "FakeNetLibrary.h"
#include "LoopbackClient.h"
#include "TestModel.h"
#include "TlsFixtures.h"
#include "UiFixture.h"
#include "app/QuorvellineApp.h"
#include "config/ConfigArchive.h"
#include "service/Messages.h"
#include "service/TCPSessionMgr.h"
#include "sources/ccure/MetadataModelBaseAcTyco.h"
#include "sources/ccure/net/NetClient.h"
#include "sources/soyal/MetadataModelBaseAcSoyal.h"
#include "ui/AcSoyalSettingDlg.h"
#include "ui/AcTycoSettingDlg.h"
#include "ui/LogPage.h"
#include "ui/LoginDlg.h"
#include "ui/NetworkPage.h"
#include "ui/QuorvellineDlg.h"
#include "ui/SourceStatusBox.h"
#include "ui/StringTable.h"
#include "ui/TabCtrlEx.h"
#include "ui_AcSoyalSettingDlg.h"
#include "ui_AcTycoSettingDlg.h"
#include "ui_LoginDlg.h"
#include "ui_NetworkPage.h"

namespace qv {
namespace {

using test::LoopbackClient;
using test::PumpUntil;
using test::TestModel;

// Drives the operator's windows inside the test process, with the hooks of UiTest standing in for
// the person at the screen: message boxes and questions are recorded, and other dialogs go to the
// script in `modal`. The start-up tests write a settings archive into the scratch folder, run the
// application object on it and look at what was shown and saved. The window and page tests build a
// service, hang a window or page on it, and press its controls directly, some with real loopback
// clients, a bridge process or a simulated host on the other side. The service must outlive the
// window that refers to it. Changes reach the lists through the event loop, so checks on them pump
// it.
const QString kSeparator = QString(65, QLatin1Char('='));
// A complete request: the empty line at its end closes the header block. The tests wait for the
// same "\r\n\r\n" in the reply before they look at its text.
const std::string kConnect = "CONNECT Quorvelline/1.0\r\nSourceTypeName: Soyal\r\n\r\n";

// A port another program listens on, on every address as the service would.
class BusyPort {
public:
    // Takes a port the kernel picks, so tests that run side by side do not collide. The zeroed
    // address stands for every local interface and port 0 for "choose one". The checks are EXPECT
    // because an ASSERT returns from its function, which a constructor does not allow.
    BusyPort()
    {
        m_socket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(m_socket, 4), 0);
        // After bind the kernel knows the port but `address` still holds 0. This call fills in the
        // real one, in network byte order, hence ntohs below.
        getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    // Closing frees the port, so the object has to live as long as the run that is meant to find
    // the port taken.
    ~BusyPort() { close(m_socket); }
    int Port() const { return m_port; }

private:
    int m_socket = -1;
    int m_port = 0;
};

// Reads in binary so that archives can be compared byte for byte. A file that is missing gives an
// empty string rather than a failure, so a caller that compares two reads must first make sure
// that one of them is not empty.
std::string ReadBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// Writes the archive through a service object of its own, without a model, so the file has the
// form the program itself reads at start. A failed ASSERT here leaves only this helper; the
// calling test goes on.
void StoreSettings(const std::string& folder, int32_t port, int32_t limit, const std::string& password)
{
    CTCPSessionMgr stored(nullptr);
    stored.m_strAppFolder = folder;
    stored.SetPort(port);
    stored.m_nMaxConnection = limit;
    stored.m_strPassword = password;
    ASSERT_TRUE(stored.SaveConfig());
}

// Opening the stream is enough to create the file; nothing is written into it. It has to be there
// before the window is built, since that is when the Log tab is decided.
void TouchMarker(const std::string& folder)
{
    std::ofstream(folder + "/" + kMarkerFileName).flush();
}

// ---- Start-up and the password gate ----

class StartUpTest : public test::UiTest {
protected:
    // Runs start-up with a fresh service on the scratch folder; `inWindow` looks at the window.
    bool RunStartUp(std::function<void(CQuorvellineDlg&)> inWindow = {})
    {
        // Service and application live only for this call. Two calls in one test therefore share
        // nothing but the scratch folder, and what the second one sees is what the first one left
        // on disk.
        CTCPSessionMgr service(std::make_unique<TestModel>());
        CQuorvellineApp app(service);
        auto loginScript = login;
        // One script serves all dialogs of a run and tells them apart by type: the password prompt
        // gets the typed words, the main window gets the test's look and is then ended, and
        // anything else is closed as if cancelled.
        modal = [&](QDialog& dialog) {
            if (auto* prompt = dynamic_cast<CLoginDlg*>(&dialog)) {
                ++loginRuns;
                // All words are typed into one and the same prompt, because a refused accept()
                // leaves it open with its result unchanged. Four words, of which the last is
                // right, thus count as one login run with three refusals.
                for (const QString& typed : loginScript) {
                    prompt->Form()->passwordEdit->setText(typed);
                    prompt->accept();
                    if (prompt->result() == QDialog::Accepted)
                        return static_cast<int>(QDialog::Accepted);
                    // Refused: the prompt keeps what was typed.
                    EXPECT_EQ(prompt->Form()->passwordEdit->text(), typed);
                }
                // The words ran out without a match, so the operator gives up. With an empty list
                // this happens at once, which is how a test cancels.
                return static_cast<int>(QDialog::Rejected);
            }
            if (auto* window = dynamic_cast<CQuorvellineDlg*>(&dialog)) {
                if (inWindow)
                    inWindow(*window);
                // The hook takes the place of the dialog's own run, so the window must be ended
                // here and its result handed back as the answer of that run.
                window->Exit();
                return window->result();
            }
            return static_cast<int>(QDialog::Rejected);
        };
        // InitInstance returns false whether or not the window ran, so the outcome has to be read
        // from ExitCode and WindowRan instead.
        EXPECT_FALSE(app.InitInstance(scratch.Path()));
        exitCode = app.ExitCode();
        return app.WindowRan();
    }

    // What the operator types at the prompt, in order. Left empty, the prompt is cancelled.
    std::vector<QString> login;
    int loginRuns = 0;
    int exitCode = -1;
};

// The message count is exact: the stored port is taken by another socket, and start-up must not
// add a message of its own about that to the password warning.
TEST_F(StartUpTest, EmptyPasswordWarnsWithoutPrompt)
{
    BusyPort busy;
    StoreSettings(scratch.Path(), busy.Port(), 16, "");
    EXPECT_TRUE(RunStartUp());
    EXPECT_EQ(loginRuns, 0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Empty password may not safe.");
    EXPECT_EQ(messages[0].caption, "Warning");
    EXPECT_EQ(messages[0].icon, QMessageBox::Warning);
}

// The near misses differ by case, by a trailing space and by a missing last letter, so a
// comparison that ignored case, trimmed blanks or looked at a prefix would let one of them in.
// Each miss gives one message, and the fourth word opens the window without another.
TEST_F(StartUpTest, StoredPasswordRefusesNearMissesUntilExact)
{
    BusyPort busy;
    StoreSettings(scratch.Path(), busy.Port(), 16, "Secret");
    login = {"secret", "Secret ", "Secre", "Secret"};
    EXPECT_TRUE(RunStartUp());
    EXPECT_EQ(loginRuns, 1);
    ASSERT_EQ(messages.size(), 3u);
    for (const test::ShownMessage& message : messages) {
        EXPECT_EQ(message.text, "Password incorrect.");
        EXPECT_EQ(message.caption, "Error");
        EXPECT_EQ(message.icon, QMessageBox::Critical);
    }
}

TEST_F(StartUpTest, CancelAtPromptOpensNothingAndLeavesArchiveUntouched)
{
    BusyPort busy;
    StoreSettings(scratch.Path(), busy.Port(), 9, "Secret");
    const std::string archive = scratch / kConfigArchiveName;
    const std::string before = ReadBytes(archive);
    // ReadBytes gives an empty string for a missing file. Without this check, no archive before
    // and none after would pass as "unchanged".
    ASSERT_FALSE(before.empty());
    login = {};  // the operator cancels
    EXPECT_FALSE(RunStartUp());
    EXPECT_EQ(loginRuns, 1);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(ReadBytes(archive), before);  // the service object is gone: nothing was written
}

TEST_F(StartUpTest, StoredBusyPortAndLimitShownStopped)
{
    BusyPort busy;
    StoreSettings(scratch.Path(), busy.Port(), 7, "");
    // Set inside the callback and checked after the run. If the window never opened, the
    // expectations in the callback would be skipped silently, and this flag is what turns that
    // into a failure.
    bool looked = false;
    EXPECT_TRUE(RunStartUp([&](CQuorvellineDlg& window) {
        looked = true;
        Ui::NetworkPage* form = window.NetworkPage()->Form();
        EXPECT_EQ(form->portEdit->text(), QString::number(busy.Port()));
        // 7 differs from the 16 that a service has when nobody set a limit, so the field can show
        // it only if the value came from the archive.
        EXPECT_EQ(form->maxConnectionEdit->text(), "7");
        EXPECT_EQ(form->statusLabel->text(), "Server Status: Stopped");
        EXPECT_TRUE(form->startButton->isEnabled());
        EXPECT_FALSE(form->stopButton->isEnabled());
        EXPECT_TRUE(form->portEdit->isEnabled());
        EXPECT_EQ(form->tlsLabel->text(), "TLS: off");
    }));
    EXPECT_TRUE(looked);
}

// The window serves TLS from the stored settings as the bridge does (files relative to the
// application folder): a TLS client is listed as one, by its certificate's name, and the page
// says where TLS is served, to how many, and with which certificate until when.
TEST_F(StartUpTest, ServesTlsFromTheSettingsAndNamesItsClients)
{
    if (!TlsAvailable())
        GTEST_SKIP() << "a build without TLS";
    ASSERT_TRUE(test::MakeCertificates(scratch.Path()));
    const uint16_t plainPort = test::PickFreePort();
    uint16_t tlsPort = test::PickFreePort();
    // Nothing holds a port once it has been picked, so the second pick may give the same number.
    // The loop repeats until the plain and the TLS listener have different ports.
    while (tlsPort == plainPort)
        tlsPort = test::PickFreePort();
    {
        // No password is set here, so start-up reaches the window without a prompt and the test
        // needs no login words. The block ends the storing object before the run begins.
        CTCPSessionMgr stored(nullptr);
        stored.m_strAppFolder = scratch.Path();
        stored.SetPort(plainPort);
        stored.m_tls.nPort = tlsPort;
        stored.m_tls.files = {"server.crt", "server.key", "ca.crt", ""};
        ASSERT_TRUE(stored.SaveConfig());
    }
    bool looked = false;
    EXPECT_TRUE(RunStartUp([&](CQuorvellineDlg& window) {
        looked = true;
        Ui::NetworkPage* form = window.NetworkPage()->Form();
        QTreeWidget* list = form->clientList;
        test::TlsClient alice;
        // An ASSERT in this callback returns from the callback only. The script then still ends
        // the window, and the run closes normally with the failure recorded.
        ASSERT_TRUE(
            alice.Open(tlsPort, {scratch / "ca.crt", scratch / "alice.crt", scratch / "alice.key", "127.0.0.1"}));
        ASSERT_TRUE(alice.Send(kConnect));
        EXPECT_NE(alice.ReceiveUntil("\r\n\r\n").find("User-Session-No: "), std::string::npos);
        LoopbackClient plain;
        ASSERT_TRUE(plain.Connect(plainPort));
        plain.Send(kConnect);
        EXPECT_NE(plain.ReceiveUntil("\r\n\r\n", 10000).find("User-Session-No: "), std::string::npos);

        // The rows are added as the event loop handles the service's news, so the replies above do
        // not yet mean that both rows are there.
        ASSERT_TRUE(PumpUntil([&] { return list->topLevelItemCount() == 2; }));
        std::vector<QString> connections;
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            connections.push_back(list->topLevelItem(i)->text(6));
        // The order of the two rows is not part of the check. After sorting, "TLS: alice" comes
        // first because an upper-case T sorts before a lower-case p.
        std::sort(connections.begin(), connections.end());
        EXPECT_EQ(connections, (std::vector<QString>{"TLS: alice", "plain"}));

        // The certificate was made for 400 days, moments ago.
        const QDateTime end = QDateTime::currentDateTimeUtc().addDays(400);
        // The count in this line is of TLS clients alone: two clients are connected, and the line
        // must still say 1.
        const QString head = QString("TLS: port %1, 1 client; certificate CN=server, valid until ").arg(tlsPort);
        const QString label = form->tlsLabel->text();
        // The label shows whole minutes, and a minute may turn between making the certificate and
        // reading the clock. Made at 10:00:58 and checked at 10:01:03, the label says 10:00 while
        // `end` says 10:01, and the second comparison, one minute back, matches.
        EXPECT_TRUE(label == head + end.toString("yyyy-MM-dd HH:mm") + " UTC" ||
                    label == head + end.addSecs(-60).toString("yyyy-MM-dd HH:mm") + " UTC")
            << label.toStdString();

        // The longer line still fits whole in the smallest window.
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // The layout does not let the window shrink to one pixel; asking for that gives the
        // smallest size it allows, which is the tightest case for the text.
        window.resize(1, 1);
        // The page is looked up by pointer, not by a fixed index, because the tabs in front of it
        // depend on the model. It must be the current one, or its label would not have been laid
        // out at the new size.
        for (int tab = 0; tab < window.TabCtrl()->GetItemCount(); ++tab) {
            if (window.TabCtrl()->GetPage(tab) == window.NetworkPage()) {
                ASSERT_TRUE(window.TabCtrl()->SetCurSel(tab));
            }
        }
        QCoreApplication::processEvents();
        QLabel* line = form->tlsLabel;
        EXPECT_TRUE(window.rect().contains(QRect(line->mapTo(&window, QPoint(0, 0)), line->size())));
        // A wrapped label needs more height the narrower it gets. If it were given less than
        // heightForWidth for its present width, its last line would be cut off.
        EXPECT_GE(line->height(), line->heightForWidth(line->width()));
        window.hide();
    }));
    EXPECT_TRUE(looked);
}

// Files that cannot serve are said at start and on the page; serving TLS only, the window then
// serves nothing rather than plain text.
TEST_F(StartUpTest, TlsThatCannotServeIsSaidAndNeverFallsBackToPlain)
{
    if (!TlsAvailable())
        GTEST_SKIP() << "a build without TLS";
    ASSERT_TRUE(test::MakeCertificates(scratch.Path()));
    const uint16_t plainPort = test::PickFreePort();
    {
        CTCPSessionMgr stored(nullptr);
        stored.m_strAppFolder = scratch.Path();
        stored.SetPort(plainPort);
        stored.m_tls.nPort = test::PickFreePort();
        // Turning the plain listener off is the heart of the case: with the TLS files refused, no
        // listener remains, and the test checks that the plain port is not opened in its place.
        stored.m_tls.bPlain = false;
        stored.m_tls.files = {"expired.crt", "expired.key", "", ""};
        ASSERT_TRUE(stored.SaveConfig());
    }
    const std::string refusal = "the TLS listener cannot start: the certificate 'expired.crt' has expired";
    bool looked = false;
    EXPECT_TRUE(RunStartUp([&](CQuorvellineDlg& window) {
        looked = true;
        Ui::NetworkPage* form = window.NetworkPage()->Form();
        EXPECT_EQ(form->statusLabel->text(), "Server Status: Stopped");
        EXPECT_EQ(form->tlsLabel->text(), QString::fromStdString("TLS: off (" + refusal + ")"));
        LoopbackClient plain;
        // The connection has to fail. The port was free when picked, so a success would mean that
        // the service had opened it in spite of the setting.
        EXPECT_FALSE(plain.Connect(plainPort));
    }));
    EXPECT_TRUE(looked);
    const std::vector<QString> shown = Texts();
    // Searches all recorded messages instead of a fixed position, so other start-up messages may
    // come before or after the refusal.
    EXPECT_NE(std::find(shown.begin(), shown.end(), QString::fromStdString(refusal)), shown.end());
}

TEST_F(StartUpTest, EmptiedPasswordMakesNextStartWarn)
{
    BusyPort busy;
    StoreSettings(scratch.Path(), busy.Port(), 16, "Secret");
    login = {"Secret"};
    EXPECT_TRUE(RunStartUp([](CQuorvellineDlg& window) {
        // Calls the button's handler directly. Two empty edits agree with each other, so the new
        // password is the empty one, and this happens without a message, as the check after the
        // run shows.
        window.NetworkPage()->OnSetPassword();  // both edits empty
    }));
    EXPECT_TRUE(messages.empty());
    // RunStartUp adds to this counter and does not clear it, so the first run's prompt has to be
    // taken out before the second run is judged.
    loginRuns = 0;
    EXPECT_TRUE(RunStartUp());
    EXPECT_EQ(loginRuns, 0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Empty password may not safe.");
}

TEST_F(StartUpTest, UnreadableArchiveIsNamedSetAsideAndNeverOverwritten)
{
    BusyPort busy;
    const std::string archive = scratch / kConfigArchiveName;
    // Two archives that open but whose settings cannot be read, each with a text left by an
    // interrupted run beside it: that text names a taken port, so the service never listens on
    // the default port of a real installation.
    const std::string unreadable[] = {test::WrongPasswordArchive(), test::StoredZip({{"other.ini", "[Service]\r\n"}})};
    // Opening the archive for writing cuts off the good one that the previous round's window left,
    // so both rounds start from an unreadable file. Both also end with the same two messages: the
    // warning about the archive, then the one about the empty password.
    for (const std::string& bytes : unreadable) {
        messages.clear();
        std::ofstream(archive, std::ios::binary) << bytes;
        std::ofstream(scratch / kConfigIniName, std::ios::binary) << "[Service]\r\nPort=" << busy.Port() << "\r\n";
        EXPECT_TRUE(RunStartUp());
        ASSERT_EQ(messages.size(), 2u);
        const std::string warning = messages[0].text.toStdString();
        EXPECT_EQ(messages[0].caption, "Warning");
        EXPECT_EQ(messages[0].icon, QMessageBox::Warning);
        EXPECT_NE(warning.find("the settings archive '" + archive + "' cannot be read: "), std::string::npos)
            << warning;
        EXPECT_NE(warning.find("It was kept as '" + archive + ".unreadable-"), std::string::npos) << warning;
        // The warning carries the reason the archive could not be read, and that text must not
        // give away the password archives are sealed with.
        EXPECT_EQ(warning.find(test::kSealedApplicationPassword), std::string::npos) << warning;
        EXPECT_EQ(messages[1].text, "Empty password may not safe.");
    }
    // `messages` still holds the second round here. That archive is a readable zip with only
    // "other.ini" in it, so the reason given is the missing entry and not a wrong password.
    EXPECT_NE(messages[0].text.toStdString().find("no entry named"), std::string::npos);

    // Each unreadable archive is kept with its own bytes, the second beside the first.
    std::multiset<std::string> kept;
    std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(scratch.Path().c_str()), closedir);
    while (const dirent* entry = folder ? readdir(folder.get()) : nullptr) {
        // rfind with position 0 tests for a prefix. The rest of the name is left open, since two
        // set-aside files in one folder must differ in it.
        if (std::string(entry->d_name).rfind(std::string(kConfigArchiveName) + ".unreadable-", 0) == 0)
            kept.insert(ReadBytes(scratch / entry->d_name));
    }
    // A multiset compares contents without regard to the order in which readdir returns the files,
    // and still notices if one archive had been kept twice and the other lost.
    EXPECT_EQ(kept, std::multiset<std::string>(std::begin(unreadable), std::end(unreadable)));
    // What the window wrote at exit is a good archive of its own.
    CTCPSessionMgr written(nullptr);
    written.m_strAppFolder = scratch.Path();
    EXPECT_TRUE(written.LoadConfig()) << written.m_strConfigError;
    // The port can only have come from the text lying beside the bad archive, so this also shows
    // that the text was read and its value carried into the new archive.
    EXPECT_EQ(written.GetPort(), busy.Port());
}

// One program per settings folder: the window refuses to start on a bridge's folder, naming it,
// and a bridge refuses the window's.
TEST_F(StartUpTest, OneProgramPerSettingsFolder)
{
    BusyPort busy;
    StoreSettings(scratch.Path(), busy.Port(), 16, "");
    {
        // The inner block matters: the bridge must have ended before the second half, or the
        // window would be refused again and the reverse case would not be tested.
        test::ChildProcess bridge(QV_BRIDGE_PATH, {"--config-dir", scratch.Path(), "--no-source", "--port",
                                                   std::to_string(test::PickFreePort())});
        // Waits for the bridge to report its listener before the window is tried. Started at the
        // same moment, either program could have been the first to claim the folder.
        ASSERT_TRUE(bridge.CollectUntil([&] { return bridge.out.find("listening on port") != std::string::npos; }))
            << bridge.err;
        EXPECT_FALSE(RunStartUp());
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].caption, "Error");
        EXPECT_NE(messages[0].text.toStdString().find("Quorvelline is already running on this settings folder (pid " +
                                                      std::to_string(bridge.Pid()) + ", quorvelline-bridge)"),
                  std::string::npos)
            << messages[0].text.toStdString();
        // The same status is expected from the bridge below, so both programs report a folder in
        // use in the same way.
        EXPECT_EQ(exitCode, 3);
        bridge.Signal(SIGTERM);
        EXPECT_EQ(bridge.Finish(), 0);
    }
    messages.clear();
    int bridgeStatus = -1;
    std::string bridgeError;
    EXPECT_TRUE(RunStartUp([&](CQuorvellineDlg&) {
        // Runs inside the window callback, while the window's run still holds the folder. Finish
        // waits for the bridge to end by itself, which it does because it is refused.
        test::ChildProcess bridge(QV_BRIDGE_PATH, {"--config-dir", scratch.Path(), "--no-source", "--port",
                                                   std::to_string(test::PickFreePort())});
        bridgeStatus = bridge.Finish();
        bridgeError = bridge.err;
    }));
    EXPECT_EQ(bridgeStatus, 3);
    EXPECT_EQ(messages.size(), 1u) << "only the empty-password warning";
    // The window runs inside the test process, so the process id the bridge names is the test's
    // own.
    EXPECT_NE(bridgeError.find("(pid " + std::to_string(getpid()) + ", quorvelline)"), std::string::npos)
        << bridgeError;
    EXPECT_EQ(exitCode, 0);
}

// ---- The main window ----

class WindowTest : public test::UiTest {
protected:
    // Builds in the order the parts depend on each other: page registration, marker file, service,
    // then the window on it. Making a second set in one test needs TearDown first; otherwise the
    // old service would be replaced while the old window still refers to it.
    void Make(std::unique_ptr<CMetadataModelBase> model, bool marker)
    {
        CAcSoyalSettingDlg::Register();
        if (marker)
            TouchMarker(scratch.Path());
        service = std::make_unique<CTCPSessionMgr>(std::move(model));
        service->m_strAppFolder = scratch.Path();
        window = std::make_unique<CQuorvellineDlg>(*service);
    }
    void TearDown() override
    {
        // The window was built on a reference to the service, so it has to go first.
        window.reset();
        service.reset();
    }

    std::unique_ptr<CTCPSessionMgr> service;
    std::unique_ptr<CQuorvellineDlg> window;
};

// One row of the tab table. `soyal` is looked at first, and `noModel` counts only when it is
// false; a row with both false gets the plain test model.
struct TabCase {
    const char* name;
    bool soyal;
    bool noModel;
    bool marker;
    std::vector<QString> tabs;
    const char* caption;
};

class WindowTabs : public WindowTest, public ::testing::WithParamInterface<TabCase> {};

TEST_P(WindowTabs, TabsFollowModelAndMarker)
{
    const TabCase& row = GetParam();
    std::unique_ptr<CMetadataModelBase> model;
    if (row.soyal)
        model = std::make_unique<CMetadataModelBaseAcSoyal>();
    else if (!row.noModel)
        model = std::make_unique<TestModel>();
    Make(std::move(model), row.marker);
    std::vector<QString> tabs;
    for (int i = 0; i < window->TabCtrl()->GetItemCount(); ++i)
        tabs.push_back(window->TabCtrl()->GetItemText(i));
    EXPECT_EQ(tabs, row.tabs);
    EXPECT_EQ(window->windowTitle(), row.caption);
    EXPECT_EQ(window->TabCtrl()->GetCurSel(), 0);
    // The Log page is tied to the marker file alone: without the marker there is no page object at
    // all, not just a hidden tab.
    EXPECT_EQ(window->LogPage() != nullptr, row.marker);
}

// The last argument turns the row's name into the test's name, which is why the names are single
// words without blanks. The rows cover a model with a page with and without the marker, a model
// that has no page, and no model at all, where the title falls back to the program's name.
INSTANTIATE_TEST_SUITE_P(
    Window, WindowTabs,
    ::testing::Values(
        TabCase{"SoyalWithMarker",
                true,
                false,
                true,
                {"Source Server", "Service Configuration", "Log"},
                "Soyal Application"},
        TabCase{
            "SoyalWithoutMarker", true, false, false, {"Source Server", "Service Configuration"}, "Soyal Application"},
        TabCase{"ModelWithoutPage", false, false, false, {"Service Configuration"}, "Test Application"},
        TabCase{"NoModel", false, true, false, {"Service Configuration"}, "Quorvelline"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowTest, SentDataForNoOrGoneSessionShowsEmptyAddress)
{
    // Neither session 0 nor 4242 exists, so both blocks are shown with nothing after "Send to IP =
    // ". The texts carry "%d" and "%s" to show that they are displayed as they are and not used as
    // a format.
    Make(std::make_unique<TestModel>(), true);
    ASSERT_TRUE(service->m_pMainWnd.PostText(WM_DATA_SENT, "first 100%d\r\n", 0));
    ASSERT_TRUE(service->m_pMainWnd.PostText(WM_DATA_SENT, "second\r\n", 4242));
    ASSERT_TRUE(service->m_pMainWnd.PostText(WM_CALLBACK_DATA, "12:00:00note %s", 0));
    // The callback text was posted last. Once it is on the page, the two blocks posted before it
    // have been handled too, so one wait is enough for all three.
    ASSERT_TRUE(PumpUntil([&] { return window->LogPage()->CallbackText().size() > 0; }));
    const QString entry = QStringLiteral("Send to IP = \n%1\n\n") + kSeparator + QStringLiteral("\n");
    // Newest first, and the line end that closed each text is gone: "second" stands above "first
    // 100%d".
    EXPECT_EQ(window->LogPage()->SentText(), entry.arg("second") + entry.arg("first 100%d"));
    EXPECT_EQ(window->LogPage()->CallbackText(), "0000: 12:00:00note %s\n");
}

TEST_F(WindowTest, TextsWithoutLogPageAreFreedAndWindowGoneStopsPosts)
{
    Make(std::make_unique<TestModel>(), false);
    // Handled by a window without a Log page: shown nowhere, freed all the same (LSan checks).
    ASSERT_TRUE(service->m_pMainWnd.PostText(WM_DATA_SENT, "handled\r\n", 0));
    ASSERT_TRUE(service->m_pMainWnd.PostText(WM_CALLBACK_DATA, "handled", 0));
    // Delivers the two texts posted so far. The two posted after this line stay in the queue, so
    // the test covers both ways a text can end: handled by the window, and thrown away with it.
    QCoreApplication::sendPostedEvents();
    ASSERT_TRUE(service->m_pMainWnd.PostText(WM_DATA_SENT, "dropped\r\n", 0));
    ASSERT_TRUE(service->m_pMainWnd.PostText(WM_CALLBACK_DATA, "undelivered", 0));
    window.reset();  // pending events go with the window, their texts with them (LSan checks)
    // Both handles must be cleared when the window goes, so that a later post from the service
    // finds no target instead of a destroyed one.
    EXPECT_FALSE(service->m_pMainWnd.IsSet());
    EXPECT_FALSE(service->m_hNetworkPageWnd.IsSet());
}

TEST_F(WindowTest, SupervisionTickActsOnlyOnWaitingAndTimedOut)
{
    auto model = std::make_unique<TestModel>();
    // Kept before the model is moved into the service. The service owns it from then on, and the
    // pointer holds as long as the service does.
    TestModel* source = model.get();
    Make(std::move(model), false);
    // Each row gives the status before the tick, the status after it, and how often the model may
    // be stopped and connected. Waiting leads to one connect and no change of status; timed out
    // leads to one stop and ends as stopped; the other three must be left alone.
    const struct {
        int32_t status;
        int32_t after;
        int stops;
        int connects;
    } rows[] = {{kSourceStarted, kSourceStarted, 0, 0},
                {kSourceStopped, kSourceStopped, 0, 0},
                {kSourceWaiting, kSourceWaiting, 0, 1},
                {kSourceConnected, kSourceConnected, 0, 0},
                {kSourceTimedOut, kSourceStopped, 1, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status);
        // The model is shared by the rows, so its counters start again at zero for each of them.
        source->stopCalls = 0;
        source->connectCalls = 0;
        service->SetSourceStatus(row.status);
        window->OnTimer(CQuorvellineDlg::kSupervisionTimerId + 1);  // not ours
        EXPECT_EQ(service->GetSourceStatus(), row.status);
        window->OnTimer(CQuorvellineDlg::kSupervisionTimerId);
        EXPECT_EQ(service->GetSourceStatus(), row.after);
        EXPECT_EQ(source->stopCalls.load(), row.stops);
        EXPECT_EQ(source->connectCalls.load(), row.connects);
    }
}

// Enter in an edit applies that field as its page's own button would and never ends the program;
// a value the checks would refuse is marked at once and kept from the service.
TEST_F(WindowTest, EnterInAnEditAppliesTheFieldAndKeepsTheWindow)
{
    mkdir((scratch / "typed").c_str(), 0700);
    const std::string typedFolder = scratch / "typed";
    // `edit` is where Enter is pressed, `typed` lists the texts put in beforehand, which for a
    // password means two edits, and `check` looks at the outcome. The edits are given as functions
    // because each row builds a new window, so a pointer taken earlier would be stale.
    struct Row {
        const char* name;
        QLineEdit* (*edit)(CQuorvellineDlg&);
        std::vector<std::pair<QLineEdit* (*)(CQuorvellineDlg&), QString>> typed;
        std::function<void(CTCPSessionMgr&, CQuorvellineDlg&)> check;
    };
    const auto folder = [](CQuorvellineDlg& w) {
        return qobject_cast<CAcSoyalSettingDlg*>(w.SourcePage())->Form()->folderEdit;
    };
    const auto port = [](CQuorvellineDlg& w) { return w.NetworkPage()->Form()->portEdit; };
    const auto limit = [](CQuorvellineDlg& w) { return w.NetworkPage()->Form()->maxConnectionEdit; };
    const auto password = [](CQuorvellineDlg& w) { return w.NetworkPage()->Form()->passwordEdit; };
    const auto confirm = [](CQuorvellineDlg& w) { return w.NetworkPage()->Form()->confirmEdit; };
    const auto marked = [](QLineEdit* edit) { return edit->property(CNetworkPage::kInvalidProperty).toBool(); };
    const Row rows[] = {
        {"folder read as Start Read Log would",
         folder,
         {{folder, QString::fromStdString(typedFolder)}},
         [&](CTCPSessionMgr& s, CQuorvellineDlg& w) {
             EXPECT_EQ(s.GetSourceStatus(), kSourceStarted);
             auto* page = qobject_cast<CAcSoyalSettingDlg*>(w.SourcePage());
             EXPECT_EQ(page->GetFolderField(), typedFolder);
             EXPECT_FALSE(page->Form()->startButton->isEnabled());
         }},
        {"port kept as leaving it keeps it",
         port,
         {{port, "6123"}},
         [&](CTCPSessionMgr& s, CQuorvellineDlg& w) {
             EXPECT_EQ(s.GetPort(), 6123);
             EXPECT_FALSE(marked(port(w)));
         }},
        {"limit kept as leaving it keeps it",
         limit,
         {{limit, "33"}},
         [&](CTCPSessionMgr& s, CQuorvellineDlg&) { EXPECT_EQ(s.m_nMaxConnection.load(), 33); }},
        {"bad port marked, not taken",
         port,
         {{port, "70000"}},
         [&](CTCPSessionMgr& s, CQuorvellineDlg& w) {
             EXPECT_EQ(s.GetPort(), 5190);
             EXPECT_TRUE(marked(port(w)));
             EXPECT_EQ(port(w)->toolTip(), "Please enter an integer between 1 and 65535.");
         }},
        {"password set as Set Password would",
         confirm,
         {{password, "n3w"}, {confirm, "n3w"}},
         [&](CTCPSessionMgr& s, CQuorvellineDlg&) { EXPECT_EQ(s.m_strPassword, "n3w"); }},
        {"password in the first edit too",
         password,
         {{password, "0ther"}, {confirm, "0ther"}},
         [&](CTCPSessionMgr& s, CQuorvellineDlg&) { EXPECT_EQ(s.m_strPassword, "0ther"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Make(std::make_unique<CMetadataModelBaseAcSoyal>(), false);
        // Service and edit both begin at 5190. The bad-port row depends on it: after "70000" the
        // service must still have this number.
        service->SetPort(5190);
        window->NetworkPage()->Form()->portEdit->setText("5190");
        int ended = 0;
        // Enter in a dialog normally presses its default button, which could end the window.
        // Counting `finished` shows that the key stopped at the edit.
        QObject::connect(window.get(), &QDialog::finished, [&] { ++ended; });
        for (const auto& [edit, text] : row.typed)
            edit(*window)->setText(text);
        // Typed into, the edit has the focus.
        QLineEdit* edit = row.edit(*window);
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        // The Soyal window has its source page at tab 0 and the service page at tab 1. The text is
        // already typed, but the port and limit checks belong to leaving the service page, so even
        // the row with the bad port can switch to it.
        ASSERT_TRUE(window->TabCtrl()->SetCurSel(edit == folder(*window) ? 0 : 1));
        edit->setFocus();
        // Focus arrives through the event loop and needs an active window. Pressing the key before
        // it has arrived would not be the case the operator meets.
        ASSERT_TRUE(PumpUntil([&] { return QApplication::focusWidget() == edit; }));
        QTest::keyClick(edit, Qt::Key_Return);
        QCoreApplication::processEvents();
        EXPECT_EQ(ended, 0);
        EXPECT_TRUE(questions.empty());
        EXPECT_TRUE(messages.empty()) << messages.front().text.toStdString();
        row.check(*service, *window);
        window->hide();
        // Takes down this row's window and service so that the next Make starts from nothing.
        TearDown();
    }
    // Enter on the window itself still ends it.
    Make(std::make_unique<TestModel>(), false);
    window->NetworkPage()->Form()->portEdit->setText("5190");
    window->show();
    // The key goes to the window itself, not to an edit. No client is connected, so it ends
    // without a question.
    QTest::keyClick(window.get(), Qt::Key_Return);
    EXPECT_EQ(window->result(), QDialog::Accepted);
}

// Every check's refusal shows in the edit as it is typed, and goes when the value is mended.
TEST_F(WindowTest, BadPortOrLimitIsMarkedAsTyped)
{
    Make(std::make_unique<TestModel>(), false);
    Ui::NetworkPage* form = window->NetworkPage()->Form();
    const struct {
        QLineEdit* edit;
        const char* text;
        const char* tip;  // null: accepted
    } rows[] = {
        {form->portEdit, "70000", "Please enter an integer between 1 and 65535."},
        {form->portEdit, "abc", "Please enter an integer."},
        {form->portEdit, "5191", nullptr},
        {form->maxConnectionEdit, "0", "Please enter an integer between 1 and 1000."},
        {form->maxConnectionEdit, "1000", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // Selecting first makes the typed keys replace the old value instead of adding to it.
        // Typing key by key also passes through the values in between: "7000" is still a good
        // port, and the last 0 makes it a bad one.
        row.edit->selectAll();
        QTest::keyClicks(row.edit, row.text);
        EXPECT_EQ(row.edit->property(CNetworkPage::kInvalidProperty).toBool(), row.tip != nullptr);
        EXPECT_EQ(row.edit->toolTip(), row.tip != nullptr ? QString(row.tip) : QString());
        // The password edit is not subject to these checks, so its background serves as the normal
        // colour. A refused value must look different from it and an accepted one the same.
        EXPECT_EQ(row.edit->palette().color(QPalette::Base) != form->passwordEdit->palette().color(QPalette::Base),
                  row.tip != nullptr);
    }
    EXPECT_TRUE(messages.empty()) << "marked, not asked";
}

TEST_F(WindowTest, DefaultThenEscapeRestoresPortAndExits)
{
    Make(std::make_unique<TestModel>(), false);
    service->SetPort(6001);
    window.reset();
    // The page takes the port from the service when it is built, so a new window is made after the
    // change to 6001.
    window = std::make_unique<CQuorvellineDlg>(*service);
    Ui::NetworkPage* form = window->NetworkPage()->Form();
    form->defaultButton->click();
    EXPECT_EQ(form->portEdit->text(), "5190");
    // Default only fills in the edit; the service keeps its port until the value is applied.
    EXPECT_EQ(service->GetPort(), 6001);
    QTest::keyClick(form->portEdit, Qt::Key_Escape);
    // Escape usually rejects a dialog. Here it takes the same way as Exit, so the result is
    // Accepted, and the port not yet applied is put back to 6001 on the way.
    EXPECT_EQ(window->result(), QDialog::Accepted);
    EXPECT_TRUE(questions.empty()) << "no client is connected";
    EXPECT_EQ(form->portEdit->text(), "6001");
    EXPECT_EQ(service->GetPort(), 6001);
}

TEST_F(WindowTest, WithoutTrayMinimiseLeavesWindowMinimised)
{
    Make(std::make_unique<TestModel>(), false);
    // The test makes sense only where no tray exists. With one, minimising would hide the window
    // and the expectations below would be wrong.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->showMinimized();
    QCoreApplication::processEvents();
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->IsInTray());
    window->hide();
}

TEST_F(WindowTest, AboutShowsVersion)
{
    Make(std::make_unique<TestModel>(), false);
    QString version;
    modal = [&](QDialog& dialog) {
        // The label is found by its object name, so renaming it in the form would make findChild
        // return null here.
        version = dialog.findChild<QLabel*>("versionLabel")->text();
        return static_cast<int>(QDialog::Rejected);
    };
    window->OnSysCommand(CQuorvellineDlg::kAboutCommand + 3);  // low bits do not count
    EXPECT_EQ(version, "Quorvelline Version 1, 1, 0, 0");
    window->OnSysCommand(0xF060);
    // The second command must open no dialog, so the count stays at the one from the About box.
    EXPECT_EQ(modalRuns, 1);
}

// ---- The service page ----

struct FieldCase {
    const char* name;
    const char* port;
    const char* limit;
    const char* message;
};

class FieldChecks : public WindowTest, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(FieldChecks, BadValueRefusedAndTabKept)
{
    // With the marker and no source page, the service page is tab 0 and the log page tab 1.
    // Switching from one to the other is what starts the checks.
    Make(std::make_unique<TestModel>(), true);  // service page and log page
    const FieldCase& row = GetParam();
    Ui::NetworkPage* form = window->NetworkPage()->Form();
    form->portEdit->setText(row.port);
    form->maxConnectionEdit->setText(row.limit);
    EXPECT_FALSE(window->TabCtrl()->SetCurSel(1));
    EXPECT_EQ(window->TabCtrl()->GetCurSel(), 0);
    // The selection is kept twice, in the control and in the bar the operator sees. A refusal has
    // to leave both on the old tab.
    EXPECT_EQ(window->TabCtrl()->TabBar()->currentIndex(), 0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, row.message);
    EXPECT_EQ(messages[0].icon, QMessageBox::Warning);
}

// The rows sit just outside the limits: 0 and 65536 for the port, 0 and 1001 for the number of
// clients. "99999999999" does not fit into a 32-bit integer, so it is reported as not being an
// integer rather than as out of range.
INSTANTIATE_TEST_SUITE_P(
    ServicePage, FieldChecks,
    ::testing::Values(FieldCase{"PortZero", "0", "16", "Please enter an integer between 1 and 65535."},
                      FieldCase{"Port65536", "65536", "16", "Please enter an integer between 1 and 65535."},
                      FieldCase{"LimitZero", "5190", "0", "Please enter an integer between 1 and 1000."},
                      FieldCase{"Limit1001", "5190", "1001", "Please enter an integer between 1 and 1000."},
                      FieldCase{"PortText", "abc", "16", "Please enter an integer."},
                      FieldCase{"LimitHuge", "5190", "99999999999", "Please enter an integer."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowTest, GoodValuesLetTheTabGoAndFocusComesBack)
{
    Make(std::make_unique<TestModel>(), true);
    window->show();
    window->activateWindow();
    // Qt reports a focus widget only for an active window. Without this wait the focus checks
    // would find none.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    Ui::NetworkPage* form = window->NetworkPage()->Form();
    form->maxConnectionEdit->setFocus();
    ASSERT_TRUE(PumpUntil([&] { return QApplication::focusWidget() == form->maxConnectionEdit; }));
    EXPECT_TRUE(window->TabCtrl()->SetCurSel(1));
    EXPECT_FALSE(window->NetworkPage()->isVisible());
    EXPECT_TRUE(window->LogPage()->isVisible());
    EXPECT_TRUE(window->TabCtrl()->SetCurSel(0));
    EXPECT_TRUE(messages.empty());
    // Returning to a page puts the focus back on the edit that had it when the page was left, not
    // on the page's first one.
    EXPECT_EQ(QApplication::focusWidget(), form->maxConnectionEdit);
    window->hide();
}

TEST_F(WindowTest, StartOnBusyPortNamesItAndStaysStopped)
{
    Make(std::make_unique<TestModel>(), false);
    BusyPort busy;
    Ui::NetworkPage* form = window->NetworkPage()->Form();
    form->portEdit->setText(QString::number(busy.Port()));
    form->startButton->click();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text,
              QString("Can't start Service. Please check if other application occupied port %1.").arg(busy.Port()));
    EXPECT_EQ(messages[0].caption, "Error");
    // A failed start must leave the page as it was, so the operator can type another port and
    // press Start again.
    EXPECT_TRUE(form->startButton->isEnabled());
    EXPECT_EQ(form->statusLabel->text(), "Server Status: Stopped");
    EXPECT_FALSE(service->IsRunning());
}

class ClientListTest : public WindowTest {
protected:
    void SetUp() override
    {
        Make(std::make_unique<TestModel>("Soyal"), false);
        // Port 0 lets the kernel choose a free one. GetListeningPort then tells which it is, and
        // the clients connect to that.
        service->SetPort(0);
        ASSERT_TRUE(service->StartListener());
        port = service->GetListeningPort();
        // A page that finds the service running, as after start-up.
        window.reset();
        window = std::make_unique<CQuorvellineDlg>(*service);
        form = window->NetworkPage()->Form();
        // The service was given port 0, which the page's check refuses. With the real port in the
        // edit, the page passes its checks and a later click on Start has a port it can use.
        form->portEdit->setText(QString::number(port));
    }
    // Returns only after the service has answered with 200, so the session is accepted by then.
    // Its row in the list may come later, which is why callers go on to wait for Rows.
    void Subscribe(LoopbackClient& client)
    {
        ASSERT_TRUE(client.Connect(port));
        client.Send(kConnect);
        ASSERT_NE(client.ReceiveUntil("\r\n\r\n", 10000).find(" 200 OK"), std::string::npos);
    }
    int Rows() const { return form->clientList->topLevelItemCount(); }

    uint16_t port = 0;
    Ui::NetworkPage* form = nullptr;
};

TEST_F(ClientListTest, ListFollowsClientsAndStopEmptiesIt)
{
    EXPECT_EQ(form->statusLabel->text(), "Server Status: Running");
    EXPECT_FALSE(form->startButton->isEnabled());
    LoopbackClient clients[3];
    for (LoopbackClient& client : clients)
        Subscribe(client);
    ASSERT_TRUE(PumpUntil([&] { return Rows() == 3; }));
    EXPECT_EQ(form->countLabel->text(), "3");
    EXPECT_EQ(form->clientList->topLevelItem(0)->text(0), "Running");
    EXPECT_EQ(form->clientList->topLevelItem(0)->text(1), "127.0.0.1");

    answerYes = true;
    form->stopButton->click();
    // The question is asked during the click, so it can be checked at once. The rows vanish
    // through the event loop and need the wait that follows.
    EXPECT_EQ(questions, std::vector<QString>{"3 clients are connected and will be disconnected. Stop anyway?"});
    ASSERT_TRUE(PumpUntil([&] { return Rows() == 0; }));
    EXPECT_EQ(form->countLabel->text(), "0");
    EXPECT_EQ(form->statusLabel->text(), "Server Status: Stopped");
    EXPECT_TRUE(form->startButton->isEnabled());
    EXPECT_TRUE(form->portEdit->isEnabled());
    // Looks at the other end too: the clients must see their connections closed, not just
    // disappear from the list.
    for (LoopbackClient& client : clients)
        EXPECT_TRUE(client.WaitClosed(10000));
}

TEST_F(ClientListTest, KillClientNeedsSelectionAndDroppedClientVanishes)
{
    LoopbackClient first, second;
    Subscribe(first);
    Subscribe(second);
    ASSERT_TRUE(PumpUntil([&] { return Rows() == 2; }));
    form->clientList->clearSelection();
    // A tree list keeps a current item apart from the selection, so both are cleared to be sure
    // that no client counts as chosen.
    form->clientList->setCurrentItem(nullptr);
    form->killClientButton->click();
    EXPECT_EQ(service->GetSessionCount(), 2);
    ASSERT_EQ(Texts(), std::vector<QString>{"Please select a client first."});

    // A double click on Kill Client drops the one client chosen: nothing is selected after it.
    messages.clear();
    form->clientList->setCurrentItem(form->clientList->topLevelItem(0));
    form->killClientButton->click();
    ASSERT_TRUE(PumpUntil([&] { return Rows() == 1; }));
    EXPECT_EQ(service->GetSessionCount(), 1);
    EXPECT_TRUE(form->clientList->selectedItems().isEmpty());
    EXPECT_EQ(form->clientList->currentItem(), nullptr);
    // This is the second click of the double click. With no row chosen it must give the "select
    // first" message and leave the other client alone; had the selection moved on to the next row,
    // that client would be dropped as well.
    form->killClientButton->click();
    EXPECT_EQ(service->GetSessionCount(), 1);
    EXPECT_EQ(messages.size(), 1u);

    // The remaining client hangs up on its own: the service reaps it, the row goes.
    first.Close();
    second.Close();
    ASSERT_TRUE(PumpUntil([&] { return Rows() == 0; }));
    EXPECT_EQ(form->countLabel->text(), "0");
}

// Stopping drops every subscriber, so it asks as Exit does; No leaves service and clients be.
TEST_F(ClientListTest, StopAsksFirstWhileClientsAreConnected)
{
    LoopbackClient one, two;
    Subscribe(one);
    Subscribe(two);
    ASSERT_TRUE(PumpUntil([&] { return Rows() == 2; }));
    // `answerYes` is still false, so this click is answered with No, and service, clients and
    // status must be as before.
    form->stopButton->click();
    EXPECT_EQ(questions, std::vector<QString>{"2 clients are connected and will be disconnected. Stop anyway?"});
    EXPECT_TRUE(service->IsRunning());
    EXPECT_EQ(service->GetSessionCount(), 2);
    EXPECT_EQ(form->statusLabel->text(), "Server Status: Running");

    two.Close();
    ASSERT_TRUE(PumpUntil([&] { return Rows() == 1; }));
    questions.clear();
    answerYes = true;
    form->stopButton->click();
    // With one client left, the wording changes to the singular. The answer is now Yes, so the
    // service stops and the client's connection is closed.
    EXPECT_EQ(questions, std::vector<QString>{"1 client is connected and will be disconnected. Stop anyway?"});
    EXPECT_FALSE(service->IsRunning());
    EXPECT_TRUE(one.WaitClosed(10000));

    // With nobody connected it stops at once.
    questions.clear();
    // Starts again on the port in the edit, which is the one that was just given up.
    form->startButton->click();
    ASSERT_TRUE(service->IsRunning());
    form->stopButton->click();
    EXPECT_TRUE(questions.empty());
    EXPECT_FALSE(service->IsRunning());
}

TEST_F(ClientListTest, KillAllClientsEmptiesList)
{
    LoopbackClient one, two;
    Subscribe(one);
    Subscribe(two);
    ASSERT_TRUE(PumpUntil([&] { return Rows() == 2; }));
    form->killAllButton->click();
    ASSERT_TRUE(PumpUntil([&] { return Rows() == 0; }));
    // Dropping the clients is not a stop: the listener stays up and new clients may come.
    EXPECT_EQ(form->statusLabel->text(), "Server Status: Running");
}

// Every way of ending the program, with subscribers connected: No keeps the window and every
// client; Yes ends it. Without clients they end at once (the tests of Enter and Escape above).
TEST_F(ClientListTest, EveryWayOutAsksFirstWhileClientsAreConnected)
{
    struct Way {
        const char* name;
        std::function<void(CQuorvellineDlg&)> press;
    };
    // These ways reach the window by different routes: a button, a key on the window, a key in an
    // edit, the window system's close, and the tray menu. No password is set in this test, so the
    // tray's Exit goes straight to the question without a prompt.
    const Way ways[] = {
        {"Exit button", [](CQuorvellineDlg& w) { w.findChild<QPushButton*>("exitButton")->click(); }},
        {"Enter on the window", [](CQuorvellineDlg& w) { QTest::keyClick(&w, Qt::Key_Return); }},
        {"Escape", [](CQuorvellineDlg& w) { QTest::keyClick(w.NetworkPage()->Form()->portEdit, Qt::Key_Escape); }},
        {"close box", [](CQuorvellineDlg& w) { w.close(); }},
        {"tray menu", [](CQuorvellineDlg& w) { w.TrayMenu()->actions().at(1)->trigger(); }},
    };
    LoopbackClient one, two;
    Subscribe(one);
    Subscribe(two);
    ASSERT_TRUE(PumpUntil([&] { return Rows() == 2; }));
    int ended = 0;
    QObject::connect(window.get(), &QDialog::finished, [&] { ++ended; });
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        // The Yes of the previous way ended and hid the window, but the object lives on, and the
        // service with its two clients is untouched by it. Showing it again gives the next way the
        // same starting point.
        window->show();
        questions.clear();
        answerYes = false;
        way.press(*window);
        ASSERT_EQ(questions.size(), 1u);
        EXPECT_EQ(questions[0], "2 clients are connected and will be disconnected. Exit anyway?");
        // No must stop the ending completely: no `finished` signal, the window still on screen,
        // and both sessions alive.
        EXPECT_EQ(ended, 0);
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(service->GetSessionCount(), 2);

        answerYes = true;
        way.press(*window);
        EXPECT_EQ(questions.size(), 2u);
        EXPECT_EQ(ended, 1);
        EXPECT_EQ(window->result(), QDialog::Accepted);
        ended = 0;
    }
    window->hide();
    two.Close();
    ASSERT_TRUE(PumpUntil([&] { return Rows() == 1; }));
    questions.clear();
    // Calls Exit directly to see the wording for a single client. `answerYes` is still true from
    // the last round.
    window->Exit();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0], "1 client is connected and will be disconnected. Exit anyway?");
}

TEST_F(ClientListTest, TrayTipNamesStateAndClientsAndTrayExitNeedsThePassword)
{
    LoopbackClient one, two;
    Subscribe(one);
    Subscribe(two);
    ASSERT_TRUE(PumpUntil([&] { return Rows() == 2; }));
    EXPECT_EQ(window->TrayToolTip(), QString("Quorvelin\nService running on port %1\n2 clients connected").arg(port));
    answerYes = true;
    form->stopButton->click();
    // Waits on the service's own count, because the tooltip below names the number of clients.
    ASSERT_TRUE(PumpUntil([&] { return service->GetSessionCount() == 0; }));
    questions.clear();
    answerYes = false;
    EXPECT_EQ(window->TrayToolTip(), "Quorvelin\nService stopped\n0 clients connected");

    std::vector<QString> texts;
    for (QAction* action : window->TrayMenu()->actions())
        texts.push_back(action->text());
    EXPECT_EQ(texts, (std::vector<QString>{"Restore", "Exit"}));

    // The hidden window is behind the password: so is ending it from the tray.
    service->m_strPassword = "pw";
    int ended = 0;
    QObject::connect(window.get(), &QDialog::finished, [&] { ++ended; });
    std::vector<QString> typed = {"wrong", "pw"};
    // Runs once per prompt and types one word each time. After "wrong" the prompt is still open
    // with no accepted result, so the script cancels it; "pw" is used up by the second prompt. The
    // check for an empty list keeps an unexpected third prompt from reading a word that is not
    // there.
    modal = [&](QDialog& dialog) {
        auto* login = dynamic_cast<CLoginDlg*>(&dialog);
        EXPECT_NE(login, nullptr);
        if (login == nullptr || typed.empty())
            return static_cast<int>(QDialog::Rejected);
        login->Form()->passwordEdit->setText(typed.front());
        typed.erase(typed.begin());
        login->accept();
        return login->result() == QDialog::Accepted ? static_cast<int>(QDialog::Accepted)
                                                    : static_cast<int>(QDialog::Rejected);
    };
    window->TrayMenu()->actions().at(1)->trigger();  // "wrong": refused, then cancelled
    EXPECT_EQ(ended, 0);
    window->TrayMenu()->actions().at(1)->trigger();
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(questions.empty()) << "no client was connected";
}

// Each change the operator makes is in the archive at once, not only when the program ends.
TEST_F(WindowTest, ChangesAreWrittenAtOnce)
{
    Make(std::make_unique<TestModel>(), false);
    // Make leaves saving as the service has it. This test is about the file, so it is switched on
    // here.
    service->m_bSaveConfig = true;
    BusyPort busy;  // Start fails there, yet the port typed is kept
    Ui::NetworkPage* form = window->NetworkPage()->Form();
    // Loads the archive into a new service on each call, so the checks see what is on disk at that
    // moment and not what the running service has in memory.
    const auto stored = [&] {
        auto archive = std::make_unique<CTCPSessionMgr>(nullptr);
        archive->m_strAppFolder = scratch.Path();
        EXPECT_TRUE(archive->LoadConfig()) << archive->m_strConfigError;
        return archive;
    };
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));

    // Leaving an edit commits a valid value; a bad one waits for the checks, silently.
    const auto type = [](QLineEdit* edit, const char* text) {
        edit->setFocus();
        edit->selectAll();
        QTest::keyClicks(edit, text);
    };
    type(form->portEdit, "6124");
    // Moving the focus away is what commits the port. The wait makes sure that the edit has really
    // been left before the archive is read.
    form->maxConnectionEdit->setFocus();
    ASSERT_TRUE(PumpUntil([&] { return QApplication::focusWidget() == form->maxConnectionEdit; }));
    EXPECT_EQ(stored()->GetPort(), 6124);
    type(form->maxConnectionEdit, "0");
    form->portEdit->setFocus();
    ASSERT_TRUE(PumpUntil([&] { return QApplication::focusWidget() == form->portEdit; }));
    // The refused 0 did not get into the archive, which still has 16, the limit nobody has changed
    // so far. No message appears either, since the full checks belong to leaving the page or
    // starting.
    EXPECT_EQ(stored()->m_nMaxConnection.load(), 16);
    type(form->maxConnectionEdit, "21");
    form->passwordEdit->setFocus();
    ASSERT_TRUE(PumpUntil([&] { return QApplication::focusWidget() == form->passwordEdit; }));
    EXPECT_EQ(stored()->m_nMaxConnection.load(), 21);
    EXPECT_TRUE(messages.empty());

    form->portEdit->setText(QString::number(busy.Port()));
    // Start applies the port before it tries to listen. The port is taken, so the start fails, but
    // the archive has the new number all the same.
    form->startButton->click();
    EXPECT_EQ(stored()->GetPort(), busy.Port());

    form->passwordEdit->setText("n3w");
    form->confirmEdit->setText("n3w");
    form->setPasswordButton->click();
    EXPECT_EQ(stored()->m_strPassword, "n3w");
    window->hide();

    // A run that must not write (an archive it could not set aside) writes nothing on change.
    unlink((scratch / kConfigArchiveName).c_str());
    service->m_bSaveConfig = false;
    form->setPasswordButton->click();
    EXPECT_NE(access((scratch / kConfigArchiveName).c_str(), F_OK), 0);
}

TEST_F(WindowTest, SetPasswordNeedsConfirmationAndAStorablePassword)
{
    Make(std::make_unique<TestModel>(), false);
    service->m_strPassword = "old";
    Ui::NetworkPage* form = window->NetworkPage()->Form();
    // The rows share one service and depend on their order: the first two are refused and must
    // leave "old" in place, the third sets "new", and the fourth shows that an empty password is
    // accepted. The second row's edits agree, so it is refused only for the trailing blank.
    const struct {
        const char* password;
        const char* confirm;
        const char* message;
        const char* stored;
    } rows[] = {
        {"new", "New", "Password are not comfirmed.", "old"},
        {"new ", "new ", kTextPasswordNotStorable, "old"},
        {"new", "new", nullptr, "new"},
        {"", "", nullptr, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.password);
        messages.clear();
        form->passwordEdit->setText(row.password);
        form->confirmEdit->setText(row.confirm);
        form->setPasswordButton->click();
        if (row.message == nullptr) {
            EXPECT_TRUE(messages.empty());
        } else {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].text, row.message);
            EXPECT_EQ(messages[0].caption, "Error");
        }
        EXPECT_EQ(service->m_strPassword, row.stored);
    }
}

// ---- The log page ----

class LogPageTest : public test::UiTest {
protected:
    CLogPage page{nullptr};
};

TEST_F(LogPageTest, CallbackNumberingAndClearing)
{
    page.AddCallbackData("first");
    page.AddCallbackData("50% %d %s");
    page.AddSentData("block\r\n", "10.1.2.3");
    EXPECT_EQ(page.CallbackText(), "0001: 50% %d %s\n0000: first\n");
    page.OnClearSent();
    EXPECT_TRUE(page.SentText().isEmpty());
    // Clearing the sent pane does not touch the callback numbers, so this entry goes on with 0002.
    // Clearing the callback pane does, and the next entry there is 0000 again.
    page.AddCallbackData("third");
    EXPECT_TRUE(page.CallbackText().startsWith("0002: third\n"));
    page.OnClearCallback();
    page.AddCallbackData("again");
    EXPECT_EQ(page.CallbackText(), "0000: again\n");
    // "again" took number 0, so the entry of round i gets number i. The numbers are padded to four
    // digits and simply grow wider: 9999 is followed by 10000, without being cut or starting over.
    for (int i = 1; i <= 10000; ++i)
        page.AddCallbackData("x");
    EXPECT_TRUE(page.CallbackText().startsWith("10000: x\n9999: x\n"));
}

TEST_F(LogPageTest, SentEntriesNewestFirstWithAddress)
{
    page.AddSentData("one\r\n", "10.0.0.1");
    page.AddSentData("two %s\r\n", "10.0.0.2");
    // Both places are filled by one call to arg, so a percent sign inside the sent text is not
    // taken for another place to fill.
    const QString entry = QStringLiteral("Send to IP = %1\n%2\n\n") + kSeparator + QStringLiteral("\n");
    EXPECT_EQ(page.SentText(), entry.arg("10.0.0.2", "two %s") + entry.arg("10.0.0.1", "one"));
}

TEST_F(LogPageTest, CapDropsOldestEntries)
{
    // As shown in the pane, two of these entries take 28 characters and a third would bring them
    // to 42, past the limit of 40. Old entries go as a whole, so what is left is two complete
    // lines and not a part of a third.
    page.SetPaneLimit(40);
    for (int i = 0; i < 10; ++i)
        page.AddCallbackData("entry " + std::to_string(i));  // 15 characters each
    EXPECT_EQ(page.CallbackText(), "0009: entry 9\n0008: entry 8\n");
    page.AddCallbackData(std::string(100, 'L'));  // longer than the cap: kept alone
    // The newest entry stays whole even if it alone is longer than the limit; everything older
    // goes. The numbering counts on from 9 to 10, regardless of what was dropped.
    EXPECT_EQ(page.CallbackText(), "0010: " + QString(100, QLatin1Char('L')) + "\n");
}

// ---- The Soyal page ----

class SoyalPageTest : public test::UiTest {
protected:
    SoyalPageTest()
    {
        // Registration comes before the page is asked for, so that the service can supply one for
        // this model. If none comes back, `page` and `form` stay null, and the tests check for
        // that before they use them.
        CAcSoyalSettingDlg::Register();
        auto owned = std::make_unique<CMetadataModelBaseAcSoyal>();
        // Taken before the model is moved into the service, which owns it from then on. It is good
        // only until the service is reset.
        model = owned.get();
        service = std::make_unique<CTCPSessionMgr>(std::move(owned));
        page = qobject_cast<CAcSoyalSettingDlg*>(service->CreateSettingsPage(nullptr));
        if (page != nullptr)
            page->AttachService(*service);  // as the window that shows it does
        form = page != nullptr ? page->Form() : nullptr;
        mkdir((scratch / "a").c_str(), 0700);
        mkdir((scratch / "b").c_str(), 0700);
        mkdir((scratch / "c").c_str(), 0700);
    }
    ~SoyalPageTest() override { service.reset(); }  // the model deletes its page

    std::unique_ptr<CTCPSessionMgr> service;
    CMetadataModelBaseAcSoyal* model = nullptr;
    CAcSoyalSettingDlg* page = nullptr;
    Ui::AcSoyalSettingDlg* form = nullptr;
};

TEST_F(SoyalPageTest, TypedFolderIsReadAndStopThenStartWorks)
{
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(form->folderEdit->text(), "C:\\Program Files\\701Server");
    EXPECT_FALSE(form->stopButton->isEnabled());
    // Two rounds with different folders show that Stop leaves nothing behind that would block a
    // new start or keep the old folder.
    for (const char* folder : {"a", "b"}) {
        SCOPED_TRACE(folder);
        form->folderEdit->setText(QString::fromStdString(scratch / folder));
        form->startButton->click();
        EXPECT_EQ(service->GetSourceStatus(), kSourceStarted);
        ASSERT_NE(model->GetReader(), nullptr);
        EXPECT_EQ(model->GetReader()->GetFolder(), scratch / folder);
        EXPECT_FALSE(form->startButton->isEnabled());
        EXPECT_FALSE(form->folderEdit->isEnabled());
        EXPECT_TRUE(form->stopButton->isEnabled());
        // Qt ignores click() on a disabled button, so the reader started above must go on
        // undisturbed.
        form->startButton->click();  // disabled: nothing happens
        form->stopButton->click();
        EXPECT_EQ(service->GetSourceStatus(), kSourceStopped);
        EXPECT_EQ(model->GetReader(), nullptr);
        EXPECT_EQ(form->folderEdit->text(), QString::fromStdString(scratch / folder));
        EXPECT_TRUE(form->startButton->isEnabled());
    }
}

TEST_F(SoyalPageTest, StartActsOnlyWhenSourceStopped)
{
    ASSERT_NE(page, nullptr);
    // The status is set by hand while no reader exists. A start that looked only for a reader
    // would go ahead here; it has to go by the status and do nothing.
    service->SetSourceStatus(kSourceStarted);
    page->OnStartReadLog();
    EXPECT_EQ(model->GetReader(), nullptr);
    EXPECT_TRUE(form->startButton->isEnabled());
    service->SetSourceStatus(kSourceStopped);
    // Stopping a source that is already stopped must be harmless and leave Start usable.
    page->OnStop();
    EXPECT_TRUE(form->startButton->isEnabled());
}

TEST_F(SoyalPageTest, ChooserOpensOnLastCollectedFolder)
{
    ASSERT_NE(page, nullptr);
    form->folderEdit->setText(QString::fromStdString(scratch / "a"));
    // Copies the edit into the page's own field. The chooser starts from that field, so the later
    // text "b" in the edit must not affect where it opens.
    page->CollectFields();
    form->folderEdit->setText(QString::fromStdString(scratch / "b"));  // typed, not collected
    QString opened;
    modal = [&](QDialog& dialog) {
        auto* chooser = dynamic_cast<QFileDialog*>(&dialog);
        EXPECT_NE(chooser, nullptr);
        opened = chooser->directory().absolutePath();
        // No entry is picked in the chooser: the folder it is showing when accepted is the one the
        // page takes, into the edit and into the field.
        chooser->setDirectory(QString::fromStdString(scratch / "c"));
        return static_cast<int>(QDialog::Accepted);
    };
    form->browseButton->click();
    EXPECT_EQ(opened, QString::fromStdString(scratch / "a"));
    EXPECT_EQ(form->folderEdit->text(), QString::fromStdString(scratch / "c"));
    EXPECT_EQ(page->GetFolderField(), scratch / "c");

    // With no script the fixture answers Rejected, and a cancelled chooser must leave the field on
    // "c".
    modal = {};  // cancelled
    form->browseButton->click();
    EXPECT_EQ(page->GetFolderField(), scratch / "c");
}

// ---- The CCure page ----

class CCurePageTest : public test::UiTest {
protected:
    CCurePageTest()
    {
        CAcTycoSettingDlg::Register();
        Make();
    }
    ~CCurePageTest() override { service.reset(); }  // the model deletes its page

    // A fresh service and model on the scratch folder, talking to the recording library.
    void Make()
    {
        // The old service goes first, because its model may still have a connector that uses the
        // library. `model` points to nothing valid until it is set again below.
        service.reset();
        auto owned = std::make_unique<CMetadataModelBaseAcTyco>();
        model = owned.get();
        model->SetLibrary(&library);
        service = std::make_unique<CTCPSessionMgr>(std::move(owned));
        service->m_strAppFolder = scratch.Path();
        // Throws away the calls recorded so far, so a test sees just those it causes itself.
        library.Take();
    }
    // May give null, which the tests check for. Asked again, the model returns the page it already
    // has, so calling this twice makes no second page.
    CAcTycoSettingDlg* Page()
    {
        auto* page = qobject_cast<CAcTycoSettingDlg*>(service->CreateSettingsPage(nullptr));
        if (page != nullptr)
            page->AttachService(*service);  // as the window that shows it does
        return page;
    }
    void Type(Ui::AcTycoSettingDlg* form, const char* host, const char* apiPassword, const char* userName,
              const char* password)
    {
        form->hostEdit->setText(host);
        form->apiPasswordEdit->setText(apiPassword);
        form->userNameEdit->setText(userName);
        form->passwordEdit->setText(password);
    }

    test::FakeLibrary library;  // outlives the service and its connector
    std::unique_ptr<CTCPSessionMgr> service;
    CMetadataModelBaseAcTyco* model = nullptr;
};

TEST_F(CCurePageTest, FourLabelledFieldsShowModelValuesWithSecretsMasked)
{
    // The values are set before the page is made, since the page shows what the model holds at
    // that moment.
    model->SetHostAddress("10.0.0.5");
    model->SetApiPassword("api-secret");
    model->SetUserName("admin");
    model->SetPassword("op-secret");
    CAcTycoSettingDlg* page = Page();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(service->CreateSettingsPage(nullptr), page);  // one page for the model's life
    Ui::AcTycoSettingDlg* form = page->Form();
    struct Row {
        QLabel* label;
        QLineEdit* edit;
        const char* text;
        const char* value;
        QLineEdit::EchoMode echo;
    };
    for (const Row& row :
         {Row{form->hostLabel, form->hostEdit, "IP Address", "10.0.0.5", QLineEdit::Normal},
          Row{form->apiPasswordLabel, form->apiPasswordEdit, "Password for API (NetApp)", "api-secret",
              QLineEdit::Password},
          Row{form->userNameLabel, form->userNameEdit, "Username", "admin", QLineEdit::Normal},
          Row{form->passwordLabel, form->passwordEdit, "Password", "op-secret", QLineEdit::Password}}) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.label->text(), row.text);
        // The buddy ties a label to its edit for keyboard and screen-reader use. A wrong one would
        // not be seen by looking at the page.
        EXPECT_EQ(row.label->buddy(), row.edit);
        EXPECT_EQ(row.edit->text(), row.value);
        EXPECT_EQ(row.edit->echoMode(), row.echo);
    }
    EXPECT_EQ(form->connectButton->text(), "Connect");
    EXPECT_TRUE(form->connectButton->isDefault());
    EXPECT_TRUE(form->connectButton->isEnabled());
}

TEST_F(CCurePageTest, ValuesTypedBeforeConnectAreTheOnesTheSourceUses)
{
    struct Case {
        const char* name;
        std::function<void(Ui::AcTycoSettingDlg*)> press;
    };
    const Case cases[] = {
        {"Connect button", [](Ui::AcTycoSettingDlg* form) { form->connectButton->click(); }},
        {"Enter in an edit", [](Ui::AcTycoSettingDlg* form) { QTest::keyClick(form->passwordEdit, Qt::Key_Return); }},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        Make();
        // The page opens with this old host in its edit. If Connect used the model's value instead
        // of the typed one, the recorded NetOpen below would name it.
        model->SetHostAddress("stale.host");
        CAcTycoSettingDlg* page = Page();
        ASSERT_NE(page, nullptr);
        page->show();
        Type(page->Form(), "ccure.site:7800", "typed-api", "guard", "typed-password");
        item.press(page->Form());
        ASSERT_EQ(service->GetSourceStatus(), kSourceStarted);
        // Compares the whole list, so it checks two things: the host typed is the one opened, and
        // it was opened once only, also when Enter was the trigger.
        EXPECT_EQ(library.TakeMatching("NetOpen"), std::vector<std::string>{"NetOpen 2 CCDRVR ccure.site:7800"});
        EXPECT_EQ(model->GetApiPassword(), "typed-api");
        // The supervision tick's password checks take these from the model.
        EXPECT_EQ(model->GetUserName(), "guard");
        EXPECT_EQ(model->GetPassword(), "typed-password");
        EXPECT_FALSE(page->Form()->connectButton->isEnabled());
        EXPECT_EQ(page->Form()->hostEdit->text(), "ccure.site:7800");
    }
}

TEST_F(CCurePageTest, ConnectActsOnlyWhenTheSourceIsStoppedAndStaysUsableWhenStartFails)
{
    CAcTycoSettingDlg* page = Page();
    ASSERT_NE(page, nullptr);
    Ui::AcTycoSettingDlg* form = page->Form();
    Type(form, "10.0.0.9", "a", "u", "p");
    service->SetSourceStatus(kSourceStarted);
    form->connectButton->click();
    EXPECT_EQ(model->GetConnector(), nullptr);
    // The click was ignored so early that not even the typed host reached the model.
    EXPECT_EQ(model->GetHostAddress(), "");
    EXPECT_TRUE(form->connectButton->isEnabled());

    service->SetSourceStatus(kSourceStopped);
    // Without a library the source cannot start. The status has to fall back to stopped and the
    // button stay enabled, so that the same click works once the library is there again.
    model->SetLibrary(nullptr);  // the source cannot start
    form->connectButton->click();
    EXPECT_EQ(service->GetSourceStatus(), kSourceStopped);
    EXPECT_TRUE(form->connectButton->isEnabled()) << "the operator can try again";

    model->SetLibrary(&library);
    form->connectButton->click();
    EXPECT_EQ(service->GetSourceStatus(), kSourceStarted);
    EXPECT_NE(model->GetConnector(), nullptr);
    EXPECT_FALSE(form->connectButton->isEnabled());
}

TEST_F(CCurePageTest, ConnectWorksAgainAfterSupervisionStopAndTheReasonStays)
{
    CQuorvellineDlg window(*service);
    auto* page = qobject_cast<CAcTycoSettingDlg*>(window.SourcePage());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(window.TabCtrl()->GetItemText(0), "Source Server");
    QPushButton* connectButton = page->Form()->connectButton;
    connectButton->click();
    ASSERT_EQ(service->GetSourceStatus(), kSourceStarted);
    EXPECT_FALSE(connectButton->isEnabled());
    // The password check did not succeed in time.
    service->SetSourceStatus(kSourceTimedOut);
    model->GetFigures().SetState(SourceState::kLoginRefused, "the host refused the password of operator 'u'");
    window.OnTimer(CQuorvellineDlg::kSupervisionTimerId);
    EXPECT_EQ(service->GetSourceStatus(), kSourceStopped);
    EXPECT_EQ(model->GetConnector(), nullptr);
    EXPECT_TRUE(connectButton->isEnabled());
    // The tick has stopped the source and removed its connector, but the reason must outlast both,
    // or the operator would see a stopped source without knowing why.
    EXPECT_EQ(page->Form()->statusGroup->StateLabel()->text(),
              "log-in refused (the host refused the password of operator 'u')");
    // Clears the NetOpen of the first connect, so that exactly one is expected from the second.
    library.Take();
    connectButton->click();
    EXPECT_NE(model->GetConnector(), nullptr);
    EXPECT_EQ(library.TakeMatching("NetOpen").size(), 1u);
    EXPECT_FALSE(connectButton->isEnabled());
}

// Against the simulated host, through the stand-in library, with the window's supervision: a
// host that is not there and a refused password each stop the source with the reason on the
// page, and Connect then works, up to a log-in.
TEST_F(CCurePageTest, RefusedOrUnreachableStopsWithTheReasonAndConnectWorksAgain)
{
    std::ofstream(scratch / "site.scenario") << "hello 0\noperator 7 | admin | secret\ndoor 12 | Entrance | 1\n";
    test::ChildProcess sim(QV_CCURE_SIM_PATH, {"--scenario", scratch / "site.scenario", "--port", "0"});
    std::string simPort;
    // Output may arrive in pieces, so the port is taken only once the end of its line is there;
    // otherwise "41234" could be read as "41". The 18 is the length of "listening on port ".
    ASSERT_TRUE(sim.CollectUntil([&] {
        const std::size_t at = sim.out.find("listening on port ");
        const std::size_t end = at == std::string::npos ? at : sim.out.find('\n', at);
        if (end != std::string::npos)
            simPort = sim.out.substr(at + 18, end - at - 18);
        return !simPort.empty();
    })) << sim.err;

    // Locals are destroyed in reverse order: the window first, then the guard that resets the
    // service, and the client last. The fixture's own reset would come only after the client is
    // gone.
    net::CNetClient client;
    struct ServiceFirst {
        std::unique_ptr<CTCPSessionMgr>& service;
        ~ServiceFirst() { service.reset(); }  // its connector still talks to the library
    } serviceFirst{service};
    model->SetLibrary(&client);
    service->m_bSaveConfig = true;
    CQuorvellineDlg window(*service);
    auto* page = qobject_cast<CAcTycoSettingDlg*>(window.SourcePage());
    ASSERT_NE(page, nullptr);
    Ui::AcTycoSettingDlg* form = page->Form();
    // Waits for both signs together, the button being usable again and the reason being on the
    // page. The limit of 30 seconds leaves room for the 10 seconds that a refused log-in is given
    // before the source is stopped.
    const auto stoppedWith = [&](const std::string& text) {
        return PumpUntil(
            [&] {
                return form->connectButton->isEnabled() &&
                       form->statusGroup->StateLabel()->text().toStdString().find(text) != std::string::npos;
            },
            30000);
    };

    // A port that was free a moment ago has no listener, so the connection fails without any
    // outside host being needed.
    const std::string nobody = "127.0.0.1:" + std::to_string(test::PickFreePort());
    Type(form, nobody.c_str(), "api", "admin", "secret");
    form->connectButton->click();
    EXPECT_FALSE(form->connectButton->isEnabled());
    ASSERT_TRUE(stoppedWith("host unreachable (cannot reach " + nobody))
        << form->statusGroup->StateLabel()->text().toStdString();
    EXPECT_EQ(service->GetSourceStatus(), kSourceStopped);

    const std::string host = "127.0.0.1:" + simPort;
    Type(form, host.c_str(), "api", "admin", "wrong");
    form->connectButton->click();
    ASSERT_TRUE(stoppedWith("log-in refused (no CCure800 operator log-in succeeded within 10 s: the host refused the "
                            "password of operator 'admin')"))
        << form->statusGroup->StateLabel()->text().toStdString();

    Type(form, host.c_str(), "api", "admin", "secret");
    form->connectButton->click();
    // The same page and service go on from two failures to a working log-in, so nothing left by
    // the failed tries may stand in the way.
    ASSERT_TRUE(PumpUntil([&] { return service->GetSourceStatus() == kSourceConnected; }, 15000))
        << form->statusGroup->StateLabel()->text().toStdString();
    // Brings the status text up to date now, so the check does not depend on when the page would
    // do it by itself.
    page->RefreshStatus();
    EXPECT_EQ(form->statusGroup->StateLabel()->text().toStdString(), "logged in (" + host + ")");
    EXPECT_FALSE(form->connectButton->isEnabled());
    EXPECT_TRUE(sim.CollectUntil([&] { return sim.out.find("check admin accepted") != std::string::npos; })) << sim.out;

    // The host typed last is in the archive already, not only once the program ends.
    ASSERT_EQ(UnpackArchive(scratch / kConfigArchiveName).eStatus, ArchiveStatus::kRead);
    const std::string ini = ReadBytes(scratch / kConfigIniName);
    // Unpacking leaves the settings text beside the archive. It is removed again because a text
    // found there is taken for the rest of an interrupted run, and the service still has to save
    // when it ends.
    unlink((scratch / kConfigIniName).c_str());
    EXPECT_NE(ini.find("AcTycoIP=" + host), std::string::npos) << ini;
}

TEST_F(CCurePageTest, HostDriverAndUserNamePersistButSecretsAreNeverStored)
{
    service->m_bSaveConfig = true;
    CAcTycoSettingDlg* page = Page();
    ASSERT_NE(page, nullptr);
    Type(page->Form(), "10.1.2.3", "api-secret-1", "operator7", "password-secret-2");
    page->Form()->connectButton->click();
    service.reset();  // saves, as the program does when it ends

    ASSERT_EQ(UnpackArchive(scratch / kConfigArchiveName).eStatus, ArchiveStatus::kRead);
    const std::string ini = ReadBytes(scratch / kConfigIniName);
    unlink((scratch / kConfigIniName).c_str());
    // Looks at the stored text itself and not at what a load returns, so a key written under the
    // wrong section or name would show.
    for (const char* stored : {"[AcTycoApp]", "AcTycoIP=10.1.2.3", "AcTycoDriver=CCDRVR", "AcTycoUsername=operator7"})
        EXPECT_NE(ini.find(stored), std::string::npos) << stored << " in\n" << ini;
    // Checks for both secrets by value and also for the password's key, so not even an empty entry
    // for it may appear in the file.
    for (const char* secret : {"api-secret-1", "password-secret-2", "AcTycoPassword"})
        EXPECT_EQ(ini.find(secret), std::string::npos) << secret << " in\n" << ini;

    Make();
    // Loading comes before the page is made, since the page takes its texts from the model at that
    // point. Host and user name come back, and the two secrets have to be typed again.
    ASSERT_TRUE(service->LoadConfig());
    page = Page();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->Form()->hostEdit->text(), "10.1.2.3");
    EXPECT_EQ(page->Form()->userNameEdit->text(), "operator7");
    EXPECT_EQ(page->Form()->apiPasswordEdit->text(), "");
    EXPECT_EQ(page->Form()->passwordEdit->text(), "");
}

}  // namespace
}  // namespace qv
