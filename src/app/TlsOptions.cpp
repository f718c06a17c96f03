// The --tls-* options and the TLS listener's preparation.
#include "app/TlsOptions.h"

#include <ctime>

#include <unistd.h>

#include "app/CommandLine.h"
#include "app/Log.h"
#include "app/OptionTable.h"
#include "config/ArchiveLock.h"
#include "config/ConfigArchive.h"
#include "config/InitialFile.h"
#include "service/TCPSessionMgr.h"

namespace qv {

namespace {

constexpr const char* kNoTlsBuild = "this build has no TLS (it was built with QUORVELLINE_TLS=OFF, without OpenSSL)";

std::string Until(const ITlsServer& server)
{
    char until[32] = "an unknown date";
    const time_t end = static_cast<time_t>(server.NotAfter());
    tm parts{};
    if (end != 0 && gmtime_r(&end, &parts) != nullptr)
        std::strftime(until, sizeof until, "%Y-%m-%d %H:%M UTC", &parts);
    return until;
}

TlsNote NoteTo(CLog& log)
{
    return [&log](const std::string& line) { log.Write(LogLevel::kInfo, line); };
}

// The TLS keys as the archive holds them now; false with `error` when it cannot be read.
bool ReadArchiveTls(const std::string& folder, TlsListenerSettings& settings, std::string& error)
{
    const std::string archivePath = ConfigPath(folder, kConfigArchiveName);
    const std::string iniPath = ConfigPath(folder, kConfigIniName);
    // quorvelline-config must not be writing the clear text meanwhile.
    CArchiveLock lock;
    if (!lock.Acquire(archivePath, error))
        return false;
    const UnpackResult unpacked = UnpackArchive(archivePath);
    if (unpacked.Unreadable()) {
        unlink(iniPath.c_str());
        error = "the settings archive '" + archivePath + "' cannot be read: " + unpacked.strReason;
        return false;
    }
    if (unpacked.bOpened) {
        std::string warning;
        ReadTlsSettings(CInitialFile(iniPath), settings, warning);
    }
    // The clear text must not outlive the read.
    unlink(iniPath.c_str());
    return true;
}

}  // namespace

void CTlsOptions::AddTo(COptionTable& table)
{
    table.AddValue({"--tls-port"}, "N",
                   "also serve the protocol over TLS on this port, 0 for\n"
                   "none (default: the archive's Service TlsPort, else none)",
                   [this](const std::string& value) -> std::string {
                       uint64_t number = 0;
                       if (!ParseDecimal(value, 65535, number))
                           return "--tls-port takes a number from 0 to 65535, not '" + value + "'";
                       if (number != 0 && !TlsAvailable())
                           return std::string("--tls-port: ") + kNoTlsBuild;
                       m_nPort = static_cast<int32_t>(number);
                       m_bPortGiven = true;
                       return {};
                   });
    table.AddText({"--tls-certificate"}, "FILE",
                  "the TLS listener's certificate, PEM (a relative FILE\n"
                  "is in the application folder)",
                  m_strCertificate, "--tls-certificate needs a file");
    table.AddText({"--tls-private-key"}, "FILE",
                  "its private key, PEM without a passphrase; refused\n"
                  "when others than its owner may read it",
                  m_strPrivateKey, "--tls-private-key needs a file");
    table.AddText({"--tls-client-ca"}, "FILE", "TLS clients must show a certificate signed by this CA", m_strClientCA,
                  "--tls-client-ca needs a file");
    table.AddValue({"--tls-allowed-clients"}, "LIST",
                   "only client certificates naming one of these (common\n"
                   "name, DNS or IP alternative name; commas between)",
                   [this](const std::string& value) -> std::string {
                       m_strAllowedClients = value;
                       m_bAllowedGiven = true;
                       return {};
                   });
    table.AddFlag({"--no-plain"}, "serve over TLS only: no plain listener", [this] { m_bNoPlain = true; });
}

void CTlsOptions::ApplyTo(TlsListenerSettings& settings) const
{
    if (m_bPortGiven)
        settings.nPort = m_nPort;
    if (!m_strCertificate.empty())
        settings.files.strCertificate = m_strCertificate;
    if (!m_strPrivateKey.empty())
        settings.files.strPrivateKey = m_strPrivateKey;
    if (!m_strClientCA.empty())
        settings.files.strClientCA = m_strClientCA;
    if (m_bAllowedGiven)
        settings.files.strAllowedClients = m_strAllowedClients;
    if (m_bNoPlain)
        settings.bPlain = false;
}

bool CTlsOptions::Prepare(CTCPSessionMgr& service, const TlsListenerSettings& settings, CLog& log, std::string& error)
{
    if (settings.nPort == 0) {
        if (!settings.bPlain) {
            error = "serving TLS only (--no-plain, or the setting Service PlainListener 0) needs a TLS port";
            return false;
        }
        return true;
    }
    if (!TlsAvailable()) {
        error = "the setting Service TlsPort asks for a TLS listener, but " + std::string(kNoTlsBuild);
        return false;
    }
    std::shared_ptr<ITlsServer> server = CreateTlsServer(settings.files, NoteTo(log), error);
    if (!server) {
        error = "the TLS listener cannot start: " + error;
        return false;
    }
    // A client that fails its handshake again and again must not flood the log.
    const TlsNote failed = [&log](const std::string& line) { log.WriteLimited(LogLevel::kWarning, "tls", line); };
    log.Write(LogLevel::kInfo, "TLS on port " + std::to_string(settings.nPort) + " with the certificate " +
                                   server->Subject() + ", valid until " + Until(*server) +
                                   (settings.files.strClientCA.empty() ? "" : "; clients must show a certificate") +
                                   (settings.bPlain ? "" : "; no plain listener"));
    const TlsNote warning = [&log](const std::string& line) { log.Write(LogLevel::kWarning, line); };
    service.SetTlsListener(settings.nPort, std::move(server), failed, warning);
    service.SetPlainListener(settings.bPlain);
    return true;
}

void CTlsOptions::Reload(CTCPSessionMgr& service, CLog& log) const
{
    if (service.GetTlsListeningPort() == 0) {
        log.Write(LogLevel::kInfo, "SIGHUP: there is no TLS listener, so there is nothing to reload");
        return;
    }
    TlsListenerSettings settings;
    std::string error;
    if (!ReadArchiveTls(service.m_strAppFolder, settings, error)) {
        log.Write(LogLevel::kWarning, "TLS reload failed, the certificates in use stay: " + error);
        return;
    }
    ApplyTo(settings);
    std::shared_ptr<ITlsServer> server = CreateTlsServer(settings.files, NoteTo(log), error);
    if (!server) {
        log.Write(LogLevel::kWarning, "TLS reload failed, the certificates in use stay: " + error);
        return;
    }
    if (settings.nPort != static_cast<int32_t>(service.GetTlsListeningPort()) ||
        settings.bPlain != service.HasPlainListener())
        log.Write(LogLevel::kWarning,
                  "TLS reload: a new TLS port or plain listener setting takes effect at the next start");
    const std::string subject = server->Subject();
    const std::string until = Until(*server);
    service.ReplaceTlsServer(std::move(server));
    log.Write(LogLevel::kInfo,
              "TLS reloaded: new handshakes use the certificate " + subject + ", valid until " + until);
}

}  // namespace qv
