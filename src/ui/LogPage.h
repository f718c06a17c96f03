// The "Log" page: what the service sent to each client and what the source reported, newest
// first. Each pane keeps only its newest entries up to a size bound, so that a run of weeks with
// the log shown does not grow without end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "ui/TabPageEx.h"

class QPlainTextEdit;

namespace Ui {
class LogPage;
}

namespace qv {

class CLogPage : public CTabPageEx {
    Q_OBJECT
public:
    // Characters a pane keeps before it drops its oldest entries.
    static constexpr std::size_t kDefaultPaneLimit = 1024 * 1024;

    explicit CLogPage(QWidget* parent);
    ~CLogPage() override;

    // User-interface thread. The texts are shown as they are, never read as formats.
    void AddSentData(const std::string& text, const std::string& address);
    void AddCallbackData(const std::string& text);

    void OnClearSent();
    void OnClearCallback();

    void SetPaneLimit(std::size_t characters) { m_nPaneLimit = characters; }
    QString SentText() const;
    QString CallbackText() const;
    Ui::LogPage* Form() const { return m_pForm.get(); }

private:
    struct Pane {
        QPlainTextEdit* edit = nullptr;
        std::deque<qsizetype> entryLengths;  // newest first, in the document's characters
        qsizetype total = 0;
    };

    void Prepend(Pane& pane, const QString& entry);
    static void Clear(Pane& pane);

    std::unique_ptr<Ui::LogPage> m_pForm;
    Pane m_sent;
    Pane m_callback;
    int32_t m_nCallbackCount = 0;
    std::size_t m_nPaneLimit = kDefaultPaneLimit;
};

}  // namespace qv
