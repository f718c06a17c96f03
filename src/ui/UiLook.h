// The program's shared look: the "Tahoma" 9-point font, the push buttons whose text turns blue
// under the pointer, the application icon, and the conversion of the core's 8-bit texts.
#pragma once

#include <QFont>
#include <QIcon>
#include <QString>
#include <string>

class QAbstractButton;
class QLineEdit;

namespace qv {

// User-interface thread, once, after the application object exists: loads "Tahoma" when the
// system has it (fonts-wine ships one), else the system sans serif, at 9 points.
void CreateSharedFont();
const QFont& SharedFont();
// Flat-ish look with blue text under the pointer; `sharedFont` also gives it the shared font.
void StyleButton(QAbstractButton* button, bool sharedFont = true);
// A free text has no longest value: its edit shows at least this much of it.
inline constexpr const char* kWidestText = "Mmmmmmmmmmmmmmmmmmmm";
// Never narrower than the whole of `widest` (as masked when the edit masks), so that shrinking
// the window cannot cut a value: the layouts take their minimum from it.
void FitEditTo(QLineEdit* edit, const QString& widest);
// Drawn rather than shipped: the program carries no binary resources.
QIcon ApplicationIcon();

// Texts are 8-bit in the core; windows show them as the locale reads them.
inline QString ToQt(const std::string& text)
{
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}
inline std::string FromQt(const QString& text)
{
    return text.toLocal8Bit().toStdString();
}

}  // namespace qv
