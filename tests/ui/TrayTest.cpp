// The tray on a real X server: Xvfb with trayer as the notification area. Minimising hides the
// window into the tray; a double click brings it back only past the password prompt.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <memory>

#include "ChildProcess.h"
#include "TestModel.h"
#include "UiFixture.h"
#include "service/TCPSessionMgr.h"
#include "ui/LoginDlg.h"
#include "ui/ModalSeam.h"
#include "ui/QuorvellineDlg.h"
#include "ui/UiLook.h"
#include "ui_LoginDlg.h"

namespace qv {
namespace {

using test::PumpUntil;

class TrayTest : public test::UiTest {};

TEST_F(TrayTest, MinimiseHidesToTrayAndRestoreAsksPassword)
{
    ASSERT_TRUE(PumpUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 15000))
        << "trayer did not provide a tray";
    CTCPSessionMgr service(std::make_unique<test::TestModel>());
    service.m_strPassword = "pw";
    auto window = std::make_unique<CQuorvellineDlg>(service);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 10000));

    window->showMinimized();
    ASSERT_TRUE(PumpUntil([&] { return window->IsInTray() && !window->isVisible(); }));
    // The old tooltip first, then the service's state and the clients.
    EXPECT_EQ(window->TrayIcon()->toolTip(), "Quorvelin\nService stopped\n0 clients connected");

    // Cancelled prompt: still hidden, icon still there.
    int prompts = 0;
    modal = [&](QDialog& dialog) {
        ++prompts;
        EXPECT_NE(dynamic_cast<CLoginDlg*>(&dialog), nullptr);
        return static_cast<int>(QDialog::Rejected);
    };
    emit window->TrayIcon()->activated(QSystemTrayIcon::Trigger);  // a single click does nothing
    EXPECT_EQ(prompts, 0);
    emit window->TrayIcon()->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_EQ(prompts, 1);
    QCoreApplication::processEvents();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(window->IsInTray());

    modal = [&](QDialog& dialog) {
        auto* login = dynamic_cast<CLoginDlg*>(&dialog);
        login->Form()->passwordEdit->setText("pw");
        login->accept();
        return login->result();
    };
    emit window->TrayIcon()->activated(QSystemTrayIcon::DoubleClick);
    ASSERT_TRUE(PumpUntil([&] { return window->isVisible() && !window->isMinimized(); }));
    EXPECT_FALSE(window->IsInTray());

    // The icon's menu is the other way back, behind the same prompt.
    window->showMinimized();
    ASSERT_TRUE(PumpUntil([&] { return window->IsInTray() && !window->isVisible(); }));
    QMenu* menu = window->TrayIcon()->contextMenu();
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[0]->text(), "Restore");
    EXPECT_EQ(menu->actions()[1]->text(), "Exit");
    menu->actions()[0]->trigger();
    ASSERT_TRUE(PumpUntil([&] { return window->isVisible() && !window->isMinimized(); }));
    EXPECT_FALSE(window->IsInTray());
    window.reset();
}

// The window runs as the program runs it: hiding into the tray must not end its run, only Exit.
TEST_F(TrayTest, HiddenMainWindowKeepsRunningUntilExit)
{
    ASSERT_TRUE(PumpUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 15000))
        << "trayer did not provide a tray";
    CTCPSessionMgr service(std::make_unique<test::TestModel>());
    CQuorvellineDlg window(service);
    bool sawHidden = false;
    bool restored = false;
    int step = 0;
    QTimer driver;
    driver.setInterval(20);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        if (step == 0 && window.isVisible()) {
            window.showMinimized();
            step = 1;
        } else if (step == 1 && window.IsInTray() && !window.isVisible()) {
            sawHidden = true;
            emit window.TrayIcon()->activated(QSystemTrayIcon::DoubleClick);  // no password set
            step = 2;
        } else if (step == 2 && window.isVisible() && !window.isMinimized()) {
            restored = true;
            window.accept();  // what Exit ends with
            step = 3;
        }
    });
    driver.start();
    // Bounded: a run that never ends is ended with a result the test refuses.
    QTimer::singleShot(20000, &window, [&] { window.done(12345); });
    CModalSeam::SetModalHook({});  // the real run, not the tests' answer
    const int result = CModalSeam::RunMain(window);
    driver.stop();
    EXPECT_TRUE(sawHidden);
    EXPECT_TRUE(restored);
    EXPECT_EQ(result, QDialog::Accepted);
}

}  // namespace
}  // namespace qv

// Starts its own X server and tray, and ends them whatever the tests did.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no display.
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    qv::test::ChildProcess server("/usr/bin/Xvfb",
                                  {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    if (!server.Started() || !server.CollectUntil([&] { return server.out.find('\n') != std::string::npos; }, 15000)) {
        std::fprintf(stderr, "Xvfb did not start: %s\n", server.err.c_str());
        return 1;
    }
    const std::string display = ":" + server.out.substr(0, server.out.find('\n'));
    setenv("DISPLAY", display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // No session bus: the tray is trayer's, on the X server, and the test stays off whatever
    // desktop session started it (libdbus would otherwise try to launch a bus of its own).
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    int result = 1;
    {
        qv::test::ChildProcess tray("/usr/bin/trayer",
                                    {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"});
        {
            QApplication application(argc, argv);
            QApplication::setQuitOnLastWindowClosed(false);
            qv::CreateSharedFont();
            result = RUN_ALL_TESTS();
        }
        tray.Signal(SIGTERM);
        tray.Finish(5000);
    }
    server.Signal(SIGTERM);
    server.Finish(5000);
    return result;
}
