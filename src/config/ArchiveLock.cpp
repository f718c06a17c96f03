// The settings archive's lock file.
#include "config/ArchiveLock.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace qv {
namespace {

struct HeldLock {
    int fd = -1;
    int count = 0;
};

// The locks this thread holds, by archive. Per thread, not per process: two threads of one
// program each open the lock file, and flock keeps them apart as it keeps programs apart.
thread_local std::map<std::string, HeldLock> t_held;

// What the holder wrote just after taking the lock: "PID PROGRAM\n".
std::string HolderOf(int fd)
{
    char buffer[256] = {};
    const ssize_t got = pread(fd, buffer, sizeof buffer - 1, 0);
    if (got <= 0)
        return "holder unknown";
    std::string text(buffer, static_cast<std::size_t>(got));
    if (const std::size_t end = text.find('\n'); end != std::string::npos)
        text.resize(end);
    const std::size_t space = text.find(' ');
    if (space == std::string::npos || space == 0 || space + 1 >= text.size())
        return "holder unknown";
    return "pid " + text.substr(0, space) + ", " + text.substr(space + 1);
}

std::string WaitText(int waitMs)
{
    if (waitMs % 1000 == 0)
        return std::to_string(waitMs / 1000) + " s";
    return std::to_string(waitMs) + " ms";
}

}  // namespace

std::string ArchiveLockPath(const std::string& archivePath)
{
    return archivePath + ".lock";
}

CArchiveLock::~CArchiveLock()
{
    Release();
}

void CArchiveLock::Release()
{
    if (m_strPath.empty())
        return;
    const auto held = t_held.find(m_strPath);
    if (held != t_held.end() && --held->second.count == 0) {
        close(held->second.fd);  // the last descriptor of the open file: the lock goes with it
        t_held.erase(held);
    }
    m_strPath.clear();
}

bool CArchiveLock::Acquire(const std::string& archivePath, std::string& error, int waitMs)
{
    Release();
    if (const auto held = t_held.find(archivePath); held != t_held.end()) {
        ++held->second.count;
        m_strPath = archivePath;
        return true;
    }
    const std::string path = ArchiveLockPath(archivePath);
    // Close-on-exec: a program we start must not keep the archive locked after we end.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot open the lock file '" + path + "' of the settings archive: " + std::strerror(errno);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            break;
        const int code = errno;
        if (code == EINTR)
            continue;
        if (code != EWOULDBLOCK) {
            error = "cannot lock the lock file '" + path + "' of the settings archive: " + std::strerror(code);
            close(fd);
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            error = "the settings archive '" + archivePath + "' is being changed by another program (" + HolderOf(fd) +
                    "), which did not finish within " + WaitText(waitMs) + "; try again once it has";
            close(fd);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string holder = std::to_string(getpid()) + " " + program_invocation_short_name + "\n";
    // A holder that cannot write its name holds the lock all the same; a waiter names none.
    [[maybe_unused]] const bool written =
        ftruncate(fd, 0) == 0 && pwrite(fd, holder.data(), holder.size(), 0) == static_cast<ssize_t>(holder.size());
    t_held[archivePath] = HeldLock{fd, 1};
    m_strPath = archivePath;
    return true;
}

}  // namespace qv
