// One program at a time on an application folder: the window and the bridge both lock the folder
// itself at start-up and hold it for as long as they run. Two programs on one folder would
// overwrite each other's settings, number records into one journal and fight over the port. The
// lock is on the folder, not on a file in it, so that deleting a file cannot lose it; the lock
// file beside it only names the holder for a second start.
#pragma once

#include <string>
#include <sys/types.h>

namespace qv {

// The lock file's name in the application folder: the holder's pid and program, and a lock that
// older versions of the programs take.
inline constexpr const char* kInstanceLockName = "quorvelline.lock";

class CInstanceLock {
public:
    CInstanceLock() = default;
    // Releases the lock (the file stays: removing it would race with a program taking it).
    ~CInstanceLock();
    CInstanceLock(const CInstanceLock&) = delete;
    CInstanceLock& operator=(const CInstanceLock&) = delete;

    enum class Outcome { kTaken, kInUse, kFailed };
    // Main thread, after the folder is entered. Takes the lock of `folder` for `program` and
    // writes this process's id and `program` into the lock file. Otherwise `error` says what the
    // operator should read: who holds the lock (kInUse: pid and program, as the holder wrote
    // them), or why the file cannot be locked (kFailed). Taking it again while held releases the
    // old one first.
    Outcome Acquire(const std::string& folder, const std::string& program, std::string& error);
    void Release();
    bool IsHeld() const { return m_folderFd >= 0; }

private:
    int m_folderFd = -1;
    int m_fd = -1;
};

}  // namespace qv
