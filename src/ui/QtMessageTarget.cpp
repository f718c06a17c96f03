// Posting the service's notifications into Qt's event queue.
#include "ui/QtMessageTarget.h"

#include <QCoreApplication>

#include "service/Messages.h"

namespace qv {

const QEvent::Type CPostedMessageEvent::kType = static_cast<QEvent::Type>(QEvent::registerEventType());

CPostedMessageEvent::CPostedMessageEvent(uint32_t message, uintptr_t wParam, intptr_t lParam, bool carriesText)
    : QEvent(kType), m_nMessage(message), m_wParam(wParam), m_lParam(lParam),
      m_pText(carriesText ? reinterpret_cast<char*>(wParam) : nullptr)
{
}

CPostedMessageEvent::~CPostedMessageEvent()
{
    delete[] m_pText;
}

std::unique_ptr<char[]> CPostedMessageEvent::TakeText()
{
    std::unique_ptr<char[]> text(m_pText);
    m_pText = nullptr;
    return text;
}

bool CQtMessageTarget::Post(uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    if (m_pReceiver == nullptr)
        return false;
    const bool carriesText = message == WM_DATA_SENT || message == WM_CALLBACK_DATA || message == WM_SERVICE_NOTE;
    QCoreApplication::postEvent(m_pReceiver, new CPostedMessageEvent(message, wParam, lParam, carriesText));
    return true;
}

}  // namespace qv
