// A read position in a file of its own, replaced atomically on every save.
#include "model/FileReadPositionStore.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace qv {

namespace {

// A position is one short line; anything longer is not one of ours.
constexpr std::size_t kMaxPositionBytes = 4096;

bool WriteAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

CFileReadPositionStore::CFileReadPositionStore(std::string path, std::function<void(const std::string&)> report)
    : m_strPath(std::move(path)), m_report(std::move(report))
{
}

void CFileReadPositionStore::Report(const std::string& text)
{
    if (m_report)
        m_report(text);
}

std::string CFileReadPositionStore::LoadPosition()
{
    const int fd = open(m_strPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            Report("cannot read the read position " + m_strPath + ": " + std::strerror(errno) +
                   "; reading starts from now");
        return {};
    }
    std::string text(kMaxPositionBytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    text.resize(got);
    if (got > kMaxPositionBytes) {
        Report("the read position " + m_strPath + " is too long to be one; reading starts from now");
        return {};
    }
    const std::size_t end = text.find('\n');
    if (end != std::string::npos)
        text.resize(end);
    return text;
}

void CFileReadPositionStore::SavePosition(const std::string& position)
{
    const std::string temporary = m_strPath + ".tmp";
    std::string error;
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = std::string("cannot create ") + temporary + ": " + std::strerror(errno);
    } else {
        // The data reaches the disk before the rename does: after a power cut the name never
        // stands for an empty file, which would read as "no position" and skip the gap.
        if (!WriteAll(fd, position + "\n") || fsync(fd) != 0)
            error = std::string("cannot write ") + temporary + ": " + std::strerror(errno);
        if (close(fd) != 0 && error.empty())
            error = std::string("cannot write ") + temporary + ": " + std::strerror(errno);
        if (error.empty() && std::rename(temporary.c_str(), m_strPath.c_str()) != 0)
            error = std::string("cannot replace ") + m_strPath + ": " + std::strerror(errno);
        if (!error.empty())
            unlink(temporary.c_str());
    }
    if (!error.empty() && !m_bFailing) {
        m_bFailing = true;
        Report(error + "; after a restart reading resumes from the last position saved");
    } else if (error.empty() && m_bFailing) {
        m_bFailing = false;
        Report("the read position is saved again in " + m_strPath);
    }
}

}  // namespace qv
