// Message boxes and modal runs, or the tests' answers to them.
#include "ui/ModalSeam.h"

#include <QDialog>
#include <QEventLoop>

namespace qv {
namespace {

CModalSeam::MessageHook& MessageHookSlot()
{
    static CModalSeam::MessageHook hook;
    return hook;
}

CModalSeam::ModalHook& ModalHookSlot()
{
    static CModalSeam::ModalHook hook;
    return hook;
}

CModalSeam::QuestionHook& QuestionHookSlot()
{
    static CModalSeam::QuestionHook hook;
    return hook;
}

}  // namespace

bool CModalSeam::Ask(QWidget* owner, const QString& text, const QString& caption)
{
    if (QuestionHookSlot()) {
        const QuestionHook hook = QuestionHookSlot();
        return hook(owner, text, caption);
    }
    QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Yes | QMessageBox::No, owner);
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void CModalSeam::MessageBox(QWidget* owner, const QString& text, const QString& caption, QMessageBox::Icon icon)
{
    if (MessageHookSlot()) {
        MessageHookSlot()(owner, text, caption, icon);
        return;
    }
    QMessageBox box(icon, caption, text, QMessageBox::Ok, owner);
    box.exec();
}

int CModalSeam::RunModal(QDialog& dialog)
{
    if (ModalHookSlot()) {
        // A copy: the hook may run a nested dialog that consults the hook again.
        const ModalHook hook = ModalHookSlot();
        return hook(dialog);
    }
    return dialog.exec();
}

int CModalSeam::RunMain(QDialog& dialog)
{
    if (ModalHookSlot()) {
        const ModalHook hook = ModalHookSlot();
        return hook(dialog);
    }
    QEventLoop loop;
    int result = QDialog::Rejected;
    QObject::connect(&dialog, &QDialog::finished, &loop, [&](int code) {
        result = code;
        loop.quit();
    });
    dialog.setResult(0);
    dialog.show();
    loop.exec();
    return result;
}

void CModalSeam::SetMessageHook(MessageHook hook)
{
    MessageHookSlot() = std::move(hook);
}

void CModalSeam::SetModalHook(ModalHook hook)
{
    ModalHookSlot() = std::move(hook);
}

void CModalSeam::SetQuestionHook(QuestionHook hook)
{
    QuestionHookSlot() = std::move(hook);
}

}  // namespace qv
