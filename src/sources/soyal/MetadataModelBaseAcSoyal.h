// The metadata model of a Soyal 701 Server installation: owns the day-file reader while reading
// is on and passes every block it delivers to the service.
#pragma once

#include <memory>
#include <string>

#include "model/MetadataModelBase.h"
#include "model/SettingsPageRegistry.h"
#include "sources/soyal/AcSoyalConnector.h"

namespace qv {

// Where 701 Server keeps its day files unless the operator says otherwise.
inline constexpr const char* kDefaultSoyalFolder = "C:\\Program Files\\701Server";

class CMetadataModelBaseAcSoyal : public CMetadataModelBase {
public:
    CMetadataModelBaseAcSoyal();
    // Stops and deletes a reader that still exists before anything else goes.
    ~CMetadataModelBaseAcSoyal() override;

    std::string GetSourceTypeName() override { return "Soyal"; }
    std::string GetApplicationName() override { return "Soyal Application"; }
    bool OnInitialize() override;
    bool OnUninitialize() override;
    bool OnStart() override;
    bool OnStop() override;
    bool Connect() override { return true; }
    bool Disconnect() override { return true; }
    // User-interface thread. The page registered for "Soyal", made once and kept until the model
    // goes; null when the user interface registered none (the bridge).
    QWidget* CreateSettingsPage(QWidget* parent) override;

    // The folder the next start reads. User-interface thread (the settings page, the bridge).
    void SetFolder(const std::string& folder) { m_strFolder = folder; }
    const std::string& GetFolder() const { return m_strFolder; }

    // The folder is kept with the settings: section "SoyalApp", key "SoyalLogPath". An empty
    // value (a key that was never saved) keeps the folder as it is.
    bool GetSourceSettings(std::string& section, std::vector<SourceSetting>& settings) override;
    bool ApplySourceSettings(std::vector<SourceSetting> settings) override;

    // The reader while reading is on (tests).
    CAcSoyalConnector* GetReader() { return m_pReader.get(); }

private:
    std::string m_strFolder = kDefaultSoyalFolder;
    std::unique_ptr<CAcSoyalConnector> m_pReader;
    COwnedSettingsPage m_settingsPage;
};

}  // namespace qv
