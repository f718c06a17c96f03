// Change notification for one folder (inotify on Linux), so a reader can wake when a file in it
// is written or created instead of waiting for its next periodic look.
#pragma once

#include <cstdint>
#include <string>

#include "platform/WakeEvent.h"

namespace qv {

class CFolderWatch {
public:
    CFolderWatch();
    ~CFolderWatch();
    CFolderWatch(const CFolderWatch&) = delete;
    CFolderWatch& operator=(const CFolderWatch&) = delete;

    // Waiting thread. Watches `folder` for files written, created, moved in or out and deleted;
    // false when it cannot (a missing folder, no notification on this system). A folder that
    // sends no notification for some writes (a network share) is still "watched": the caller
    // keeps its periodic look for that.
    bool Watch(const std::string& folder);
    // Waiting thread. True while a watch is in place; it lapses when the folder is deleted or moved.
    bool IsWatching() const { return m_nWatch >= 0; }

    enum class WaitResult { kChanged, kTimedOut, kWoken };
    // Waiting thread. Until something changed in the folder, Wake() was called, or the time is up.
    // Without a watch it waits only for Wake() or the time.
    WaitResult Wait(uint32_t milliseconds);
    // Thread safe. Ends the current or the next Wait at once.
    void Wake() { m_wake.Signal(); }

private:
    void Close();

    int m_fd = -1;
    int m_nWatch = -1;
    CWakeEvent m_wake;
};

}  // namespace qv
