// The About box: the icon and the version line.
#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class AboutDlg;
}

namespace qv {

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
    ~CAboutDlg() override;

    QString VersionText() const;

private:
    std::unique_ptr<Ui::AboutDlg> m_pForm;
};

}  // namespace qv
