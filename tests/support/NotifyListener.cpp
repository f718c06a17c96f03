#include "NotifyListener.h"

#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Waiting.h"

namespace qv::test {

NotifyListener::NotifyListener(const std::string& path) : m_path(path)
{
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path)
        return;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    m_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_socket >= 0 && bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(m_socket);
        m_socket = -1;
    }
}

NotifyListener::~NotifyListener()
{
    if (m_socket >= 0) {
        close(m_socket);
        unlink(m_path.c_str());
    }
}

std::string NotifyListener::Receive(int milliseconds)
{
    if (m_socket < 0)
        return {};
    pollfd entry{m_socket, POLLIN, 0};
    if (poll(&entry, 1, milliseconds) <= 0)
        return {};
    char buffer[4096];
    const ssize_t size = recv(m_socket, buffer, sizeof buffer, 0);
    return size > 0 ? std::string(buffer, static_cast<std::size_t>(size)) : std::string();
}

std::string NotifyListener::WaitForLine(const std::string& prefix, int milliseconds, std::vector<std::string>* seen)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        const int left = MillisecondsLeft(deadline);
        const std::string datagram = Receive(left);
        if (datagram.empty()) {
            if (left == 0)
                return {};
            continue;
        }
        if (seen != nullptr)
            seen->push_back(datagram);
        if (const auto lines = LinesStartingWith(datagram, prefix); !lines.empty())
            return lines.front();
    }
}

std::vector<std::string> LinesStartingWith(const std::string& datagram, const std::string& prefix)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= datagram.size()) {
        std::size_t end = datagram.find('\n', start);
        if (end == std::string::npos)
            end = datagram.size();
        if (datagram.compare(start, prefix.size(), prefix) == 0 && end - start >= prefix.size())
            lines.push_back(datagram.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace qv::test
