// The CCure source page.
#include "ui/AcTycoSettingDlg.h"

#include "model/SettingsPageRegistry.h"
#include "service/TCPSessionMgr.h"
#include "sources/ccure/MetadataModelBaseAcTyco.h"
#include "ui/SettingsWriter.h"
#include "ui/SourceStatusBox.h"
#include "ui/UiLook.h"
#include "ui_AcTycoSettingDlg.h"

namespace qv {
namespace {

// An address with its port; a host name may be longer and then scrolls.
constexpr const char* kWidestHost = "255.255.255.255:65535";

QWidget* CreatePage(CMetadataModelBase& model, QWidget* parent)
{
    auto* tyco = dynamic_cast<CMetadataModelBaseAcTyco*>(&model);
    if (tyco == nullptr)
        return nullptr;
    auto* page = new CAcTycoSettingDlg(*tyco, parent);
    // The secrets are in memory only, so after a restart they come back empty.
    page->SetConnectionValues(tyco->GetHostAddress(), tyco->GetApiPassword(), tyco->GetUserName(), tyco->GetPassword());
    return page;
}

void DeletePage(QWidget* page)
{
    delete page;
}

}  // namespace

CAcTycoSettingDlg::CAcTycoSettingDlg(CMetadataModelBaseAcTyco& model, QWidget* parent)
    : CTabPageEx(parent), m_model(model), m_pForm(std::make_unique<Ui::AcTycoSettingDlg>())
{
    m_pForm->setupUi(this);
    FitEditTo(m_pForm->hostEdit, QString::fromLatin1(kWidestHost));
    for (QLineEdit* edit : {m_pForm->apiPasswordEdit, m_pForm->userNameEdit, m_pForm->passwordEdit})
        FitEditTo(edit, QString::fromLatin1(kWidestText));
    StyleButton(m_pForm->connectButton);
    ShowFields();
    RefreshStatus();
    connect(m_pForm->connectButton, &QPushButton::clicked, this, &CAcTycoSettingDlg::OnConnect);
}

CAcTycoSettingDlg::~CAcTycoSettingDlg() = default;

void CAcTycoSettingDlg::Register()
{
    RegisterSettingsPage("Tyco", SettingsPageFactory{&CreatePage, &DeletePage});
}

void CAcTycoSettingDlg::SetConnectionValues(const std::string& hostAddress, const std::string& apiPassword,
                                            const std::string& userName, const std::string& password)
{
    m_strHostAddress = hostAddress;
    m_strApiPassword = apiPassword;
    m_strUserName = userName;
    m_strPassword = password;
    ShowFields();
}

bool CAcTycoSettingDlg::CollectFields()
{
    m_strHostAddress = FromQt(m_pForm->hostEdit->text());
    m_strApiPassword = FromQt(m_pForm->apiPasswordEdit->text());
    m_strUserName = FromQt(m_pForm->userNameEdit->text());
    m_strPassword = FromQt(m_pForm->passwordEdit->text());
    return true;
}

void CAcTycoSettingDlg::AttachService(CTCPSessionMgr& service)
{
    m_pService = &service;
    RefreshStatus();
}

void CAcTycoSettingDlg::RefreshStatus()
{
    CTCPSessionMgr* service = m_pService;
    if (service == nullptr)
        return;
    if (service->GetSourceStatus() == kSourceStopped)
        m_pForm->connectButton->setEnabled(true);
    m_pForm->statusGroup->Show(service->GetSourceState(), service->GetSourceFigures());
}

void CAcTycoSettingDlg::ShowFields()
{
    m_pForm->hostEdit->setText(ToQt(m_strHostAddress));
    m_pForm->apiPasswordEdit->setText(ToQt(m_strApiPassword));
    m_pForm->userNameEdit->setText(ToQt(m_strUserName));
    m_pForm->passwordEdit->setText(ToQt(m_strPassword));
}

void CAcTycoSettingDlg::OnConnect()
{
    CollectFields();
    CTCPSessionMgr* service = m_pService;
    if (service != nullptr && service->GetSourceStatus() == kSourceStopped) {
        // The model's start and its later password checks use what was typed here.
        m_model.SetHostAddress(m_strHostAddress);
        m_model.SetApiPassword(m_strApiPassword);
        m_model.SetUserName(m_strUserName);
        m_model.SetPassword(m_strPassword);
        // Disabled while the source runs; once it has stopped (a refused log-in, a host that
        // cannot be reached) Connect is offered again. A source that did not start stays
        // startable, or it could never be started again.
        if (service->StartSource())
            m_pForm->connectButton->setEnabled(false);
        WriteSettingsNow(*service, this);
    }
    ShowFields();
    RefreshStatus();
}

void CAcTycoSettingDlg::OnOK()
{
    if (m_pForm->connectButton->isEnabled())
        OnConnect();
    else
        CTabPageEx::OnOK();
}

void CAcTycoSettingDlg::OnEnterInField(QLineEdit*)
{
    if (m_pForm->connectButton->isEnabled())
        OnConnect();
}

}  // namespace qv
