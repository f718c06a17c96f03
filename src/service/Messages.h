// The notifications the service posts to the user interface, and what travels with them.
#pragma once

#include <cstdint>

namespace qv {

inline constexpr uint32_t kAppMessageBase = 0x8000;  // WM_APP
// To the service page; wParam: session number.
inline constexpr uint32_t WM_SESSION_OPENED = kAppMessageBase + 1;
// To the service page; wParam: session number.
inline constexpr uint32_t WM_SESSION_CLOSED = kAppMessageBase + 2;
// To the service page; no payload.
inline constexpr uint32_t WM_SESSIONS_CLEARED = kAppMessageBase + 3;
// To the main window; wParam: text copy (new char[], the receiver frees it); lParam: session
// number, 0 when no session existed.
inline constexpr uint32_t WM_DATA_SENT = kAppMessageBase + 4;
// To the main window; wParam: text copy; lParam: the service object.
inline constexpr uint32_t WM_CALLBACK_DATA = kAppMessageBase + 5;
// To the main window; wParam: text copy of a note of the service's own (a refused connection, a
// session's start or end, the source's state); lParam: 0.
inline constexpr uint32_t WM_SERVICE_NOTE = kAppMessageBase + 6;

}  // namespace qv
