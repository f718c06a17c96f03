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

QWidget* COwnedSettingsPage::Get(CMetadataModelBase& model, const std::string& sourceType, QWidget* parent)
{
    if (m_pPage != nullptr)
        return m_pPage;
    SettingsPageFactory factory;
    if (!FindSettingsPage(sourceType, factory))
        return nullptr;
    m_pPage = factory.create(model, parent);
    m_pDelete = factory.destroy;
    return m_pPage;
}

void COwnedSettingsPage::Reset()
{
    if (m_pPage != nullptr)
        m_pDelete(m_pPage);
    m_pPage = nullptr;
}

}  // namespace qv
