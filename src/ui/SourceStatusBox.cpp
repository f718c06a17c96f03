// The source status box.
#include "ui/SourceStatusBox.h"

#include <QFormLayout>
#include <QLabel>
#include <QThread>

#include "ui/StringTable.h"
#include "ui/UiLook.h"

namespace qv {
namespace {

QLabel* AddRow(QFormLayout* form, const char* caption, const char* name)
{
    auto* value = new QLabel;
    value->setObjectName(QString::fromLatin1(name));
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(QString::fromLatin1(caption), value);
    return value;
}

}  // namespace

CSourceStatusBox::CSourceStatusBox(QWidget* parent) : QGroupBox(QString::fromLatin1(kTextSourceStatus), parent)
{
    setObjectName(QStringLiteral("statusGroup"));
    auto* form = new QFormLayout(this);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    m_pState = AddRow(form, kTextSourceState, "stateLabel");
    // A path or a host's answer can be long: it wraps rather than widening the window.
    m_pState->setWordWrap(true);
    m_pRead = AddRow(form, kTextSourceRead, "readLabel");
    m_pSent = AddRow(form, kTextSourceSent, "sentLabel");
    m_pWaiting = AddRow(form, kTextSourceWaiting, "waitingLabel");
    m_pLastEvent = AddRow(form, kTextSourceLastEvent, "lastEventLabel");
    Show({}, {});
}

void CSourceStatusBox::Show(const SourceStateSnapshot& state, const SourceFiguresSnapshot& figures)
{
    Q_ASSERT_X(QThread::currentThread() == thread(), "CSourceStatusBox::Show", "user-interface thread only");
    QString text = QString::fromLatin1(SourceStateName(state.state));
    if (!state.strReason.empty())
        text += QStringLiteral(" (") + ToQt(state.strReason) + QLatin1Char(')');
    m_pState->setText(text);
    m_pRead->setText(QString::number(figures.nRead));
    m_pSent->setText(QString::number(figures.nSent));
    if (figures.nWaiting == 0)
        m_pWaiting->setText(QStringLiteral("0"));
    else
        m_pWaiting->setText(QString::fromLatin1(kTextSourceWaitingAge)
                                .arg(figures.nWaiting)
                                .arg(static_cast<double>(figures.nOldestWaitingAgeMs) / 1000.0, 0, 'f', 1));
    m_pLastEvent->setText(figures.bHasLastRecord ? ToQt(FormatLocalTime(figures.lastRecordTime, "%Y/%m/%d %H:%M:%S"))
                                                 : QString::fromLatin1(kTextSourceNoEvent));
}

}  // namespace qv
