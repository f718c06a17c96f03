// The table of settings page factories, one per source type.
#include "model/SettingsPageRegistry.h"

#include <map>

namespace qv {
namespace {

std::map<std::string, SettingsPageFactory>& Table()
{
    static std::map<std::string, SettingsPageFactory> table;
    return table;
}

}  // namespace

void RegisterSettingsPage(const std::string& sourceType, SettingsPageFactory factory)
{
    Table()[sourceType] = factory;
}

bool FindSettingsPage(const std::string& sourceType, SettingsPageFactory& factory)
{
    const auto it = Table().find(sourceType);
    if (it == Table().end() || it->second.create == nullptr || it->second.destroy == nullptr)
        return false;
    factory = it->second;
    return true;
}

}  // namespace qv
