// The source's status as a source page shows it: its state and why, what it read and sent, what
// waits and for how long, and the time of the last event. It only shows figures that the core
// counted; the window's supervision tick hands them over.
#pragma once

#include <QGroupBox>

#include "model/SourceFigures.h"

class QLabel;

namespace qv {

class CSourceStatusBox : public QGroupBox {
    Q_OBJECT
public:
    explicit CSourceStatusBox(QWidget* parent = nullptr);

    // User-interface thread.
    void Show(const SourceStateSnapshot& state, const SourceFiguresSnapshot& figures);

    QLabel* StateLabel() const { return m_pState; }
    QLabel* ReadLabel() const { return m_pRead; }
    QLabel* SentLabel() const { return m_pSent; }
    QLabel* WaitingLabel() const { return m_pWaiting; }
    QLabel* LastEventLabel() const { return m_pLastEvent; }

private:
    QLabel* m_pState;
    QLabel* m_pRead;
    QLabel* m_pSent;
    QLabel* m_pWaiting;
    QLabel* m_pLastEvent;
};

}  // namespace qv
