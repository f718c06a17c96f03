// The application folder's lock file.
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
    if (m_fd >= 0)
        close(m_fd);  // closing the last descriptor of the open file releases the lock
    m_fd = -1;
}

CInstanceLock::Outcome CInstanceLock::Acquire(const std::string& folder, const std::string& program, std::string& error)
{
    Release();
    const std::string path = folder + "/" + kInstanceLockName;
    // Close-on-exec: a program we start must not keep the folder locked after we end.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot open the lock file '" + path + "': " + std::strerror(errno);
        return Outcome::kFailed;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        const bool inUse = code == EWOULDBLOCK;
        if (inUse)
            error = "Quorvelline is already running on this settings folder (" + HolderOf(fd) + "): '" + folder +
                    "'. Stop it first, or give this one another --config-dir.";
        else
            error = "cannot lock the lock file '" + path + "': " + std::strerror(code);
        close(fd);
        return inUse ? Outcome::kInUse : Outcome::kFailed;
    }
    const std::string holder = std::to_string(getpid()) + " " + program + "\n";
    // A holder that cannot write its name holds the lock all the same; a second start names none.
    [[maybe_unused]] const bool written =
        ftruncate(fd, 0) == 0 && pwrite(fd, holder.data(), holder.size(), 0) == static_cast<ssize_t>(holder.size());
    m_fd = fd;
    return Outcome::kTaken;
}

}  // namespace qv
