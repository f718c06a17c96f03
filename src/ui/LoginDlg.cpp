// The password prompt.
#include "ui/LoginDlg.h"

#include "ui/ModalSeam.h"
#include "ui/StringTable.h"
#include "ui/UiLook.h"
#include "ui_LoginDlg.h"

namespace qv {

CLoginDlg::CLoginDlg(const std::string& password, QWidget* parent)
    : QDialog(parent), m_pForm(std::make_unique<Ui::LoginDlg>()), m_strStored(password)
{
    m_pForm->setupUi(this);
    setWindowIcon(ApplicationIcon());
    StyleButton(m_pForm->okButton);
    StyleButton(m_pForm->cancelButton);
    connect(m_pForm->okButton, &QPushButton::clicked, this, &CLoginDlg::accept);
    connect(m_pForm->cancelButton, &QPushButton::clicked, this, &CLoginDlg::reject);
}

CLoginDlg::~CLoginDlg() = default;

void CLoginDlg::accept()
{
    m_strPassword = FromQt(m_pForm->passwordEdit->text());
    if (m_strPassword == m_strStored) {
        QDialog::accept();
        return;
    }
    CModalSeam::MessageBox(this, QString::fromLatin1(kTextPasswordIncorrect), QString::fromLatin1(kTextError),
                           QMessageBox::Critical);
}

}  // namespace qv
