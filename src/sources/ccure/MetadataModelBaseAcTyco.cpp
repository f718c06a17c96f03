// The CCure model: connector lifecycle, connection values and the path of a block to the service.
#include "sources/ccure/MetadataModelBaseAcTyco.h"

#include "sources/ccure/AcTycoBlocks.h"

#include <cstdint>

#include "sources/ccure/net/NetClient.h"

namespace qv {

CMetadataModelBaseAcTyco::CMetadataModelBaseAcTyco() : m_pLibrary(&net::CNetClient::Instance()) {}

CMetadataModelBaseAcTyco::~CMetadataModelBaseAcTyco()
{
    EndCommandLoop();
    m_pConnector.reset();
    m_settingsPage.Reset();
}

QWidget* CMetadataModelBaseAcTyco::CreateSettingsPage(QWidget* parent)
{
    return m_settingsPage.Get(*this, GetSourceTypeName(), parent);
}

bool CMetadataModelBaseAcTyco::OnInitialize()
{
    if (m_pLibrary == nullptr)
        return false;
    m_pConnector = std::make_unique<CAcTycoConnector>(GetService(), *m_pLibrary);
    m_pConnector->SetCallback(&ForwardRecord, static_cast<CMetadataModelBase*>(this));
    m_pConnector->SetFigures(&GetFigures());
    return true;
}

bool CMetadataModelBaseAcTyco::OnUninitialize()
{
    m_pConnector.reset();  // stops its worker and ends the library's use
    return true;
}

bool CMetadataModelBaseAcTyco::OnStart()
{
    if (!m_pConnector)
        return false;
    std::string host, driver, apiPassword, userName, password;
    {
        std::lock_guard<std::mutex> guard(m_valuesLock);
        host = m_strHostAddress;
        // "CCDRVR" unless the settings name another driver: sites that renamed theirs can say so.
        driver = m_strDriver;
        apiPassword = m_strApiPassword;
        userName = m_strUserName;
        password = m_strPassword;
        m_pConnector->SetMaxEventsPerSecond(m_nMaxEventsPerSecond);
    }
    m_pConnector->Configure(host, driver, 1, apiPassword);
    m_pConnector->SetCredentials(userName, password, 0);
    GetFigures().Reset();
    m_pConnector->LogIn();
    m_pConnector->StartWorker();
    return true;
}

bool CMetadataModelBaseAcTyco::OnStop()
{
    if (m_pConnector)
        m_pConnector->Shutdown();
    return true;
}

bool CMetadataModelBaseAcTyco::Connect()
{
    if (!m_pConnector)
        return false;
    {
        std::lock_guard<std::mutex> guard(m_valuesLock);
        m_pConnector->SetCredentials(m_strUserName, m_strPassword, 0);
    }
    return m_pConnector->TryLogin();
}

bool CMetadataModelBaseAcTyco::Disconnect()
{
    return m_pConnector ? m_pConnector->LogOutUser() : false;
}

#define QV_VALUE_ACCESSORS(Name, member)                                                                               \
    void CMetadataModelBaseAcTyco::Set##Name(const std::string& value)                                                 \
    {                                                                                                                  \
        std::lock_guard<std::mutex> guard(m_valuesLock);                                                               \
        member = value;                                                                                                \
    }                                                                                                                  \
    std::string CMetadataModelBaseAcTyco::Get##Name()                                                                  \
    {                                                                                                                  \
        std::lock_guard<std::mutex> guard(m_valuesLock);                                                               \
        return member;                                                                                                 \
    }

QV_VALUE_ACCESSORS(HostAddress, m_strHostAddress)
QV_VALUE_ACCESSORS(Driver, m_strDriver)
QV_VALUE_ACCESSORS(UserName, m_strUserName)
QV_VALUE_ACCESSORS(ApiPassword, m_strApiPassword)
QV_VALUE_ACCESSORS(Password, m_strPassword)

#undef QV_VALUE_ACCESSORS

void CMetadataModelBaseAcTyco::SetMaxEventsPerSecond(int32_t perSecond)
{
    std::lock_guard<std::mutex> guard(m_valuesLock);
    m_nMaxEventsPerSecond = perSecond;
}

int32_t CMetadataModelBaseAcTyco::GetMaxEventsPerSecond()
{
    std::lock_guard<std::mutex> guard(m_valuesLock);
    return m_nMaxEventsPerSecond;
}

bool CMetadataModelBaseAcTyco::GetSourceSettings(std::string& section, std::vector<SourceSetting>& settings)
{
    std::lock_guard<std::mutex> guard(m_valuesLock);
    section = kTycoSection;
    settings = {SourceSetting{kTycoHostKey, m_strHostAddress}, SourceSetting{kTycoDriverKey, m_strDriver},
                SourceSetting{kTycoUserNameKey, m_strUserName},
                SourceSetting{kMaxEventsPerSecondKey, std::to_string(m_nMaxEventsPerSecond)}};
    return true;
}

bool CMetadataModelBaseAcTyco::ApplySourceSettings(std::vector<SourceSetting> settings)
{
    std::lock_guard<std::mutex> guard(m_valuesLock);
    for (const SourceSetting& setting : settings) {
        if (setting.strValue.empty())
            continue;
        if (setting.strKey == kTycoHostKey)
            m_strHostAddress = setting.strValue;
        else if (setting.strKey == kTycoDriverKey)
            m_strDriver = setting.strValue;
        else if (setting.strKey == kTycoUserNameKey)
            m_strUserName = setting.strValue;
        else if (setting.strKey == kMaxEventsPerSecondKey)
            ReadSettingNumber(setting.strValue, 0, INT32_MAX, m_nMaxEventsPerSecond);
    }
    return true;
}

BlockClassifier CMetadataModelBaseAcTyco::GetBlockClassifier() const
{
    // CCure blocks carry no code.
    return [](const std::string& block, EventClass& eventClass, int32_t& code) {
        eventClass = ClassifyTycoBlock(block);
        code = -1;
    };
}

}  // namespace qv
