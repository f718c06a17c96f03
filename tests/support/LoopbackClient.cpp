// Test client over loopback.
#include "LoopbackClient.h"

#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/Tick.h"

namespace qv::test {

bool LoopbackClient::Connect(uint16_t port)
{
    Close();
    m_socket = SocketCreateTcp();
    if (m_socket == kNoSocket)
        return false;
    if (!SocketConnect(m_socket, kLoopbackAddress, port)) {
        Close();
        return false;
    }
    return true;
}

bool LoopbackClient::Send(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const long sent = SocketSendSome(m_socket, bytes.data() + done, bytes.size() - done);
        if (sent <= 0)
            return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

long LoopbackClient::ReadSome(char* buffer, std::size_t capacity, uint32_t deadline)
{
    const uint32_t now = GetTickCount32();
    // Signed difference of ticks: negative once the deadline has passed.
    const int32_t left = static_cast<int32_t>(deadline - now);
    if (left <= 0 || SocketWaitReadable(m_socket, static_cast<uint32_t>(left)) != 1)
        return -1;
    const long received = SocketReceiveSome(m_socket, buffer, capacity);
    return received < 0 ? 0 : received;  // a reset counts as closed
}

std::string LoopbackClient::Receive(std::size_t count, uint32_t milliseconds)
{
    const uint32_t deadline = GetTickCount32() + milliseconds;
    std::string text;
    char buffer[4096];
    while (text.size() < count) {
        const std::size_t want = count - text.size() < sizeof buffer ? count - text.size() : sizeof buffer;
        const long got = ReadSome(buffer, want, deadline);
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

std::string LoopbackClient::ReceiveUntil(const std::string& terminator, uint32_t milliseconds)
{
    const uint32_t deadline = GetTickCount32() + milliseconds;
    std::string text;
    char byte;
    while (text.size() < terminator.size() ||
           text.compare(text.size() - terminator.size(), terminator.size(), terminator) != 0) {
        if (ReadSome(&byte, 1, deadline) <= 0)
            break;
        text.push_back(byte);
    }
    return text;
}

std::string LoopbackClient::ReceiveAll(uint32_t milliseconds, bool* closed)
{
    const uint32_t deadline = GetTickCount32() + milliseconds;
    std::string text;
    char buffer[4096];
    for (;;) {
        const long got = ReadSome(buffer, sizeof buffer, deadline);
        if (got <= 0) {
            if (closed)
                *closed = got == 0;
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

bool LoopbackClient::WaitClosed(uint32_t milliseconds)
{
    bool closed = false;
    const std::string rest = ReceiveAll(milliseconds, &closed);
    return closed && rest.empty();
}

void LoopbackClient::ShutdownSend()
{
    if (m_socket != kNoSocket)
        shutdown(m_socket, SHUT_WR);
}

void LoopbackClient::Close()
{
    SocketClose(m_socket);
    m_socket = kNoSocket;
}

SocketHandle ConnectPair(LoopbackClient& client)
{
    const SocketHandle listener = SocketCreateTcp();
    SocketHandle accepted = kNoSocket;
    if (listener != kNoSocket && SocketBindAny(listener, 0) && SocketListen(listener, 1) &&
        client.Connect(SocketLocalPort(listener)) && SocketWaitReadable(listener, 5000) == 1) {
        uint32_t peer = 0;
        accepted = SocketAccept(listener, peer);
    }
    SocketClose(listener);
    return accepted;
}

uint16_t PickFreePort()
{
    const SocketHandle socket = SocketCreateTcp();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint16_t port = 0;
    if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        port = SocketLocalPort(socket);
    SocketClose(socket);
    return port;
}

std::string HttpGet(uint16_t port, const std::string& path, uint32_t milliseconds)
{
    LoopbackClient client;
    if (!client.Connect(port) || !client.Send("GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"))
        return {};
    return client.ReceiveAll(milliseconds);
}

std::optional<double> SampleOf(const std::string& page, const std::string& series)
{
    const std::string head = series + " ";
    for (std::size_t start = 0; start < page.size();) {
        std::size_t end = page.find('\n', start);
        if (end == std::string::npos)
            end = page.size();
        if (page.compare(start, head.size(), head) == 0)
            return std::strtod(page.substr(start + head.size(), end - start - head.size()).c_str(), nullptr);
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace qv::test
