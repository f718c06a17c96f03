// The "Service Configuration" page: service state, port and limit, the application password,
// the list of subscribed clients, which follows the service's session notifications, the TLS
// listener and the MQTT publisher's state.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/DataStreamSession.h"
#include "service/ServiceFigures.h"
#include "ui/QtMessageTarget.h"
#include "ui/TabPageEx.h"

class QLineEdit;
class QTreeWidgetItem;

namespace Ui {
class NetworkPage;
}

namespace qv {

class CTCPSessionMgr;

class CNetworkPage : public CTabPageEx {
    Q_OBJECT
public:
    // Set (true) on the port or limit edit while its text would fail the check.
    static constexpr const char* kInvalidProperty = "invalid";

    // Takes port and limit from the service, registers for the session notifications and shows
    // the service's state and clients.
    CNetworkPage(CTCPSessionMgr& service, QWidget* parent);
    // Unregisters first, so no notification is posted to a page that is gone.
    ~CNetworkPage() override;

    bool CollectFields() override;
    // Blocks sent and bookings of the listed clients, as the service counts them, the TLS
    // listener's clients, and what the MQTT publisher does when a broker is set.
    void RefreshStatus() override;
    // Puts port and limit back from the service, then passes Cancel on.
    void OnCancel() override;

    // Operator commands.
    void OnStartService();
    void OnStopService();
    void OnDefault();
    void OnSetPassword();
    // Enter in an edit: port and limit as leaving them does, the passwords as Set Password.
    void OnEnterInField(QLineEdit* edit) override;
    void OnKillClient();
    void OnKillAllClients();
    // The operator left the port or limit edit (or pressed Enter in it): a valid new value becomes
    // the stored one at once and is written with the settings; anything else waits for the
    // checks of Start, Exit or a tab change.
    void OnFieldEdited();

    // Subscribed clients whose sessions are streaming: the ones that ending the service or the
    // program would drop. User-interface thread; takes the session lock.
    int ConnectedClients();

    int32_t GetPortField() const { return m_nPort; }
    int32_t GetMaxConnectionField() const { return m_nMaxConnection; }
    Ui::NetworkPage* Form() const { return m_pForm.get(); }

protected:
    bool event(QEvent* event) override;

private:
    void ShowFields();
    // False (message shown, field focused) when the edit does not hold an integer within bounds.
    bool CollectInteger(QLineEdit* edit, int32_t low, int32_t high, int32_t& value);
    // Marks the edit while its text would fail the check, with the check's message as its tip, so
    // that a bad value shows as it is typed rather than at Start.
    static void MarkField(QLineEdit* edit, int32_t low, int32_t high);
    void ShowRunning(bool running);
    void ShowCount();
    void ShowMqttState();
    // The TLS listener: its port, how many clients came over it and its certificate, or that
    // there is none and why. `details` is a snapshot of the sessions; null takes one when needed.
    void ShowTlsState(const std::vector<SessionDetail>* details);
    void SetUpClientList();
    void FillClientList();
    // Under the session lock: the session's row, at `index` until the list is sorted.
    void AddClientRow(int32_t index, const SessionDetail& detail);
    static void ShowClientFigures(QTreeWidgetItem& row, const SessionDetail& detail);
    // No row selected and none current.
    void ClearSelection();
    void OnSessionOpened(uint32_t number);
    void OnSessionClosed(uint32_t number);
    void OnSessionsCleared();

    CTCPSessionMgr& m_service;
    std::unique_ptr<Ui::NetworkPage> m_pForm;
    CQtMessageTarget m_target;
    int32_t m_nPort;
    int32_t m_nMaxConnection;
    std::string m_strPassword;
    std::string m_strConfirm;
    int m_nRowHeight = 0;
};

}  // namespace qv
