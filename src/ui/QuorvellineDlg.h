// The main window: the tabs, Exit, the tray, the About box, the one-second source supervision
// and the service's data notifications for the Log page.
#pragma once

#include <QDialog>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <memory>

#include "ui/QtMessageTarget.h"

namespace Ui {
class QuorvellineDlg;
}

namespace qv {

class CTCPSessionMgr;
class CTabCtrlEx;
class CTabPageEx;
class CNetworkPage;
class CLogPage;

class CQuorvellineDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kSupervisionTimerId = 2003;
    static constexpr int kSupervisionMs = 1000;
    static constexpr int kAboutCommand = 16;

    explicit CQuorvellineDlg(CTCPSessionMgr& service, QWidget* parent = nullptr);
    // Stops the timer and unregisters before anything goes, so nothing is posted to it after.
    ~CQuorvellineDlg() override;

    // Collects the pages, copies port and limit into the service and closes with OK. Enter,
    // Escape, the close box, the tray's Exit and the pages' OK and Cancel all come here. While
    // clients are connected the operator is asked first, since they would all be dropped; No
    // leaves everything as it was.
    void Exit();
    // The tray menu's Exit: behind the password prompt when a password is set (the hidden window
    // is), then Exit.
    void ExitFromTray();
    void accept() override { Exit(); }
    void reject() override { Exit(); }

    // The supervision tick, which also has the pages show the figures again; other timer
    // identities are ignored.
    void OnTimer(int timerId);
    // A system-menu command; About for kAboutCommand, nothing else is ours.
    void OnSysCommand(int command);
    // Minimise: into the tray when the desktop has one.
    void HideToTray();
    void RestoreFromTray();
    bool IsInTray() const { return m_pTrayIcon != nullptr && m_pTrayIcon->isVisible(); }
    QSystemTrayIcon* TrayIcon() const { return m_pTrayIcon.get(); }
    // Restore and Exit; the tray icon shows it, and it exists with the window.
    QMenu* TrayMenu() const { return m_pTrayMenu.get(); }
    // "Quorvelin", then the service's state and the number of connected clients, one a line.
    QString TrayToolTip();

    CTabCtrlEx* TabCtrl() const;
    CNetworkPage* NetworkPage() const { return m_pNetworkPage.get(); }
    CLogPage* LogPage() const { return m_pLogPage.get(); }
    CTabPageEx* SourcePage() const { return m_pSourcePage; }

protected:
    bool event(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void RefreshPages();
    void OnTrayActivated(QSystemTrayIcon::ActivationReason reason);

    CTCPSessionMgr& m_service;
    std::unique_ptr<Ui::QuorvellineDlg> m_pForm;
    CTabPageEx* m_pSourcePage = nullptr;  // the model's
    std::unique_ptr<CNetworkPage> m_pNetworkPage;
    std::unique_ptr<CLogPage> m_pLogPage;
    QTimer m_timer;
    std::unique_ptr<QMenu> m_pTrayMenu;  // declared first: the icon that shows it goes first
    std::unique_ptr<QSystemTrayIcon> m_pTrayIcon;
    CQtMessageTarget m_target;
};

}  // namespace qv
