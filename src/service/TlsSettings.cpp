// Reading and saving the TLS listener's keys.
#include "service/TlsSettings.h"

#include "config/InitialFile.h"
#include "model/MetadataRecord.h"
#include "service/SettingsTable.h"

namespace qv {

void ReadTlsSettings(const CInitialFile& ini, TlsListenerSettings& settings, std::string& warning)
{
    std::vector<std::string> refused;
    const std::string port = ini.GetString("TlsPort", kServiceSection);
    int32_t number = 0;
    if (ReadSettingNumber(port, 0, 65535, number))
        settings.nPort = number;
    else if (!port.empty())
        refused.push_back("TlsPort=" + port);
    const std::string plain = ini.GetString("PlainListener", kServiceSection);
    if (plain == "0" || plain == "1")
        settings.bPlain = plain == "1";
    else if (!plain.empty())
        refused.push_back("PlainListener=" + plain);
    settings.files.strCertificate = ini.GetString("TlsCertificate", kServiceSection);
    settings.files.strPrivateKey = ini.GetString("TlsPrivateKey", kServiceSection);
    settings.files.strClientCA = ini.GetString("TlsClientCA", kServiceSection);
    settings.files.strAllowedClients = ini.GetString("TlsAllowedClients", kServiceSection);
    for (const std::string& item : refused) {
        if (!warning.empty())
            warning += "; ";
        warning += "the TLS setting " + item + " is out of bounds; its default applies";
    }
}

std::vector<std::pair<std::string, std::string>> TlsSettingValues(const TlsListenerSettings& settings)
{
    return {
        {"TlsPort", std::to_string(settings.nPort)},
        {"TlsCertificate", settings.files.strCertificate},
        {"TlsPrivateKey", settings.files.strPrivateKey},
        {"TlsClientCA", settings.files.strClientCA},
        {"TlsAllowedClients", settings.files.strAllowedClients},
        {"PlainListener", settings.bPlain ? "1" : "0"},
    };
}

}  // namespace qv
