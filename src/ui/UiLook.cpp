// The shared font, button style and icon.
#include "ui/UiLook.h"

#include <QAbstractButton>
#include <QFontDatabase>
#include <QPainter>
#include <QPixmap>

namespace qv {
namespace {

QFont& FontSlot()
{
    static QFont font;
    return font;
}

}  // namespace

void CreateSharedFont()
{
    static const char* const kTahomaFiles[] = {"/usr/share/wine/fonts/tahoma.ttf",
                                               "/usr/share/fonts/truetype/msttcorefonts/tahoma.ttf"};
    for (const char* file : kTahomaFiles) {
        const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(file));
        if (id >= 0 && !QFontDatabase::applicationFontFamilies(id).isEmpty()) {
            FontSlot() = QFont(QFontDatabase::applicationFontFamilies(id).front(), 9);
            return;
        }
    }
    QFont font(QStringLiteral("Tahoma"), 9);
    font.setStyleHint(QFont::SansSerif);
    FontSlot() = font;
}

const QFont& SharedFont()
{
    return FontSlot();
}

void StyleButton(QAbstractButton* button, bool sharedFont)
{
    if (button == nullptr)
        return;
    if (sharedFont)
        button->setFont(SharedFont());
    button->setStyleSheet(QStringLiteral("QPushButton { padding: 2px 8px; border: 1px solid #a0a0a0; "
                                         "border-radius: 2px; background: #f4f4f4; }"
                                         "QPushButton:hover { color: rgb(0, 0, 255); border-color: #7090c0; }"
                                         "QPushButton:pressed { background: #dde4f0; }"
                                         "QPushButton:disabled { color: #a0a0a0; }"));
}

QIcon ApplicationIcon()
{
    QIcon icon;
    for (const int size : {16, 32, 48}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(QColor(30, 90, 170));
        painter.setPen(Qt::NoPen);
        painter.drawRoundedRect(QRectF(0, 0, size, size), size / 6.0, size / 6.0);
        painter.setPen(Qt::white);
        QFont font(QStringLiteral("Sans"));
        font.setBold(true);
        font.setPixelSize(size * 3 / 4);
        painter.setFont(font);
        painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QStringLiteral("Q"));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace qv
