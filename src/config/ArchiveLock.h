// One writer of the settings archive at a time, across programs: an advisory lock on a file
// beside the archive, held around each read-modify-write of it and of the clear text it unpacks
// into the folder under a fixed name.
#pragma once

#include <string>

namespace qv {

// How long a writer waits for another to finish: a change takes milliseconds, so this only runs
// out when the holder is stuck.
inline constexpr int kArchiveLockWaitMs = 5000;

// The lock file of the archive at `archivePath`: "<archive>.lock" beside it.
std::string ArchiveLockPath(const std::string& archivePath);

class CArchiveLock {
public:
    CArchiveLock() = default;
    ~CArchiveLock();
    CArchiveLock(const CArchiveLock&) = delete;
    CArchiveLock& operator=(const CArchiveLock&) = delete;

    // Any thread; an object is taken and released on one thread. Takes the lock of the archive at
    // `archivePath`, waiting at most `waitMs` for another holder (a program, or another thread) to
    // let go. False with `error` naming the archive and the holder (pid and program, as it wrote
    // them), or why the lock file cannot be used. A thread that holds the lock of that archive
    // already takes it again at once: the save inside a change must not wait for the change.
    bool Acquire(const std::string& archivePath, std::string& error, int waitMs = kArchiveLockWaitMs);
    void Release();
    bool IsHeld() const { return !m_strPath.empty(); }

private:
    std::string m_strPath;
};

}  // namespace qv
