// The shared font, button style and icon.
#include "ui/UiLook.h"

#include <QAbstractButton>
#include <QFontDatabase>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOptionFrame>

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

void FitEditTo(QLineEdit* edit, const QString& widest)
{
    if (edit == nullptr)
        return;
    QString shown = widest;
    if (edit->echoMode() == QLineEdit::Password || edit->echoMode() == QLineEdit::PasswordEchoOnEdit)
        shown.fill(QChar(edit->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, edit)),
                   widest.size());
    const QFontMetrics metrics = edit->fontMetrics();
    // As the edit measures itself: its fixed side margins, the text margins and the cursor's pixel.
    constexpr int kSideMargin = 2;
    const QMargins margins = edit->textMargins();
    const QSize text(metrics.horizontalAdvance(shown) + 2 * kSideMargin + margins.left() + margins.right() + 1,
                     metrics.height());
    QStyleOptionFrame frame;
    frame.initFrom(edit);
    frame.rect = edit->rect();
    frame.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &frame, edit) : 0;
    frame.midLineWidth = 0;
    frame.state |= QStyle::State_Sunken;
    frame.features = QStyleOptionFrame::None;
    edit->setMinimumWidth(edit->style()->sizeFromContents(QStyle::CT_LineEdit, &frame, text, edit).width());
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
