// The bridge's --tls-* options and --no-plain, and the TLS listener made from the settings they
// complete.
#pragma once

#include <cstdint>
#include <string>

#include "service/TlsSettings.h"

namespace qv {

class CLog;
class COptionTable;
class CTCPSessionMgr;

class CTlsOptions {
public:
    // Adds the options; `this` must outlive the table's Parse().
    void AddTo(COptionTable& table);
    // The command line's values over the archive's.
    void ApplyTo(TlsListenerSettings& settings) const;

    // Start-up thread, before the service starts. With a TLS port set, loads and checks the
    // certificates (files relative to the application folder, the current directory by then) and
    // gives the service its TLS listener; false with `error` when they cannot serve. `log` (which
    // must outlive the service) hears of the kernel's part and of failed handshakes.
    static bool Prepare(CTCPSessionMgr& service, const TlsListenerSettings& settings, CLog& log, std::string& error);
    // Main thread, on SIGHUP. Reads the TLS keys of the settings archive again (the command line
    // still wins) and the files they name: new handshakes use them, established sessions go on. A
    // reload that fails keeps the certificates in use and logs why.
    void Reload(CTCPSessionMgr& service, CLog& log) const;

private:
    int32_t m_nPort = 0;
    bool m_bPortGiven = false;
    std::string m_strCertificate;
    std::string m_strPrivateKey;
    std::string m_strClientCA;
    std::string m_strAllowedClients;
    bool m_bAllowedGiven = false;
    bool m_bNoPlain = false;
};

}  // namespace qv
