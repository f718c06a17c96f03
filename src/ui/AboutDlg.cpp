// The About box.
#include "ui/AboutDlg.h"

#include "ui/StringTable.h"
#include "ui/UiLook.h"
#include "ui_AboutDlg.h"

namespace qv {

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent), m_pForm(std::make_unique<Ui::AboutDlg>())
{
    m_pForm->setupUi(this);
    setWindowIcon(ApplicationIcon());
    m_pForm->iconLabel->setPixmap(ApplicationIcon().pixmap(32, 32));
    const QString line = m_pForm->versionLabel->text();
    if (!line.isEmpty())
        m_pForm->versionLabel->setText(QString(line).replace(QStringLiteral("%s"), QString::fromLatin1(kTextVersion)));
}

CAboutDlg::~CAboutDlg() = default;

QString CAboutDlg::VersionText() const
{
    return m_pForm->versionLabel->text();
}

}  // namespace qv
