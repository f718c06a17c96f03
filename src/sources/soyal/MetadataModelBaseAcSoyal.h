// The metadata model of a Soyal 701 Server installation: owns the day-file reader while reading
// is on and passes every block it delivers to the service.
#pragma once

#include <memory>
#include <string>

#include "model/FileReadPositionStore.h"
#include "model/MetadataModelBase.h"
#include "model/SettingsPageRegistry.h"
#include "service/SettingsTable.h"
#include "sources/soyal/AcSoyalConnector.h"

namespace qv {

// The file in the application folder that keeps the read position when no other store is given.
inline constexpr const char* kSoyalPositionFileName = "soyal-position";

class CMetadataModelBaseAcSoyal : public CMetadataModelBase {
public:
    CMetadataModelBaseAcSoyal();
    // Stops and deletes a reader that still exists before anything else goes.
    ~CMetadataModelBaseAcSoyal() override;

    std::string GetSourceTypeName() override { return "Soyal"; }
    BlockClassifier GetBlockClassifier() const override;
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

    // The pace of the next start: at most `perSecond` records a second (0: no limit), and a look at
    // the day file every `milliseconds` besides the folder's change notification.
    // User-interface thread (the settings, the bridge).
    void SetMaxEventsPerSecond(int32_t perSecond) { m_nMaxEventsPerSecond = perSecond; }
    int32_t GetMaxEventsPerSecond() const { return m_nMaxEventsPerSecond; }
    void SetPollIntervalMs(int32_t milliseconds) { m_nPollIntervalMs = milliseconds; }
    int32_t GetPollIntervalMs() const { return m_nPollIntervalMs; }

    // Whether the next start carries on where reading stopped before (the last run of the program
    // included) rather than from the moment of the start: the records written in between are
    // delivered too. Off by default. User-interface thread (the settings, the bridge).
    void SetResumeAfterRestart(bool resume) { m_bResumeAfterRestart = resume; }
    bool GetResumeAfterRestart() const { return m_bResumeAfterRestart; }
    // Where the read position is kept while resuming is on: `store`, which must outlive every
    // start, or, with none, the file kSoyalPositionFileName in the application folder (the
    // service's, else the current directory). User-interface thread, while the source is stopped.
    void SetReadPositionStore(IReadPositionStore* store) { m_pPositionStore = store; }

    // The folder, the pace and resuming are kept with the settings, in the section and under the
    // keys of the settings table (resuming as 0 or 1). An empty or unreadable value (a key that
    // was never saved) keeps the value as it is.
    bool GetSourceSettings(std::string& section, std::vector<SourceSetting>& settings) override;
    bool ApplySourceSettings(std::vector<SourceSetting> settings) override;

    // The reader while reading is on (tests).
    CAcSoyalConnector* GetReader() { return m_pReader.get(); }

private:
    CFileReadPositionStore& PositionFile();

    std::string m_strFolder = kDefaultSoyalFolder;
    int32_t m_nMaxEventsPerSecond = kSoyalDefaultMaxEventsPerSecond;
    int32_t m_nPollIntervalMs = kSoyalDefaultPollIntervalMs;
    bool m_bResumeAfterRestart = kSoyalDefaultResumeAfterRestart;
    IReadPositionStore* m_pPositionStore = nullptr;
    std::unique_ptr<CFileReadPositionStore> m_pPositionFile;  // made on the first start that needs it
    std::unique_ptr<CAcSoyalConnector> m_pReader;
    COwnedSettingsPage m_settingsPage;
};

}  // namespace qv
