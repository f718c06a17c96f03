// Reading and saving the TLS listener's keys.
#include "service/TlsSettings.h"

#include "config/InitialFile.h"
#include "model/MetadataRecord.h"
#include "service/SettingsTable.h"

namespace qv {

namespace {
const char* const kTlsKeys[] = {"TlsPort",     "TlsCertificate",    "TlsPrivateKey",
                                "TlsClientCA", "TlsAllowedClients", "PlainListener"};
}

bool ReadTlsSetting(TlsListenerSettings& settings, const std::string& key, const std::string& text)
{
    if (key == "TlsPort") {
        int32_t number = 0;
        const bool taken = ReadSettingNumber(text, 0, 65535, number);
        settings.nPort = taken ? number : 0;
        return taken || text.empty();
    }
    if (key == "PlainListener") {
        settings.bPlain = text != "0";
        return text.empty() || text == "0" || text == "1";
    }
    if (key == "TlsCertificate")
        settings.files.strCertificate = text;
    else if (key == "TlsPrivateKey")
        settings.files.strPrivateKey = text;
    else if (key == "TlsClientCA")
        settings.files.strClientCA = text;
    else if (key == "TlsAllowedClients")
        settings.files.strAllowedClients = text;
    return true;
}

std::string TlsSettingValue(const TlsListenerSettings& settings, const std::string& key)
{
    if (key == "TlsPort")
        return std::to_string(settings.nPort);
    if (key == "PlainListener")
        return settings.bPlain ? "1" : "0";
    if (key == "TlsCertificate")
        return settings.files.strCertificate;
    if (key == "TlsPrivateKey")
        return settings.files.strPrivateKey;
    if (key == "TlsClientCA")
        return settings.files.strClientCA;
    if (key == "TlsAllowedClients")
        return settings.files.strAllowedClients;
    return {};
}

void ReadTlsSettings(const CInitialFile& ini, TlsListenerSettings& settings, std::string& warning)
{
    for (const char* key : kTlsKeys) {
        const std::string text = ini.GetString(key, kServiceSection);
        if (ReadTlsSetting(settings, key, text))
            continue;
        if (!warning.empty())
            warning += "; ";
        warning += "the TLS setting " + std::string(key) + "=" + text + " is out of bounds; its default applies";
    }
}

}  // namespace qv
