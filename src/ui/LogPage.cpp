// The log page.
#include "ui/LogPage.h"

#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QSaveFile>
#include <QScrollBar>
#include <QTextCursor>
#include <QThread>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "ui/ModalSeam.h"
#include "ui/StringTable.h"
#include "ui/UiLook.h"
#include "ui_LogPage.h"

namespace qv {
namespace {

// The pane is a text document: CR LF and lone CR become its line ends.
QString PaneText(const std::string& text)
{
    QString result = ToQt(text);
    result.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    result.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return result;
}

}  // namespace

CLogPage::CLogPage(QWidget* parent) : CTabPageEx(parent), m_pForm(std::make_unique<Ui::LogPage>())
{
    m_pForm->setupUi(this);
    m_sent.edit = m_pForm->sentEdit;
    m_callback.edit = m_pForm->callbackEdit;
    for (QPushButton* button : {m_pForm->clearSentButton, m_pForm->clearCallbackButton, m_pForm->pauseButton,
                                m_pForm->saveSentButton, m_pForm->saveCallbackButton})
        StyleButton(button);
    // Nothing here is ever undone, and an undo history would keep every dropped entry.
    m_sent.edit->setUndoRedoEnabled(false);
    m_callback.edit->setUndoRedoEnabled(false);
    connect(m_pForm->clearSentButton, &QPushButton::clicked, this, &CLogPage::OnClearSent);
    connect(m_pForm->clearCallbackButton, &QPushButton::clicked, this, &CLogPage::OnClearCallback);
    connect(m_pForm->pauseButton, &QPushButton::toggled, this, &CLogPage::SetPaused);
    connect(m_pForm->saveSentButton, &QPushButton::clicked, this, &CLogPage::OnSaveSent);
    connect(m_pForm->saveCallbackButton, &QPushButton::clicked, this, &CLogPage::OnSaveCallback);
    m_showTimer.setSingleShot(true);
    m_showTimer.setInterval(kShowEveryMs);
    connect(&m_showTimer, &QTimer::timeout, this, &CLogPage::ShowWaiting);
}

CLogPage::~CLogPage() = default;

void CLogPage::Add(Pane& pane, QString entry)
{
    Q_ASSERT_X(QThread::currentThread() == thread(), "CLogPage::Add", "user-interface thread only");
    if (m_bPaused)
        ++pane.arrivedWhilePaused;
    pane.waitingTotal += entry.size();
    pane.waiting.push_back(std::move(entry));
    // What waits obeys the pane's bound too: showing it would push the older entries out anyway.
    while (pane.waiting.size() > 1 && static_cast<std::size_t>(pane.waitingTotal) > m_nPaneLimit) {
        pane.waitingTotal -= pane.waiting.front().size();
        pane.waiting.pop_front();
    }
    if (!m_showTimer.isActive())
        m_showTimer.start();
}

void CLogPage::Show(Pane& pane)
{
    if (pane.waiting.empty())
        return;
    QString entries;
    entries.reserve(pane.waitingTotal);
    for (auto entry = pane.waiting.rbegin(); entry != pane.waiting.rend(); ++entry)
        entries += *entry;
    for (const QString& entry : pane.waiting)
        pane.entryLengths.push_front(entry.size());
    const qsizetype inserted = pane.waitingTotal;
    pane.total += inserted;
    pane.waiting.clear();
    pane.waitingTotal = 0;

    QScrollBar* bar = pane.edit->verticalScrollBar();
    // The operator who reads further down keeps the lines in view; at the top, the newest shows.
    const bool atNewest = bar->value() <= bar->minimum();
    const int shownFrom = bar->value();
    QTextDocument* document = pane.edit->document();
    const int blocksBefore = document->blockCount();
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::Start);
    cursor.insertText(entries);
    const int added = document->blockCount() - blocksBefore;
    // The oldest entries go in one cut from the end; the newest entry is always kept, however long.
    qsizetype cut = 0;
    while (pane.entryLengths.size() > 1 && static_cast<std::size_t>(pane.total - cut) > m_nPaneLimit) {
        cut += pane.entryLengths.back();
        pane.entryLengths.pop_back();
    }
    if (cut > 0) {
        cursor.setPosition(static_cast<int>(pane.total - cut));
        cursor.setPosition(static_cast<int>(pane.total), QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        pane.total -= cut;
    }
    cursor.endEditBlock();
    // The document keeps every character ever inserted in its own store, whatever was removed
    // since: at a steady stream that grew the window by megabytes an hour with the pane at its
    // cap. Set afresh from its own text now and then, it holds only what it shows.
    pane.insertedSinceFresh += inserted;
    if (static_cast<std::size_t>(pane.insertedSinceFresh) > kFreshAfterLimits * m_nPaneLimit) {
        document->setPlainText(document->toPlainText());
        pane.insertedSinceFresh = 0;
#ifdef __GLIBC__
        // The old store was large and is free now: give it back rather than keep it mapped.
        malloc_trim(0);
#endif
    }
    bar->setValue(atNewest ? bar->minimum() : shownFrom + added);
}

void CLogPage::ShowWaiting()
{
    m_showTimer.stop();
    if (m_bPaused) {
        ShowPauseState();
        return;
    }
    Show(m_sent);
    Show(m_callback);
}

void CLogPage::Clear(Pane& pane)
{
    pane.edit->clear();
    pane.insertedSinceFresh = 0;
    pane.entryLengths.clear();
    pane.total = 0;
    pane.waiting.clear();
    pane.waitingTotal = 0;
    pane.arrivedWhilePaused = 0;
    ShowPauseState();
}

void CLogPage::AddSentData(const std::string& text, const std::string& address)
{
    Add(m_sent, QStringLiteral("Send to IP = ") + PaneText(address) + QLatin1Char('\n') + PaneText(text) +
                    QLatin1Char('\n') + QString(65, QLatin1Char('=')) + QLatin1Char('\n'));
}

void CLogPage::AddCallbackData(const std::string& text)
{
    const QString number = QStringLiteral("%1").arg(m_nCallbackCount, 4, 10, QLatin1Char('0'));
    Add(m_callback, number + QStringLiteral(": ") + PaneText(text) + QLatin1Char('\n'));
    ++m_nCallbackCount;
}

void CLogPage::AddServiceNote(const std::string& text)
{
    AddCallbackData(text);
}

void CLogPage::OnClearSent()
{
    Clear(m_sent);
}

void CLogPage::OnClearCallback()
{
    m_nCallbackCount = 0;
    Clear(m_callback);
}

void CLogPage::SetPaused(bool paused)
{
    if (m_bPaused == paused)
        return;
    // What came before the pause is shown first; what comes during it waits.
    if (paused)
        ShowWaiting();
    m_bPaused = paused;
    m_sent.arrivedWhilePaused = 0;
    m_callback.arrivedWhilePaused = 0;
    // The button follows when the pause comes from elsewhere than its own click.
    const QSignalBlocker quiet(m_pForm->pauseButton);
    m_pForm->pauseButton->setChecked(paused);
    ShowWaiting();
    ShowPauseState();
}

void CLogPage::ShowPauseState()
{
    if (!m_bPaused) {
        m_pForm->pauseButton->setText(QString::fromLatin1(kTextLogPause));
        return;
    }
    const std::size_t arrived = m_sent.arrivedWhilePaused + m_callback.arrivedWhilePaused;
    m_pForm->pauseButton->setText(QString::fromLatin1(kTextLogResume).arg(arrived));
}

bool CLogPage::Save(const Pane& pane, const QString& title)
{
    // The text as the pane shows it now: what arrives while the operator picks a file is not in it.
    const QByteArray bytes = pane.edit->toPlainText().toLocal8Bit();
    QFileDialog dialog(this, title);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    dialog.setDirectory(QDir::currentPath());
    dialog.selectFile(QStringLiteral("quorvelline-log-%1.txt")
                          .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"))));
    if (CModalSeam::RunModal(dialog) != QDialog::Accepted)
        return false;
    const QString path = dialog.selectedFiles().value(0);
    if (path.isEmpty())
        return false;
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
        return true;
    CModalSeam::MessageBox(
        this, QString::fromLatin1(kTextLogNotSaved).arg(QDir::toNativeSeparators(path), file.errorString()),
        QString::fromLatin1(kTextError), QMessageBox::Critical);
    return false;
}

bool CLogPage::OnSaveSent()
{
    ShowWaiting();
    return Save(m_sent, QString::fromLatin1(kTextLogSaveSent));
}

bool CLogPage::OnSaveCallback()
{
    ShowWaiting();
    return Save(m_callback, QString::fromLatin1(kTextLogSaveCallback));
}

QString CLogPage::SentText()
{
    ShowWaiting();
    return m_sent.edit->toPlainText();
}

QString CLogPage::CallbackText()
{
    ShowWaiting();
    return m_callback.edit->toPlainText();
}

}  // namespace qv
