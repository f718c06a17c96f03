// Shared pieces of the window tests: a recorder that answers every message box, a modal hook
// that runs the test's script for each dialog, and bounded waits that keep the event loop going.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QString>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "ScratchDir.h"
#include "ui/ModalSeam.h"

namespace qv::test {

struct ShownMessage {
    QString text;
    QString caption;
    QMessageBox::Icon icon;
};

// Runs the event loop until `condition` holds or the time is up.
template <typename Condition> bool PumpUntil(Condition condition, int milliseconds = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > milliseconds)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        usleep(2000);
    }
    return true;
}

// Every test starts in its own scratch folder, with the seam answering for the operator.
class UiTest : public ::testing::Test {
protected:
    UiTest()
    {
        m_previous.resize(4096);
        if (getcwd(m_previous.data(), m_previous.size()) == nullptr)
            m_previous.clear();
        EXPECT_EQ(chdir(scratch.Path().c_str()), 0);
        CModalSeam::SetMessageHook(
            [this](QWidget*, const QString& text, const QString& caption, QMessageBox::Icon icon) {
                messages.push_back({text, caption, icon});
            });
        CModalSeam::SetQuestionHook([this](QWidget*, const QString& text, const QString&) {
            questions.push_back(text);
            return answerYes;
        });
        CModalSeam::SetModalHook([this](QDialog& dialog) {
            ++modalRuns;
            // Without a script the operator closes the dialog at once.
            return modal ? modal(dialog) : static_cast<int>(QDialog::Rejected);
        });
    }
    ~UiTest() override
    {
        CModalSeam::SetMessageHook({});
        CModalSeam::SetModalHook({});
        CModalSeam::SetQuestionHook({});
        if (!m_previous.empty()) [[maybe_unused]]
            const int ignored = chdir(m_previous.c_str());
    }

    std::vector<QString> Texts() const
    {
        std::vector<QString> texts;
        for (const ShownMessage& message : messages)
            texts.push_back(message.text);
        return texts;
    }

    ScratchDir scratch;
    std::vector<ShownMessage> messages;
    std::function<int(QDialog&)> modal;
    // Questions asked, and the operator's answer to every one.
    std::vector<QString> questions;
    bool answerYes = false;
    int modalRuns = 0;

private:
    std::string m_previous;
};

}  // namespace qv::test
