// The main window.
#include "ui/QuorvellineDlg.h"

#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QShortcut>

#include "service/Messages.h"
#include "service/TCPSessionMgr.h"
#include "ui/AboutDlg.h"
#include "ui/LogPage.h"
#include "ui/LoginDlg.h"
#include "ui/ModalSeam.h"
#include "ui/NetworkPage.h"
#include "ui/StringTable.h"
#include "ui/TabCtrlEx.h"
#include "ui/UiLook.h"
#include "ui_QuorvellineDlg.h"

namespace qv {

CQuorvellineDlg::CQuorvellineDlg(CTCPSessionMgr& service, QWidget* parent)
    : QDialog(parent), m_service(service), m_pForm(std::make_unique<Ui::QuorvellineDlg>()), m_target(this)
{
    m_pForm->setupUi(this);
    setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint);
    StyleButton(m_pForm->exitButton);
    connect(m_pForm->exitButton, &QPushButton::clicked, this, &CQuorvellineDlg::Exit);

    // X desktops give a program no say in the window menu, so About sits in the window's own
    // context menu and on F1.
    auto* about = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(about, &QShortcut::activated, this, [this] { OnSysCommand(kAboutCommand); });

    // Ctrl+Tab walks the tabs as in any tabbed dialog (and lets scripts reach every page).
    auto* nextTab = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Tab), this);
    connect(nextTab, &QShortcut::activated, this, [this] {
        const int count = m_pForm->tabCtrl->GetItemCount();
        if (count > 0)
            m_pForm->tabCtrl->SetCurSel((m_pForm->tabCtrl->GetCurSel() + 1) % count);
    });
    auto* previousTab = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), this);
    connect(previousTab, &QShortcut::activated, this, [this] {
        const int count = m_pForm->tabCtrl->GetItemCount();
        if (count > 0)
            m_pForm->tabCtrl->SetCurSel((m_pForm->tabCtrl->GetCurSel() + count - 1) % count);
    });

    const std::string caption = m_service.GetApplicationName();
    if (!caption.empty())
        setWindowTitle(ToQt(caption));

    QFile marker(QDir::current().filePath(QString::fromLatin1(kMarkerFileName)));
    const bool showLog = marker.open(QIODevice::ReadOnly);
    marker.close();

    CTabCtrlEx* tabs = m_pForm->tabCtrl;
    connect(tabs, &CTabCtrlEx::okCommand, this, &CQuorvellineDlg::Exit);
    connect(tabs, &CTabCtrlEx::cancelCommand, this, &CQuorvellineDlg::Exit);
    m_pSourcePage = qobject_cast<CTabPageEx*>(m_service.CreateSettingsPage(this));
    uint32_t position = 0;
    if (m_pSourcePage != nullptr) {
        m_pSourcePage->AttachService(m_service);
        tabs->AddPage(QString::fromLatin1(kTextSourceTab), position++, m_pSourcePage);
    }
    m_pNetworkPage = std::make_unique<CNetworkPage>(m_service, this);
    tabs->AddPage(QString::fromLatin1(kTextServiceTab), position++, m_pNetworkPage.get());
    if (showLog) {
        m_pLogPage = std::make_unique<CLogPage>(this);
        tabs->AddPage(QString::fromLatin1(kTextLogTab), position++, m_pLogPage.get());
    }

    setWindowIcon(ApplicationIcon());

    // Made with the window, so that its Exit can be reached (and tested) before the first hide.
    m_pTrayMenu = std::make_unique<QMenu>();
    m_pTrayMenu->addAction(QString::fromLatin1(kTextTrayRestore), this, &CQuorvellineDlg::RestoreFromTray);
    m_pTrayMenu->addAction(QString::fromLatin1(kTextTrayExit), this, &CQuorvellineDlg::ExitFromTray);

    m_timer.setInterval(kSupervisionMs);
    connect(&m_timer, &QTimer::timeout, this, [this] { OnTimer(kSupervisionTimerId); });
    m_timer.start();

    m_service.m_pMainWnd.Set(&m_target);
}

CQuorvellineDlg::~CQuorvellineDlg()
{
    m_timer.stop();
    m_service.m_pMainWnd.Set(nullptr);
    if (m_pTrayIcon)
        m_pTrayIcon->hide();
}

CTabCtrlEx* CQuorvellineDlg::TabCtrl() const
{
    return m_pForm->tabCtrl;
}

void CQuorvellineDlg::Exit()
{
    // Ending the program drops every subscriber; a stray Enter or Escape must not do that unasked.
    if (const int clients = m_pNetworkPage->ConnectedClients(); clients > 0) {
        const QString text =
            clients == 1 ? QString::fromLatin1(kTextExitOneClient) : QString::fromLatin1(kTextExitClients).arg(clients);
        if (!CModalSeam::Ask(this, text, QString::fromLatin1(kTextWarning)))
            return;
    }
    // A failed check has shown its message; the exit goes on with what was collected before.
    m_pNetworkPage->CollectFields();
    if (m_pSourcePage != nullptr)
        m_pSourcePage->CollectFields();
    m_service.m_nMaxConnection = m_pNetworkPage->GetMaxConnectionField();
    m_service.SetPort(m_pNetworkPage->GetPortField());
    QDialog::done(QDialog::Accepted);
}

