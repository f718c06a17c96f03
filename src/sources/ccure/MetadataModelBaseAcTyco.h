// The metadata model of a CCure800 system: keeps the connection values, owns one connector per
// start of the source, and passes every block the connector delivers to the service.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "model/MetadataModelBase.h"
#include "model/SettingsPageRegistry.h"
#include "service/SettingsTable.h"
#include "sources/ccure/AcTycoConnector.h"
#include "sources/ccure/net/NetLibrary.h"

namespace qv {

class CMetadataModelBaseAcTyco : public CMetadataModelBase {
public:
    CMetadataModelBaseAcTyco();
    // Releases a connector that still exists first, so no block reaches a dying service; then
    // deletes the settings page.
    ~CMetadataModelBaseAcTyco() override;

    std::string GetSourceTypeName() override { return "Tyco"; }
    BlockClassifier GetBlockClassifier() const override;
    std::string GetApplicationName() override { return "Tyco(CCure800) Application"; }
    // Controller thread.
    bool OnInitialize() override;
    bool OnUninitialize() override;
    // Controller thread. Configures the connector with the values set at this moment and sends
    // the hello.
    bool OnStart() override;
    bool OnStop() override;
    // Controller thread (the supervision timer). One password check with the user name and
    // password set at this moment; false without a connector.
    bool Connect() override;
    bool Disconnect() override;
    // User-interface thread. The page registered for "Tyco", showing the current values, made once
    // and kept until the model goes; null when the user interface registered none (the bridge).
    QWidget* CreateSettingsPage(QWidget* parent) override;

    // The connection values, as the settings page and the bridge set them. Thread safe.
    void SetHostAddress(const std::string& value);
    std::string GetHostAddress();
    void SetDriver(const std::string& value);
    std::string GetDriver();
    void SetUserName(const std::string& value);
    std::string GetUserName();
    // The two secrets are kept in memory only: never stored with the settings, never logged.
    void SetApiPassword(const std::string& value);
    std::string GetApiPassword();
    void SetPassword(const std::string& value);
    std::string GetPassword();

    // At most this many records a second reach the service (0: no limit). Thread safe.
    void SetMaxEventsPerSecond(int32_t perSecond);
    int32_t GetMaxEventsPerSecond();

    // Host, driver, user name and the pace are kept with the settings, in the section and under
    // the keys of the settings table. An empty value (a key never saved) keeps the value as it is.
    bool GetSourceSettings(std::string& section, std::vector<SourceSetting>& settings) override;
    bool ApplySourceSettings(std::vector<SourceSetting> settings) override;

    // The client library the next connector uses (tests); the stand-in by default. Controller
    // thread, while no connector exists.
    void SetLibrary(net::INetLibrary* library) { m_pLibrary = library; }
    // The connector while the source runs (tests).
    CAcTycoConnector* GetConnector() { return m_pConnector.get(); }

private:
    std::mutex m_valuesLock;
    std::string m_strHostAddress;
    std::string m_strDriver = kTycoDriverName;
    std::string m_strUserName;
    std::string m_strApiPassword;
    std::string m_strPassword;
    int32_t m_nMaxEventsPerSecond = kTycoDefaultMaxEventsPerSecond;
    net::INetLibrary* m_pLibrary;
    std::unique_ptr<CAcTycoConnector> m_pConnector;
    COwnedSettingsPage m_settingsPage;
};

}  // namespace qv
