// The known settings and their checks, taken from how the service and the sources read them.
#include "KnownSettings.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <sys/stat.h>

#include "app/CommandLine.h"
#include "journal/EventJournal.h"
#include "service/IPFilter.h"
#include "service/MqttSettings.h"
#include "sources/ccure/net/NetWire.h"

namespace qv {
namespace {

// Turns one row of the settings table into help text, a verdict on a value or a line of
// documentation. The row's kind steers this: KindHelp says in words what RefusalOf checks in code,
// so a new kind needs a case in both. RefusalOf judges the value by itself; ProblemOf lets an
// empty value pass, runs RefusalOf and then looks on the disk for folders. The help text and the
// Markdown page both walk the table in its own order. The functions keep no state of their own
// between calls.
std::string Name(const KnownSetting& setting)
{
    return std::string(setting.section) + " " + setting.key;
}

// The numeric limits come from the same constants that RefusalOf checks against, so changing one
// moves the text and the check together. MQTT rows share one kind but are checked key by key, so
// each brings its own help text in place of a common phrase.
std::string KindHelp(const KnownSetting& setting)
{
    switch (setting.kind) {
    case SettingKind::kMqtt:
        return setting.help;
    case SettingKind::kPort:
        return "a port, 1 to 65535";
    case SettingKind::kOptionalPort:
        return "0 (none) or a port, 1 to 65535";
    case SettingKind::kLimit:
        return "a number, at least 1";
    case SettingKind::kCount:
        return "a number, 0 or more";
    case SettingKind::kRate:
        return "records a second, 0 for no limit, at most " + std::to_string(kSoyalMaxEventsPerSecondLimit);
    case SettingKind::kInterval:
        return "milliseconds, " + std::to_string(kSoyalMinPollIntervalMs) + " to " +
               std::to_string(kSoyalMaxPollIntervalMs);
    case SettingKind::kSwitch:
        return "1 (on) or 0 (off)";
    case SettingKind::kDays:
        return "days, 1 to " + std::to_string(kMaxJournalAgeDays);
    case SettingKind::kClientList:
        return "IPv4 addresses, ranges a-b, blocks a/n, with commas";
    case SettingKind::kFolder:
        return "a folder; a relative one is in the application folder";
    case SettingKind::kFile:
        return "a file; a relative one is in the application folder";
    case SettingKind::kHost:
        return "HOST or HOST:PORT";
    case SettingKind::kListen:
        return "PORT (loopback only) or ADDRESS:PORT";
    case SettingKind::kText:
        return "a text";
    case SettingKind::kSecret:
        return "a secret text";
    }
    // Reached only by a kind that has no case above. The switch has no default, so a compiler with
    // switch warnings on can point out a newly added kind.
    return {};
}

// Both bounds are inclusive. The upper one goes to ParseDecimal and the lower one is tested here:
// for a port, 0 is refused because 0 >= 1 is false.
std::string NumberRefusal(const KnownSetting& setting, const std::string& value, uint64_t min, uint64_t max)
{
    uint64_t number = 0;
    if (ParseDecimal(value, max, number) && number >= min)
        return {};
    std::string reason = Name(setting) + " takes a number from " + std::to_string(min) + " to " + std::to_string(max) +
                         ", not '" + value + "'";
    // Only the exact text 0 gets the row's explanation. The first character is read without a null
    // test, so a row with no reason must hold an empty text.
    if (value == "0" && setting.whyNotZero[0] != '\0')
        reason += std::string(": ") + setting.whyNotZero;
    if (value.empty())
        reason += "; unset the key to go back to the default";
    return reason;
}

bool IsFolder(const std::string& path)
{
    // stat follows symbolic links, so a link to a folder counts as one. A path that cannot be
    // reached gives false, just like one that does not exist.
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

const std::vector<KnownSetting>& KnownSettings()
{
    return SettingsTable();
}

const KnownSetting* FindKnownSetting(const std::string& section, const std::string& key)
{
    return FindSettingRow(section, key);
}

// The table is asked first, then the name alone decides, so a key the table does not know is still
// covered: AdminPassWord becomes adminpassword and matches.
bool IsSecretKey(const std::string& section, const std::string& key)
{
    const KnownSetting* known = FindKnownSetting(section, key);
    if (known != nullptr && known->kind == SettingKind::kSecret)
        return true;
    std::string lower = key;
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("password") != std::string::npos;
}

std::string RefusalOf(const KnownSetting& setting, const std::string& value)
{
    // The file is line based and trims each line's ends when it is read.
    if (value.find_first_of("\r\n") != std::string::npos)
        return Name(setting) + " cannot hold a line break";
    // The empty test has to come first, since back() on an empty string is undefined.
    if (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        return Name(setting) + " cannot end in a blank: it would be lost when the settings are read";
    switch (setting.kind) {
    case SettingKind::kPort:
        return NumberRefusal(setting, value, 1, 65535);
    case SettingKind::kOptionalPort:
        return NumberRefusal(setting, value, 0, 65535);
    case SettingKind::kLimit:
        return NumberRefusal(setting, value, 1, INT32_MAX);
    case SettingKind::kCount:
        return NumberRefusal(setting, value, 0, INT32_MAX);
    // The reader keeps its default for a value outside these bounds; refused here, so that what
    // is stored is what runs.
    case SettingKind::kRate:
        return NumberRefusal(setting, value, 0, kSoyalMaxEventsPerSecondLimit);
    case SettingKind::kInterval:
        return NumberRefusal(setting, value, kSoyalMinPollIntervalMs, kSoyalMaxPollIntervalMs);
    case SettingKind::kSwitch:
        if (value == "0" || value == "1")
            return {};
        return Name(setting) + " takes 1 (on) or 0 (off), not '" + value + "'";
    case SettingKind::kDays:
        return NumberRefusal(setting, value, 1, kMaxJournalAgeDays);
    case SettingKind::kClientList: {
        // A throwaway filter parses the value as its first list, purely for the verdict; the items
        // it could not take come back in rejected.
        CIPFilter filter;
        std::string rejected;
        if (filter.SetLists(value, "", rejected))
            return {};
        return Name(setting) + " holds items that are not IPv4 addresses, ranges a-b or CIDR blocks: " + rejected;
    }
    case SettingKind::kHost: {
        std::string host;
        uint16_t port = 0;
        // Unlike the numbers, an empty host is accepted. The host and port that the split yields
        // are dropped, as only its success matters.
        if (value.empty() || net::SplitHostAddress(value, host, port))
            return {};
        return Name(setting) + " takes HOST or HOST:PORT (port 1 to 65535), not '" + value + "'";
    }
    case SettingKind::kMqtt: {
        // The value is applied to a scratch object, so it is judged by the code that sets it. The
        // text that comes back is returned as it is, without the setting's name put in front.
        MqttSettings scratch;
        return SetMqttSetting(scratch, setting.key, value);
    }
    case SettingKind::kListen: {
        std::string address;
        const std::string refusal = ParseListenAddress(value, address);
        return refusal.empty() ? refusal : Name(setting) + " " + refusal;
    }
    case SettingKind::kFolder:
    case SettingKind::kFile:
    case SettingKind::kText:
    case SettingKind::kSecret:
        // Once the line break and blank tests above have passed, these kinds take whatever is
        // left, the empty text included. Whether a folder exists is left to ProblemOf.
        return {};
    }
    return {};
}

std::string ProblemOf(const KnownSetting& setting, const std::string& value, const std::string& appFolder)
{
    // This must come before RefusalOf, which refuses an empty number, and before value[0] is read
    // below. A key missing from the archive reaches this point as an empty value.
    if (value.empty())
        return {};
    if (std::string refusal = RefusalOf(setting, value); !refusal.empty())
        return refusal;
    if (setting.kind == SettingKind::kFolder) {
        // With the application folder /srv/app, the value logs is looked up as /srv/app/logs,
        // while /var/logs is taken as it stands.
        const std::string path = value[0] == '/' ? value : appFolder + "/" + value;
        if (!IsFolder(path))
            return Name(setting) + " names the folder '" + value + "', which does not exist";
    }
    return {};
}

std::string KnownSettingsHelp()
{
    std::string help;
    for (const KnownSetting& setting : KnownSettings()) {
        std::string line = "  " + Name(setting);
        // Pads the name so that the descriptions line up at column 34: "  Service TlsPort" has 17
        // characters and gets 17 blanks. A name too long for that still gets one blank.
        line.resize(std::max<std::size_t>(line.size() + 1, 34), ' ');
        line += KindHelp(setting);
        if (!setting.defaultText.empty())
            line += " (default " + setting.defaultText + ")";
        help += line + "\n";
    }
    return help;
}

std::string KnownSettingsMarkdown()
{
    // A table cell holds no line break, and a bar would end the cell.
    const auto cell = [](const std::string& text) {
        std::string out;
        for (const char c : text)
            out += c == '|' ? std::string("\\|") : std::string(1, c);
        return out;
    };
    std::string page = R"(# Settings

<!-- Generated from the settings table (src/service/SettingsTable.cpp) by settings-markdown; do not
edit. After a change to the table: cmake --build --preset dev --target settings-doc -->

Every key the programs read from the settings archive, section by section, with the value that
applies while it is missing and what it takes. Where the archive lives, and how to change it
without the window, is in [operating.md](operating.md#where-settings-live);
`quorvelline-config set SECTION KEY VALUE` refuses a value the programs would not take, and
`quorvelline-config unset SECTION KEY` brings back the default.
)";
    std::string section;
    for (const KnownSetting& setting : KnownSettings()) {
        // A heading is written whenever the section differs from the row before, so the rows of a
        // section must stand together in the table or its heading appears twice.
        if (section != setting.section) {
            section = setting.section;
            page += "\n## " + section + "\n\n| Key | Default | Takes | What it does |\n|---|---|---|---|\n";
        }
        // Kept unescaped, because it is compared with the row's help below. When the two are
        // equal, as for MQTT rows, the last column stays empty instead of repeating the text.
        const std::string takes = KindHelp(setting);
        page += "| `" + std::string(setting.key) + "` | " +
                (setting.defaultText.empty() ? std::string("none") : "`" + cell(setting.defaultText) + "`") + " | " +
                cell(takes) + " | " + (setting.help == takes ? std::string() : cell(setting.help)) + " |\n";
    }
    return page;
}

}  // namespace qv
