// What a source is doing, in one vocabulary at two grains: the coarse status the service keeps
// and its settings pages and the bridge act on, and the finer state (with a reason) that a source
// says it is in and the operator reads. A source sets both; they go together as follows:
//   kSourceStopped    kStopped, or after giving up the state that says why (kept for the operator)
//   kSourceWaiting    Soyal: kReading, kWaitingForFile, kFolderMissing, kFileUnreadable;
//                     CCure: kLoggingIn while its operator log-in is not yet answered
//   kSourceStarted    started and not yet further; CCure: kHostUnreachable while it tries a lost
//                     host again
//   kSourceConnected  CCure: kLoggedIn
//   kSourceTimedOut   CCure: kLoginRefused or kHostUnreachable, given up
#pragma once

#include <cstdint>

namespace qv {

// The coarse status the service keeps for its source (GetSourceStatus/SetSourceStatus). The
// numbers stay as they are: settings pages and the bridge have always compared against them.
enum SourceStatus : int32_t {
    kSourceConnected = 0,
    kSourceWaiting = 1,
    kSourceStarted = 2,
    kSourceTimedOut = 3,
    kSourceStopped = 4,
};

// What a source is doing, as far as its operator needs to know.
enum class SourceState {
    kStopped,
    kReading,         // a day file is followed
    kWaitingForFile,  // the folder is there, today's file not yet
    kFolderMissing,
    kFileUnreadable,
    kLoggingIn,
    kLoggedIn,
    kLoginRefused,
    kHostUnreachable,
};

// A short lower-case text for the state, as logs, status lines and the window show it.
inline const char* SourceStateName(SourceState state)
{
    switch (state) {
    case SourceState::kStopped:
        return "stopped";
    case SourceState::kReading:
        return "reading today's file";
    case SourceState::kWaitingForFile:
        return "waiting for today's file";
    case SourceState::kFolderMissing:
        return "folder missing";
    case SourceState::kFileUnreadable:
        return "file unreadable";
    case SourceState::kLoggingIn:
        return "logging in";
    case SourceState::kLoggedIn:
        return "logged in";
    case SourceState::kLoginRefused:
        return "log-in refused";
    case SourceState::kHostUnreachable:
        return "host unreachable";
    }
    return "unknown";
}

}  // namespace qv
