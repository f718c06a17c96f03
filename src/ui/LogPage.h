// The "Log" page: what the service sent to each client and what the source reported, newest
// first. Each pane keeps only its newest entries up to a size bound, so that a run of weeks with
// the log shown does not grow without end. New entries are gathered and shown a few times a
// second in one edit of each pane: an edit of a pane costs about as much for one entry as for a
// hundred, and at hundreds of entries a second one edit each left the window's thread ever
// further behind its queue of notifications. An operator who scrolls down to read keeps the
// place while entries arrive; Pause holds new entries back, and each pane can be saved.
#pragma once

#include <QString>
#include <QTimer>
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
    // How long a new entry may wait before it is shown.
    static constexpr int kShowEveryMs = 100;

    explicit CLogPage(QWidget* parent);
    ~CLogPage() override;

    // User-interface thread. The texts are shown as they are, never read as formats.
    void AddSentData(const std::string& text, const std::string& address);
    void AddCallbackData(const std::string& text);
    // User-interface thread. A note of the service's own (a client refused, a session ended, the
    // source's state), shown among the callback entries and numbered with them.
    void AddServiceNote(const std::string& text);

    void OnClearSent();
    void OnClearCallback();
    // While paused, new entries wait (each pane's waiting entries within the same size bound) and
    // are shown, in order, when the pause ends. The button counts every entry that came during
    // the pause, also those that the bound keeps from being shown.
    void SetPaused(bool paused);
    bool IsPaused() const { return m_bPaused; }
    // Asks for a file and writes the pane's text into it; false when cancelled or not written
    // (an error message is then shown).
    bool OnSaveSent();
    bool OnSaveCallback();

    // Shows what waits now instead of at the next showing (unless paused).
    void ShowWaiting();

    void SetPaneLimit(std::size_t characters) { m_nPaneLimit = characters; }
    // What the pane holds, once what waits is shown.
    QString SentText();
    QString CallbackText();
    Ui::LogPage* Form() const { return m_pForm.get(); }

private:
    struct Pane {
        QPlainTextEdit* edit = nullptr;
        std::deque<qsizetype> entryLengths;  // newest first, in the document's characters
        qsizetype total = 0;
        std::deque<QString> waiting;  // not shown yet (the next showing, or the pause's end), oldest first
        qsizetype waitingTotal = 0;
        qsizetype insertedSinceFresh = 0;  // characters inserted since the document was set afresh
        // Entries that came during the pause, including those the bound has dropped since.
        std::size_t arrivedWhilePaused = 0;
    };
    // A pane's document is set afresh once this many times its bound went through it.
    static constexpr std::size_t kFreshAfterLimits = 2;

    void Add(Pane& pane, QString entry);
    void Show(Pane& pane);
    void Clear(Pane& pane);
    bool Save(const Pane& pane, const QString& title);
    void ShowPauseState();

    std::unique_ptr<Ui::LogPage> m_pForm;
    Pane m_sent;
    Pane m_callback;
    int32_t m_nCallbackCount = 0;
    std::size_t m_nPaneLimit = kDefaultPaneLimit;
    bool m_bPaused = false;
    QTimer m_showTimer;
};

}  // namespace qv
