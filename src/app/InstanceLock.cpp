// The application folder's lock, and its lock file.
#include "app/InstanceLock.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace qv {
namespace {

// What the holder wrote: "PID PROGRAM\n". The holder writes it just after taking the lock, so
// an empty file is read again for a moment before it counts as unknown.
std::string HolderOf(int fd)
{
    for (int attempt = 0; attempt < 10; ++attempt) {
        char buffer[256] = {};
        const ssize_t got = pread(fd, buffer, sizeof buffer - 1, 0);
        if (got > 0) {
            std::string text(buffer, static_cast<std::size_t>(got));
            const std::size_t end = text.find('\n');
            if (end != std::string::npos)
                text.resize(end);
            const std::size_t space = text.find(' ');
            if (space != std::string::npos && space > 0 && space + 1 < text.size())
                return "pid " + text.substr(0, space) + ", " + text.substr(space + 1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "holder unknown";
}

}  // namespace

CInstanceLock::~CInstanceLock()
{
    Release();
}

void CInstanceLock::Release()
{
    // Closing the last descriptor of an open file releases its lock.
    if (m_fd >= 0)
        close(m_fd);
    if (m_folderFd >= 0)
        close(m_folderFd);
    m_fd = -1;
    m_folderFd = -1;
}

CInstanceLock::Outcome CInstanceLock::Acquire(const std::string& folder, const std::string& program, std::string& error)
{
    Release();
    const std::string path = folder + "/" + kInstanceLockName;
    const auto inUse = [&folder](const std::string& holder) {
        return "Quorvelline is already running on this settings folder (" + holder + "): '" + folder +
               "'. Stop it first, or give this one another --config-dir.";
    };
    // Close-on-exec, here and below: a program we start must not keep the folder locked after we end.
    const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) {
        error = "cannot open the settings folder '" + folder + "' to lock it: " + std::strerror(errno);
        return Outcome::kFailed;
    }
    if (flock(folderFd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        close(folderFd);
        if (code != EWOULDBLOCK) {
            error = "cannot lock the settings folder '" + folder + "': " + std::strerror(code);
            return Outcome::kFailed;
        }
        // The holder's name is in its lock file, unless someone removed that.
        const int named = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        error = inUse(named >= 0 ? HolderOf(named) : "holder unknown: its lock file is gone");
        if (named >= 0)
            close(named);
        return Outcome::kInUse;
    }
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot open the lock file '" + path + "': " + std::strerror(errno);
        close(folderFd);
        return Outcome::kFailed;
    }
    // An older version of the programs locks only the file.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        const bool held = code == EWOULDBLOCK;
        error = held ? inUse(HolderOf(fd)) : "cannot lock the lock file '" + path + "': " + std::strerror(code);
        close(fd);
        close(folderFd);
        return held ? Outcome::kInUse : Outcome::kFailed;
    }
    const std::string holder = std::to_string(getpid()) + " " + program + "\n";
    // A holder that cannot write its name holds the lock all the same; a second start names none.
    [[maybe_unused]] const bool written =
        ftruncate(fd, 0) == 0 && pwrite(fd, holder.data(), holder.size(), 0) == static_cast<ssize_t>(holder.size());
    m_fd = fd;
    m_folderFd = folderFd;
    return Outcome::kTaken;
}

}  // namespace qv
