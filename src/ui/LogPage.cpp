// The log page.
#include "ui/LogPage.h"

#include <QScrollBar>
#include <QTextCursor>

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
    StyleButton(m_pForm->clearSentButton);
    StyleButton(m_pForm->clearCallbackButton);
    connect(m_pForm->clearSentButton, &QPushButton::clicked, this, &CLogPage::OnClearSent);
    connect(m_pForm->clearCallbackButton, &QPushButton::clicked, this, &CLogPage::OnClearCallback);
}

CLogPage::~CLogPage() = default;

void CLogPage::Prepend(Pane& pane, const QString& entry)
{
    QTextCursor cursor(pane.edit->document());
    cursor.movePosition(QTextCursor::Start);
    cursor.insertText(entry);
    pane.entryLengths.push_front(entry.size());
    pane.total += entry.size();
    // The newest entry is always kept, however long it is.
    while (pane.entryLengths.size() > 1 && static_cast<std::size_t>(pane.total) > m_nPaneLimit) {
        const qsizetype oldest = pane.entryLengths.back();
        cursor.setPosition(static_cast<int>(pane.total - oldest));
        cursor.setPosition(static_cast<int>(pane.total), QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        pane.total -= oldest;
        pane.entryLengths.pop_back();
    }
    pane.edit->verticalScrollBar()->setValue(0);
}

void CLogPage::Clear(Pane& pane)
{
    pane.edit->clear();
    pane.entryLengths.clear();
    pane.total = 0;
}

void CLogPage::AddSentData(const std::string& text, const std::string& address)
{
    const QString entry = QStringLiteral("Send to IP = ") + PaneText(address) + QLatin1Char('\n') + PaneText(text) +
                          QLatin1Char('\n') + QString(65, QLatin1Char('=')) + QLatin1Char('\n');
    Prepend(m_sent, entry);
}

void CLogPage::AddCallbackData(const std::string& text)
{
    const QString number = QStringLiteral("%1").arg(m_nCallbackCount, 4, 10, QLatin1Char('0'));
    Prepend(m_callback, number + QStringLiteral(": ") + PaneText(text) + QLatin1Char('\n'));
    ++m_nCallbackCount;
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

QString CLogPage::SentText() const
{
    return m_sent.edit->toPlainText();
}

QString CLogPage::CallbackText() const
{
    return m_callback.edit->toPlainText();
}

}  // namespace qv
