// The folder chooser: a value object around a modal folder dialog that opens on a given folder.
#pragma once

#include <QString>

class QWidget;

namespace qv {

class CBrowseForFolderDlg {
public:
    // Chooser options.
    static constexpr unsigned kHideNewFolderButton = 0x0200;
    static constexpr int kChosen = 1;
    static constexpr int kCancelled = 2;

    // `initialFolder` is opened when the chooser starts; empty for none.
    CBrowseForFolderDlg(QWidget* owner, unsigned flags, const QString& title, const QString& initialFolder);

    // kChosen with the folder kept for GetFolderPath, or kCancelled.
    int DoModal();
    const QString& GetFolderPath() const { return m_strFolder; }

private:
    QWidget* m_pOwner;
    unsigned m_nFlags;
    QString m_strTitle;
    QString m_strInitial;
    QString m_strFolder;
};

}  // namespace qv