void CQuorvellineDlg::ExitFromTray()
{
    if (!m_service.m_strPassword.empty()) {
        CLoginDlg login(m_service.m_strPassword);
        if (CModalSeam::RunModal(login) != QDialog::Accepted)
            return;
    }
    Exit();
}

QString CQuorvellineDlg::TrayToolTip()
{
    const QString state = m_service.IsRunning()
                              ? QStringLiteral("Service running on port %1").arg(m_service.GetListeningPort())
                              : QStringLiteral("Service stopped");
    const int clients = m_pNetworkPage->ConnectedClients();
    const QString count =
        clients == 1 ? QStringLiteral("1 client connected") : QStringLiteral("%1 clients connected").arg(clients);
    return QString::fromLatin1(kTextTrayTip) + QLatin1Char('\n') + state + QLatin1Char('\n') + count;
}

void CQuorvellineDlg::OnTimer(int timerId)
{
    if (timerId != kSupervisionTimerId)
        return;
    if (m_pTrayIcon)
        m_pTrayIcon->setToolTip(TrayToolTip());
    if (m_service.GetSourceStatus() == kSourceWaiting)
        m_service.Connect();
    else if (m_service.GetSourceStatus() == kSourceTimedOut)
        m_service.StopSource();
    RefreshPages();
}

void CQuorvellineDlg::RefreshPages()
{
    CTabCtrlEx* tabs = m_pForm->tabCtrl;
    for (int i = 0; i < tabs->GetItemCount(); ++i) {
        if (CTabPageEx* page = tabs->GetPage(i))
            page->RefreshStatus();
    }
}

void CQuorvellineDlg::OnSysCommand(int command)
{
    if ((command & ~0xF) != kAboutCommand)
        return;
    CAboutDlg about(this);
    CModalSeam::RunModal(about);
}

void CQuorvellineDlg::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    menu.addAction(QString::fromLatin1(kTextAboutBox), this, [this] { OnSysCommand(kAboutCommand); });
    menu.exec(event->globalPos());
}

bool CQuorvellineDlg::event(QEvent* event)
{
    if (event->type() != CPostedMessageEvent::kType)
        return QDialog::event(event);
    auto* posted = static_cast<CPostedMessageEvent*>(event);
    // Ours from here on, and freed on every path.
    const std::unique_ptr<char[]> text = posted->TakeText();
    if (m_pLogPage == nullptr || text == nullptr)
        return true;
    if (posted->Message() == WM_DATA_SENT) {
        SessionInfo info;
        const auto number = static_cast<uint32_t>(posted->LParam());
        std::string address;
        if (number != 0 && m_service.FindSessionInfo(number, info))
            address = info.strAddress;
        m_pLogPage->AddSentData(text.get(), address);
    } else if (posted->Message() == WM_CALLBACK_DATA) {
        m_pLogPage->AddCallbackData(text.get());
    } else if (posted->Message() == WM_SERVICE_NOTE) {
        m_pLogPage->AddServiceNote(text.get());
    }
    return true;
}

void CQuorvellineDlg::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMinimized())
        HideToTray();
}

void CQuorvellineDlg::HideToTray()
{
    // Hidden without a tray, the window could never come back: it then stays minimised.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    if (!m_pTrayIcon) {
        m_pTrayIcon = std::make_unique<QSystemTrayIcon>();
        connect(m_pTrayIcon.get(), &QSystemTrayIcon::activated, this, &CQuorvellineDlg::OnTrayActivated);
        // Trays that speak the desktop bus protocol report a click but never a double click:
        // there the menu is the only way back.
        m_pTrayIcon->setContextMenu(m_pTrayMenu.get());
    }
    m_pTrayIcon->setToolTip(TrayToolTip());
    m_pTrayIcon->setIcon(QIcon(ApplicationIcon().pixmap(16, 16)));
    m_pTrayIcon->show();
    // Not inside the state change itself: the window system is still delivering it.
    QTimer::singleShot(0, this, [this] {
        if (IsInTray())
            hide();
    });
}

void CQuorvellineDlg::OnTrayActivated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::DoubleClick)
        RestoreFromTray();
}

void CQuorvellineDlg::RestoreFromTray()
{
    if (!IsInTray())
        return;
    if (!m_service.m_strPassword.empty()) {
        CLoginDlg login(m_service.m_strPassword);
        if (CModalSeam::RunModal(login) != QDialog::Accepted)
            return;
    }
    m_pTrayIcon->hide();
    showNormal();
    raise();
    activateWindow();
}

}  // namespace qv
