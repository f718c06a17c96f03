// The settings the programs read from the archive, and what each of them takes: the service's
// settings table, which quorvelline-config checks values against and writes its help from.
#pragma once

#include <string>
#include <vector>

#include "service/SettingsTable.h"

namespace qv {

// The tool sees the service's settings table as it is; the checks behind each row's kind are here.
using KnownSetting = SettingRow;

const std::vector<KnownSetting>& KnownSettings();

// Null for a key no program reads.
const KnownSetting* FindKnownSetting(const std::string& section, const std::string& key);

// A key whose value is shown only when asked for: the known secrets, and any key whose name says
// it is a password.
bool IsSecretKey(const std::string& section, const std::string& key);

// Empty when the programs take `value` for the setting, else why they would not. Empty values are
// refused for the numbers: removing the key says "the default" without a hidden reading of "".
std::string RefusalOf(const KnownSetting& setting, const std::string& value);

// What keeps a stored value from working once the program runs: RefusalOf, and for a folder
// that it does not exist, `appFolder` being the folder relative ones are taken from. Empty values
// are the defaults and pass.
std::string ProblemOf(const KnownSetting& setting, const std::string& value, const std::string& appFolder);

// One line per setting, for --help.
std::string KnownSettingsHelp();

// docs/settings.md: one table per section.
std::string KnownSettingsMarkdown();

}  // namespace qv
