// Where a source model finds the user interface's settings page for its source type. The core
// carries no user-interface code: the interface library registers a creator and a deleter per
// source type at start-up, and the model calls them through this table.
#pragma once

#include <string>

class QWidget;

namespace qv {

class CMetadataModelBase;

// Makes the page for `model` as a child of `parent`; null when it cannot.
using SettingsPageCreator = QWidget* (*)(CMetadataModelBase& model, QWidget* parent);
// Deletes a page that the creator made.
using SettingsPageDeleter = void (*)(QWidget* page);

struct SettingsPageFactory {
    SettingsPageCreator create = nullptr;
    SettingsPageDeleter destroy = nullptr;
};

// User-interface thread, before any window asks for a page. A second registration for the same
// source type replaces the first.
void RegisterSettingsPage(const std::string& sourceType, SettingsPageFactory factory);
// User-interface thread. False when nothing was registered for the source type.
bool FindSettingsPage(const std::string& sourceType, SettingsPageFactory& factory);

// A model's one settings page: made through the table on the first request, and deleted by the
// model that owns it, which the hosting window only shows.
class COwnedSettingsPage {
public:
    COwnedSettingsPage() = default;
    ~COwnedSettingsPage() { Reset(); }
    COwnedSettingsPage(const COwnedSettingsPage&) = delete;
    COwnedSettingsPage& operator=(const COwnedSettingsPage&) = delete;

    // User-interface thread. A second window asking again gets the same page.
    QWidget* Get(CMetadataModelBase& model, const std::string& sourceType, QWidget* parent);
    // User-interface thread. Deletes the page, if one was made.
    void Reset();

private:
    QWidget* m_pPage = nullptr;
    SettingsPageDeleter m_pDelete = nullptr;
};

}  // namespace qv
