// Every message box and every modal run of the program goes through here, so that tests can
// answer them instead of a person; the program itself never sets a hook.
#pragma once

#include <QMessageBox>
#include <QString>
#include <functional>

class QDialog;
class QWidget;

namespace qv {

class CModalSeam {
public:
    using MessageHook =
        std::function<void(QWidget* owner, const QString& text, const QString& caption, QMessageBox::Icon icon)>;
    // The operator's answer: true for Yes.
    using QuestionHook = std::function<bool(QWidget* owner, const QString& text, const QString& caption)>;
    // Gets the dialog ready to run (shown when the hook wants it so); returns its result.
    using ModalHook = std::function<int(QDialog& dialog)>;

    // User-interface thread. A message box with only an OK button.
    static void MessageBox(QWidget* owner, const QString& text, const QString& caption, QMessageBox::Icon icon);
    // User-interface thread. A question with Yes and No, No being the default (Enter must not
    // say Yes to something that cannot be undone); true for Yes.
    static bool Ask(QWidget* owner, const QString& text, const QString& caption);
    // User-interface thread. Runs the dialog modally; QDialog::Accepted or QDialog::Rejected.
    static int RunModal(QDialog& dialog);
    // User-interface thread. Runs the main window until it is ended (Exit, Enter, Escape, the
    // close button), and not merely hidden: exec() would return when the window hides to the
    // tray. Consults the same hook as RunModal.
    static int RunMain(QDialog& dialog);

    // Tests. An empty hook restores the real behaviour.
    static void SetMessageHook(MessageHook hook);
    static void SetModalHook(ModalHook hook);
    static void SetQuestionHook(QuestionHook hook);
};

}  // namespace qv
