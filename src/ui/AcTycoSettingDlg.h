// The CCure source page: the connection values and the one command that starts the source.
#pragma once

#include <memory>
#include <string>

#include "ui/TabPageEx.h"

namespace Ui {
class AcTycoSettingDlg;
}

namespace qv {

class CMetadataModelBaseAcTyco;

class CAcTycoSettingDlg : public CTabPageEx {
    Q_OBJECT
public:
    // The model owns the page and gives it its values with SetConnectionValues.
    CAcTycoSettingDlg(CMetadataModelBaseAcTyco& model, QWidget* parent);
    ~CAcTycoSettingDlg() override;

    // Makes the CCure model's page come from here. User-interface thread, at start-up.
    static void Register();

    // User-interface thread. The fields and the edits take the values, in this order.
    void SetConnectionValues(const std::string& hostAddress, const std::string& apiPassword,
                             const std::string& userName, const std::string& password);
    bool CollectFields() override;
    // The source's state and why (a refused log-in, a host that cannot be reached or is being
    // tried again) and its figures, as the service counts them, in the one status box; lets
    // Connect be pressed again once the source has stopped. The window's tick runs it.
    void RefreshStatus() override;
    void AttachService(CTCPSessionMgr& service) override;

    // Operator command.
    void OnConnect();
    // Enter presses Connect while it can be pressed, as a dialog's default button does.
    void OnOK() override;
    // Enter in any of the four edits connects with what was typed, while Connect can be pressed.
    void OnEnterInField(QLineEdit* edit) override;

    const std::string& GetHostAddressField() const { return m_strHostAddress; }
    const std::string& GetUserNameField() const { return m_strUserName; }
    Ui::AcTycoSettingDlg* Form() const { return m_pForm.get(); }

private:
    void ShowFields();

    CMetadataModelBaseAcTyco& m_model;
    CTCPSessionMgr* m_pService = nullptr;
    std::unique_ptr<Ui::AcTycoSettingDlg> m_pForm;
    std::string m_strHostAddress;
    std::string m_strApiPassword;
    std::string m_strUserName;
    std::string m_strPassword;
};

}  // namespace qv
