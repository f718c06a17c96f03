// The Soyal source page.
#include "ui/AcSoyalSettingDlg.h"

#include <QStyle>

#include "model/SettingsPageRegistry.h"
#include "service/TCPSessionMgr.h"
#include "sources/soyal/MetadataModelBaseAcSoyal.h"
#include "ui/BrowseForFolderDlg.h"
#include "ui/SettingsWriter.h"
#include "ui/SourceStatusBox.h"
#include "ui/StringTable.h"
#include "ui/UiLook.h"
#include "ui_AcSoyalSettingDlg.h"

namespace qv {
namespace {

QWidget* CreatePage(CMetadataModelBase& model, QWidget* parent)
{
    auto* soyal = dynamic_cast<CMetadataModelBaseAcSoyal*>(&model);
    return soyal != nullptr ? new CAcSoyalSettingDlg(*soyal, parent) : nullptr;
}

void DeletePage(QWidget* page)
{
    delete page;
}

}  // namespace

CAcSoyalSettingDlg::CAcSoyalSettingDlg(CMetadataModelBaseAcSoyal& model, QWidget* parent)
    : CTabPageEx(parent), m_model(model), m_pForm(std::make_unique<Ui::AcSoyalSettingDlg>()),
      m_strFolder(model.GetFolder())
{
    m_pForm->setupUi(this);
    FitEditTo(m_pForm->folderEdit, QString::fromLatin1(kDefaultSoyalFolder));
    m_pForm->browseButton->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    // These two keep the page's own font; "Stop" keeps the plain look.
    StyleButton(m_pForm->startButton, false);
    StyleButton(m_pForm->browseButton, false);
    ShowReading(false);
    ShowFields();
    RefreshStatus();
    connect(m_pForm->startButton, &QPushButton::clicked, this, &CAcSoyalSettingDlg::OnStartReadLog);
    connect(m_pForm->stopButton, &QPushButton::clicked, this, &CAcSoyalSettingDlg::OnStop);
    connect(m_pForm->browseButton, &QPushButton::clicked, this, &CAcSoyalSettingDlg::OnBrowse);
}

CAcSoyalSettingDlg::~CAcSoyalSettingDlg() = default;

void CAcSoyalSettingDlg::Register()
{
    RegisterSettingsPage("Soyal", SettingsPageFactory{&CreatePage, &DeletePage});
}

bool CAcSoyalSettingDlg::CollectFields()
{
    m_strFolder = FromQt(m_pForm->folderEdit->text());
    return true;
}

void CAcSoyalSettingDlg::OnEnterInField(QLineEdit* edit)
{
    if (edit == m_pForm->folderEdit && m_pForm->startButton->isEnabled())
        OnStartReadLog();
}

void CAcSoyalSettingDlg::AttachService(CTCPSessionMgr& service)
{
    m_pService = &service;
    RefreshStatus();
}

void CAcSoyalSettingDlg::RefreshStatus()
{
    CTCPSessionMgr* service = m_pService;
    if (service != nullptr)
        m_pForm->statusGroup->Show(service->GetSourceState(), service->GetSourceFigures());
}

void CAcSoyalSettingDlg::ShowFields()
{
    m_pForm->folderEdit->setText(ToQt(m_strFolder));
}

void CAcSoyalSettingDlg::ShowReading(bool reading)
{
    m_pForm->startButton->setEnabled(!reading);
    m_pForm->browseButton->setEnabled(!reading);
    m_pForm->folderEdit->setEnabled(!reading);
    m_pForm->stopButton->setEnabled(reading);
}

void CAcSoyalSettingDlg::OnStartReadLog()
{
    CollectFields();
    CTCPSessionMgr* service = m_pService;
    if (service != nullptr && service->GetSourceStatus() == kSourceStopped) {
        // The model's start takes the folder from here.
        m_model.SetFolder(m_strFolder);
        // A source that did not start stays startable: Stop could never undo a start that
        // left the status at stopped.
        if (service->StartSource())
            ShowReading(true);
        WriteSettingsNow(*service, this);
    }
    ShowFields();
    RefreshStatus();
}

void CAcSoyalSettingDlg::OnStop()
{
    CollectFields();
    CTCPSessionMgr* service = m_pService;
    if (service != nullptr && service->GetSourceStatus() != kSourceStopped) {
        service->Disconnect();
        service->StopSource();
        ShowReading(false);
    }
    ShowFields();
    RefreshStatus();
}

void CAcSoyalSettingDlg::OnBrowse()
{
    // The chooser opens on the folder last collected, not on what the edit shows now.
    CBrowseForFolderDlg chooser(this, CBrowseForFolderDlg::kHideNewFolderButton,
                                QString::fromLatin1(kTextChooseSoyalFolder), ToQt(m_strFolder));
    if (chooser.DoModal() != CBrowseForFolderDlg::kChosen)
        return;
    m_strFolder = FromQt(chooser.GetFolderPath());
    ShowFields();
}

}  // namespace qv
