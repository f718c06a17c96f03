// Tab page commands.
#include "ui/TabPageEx.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

namespace qv {

CTabPageEx::CTabPageEx(QWidget* parent) : QDialog(parent, Qt::Widget) {}

void CTabPageEx::OnOK()
{
    emit okCommand();
}

void CTabPageEx::OnCancel()
{
    emit cancelCommand();
}

void CTabPageEx::keyPressEvent(QKeyEvent* event)
{
    if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
        switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter: {
            // Enter on a focused button presses that button, as in any dialog.
            QWidget* focus = QApplication::focusWidget();
            auto* button = qobject_cast<QPushButton*>(focus);
            auto* edit = qobject_cast<QLineEdit*>(focus);
            if (button != nullptr && isAncestorOf(button)) {
                if (button->isEnabled())
                    button->click();
            } else if (edit != nullptr && isAncestorOf(edit)) {
                // Ending the program from a field that was being typed into lost what was typed.
                OnEnterInField(edit);
            } else {
                OnOK();
            }
            return;
        }
        case Qt::Key_Escape:
            OnCancel();
            return;
        default:
            break;
        }
    }
    QDialog::keyPressEvent(event);
}

}  // namespace qv
