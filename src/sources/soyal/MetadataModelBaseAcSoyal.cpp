// The Soyal model: reader lifecycle and the path of a block to the service.
#include "sources/soyal/MetadataModelBaseAcSoyal.h"

#include "sources/soyal/AcSoyalBlocks.h"

#include <cstdio>

namespace qv {

CMetadataModelBaseAcSoyal::CMetadataModelBaseAcSoyal() = default;

CMetadataModelBaseAcSoyal::~CMetadataModelBaseAcSoyal()
{
    EndCommandLoop();
    // The reader goes first, so no block reaches a service that is being destroyed.
    m_pReader.reset();
    m_settingsPage.Reset();
}

QWidget* CMetadataModelBaseAcSoyal::CreateSettingsPage(QWidget* parent)
{
    return m_settingsPage.Get(*this, GetSourceTypeName(), parent);
}

bool CMetadataModelBaseAcSoyal::OnInitialize()
{
    m_pReader = std::make_unique<CAcSoyalConnector>(GetService());
    m_pReader->SetCallback(&ForwardRecord, static_cast<CMetadataModelBase*>(this));
    m_pReader->SetBatchCallback(&ForwardRecords, static_cast<CMetadataModelBase*>(this));
    m_pReader->SetFigures(&GetFigures());
    return true;
}

bool CMetadataModelBaseAcSoyal::OnUninitialize()
{
    m_pReader.reset();  // stops it and drops what it had not delivered
    return true;
}

bool CMetadataModelBaseAcSoyal::OnStart()
{
    if (!m_pReader)
        return false;
    m_pReader->SetFolder(m_strFolder);
    m_pReader->SetPace(m_nMaxEventsPerSecond, m_nPollIntervalMs);
    IReadPositionStore* store = nullptr;
    if (m_bResumeAfterRestart) {
        // The service's journal, while it works, commits the position with the records before
        // it, so a restart gives records read again the numbers they had; the file is for a
        // service without one. A position kept in the file before the journal was on still
        // counts the first time.
        ISourceHost* service = GetService();
        IReadPositionStore* committed = service != nullptr ? service->GetCommittedPositionStore() : nullptr;
        const bool journal = committed != nullptr;
        store = m_pPositionStore != nullptr ? m_pPositionStore : journal ? committed : &PositionFile();
        std::string position = store->LoadPosition();
        if (position.empty() && journal && m_pPositionStore == nullptr)
            position = PositionFile().LoadPosition();
        m_pReader->ResumeFrom(position);
    }
    m_pReader->SetPositionStore(store);
    GetFigures().Reset();
    m_pReader->StartReading();
    return true;
}

CFileReadPositionStore& CMetadataModelBaseAcSoyal::PositionFile()
{
    if (!m_pPositionFile) {
        ISourceHost* service = GetService();
        const std::string folder = service != nullptr ? service->GetAppFolder() : std::string();
        const std::string path = folder.empty() ? kSoyalPositionFileName : folder + "/" + kSoyalPositionFileName;
        m_pPositionFile = std::make_unique<CFileReadPositionStore>(path, [service](const std::string& text) {
            // Without this file a restart would start from its own moment: loud, on both paths.
            std::fprintf(stderr, "Soyal reader: error: %s\n", text.c_str());
            if (service != nullptr)
                service->AddLog(FormatLocalTime(GetLocalTime(), kTimeFormat) + text);
        });
    }
    return *m_pPositionFile;
}

bool CMetadataModelBaseAcSoyal::OnStop()
{
    if (m_pReader)
        m_pReader->StopReading();
    return true;
}

bool CMetadataModelBaseAcSoyal::GetSourceSettings(std::string& section, std::vector<SourceSetting>& settings)
{
    section = kSoyalSection;
    settings = {SourceSetting{kSoyalFolderKey, m_strFolder},
                SourceSetting{kMaxEventsPerSecondKey, std::to_string(m_nMaxEventsPerSecond)},
                SourceSetting{kSoyalPollIntervalKey, std::to_string(m_nPollIntervalMs)},
                SourceSetting{kSoyalResumeKey, m_bResumeAfterRestart ? "1" : "0"}};
    return true;
}

bool CMetadataModelBaseAcSoyal::ApplySourceSettings(std::vector<SourceSetting> settings)
{
    for (const SourceSetting& setting : settings) {
        if (setting.strKey == kSoyalFolderKey && !setting.strValue.empty())
            m_strFolder = setting.strValue;
        else if (setting.strKey == kMaxEventsPerSecondKey)
            ReadSettingNumber(setting.strValue, 0, kSoyalMaxEventsPerSecondLimit, m_nMaxEventsPerSecond);
        else if (setting.strKey == kSoyalPollIntervalKey)
            ReadSettingNumber(setting.strValue, kSoyalMinPollIntervalMs, kSoyalMaxPollIntervalMs, m_nPollIntervalMs);
        else if (setting.strKey == kSoyalResumeKey) {
            int32_t on = m_bResumeAfterRestart ? 1 : 0;
            ReadSettingNumber(setting.strValue, 0, 1, on);
            m_bResumeAfterRestart = on == 1;
        }
    }
    return true;
}

BlockClassifier CMetadataModelBaseAcSoyal::GetBlockClassifier() const
{
    return &ClassifySoyalBlock;
}

}  // namespace qv
