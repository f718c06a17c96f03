// What a source is doing, in the two words the service has for it: the coarse status numbers the
// service keeps, and the finer state a source says it is in and the operator sees.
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
