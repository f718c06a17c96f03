// The application password prompt: at start-up, and before the window comes back from the tray.
#pragma once

#include <QDialog>
#include <memory>
#include <string>

namespace Ui {
class LoginDlg;
}

namespace qv {

class CLoginDlg : public QDialog {
    Q_OBJECT
public:
    // `password` is the stored application password the typed text must equal.
    CLoginDlg(const std::string& password, QWidget* parent = nullptr);
    ~CLoginDlg() override;

    // OK: accepted only when the typed text equals the password, exactly; otherwise the error is
    // shown and the prompt stays open with the typed text.
    void accept() override;

    Ui::LoginDlg* Form() const { return m_pForm.get(); }

private:
    std::unique_ptr<Ui::LoginDlg> m_pForm;
    std::string m_strStored;
    std::string m_strPassword;  // what was typed
};

}  // namespace qv
