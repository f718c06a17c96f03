// Start-up of the operator window program: application folder, settings, the password gate,
// the service start and the main window, run modally.
#pragma once

#include <memory>
#include <string>

#include "app/InstanceLock.h"

namespace qv {

class CLog;
class CMqttPublisher;
class CTCPSessionMgr;

class CQuorvellineApp {
public:
    explicit CQuorvellineApp(CTCPSessionMgr& service);
    ~CQuorvellineApp();

    // User-interface thread, once, with the application object made. Returns false always: the
    // program ends when it returns, and the service object writes the settings as it goes.
    // `configDir` is the --config-dir folder, or empty for the usual one.
    bool InitInstance(const std::string& configDir);

    // The application folder's lock is taken into `lock`, which main() keeps until the settings
    // are written for the last time; without this call the start-up object holds it itself.
    void HoldLockIn(CInstanceLock& lock) { m_pLock = &lock; }

    // 0; 1 when the application folder could not be made, entered or locked; 3 when another of
    // our programs runs on it.
    int ExitCode() const { return m_nExitCode; }
    // Whether the main window ran (tests).
    bool WindowRan() const { return m_bWindowRan; }

private:
    // Says why start-up ends here, on stderr and in a message box, and sets the exit code; false.
    bool Refuse(const std::string& error, int exitCode);
    // The application folder made, entered and locked; false once refused.
    bool TakeFolder(const std::string& configDir, std::string& folder);
    // The settings read into the service under the archive's lock; one that cannot be read is set
    // aside, and `saveAtExit` is false when even that failed. False once refused.
    bool ReadSettings(const std::string& folder, bool& saveAtExit);
    // The application password's prompt, or the warning that there is none; false when cancelled.
    bool PassGate();
    // Null when publishing is off or cannot start, which is said on stderr and the Log page.
    std::unique_ptr<CMqttPublisher> StartPublisher();
    // The TLS listener the settings ask for, as the bridge makes it, with its log on stderr;
    // one that cannot serve is said in a warning and on the service page, and serves nothing.
    void PrepareTls();

    CTCPSessionMgr& m_service;
    CInstanceLock m_ownLock;
    CInstanceLock* m_pLock = &m_ownLock;
    int m_nExitCode = 0;
    bool m_bWindowRan = false;
    // The TLS listener's log, while one is asked for: it hears of failed handshakes until the
    // service stops, which InitInstance then does before it returns.
    std::unique_ptr<CLog> m_pTlsLog;
};

}  // namespace qv
