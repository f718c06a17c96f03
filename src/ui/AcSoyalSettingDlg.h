// The Soyal source page: the 701 Server folder, its chooser, and starting and stopping the reader.
#pragma once

#include <memory>
#include <string>

#include "ui/TabPageEx.h"

namespace Ui {
class AcSoyalSettingDlg;
}

namespace qv {

class CMetadataModelBaseAcSoyal;
class CTCPSessionMgr;

class CAcSoyalSettingDlg : public CTabPageEx {
    Q_OBJECT
public:
    // Shows the model's folder; the model owns the page.
    CAcSoyalSettingDlg(CMetadataModelBaseAcSoyal& model, QWidget* parent);
    ~CAcSoyalSettingDlg() override;

    // Makes the Soyal model's page come from here. User-interface thread, at start-up.
    static void Register();

    bool CollectFields() override;
    // Enter in the folder edit reads the typed folder, as "Start Read Log" would.
    void OnEnterInField(QLineEdit* edit) override;
    // The source's state and figures, as the service counts them.
    void RefreshStatus() override;
    void AttachService(CTCPSessionMgr& service) override;

    // Operator commands.
    void OnStartReadLog();
    void OnStop();
    void OnBrowse();

    const std::string& GetFolderField() const { return m_strFolder; }
    Ui::AcSoyalSettingDlg* Form() const { return m_pForm.get(); }

private:
    void ShowFields();
    void ShowReading(bool reading);

    CMetadataModelBaseAcSoyal& m_model;
    CTCPSessionMgr* m_pService = nullptr;
    std::unique_ptr<Ui::AcSoyalSettingDlg> m_pForm;
    std::string m_strFolder;
};

}  // namespace qv
