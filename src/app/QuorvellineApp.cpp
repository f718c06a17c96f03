// The window program's start-up.
#include "app/QuorvellineApp.h"

#include <QApplication>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "app/AppStartup.h"
#include "app/Log.h"
#include "app/MqttOptions.h"
#include "app/NamesFile.h"
#include "app/TlsOptions.h"
#include "config/ArchiveLock.h"
#include "config/ConfigArchive.h"
#include "platform/LocalTime.h"
#include "service/Messages.h"
#include "service/TCPSessionMgr.h"
#include "ui/AcSoyalSettingDlg.h"
#include "ui/AcTycoSettingDlg.h"
#include "ui/LoginDlg.h"
#include "ui/ModalSeam.h"
#include "ui/QuorvellineDlg.h"
#include "ui/StringTable.h"
#include "ui/UiLook.h"

namespace qv {

CQuorvellineApp::CQuorvellineApp(CTCPSessionMgr& service) : m_service(service) {}

CQuorvellineApp::~CQuorvellineApp() = default;

bool CQuorvellineApp::Refuse(const std::string& error, int exitCode)
{
    // Also for whoever started it from a terminal or a script.
    std::fprintf(stderr, "quorvelline: %s\n", error.c_str());
    CModalSeam::MessageBox(nullptr, ToQt(error), QString::fromLatin1(kTextError), QMessageBox::Critical);
    m_nExitCode = exitCode;
    return false;
}

bool CQuorvellineApp::TakeFolder(const std::string& configDir, std::string& folder)
{
    std::string error;
    if (!ResolveAppFolder(configDir, folder, error) || !EnterAppFolder(folder, error))
        return Refuse(error, 1);
    m_service.m_strAppFolder = folder;
    // Before the settings are read: another program on this folder writes them too.
    if (const auto taken = m_pLock->Acquire(folder, "quorvelline", error); taken != CInstanceLock::Outcome::kTaken)
        return Refuse(error, taken == CInstanceLock::Outcome::kInUse ? 3 : 1);
    return true;
}

bool CQuorvellineApp::ReadSettings(const std::string& folder, bool& saveAtExit)
{
    // An archive that cannot be read is set aside before anything can be written in its place:
    // the settings in it (port, client lists, password) may still be recovered from it.
    saveAtExit = true;
    // Read and set aside under the archive's lock: quorvelline-config may be changing it.
    CArchiveLock archiveLock;
    std::string error;
    if (!archiveLock.Acquire(ConfigPath(folder, kConfigArchiveName), error))
        return Refuse(error, 1);
    if (!m_service.LoadConfig()) {
        std::string aside;
        std::string moveError;
        std::string outcome;
        if (SetArchiveAside(ConfigPath(folder, kConfigArchiveName), aside, moveError)) {
            outcome = "It was kept as '" + aside +
                      "'. Its settings are not used; a new archive is written when the window closes.";
        } else {
            saveAtExit = false;
            outcome = "It could not be set aside (" + moveError +
                      "). Its settings are not used, and this run's are not saved, so it stays as it is.";
        }
        // Not while the operator reads the message: the lock would keep quorvelline-config waiting.
        archiveLock.Release();
        std::fprintf(stderr, "quorvelline: warning: %s. %s\n", m_service.m_strConfigError.c_str(), outcome.c_str());
        CModalSeam::MessageBox(nullptr, ToQt(m_service.m_strConfigError + ".\n\n" + outcome),
                               QString::fromLatin1(kTextWarning), QMessageBox::Warning);
    }
    return true;
}

bool CQuorvellineApp::PassGate()
{
    if (!m_service.m_strPassword.empty()) {
        CLoginDlg login(m_service.m_strPassword);
        // Cancel: no service, no window, and the stored settings stay exactly as they are.
        return CModalSeam::RunModal(login) == QDialog::Accepted;
    }
    CModalSeam::MessageBox(nullptr, QString::fromLatin1(kTextEmptyPassword), QString::fromLatin1(kTextWarning),
                           QMessageBox::Warning);
    return true;
}

std::unique_ptr<CMqttPublisher> CQuorvellineApp::StartPublisher()
{
    // The window program publishes to a broker as the bridge does, while its window is open. Its
    // lines reach the Log page as the service's notes do (once the window is there), and stderr.
    const auto logMqtt = [this](MqttLogLevel level, const std::string& line) {
        std::fprintf(stderr, "quorvelline: %s: mqtt: %s\n", level == MqttLogLevel::kInfo ? "info" : "warning",
                     line.c_str());
        m_service.m_pMainWnd.PostText(WM_SERVICE_NOTE, FormatLocalTime(GetLocalTime(), "%H:%M:%S") + " mqtt: " + line,
                                      0);
    };
    if (!m_service.m_strMqttWarning.empty()) {
        logMqtt(MqttLogLevel::kWarning, m_service.m_strMqttWarning);
        return nullptr;
    }
    std::string mqttError;
    std::unique_ptr<CMqttPublisher> publisher =
        CMqttOptions::StartPublisher(m_service, m_service.m_mqtt, false, logMqtt, mqttError);
    if (!mqttError.empty())
        logMqtt(MqttLogLevel::kWarning, mqttError);
    return publisher;
}

void CQuorvellineApp::PrepareTls()
{
    const TlsListenerSettings& settings = m_service.m_tls;
    if (settings.nPort == 0 && settings.bPlain)
        return;
    // The bridge's lines, on the same stream and in the same form.
    m_pTlsLog =
        std::make_unique<CLog>(STDERR_FILENO, CLog::IsJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM")));
    m_pTlsLog->Start();
    std::string error;
    if (CTlsOptions::Prepare(m_service, settings, *m_pTlsLog, error)) {
        // The library writes to the socket without MSG_NOSIGNAL: a client gone must not end the window.
        std::signal(SIGPIPE, SIG_IGN);
        return;
    }
    // Only what the settings ask for is served: with the plain listener off, nothing.
    m_service.SetPlainListener(settings.bPlain);
    m_service.m_strTlsError = error;
    m_pTlsLog->Write(LogLevel::kWarning, error);
    CModalSeam::MessageBox(nullptr, ToQt(error), QString::fromLatin1(kTextWarning), QMessageBox::Warning);
}

bool CQuorvellineApp::InitInstance(const std::string& configDir)
{
    std::string folder;
    if (!TakeFolder(configDir, folder))
        return false;

    // The window hides into the tray and the prompts come and go: only the end of start-up ends
    // the program.
    QApplication::setQuitOnLastWindowClosed(false);
    CreateSharedFont();
    // Both pages are registered; the model of this build asks for its own.
    CAcSoyalSettingDlg::Register();
    CAcTycoSettingDlg::Register();

    bool saveAtExit = true;
    if (!ReadSettings(folder, saveAtExit) || !PassGate())
        return false;
    // Only past the gate: the warning quotes stored settings.
    if (!m_service.m_strConfigWarning.empty())
        CModalSeam::MessageBox(nullptr, ToQt(m_service.m_strConfigWarning), QString::fromLatin1(kTextWarning),
                               QMessageBox::Warning);
    m_service.m_bSaveConfig = saveAtExit;
    LoadNames(m_service, false, [](bool warning, const std::string& line) {
        std::fprintf(stderr, "quorvelline: %s: %s\n", warning ? "warning" : "info", line.c_str());
    });
    PrepareTls();
    // A port that is taken shows as the stopped state on the service page.
    m_service.StartService();
    std::unique_ptr<CMqttPublisher> publisher = StartPublisher();

    CQuorvellineDlg window(m_service);
    m_bWindowRan = true;
    CModalSeam::RunMain(window);
    CMqttOptions::StopPublisher(m_service, publisher);
    if (m_pTlsLog) {
        // The log goes with this object, and the listener's threads write to it until they end.
        m_service.StopService();
        m_pTlsLog->Stop(1000);
    }
    return false;
}

}  // namespace qv
