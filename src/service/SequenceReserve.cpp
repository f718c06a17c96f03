// The sequence state file: read whole, written to a temporary name, synced and renamed.
#include "service/SequenceReserve.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace qv {

namespace {

// The value after `key` at a line start, as a decimal; false when missing or not a number.
bool ReadValue(const std::string& text, const std::string& key, uint64_t& value)
{
    std::size_t at = 0;
    for (;;) {
        at = text.find(key, at);
        if (at == std::string::npos)
            return false;
        if (at == 0 || text[at - 1] == '\n')
            break;
        ++at;
    }
    const char* begin = text.data() + at + key.size();
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(begin, end, value);
    return error == std::errc() && stop != begin && (stop == end || *stop == '\n');
}

}  // namespace

bool CSequenceReserve::Load(uint64_t& nextFree, bool& journalled) const
{
    nextFree = 1;
    journalled = false;
    const int fd = open(m_strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    std::string text;
    char buffer[256];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > 4096)
            break;
    }
    close(fd);
    uint64_t stored = 0;
    uint64_t flag = 0;
    if (!ReadValue(text, "next-free=", stored) || stored == 0)
        return false;
    nextFree = stored;
    journalled = ReadValue(text, "journalled=", flag) && flag == 1;
    return true;
}

bool CSequenceReserve::Store(uint64_t nextFree, bool journalled) const
{
    const std::string text =
        "next-free=" + std::to_string(nextFree) + "\njournalled=" + (journalled ? "1" : "0") + "\n";
    const std::string temporary = m_strPath + ".new";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok || std::rename(temporary.c_str(), m_strPath.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace qv
