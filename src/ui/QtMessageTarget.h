// The service's notifications as Qt events: worker threads post, the window's thread handles.
#pragma once

#include <QEvent>
#include <QObject>
#include <memory>

#include "platform/MessageTarget.h"

namespace qv {

// One posted notification. A text that travels in wParam belongs to the event until a handler
// takes it, so it is freed even when the receiver is gone before the event is delivered.
class CPostedMessageEvent : public QEvent {
public:
    static const QEvent::Type kType;

    CPostedMessageEvent(uint32_t message, uintptr_t wParam, intptr_t lParam, bool carriesText);
    ~CPostedMessageEvent() override;

    uint32_t Message() const { return m_nMessage; }
    uintptr_t WParam() const { return m_wParam; }
    intptr_t LParam() const { return m_lParam; }
    // The text copy, now the caller's; null when the message carries none.
    std::unique_ptr<char[]> TakeText();

private:
    uint32_t m_nMessage;
    uintptr_t m_wParam;
    intptr_t m_lParam;
    char* m_pText;
};

class CQtMessageTarget : public IMessageTarget {
public:
    // `receiver` gets a CPostedMessageEvent for every post; it must outlive this target's
    // registration (clear the CWindowRef before the receiver goes).
    explicit CQtMessageTarget(QObject* receiver) : m_pReceiver(receiver) {}

    // Thread safe, never blocks.
    bool Post(uint32_t message, uintptr_t wParam, intptr_t lParam) override;

private:
    QObject* m_pReceiver;
};

}  // namespace qv
