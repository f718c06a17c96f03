// The folder chooser.
#include "ui/BrowseForFolderDlg.h"

#include <QAbstractButton>
#include <QDir>
#include <QFileDialog>

#include "ui/ModalSeam.h"

namespace qv {

CBrowseForFolderDlg::CBrowseForFolderDlg(QWidget* owner, unsigned flags, const QString& title,
                                         const QString& initialFolder)
    : m_pOwner(owner), m_nFlags(flags), m_strTitle(title), m_strInitial(initialFolder)
{
}

int CBrowseForFolderDlg::DoModal()
{
    // Qt's own dialog: the same chooser on every desktop, and one the tests can answer.
    QFileDialog dialog(m_pOwner, m_strTitle);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (!m_strInitial.isEmpty())
        dialog.setDirectory(m_strInitial);
    if ((m_nFlags & kHideNewFolderButton) != 0) {
        if (auto* button = dialog.findChild<QAbstractButton*>(QStringLiteral("newFolderButton")))
            button->hide();
    }
    if (CModalSeam::RunModal(dialog) != QDialog::Accepted)
        return kCancelled;
    QString folder = dialog.selectedFiles().value(0);
    if (folder.isEmpty())
        folder = dialog.directory().absolutePath();
    // A chosen item without a file-system path counts as a cancel: the field keeps its folder.
    // No length bound: paths here are not limited to the 260 characters of the original platform.
    if (folder.isEmpty())
        return kCancelled;
    m_strFolder = QDir::toNativeSeparators(folder);
    return kChosen;
}

}  // namespace qv
