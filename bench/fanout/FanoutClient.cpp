// The subscriber process of the fan-out load tool.
#include "FanoutClient.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::bench {

namespace {

// One large buffer serves every connection in turn; only a partial record stays per connection.
constexpr std::size_t kReadBytes = 1u << 20;
constexpr int kReadsPerWake = 4;
// Below the server's listen backlog, so no SYN is dropped and retried a second later.
constexpr uint32_t kMaxConnecting = 8;
constexpr uint64_t kSubscribeTimeoutNs = 120ull * 1000000000u;
constexpr uint64_t kDrainTimeoutNs = 60ull * 1000000000u;
constexpr uint64_t kStuckDrainTimeoutNs = 3ull * 1000000000u;
// Longer than any scenario the worker runs; the worker's closing of the control pipe ends us sooner.
constexpr uint64_t kLifetimeNs = 900ull * 1000000000u;
// A stuck subscriber's receive window stays tiny, so what waits for it sits on the server's side:
// its socket's send buffer first, then its session's queue.
constexpr int kStuckReceiveBuffer = 4096;
constexpr uint64_t kControlTag = ~uint64_t{0};

const std::string& SubscribedPrefix()
{
    // The confirmation is the array "subscribe", channel, count; the count is read separately.
    static const std::string text = [] {
        std::string confirmation = RedisCommand({"subscribe", kRedisChannel});
        confirmation[1] = '3';
        return confirmation.append(":");
    }();
    return text;
}

const std::string& MessagePrefix()
{
    // A push is the array "message", channel, payload; the payload's length is read separately.
    static const std::string text = [] {
        std::string push = RedisCommand({"message", kRedisChannel});
        push[1] = '3';
        return push.append("$");
    }();
    return text;
}

const char kQuorvellineOk[] = "Quorvelline/1.0 200 OK\r\n";

}  // namespace

CFanoutClient::CFanoutClient(const ClientOptions& options) : m_options(options), m_buffer(kReadBytes + kCarryBytes)
{
    if (options.protocol == Protocol::kRedis)
        m_request = RedisCommand({"SUBSCRIBE", kRedisChannel});
    else
        m_request = std::string("CONNECT Quorvelline/1.0\r\nSourceTypeName: ") + kSourceType + "\r\n\r\n";
}

CFanoutClient::~CFanoutClient()
{
    for (Connection& connection : m_connections) {
        if (connection.fd >= 0)
            close(connection.fd);
    }
    if (m_pProgress != nullptr)
        munmap(m_pProgress, m_nProgressBytes);
    if (m_epoll >= 0)
        close(m_epoll);
}

void CFanoutClient::Fail(const std::string& text)
{
    if (m_error.empty())
        m_error = text;
}

int CFanoutClient::Run()
{
    RaiseFileLimitToHard();
    IgnoreBrokenPipes();
    // The measuring side must not queue behind a hundred busy server threads for a CPU, or its
    // waiting would show as server latency: by default it has a CPU of its own, and a session of
    // its own gives it a scheduling group (autogroup) that weighs as much as all the server's
    // threads when the CPUs are shared. The run-queue delay in the report shows how well it worked.
    setsid();
    if (!m_options.strCpus.empty())
        PinToCpus(m_options.strCpus);
    m_nProgressBytes = std::max<std::size_t>(m_options.nSubscribers, 1) * sizeof(uint64_t);
    void* shared = mmap(nullptr, m_nProgressBytes, PROT_READ | PROT_WRITE, MAP_SHARED, kChildProgressFd, 0);
    if (shared == MAP_FAILED) {
        const std::string line = "FAIL cannot map the progress counters\n";
        WriteAll(kChildReportFd, line.data(), line.size());
        return 1;
    }
    m_pProgress = static_cast<uint64_t*>(shared);
    fcntl(kChildControlFd, F_SETFL, fcntl(kChildControlFd, F_GETFL) | O_NONBLOCK);
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event control{};
    control.events = EPOLLIN;
    control.data.u64 = kControlTag;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, kChildControlFd, &control);

    if (!Subscribe()) {
        const std::string line = "FAIL " + m_error + "\n";
        WriteAll(kChildReportFd, line.data(), line.size());
        return 1;
    }
    const std::string ready = "READY " + std::to_string(m_nSubscribed) + "\n";
    if (!WriteAll(kChildReportFd, ready.data(), ready.size()))
        return 1;

    m_cpuAtStart = SelfCpuSeconds();
    const uint64_t lifetimeEnd = MonotonicNs() + kLifetimeNs;
    uint64_t drainEnd = 0;
    std::vector<epoll_event> events(1024);
    for (;;) {
        const int ready = epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), 20);
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.u64 == kControlTag) {
                const bool wasStopping = m_bStopping;
                if (!HandleControl())
                    return 1;  // the worker is gone; nobody wants a report
                if (m_bStopping && !wasStopping)
                    drainEnd = MonotonicNs() + kDrainTimeoutNs;
                continue;
            }
            OnReadable(m_connections[events[i].data.u64]);
        }
        if (m_bStopping && (AllReadersDone() || MonotonicNs() >= drainEnd))
            break;
        if (m_bControlClosed || MonotonicNs() >= lifetimeEnd)
            return 1;
    }
    m_report.cpuSeconds = SelfCpuSeconds() - m_cpuAtStart;
    m_report.runDelaySeconds = ThreadRunDelaySeconds() - m_runDelayAtStart;
    DrainStuck();
    Report();
    return 0;
}

bool CFanoutClient::Subscribe()
{
    m_connections.resize(m_options.nSubscribers);
    for (uint32_t i = 0; i < m_options.nSubscribers; ++i) {
        m_connections[i].nIndex = i;
        m_connections[i].bStuck = i < m_options.nStuck;
    }
    const uint64_t deadline = MonotonicNs() + kSubscribeTimeoutNs;
    uint32_t next = 0;
    std::vector<epoll_event> events(256);
    while (m_nSubscribed < m_options.nSubscribers) {
        while (m_nConnecting < kMaxConnecting && next < m_options.nSubscribers) {
            if (!StartConnect(m_connections[next++]))
                return false;
            ++m_nConnecting;
        }
        const int ready = epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), 100);
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.u64 == kControlTag) {
                if (!HandleControl())
                    Fail("the worker went away");
                continue;
            }
            Connection& connection = m_connections[events[i].data.u64];
            if (connection.state == kConnecting)
                OnConnected(connection);
            else if (connection.state == kHandshaking)
                StepHandshake(connection);
            else
                OnReadable(connection);
        }
        if (!m_error.empty())
            return false;
        if (MonotonicNs() >= deadline) {
            Fail("only " + std::to_string(m_nSubscribed) + " of " + std::to_string(m_options.nSubscribers) +
                 " subscribed in time");
            return false;
        }
    }
    return true;
}

bool CFanoutClient::StartConnect(Connection& connection)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Fail(std::string("socket: ") + std::strerror(errno));
        return false;
    }
    if (connection.bStuck)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kStuckReceiveBuffer, sizeof kStuckReceiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_options.nPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connection.fd = fd;
    connection.state = kConnecting;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        Fail(std::string("connect: ") + std::strerror(errno));
        return false;
    }
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.u64 = connection.nIndex;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
    return true;
}

void CFanoutClient::OnConnected(Connection& connection)
{
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
        Fail(std::string("connect: ") + std::strerror(error));
        return;
    }
    if (!m_options.strTlsFolder.empty()) {
        TlsClientSettings settings;
        settings.strCA = BenchCertificate(m_options.strTlsFolder);
        settings.strServerName = "127.0.0.1";
        std::string failure;
        connection.tls = CreateTlsClient(connection.fd, settings, failure);
        if (!connection.tls) {
            Fail("TLS: " + failure);
            return;
        }
        connection.state = kHandshaking;
        StepHandshake(connection);
        return;
    }
    SendRequest(connection);
}

void CFanoutClient::StepHandshake(Connection& connection)
{
    const TlsIo step = connection.tls->Handshake();
    if (step == TlsIo::kDone) {
        SendRequest(connection);
        return;
    }
    if (step != TlsIo::kWantRead && step != TlsIo::kWantWrite) {
        Fail("TLS handshake failed: " + connection.tls->FailureText());
        return;
    }
    epoll_event event{};
    event.events = step == TlsIo::kWantRead ? EPOLLIN : EPOLLOUT;
    event.data.u64 = connection.nIndex;
    epoll_ctl(m_epoll, EPOLL_CTL_MOD, connection.fd, &event);
}

void CFanoutClient::SendRequest(Connection& connection)
{
    // A few dozen bytes into an empty send buffer: one call sends them all.
    bool sent = false;
    if (connection.tls) {
        std::size_t done = 0;
        sent =
            connection.tls->Write(m_request.data(), m_request.size(), done) == TlsIo::kDone && done == m_request.size();
    } else {
        sent = send(connection.fd, m_request.data(), m_request.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(m_request.size());
    }
    if (!sent) {
        Fail("the request could not be sent");
        return;
    }
    if (connection.bStuck) {
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, connection.fd, nullptr);
        connection.state = kParked;
        --m_nConnecting;
        ++m_nSubscribed;
        return;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = connection.nIndex;
    epoll_ctl(m_epoll, EPOLL_CTL_MOD, connection.fd, &event);
    connection.state = kAwaitingReply;
}

void CFanoutClient::OnReadable(Connection& connection)
{
    if (connection.tls) {
        OnReadableTls(connection);
        return;
    }
    for (int round = 0; round < kReadsPerWake && connection.state != kClosed; ++round) {
        char* data = m_buffer.data();
        std::memcpy(data, connection.carry, connection.nCarry);
        const ssize_t got = recv(connection.fd, data + connection.nCarry, kReadBytes, 0);
        if (got > 0) {
            const uint64_t now = MonotonicNs();
            if (!Consume(connection, data, connection.nCarry + static_cast<std::size_t>(got), now)) {
                ++m_report.nProtocolErrors;
                Close(connection, false);
                return;
            }
            if (!connection.bStuck)
                std::atomic_ref<uint64_t>(m_pProgress[connection.nIndex])
                    .store(connection.nReceived, std::memory_order_relaxed);
            if (static_cast<std::size_t>(got) < kReadBytes)
                return;
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        Close(connection, true);
        return;
    }
}

void CFanoutClient::OnReadableTls(Connection& connection)
{
    // The library hands out one TLS record (16 KiB at most) a call: the buffer is filled from as
    // many as are there before the records in it are looked at. Decrypted bytes it still holds
    // would never wake the loop, so they are taken before leaving.
    for (int round = 0; connection.state != kClosed && (round < kReadsPerWake || connection.tls->HasPending());
         ++round) {
        char* data = m_buffer.data();
        std::memcpy(data, connection.carry, connection.nCarry);
        std::size_t filled = connection.nCarry;
        const std::size_t end = connection.nCarry + kReadBytes;
        TlsIo step = TlsIo::kDone;
        while (filled < end) {
            std::size_t got = 0;
            step = connection.tls->Read(data + filled, end - filled, got);
            filled += got;
            if (step != TlsIo::kDone)
                break;
        }
        if (filled > connection.nCarry) {
            if (!Consume(connection, data, filled, MonotonicNs())) {
                ++m_report.nProtocolErrors;
                Close(connection, false);
                return;
            }
            if (!connection.bStuck)
                std::atomic_ref<uint64_t>(m_pProgress[connection.nIndex])
                    .store(connection.nReceived, std::memory_order_relaxed);
        }
        if (step == TlsIo::kClosed || step == TlsIo::kFailed) {
            Close(connection, true);
            return;
        }
        if (step != TlsIo::kDone)
            return;
    }
}

void CFanoutClient::Close(Connection& connection, bool byServer)
{
    if (connection.state == kConnecting || connection.state == kHandshaking || connection.state == kAwaitingReply) {
        if (!connection.bStuck)
            Fail("the server closed a subscription before replying");
    }
    if (connection.bStuck)
        m_report.bStuckClosed = true;
    else if (byServer)
        ++m_report.nClosedByServer;
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, connection.fd, nullptr);
    connection.tls.reset();
    close(connection.fd);
    connection.fd = -1;
    connection.state = kClosed;
}

bool CFanoutClient::Consume(Connection& connection, char* data, std::size_t length, uint64_t now)
{
    std::size_t pos = 0;
    if (connection.state == kAwaitingReply) {
        std::size_t used = 0;
        const int reply = ParseReply(data, length, used);
        if (reply < 0) {
            Fail("subscription refused: " + std::string(data, std::min<std::size_t>(length, 60)));
            return false;
        }
        if (reply == 0) {
            if (length > kCarryBytes)
                return false;
            std::memcpy(connection.carry, data, length);
            connection.nCarry = static_cast<uint32_t>(length);
            return true;
        }
        pos = used;
        connection.state = kStreaming;
        if (!connection.bStuck) {
            --m_nConnecting;
            ++m_nSubscribed;
        }
    }
    pos = m_options.protocol == Protocol::kRedis ? ConsumeMessages(connection, data, pos, length, now)
                                                 : ConsumeLines(connection, data, pos, length, now);
    if (pos == std::string::npos || length - pos > kCarryBytes)
        return false;
    connection.nCarry = static_cast<uint32_t>(length - pos);
    std::memcpy(connection.carry, data + pos, connection.nCarry);
    return true;
}

int CFanoutClient::ParseReply(const char* data, std::size_t length, std::size_t& used) const
{
    if (m_options.protocol == Protocol::kQuorvelline) {
        const void* end = memmem(data, length, "\r\n\r\n", 4);
        if (end == nullptr)
            return length > 512 ? -1 : 0;
        const std::size_t okLength = sizeof kQuorvellineOk - 1;
        if (length < okLength || std::memcmp(data, kQuorvellineOk, okLength) != 0)
            return -1;
        used = static_cast<std::size_t>(static_cast<const char*>(end) - data) + 4;
        return 1;
    }
    const std::string& prefix = SubscribedPrefix();
    if (std::memcmp(data, prefix.data(), std::min(length, prefix.size())) != 0)
        return -1;
    std::size_t at = prefix.size();
    while (at < length && data[at] >= '0' && data[at] <= '9')
        ++at;
    if (at + 2 > length)
        return 0;
    if (data[at] != '\r' || data[at + 1] != '\n')
        return -1;
    used = at + 2;
    return 1;
}

std::size_t CFanoutClient::ConsumeLines(Connection& connection, const char* data, std::size_t pos, std::size_t length,
                                        uint64_t now)
{
    while (pos < length) {
        const char* start = data + pos;
        const char* cr = static_cast<const char*>(std::memchr(start, '\r', length - pos));
        if (cr == nullptr)
            break;
        const std::size_t crAt = static_cast<std::size_t>(cr - data);
        if (crAt + 1 >= length)
            break;
        if (data[crAt + 1] != '\n')
            return std::string::npos;
        OnRecord(connection, start, crAt - pos, now);
        pos = crAt + 2;
    }
    return pos;
}

std::size_t CFanoutClient::ConsumeMessages(Connection& connection, const char* data, std::size_t pos,
                                           std::size_t length, uint64_t now)
{
    const std::string& prefix = MessagePrefix();
    while (pos < length) {
        const std::size_t available = length - pos;
        if (std::memcmp(data + pos, prefix.data(), std::min(available, prefix.size())) != 0)
            return std::string::npos;
        if (available < prefix.size())
            break;
        std::size_t at = pos + prefix.size();
        std::size_t payload = 0;
        while (at < length && data[at] >= '0' && data[at] <= '9' && payload < (1u << 20))
            payload = payload * 10 + static_cast<std::size_t>(data[at++] - '0');
        if (at + 2 > length)
            break;
        if (data[at] != '\r' || data[at + 1] != '\n')
            return std::string::npos;
        at += 2;
        if (length - at < payload + 2)
            break;
        if (data[at + payload] != '\r' || data[at + payload + 1] != '\n')
            return std::string::npos;
        OnRecord(connection, data + at, payload, now);
        pos = at + payload + 2;
    }
    return pos;
}

void CFanoutClient::OnRecord(Connection& connection, const char* text, std::size_t length, uint64_t now)
{
    uint64_t stamp = 0;
    uint64_t sequence = 0;
    if (!ReadRecord(text, length, stamp, sequence)) {
        ++m_report.nBadRecords;
        return;
    }
    if (sequence != connection.nNextSequence)
        ++(connection.bStuck ? m_report.nStuckOrderErrors : m_report.nOrderErrors);
    connection.nNextSequence = sequence + 1;
    ++connection.nReceived;
    if (connection.bStuck) {
        ++m_report.nStuckRecords;
        return;
    }
    ++m_report.nRecords;
    m_report.latency.Add(now >= stamp ? now - stamp : 0);
    m_report.nLastReceiptNs = now;
}

bool CFanoutClient::HandleControl()
{
    char bytes[256];
    for (;;) {
        const ssize_t got = read(kChildControlFd, bytes, sizeof bytes);
        if (got > 0) {
            m_control.append(bytes, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) {
            m_bControlClosed = true;
            epoll_ctl(m_epoll, EPOLL_CTL_DEL, kChildControlFd, nullptr);
        }
        break;
    }
    std::size_t end;
    while ((end = m_control.find('\n')) != std::string::npos) {
        const std::string line = m_control.substr(0, end);
        m_control.erase(0, end + 1);
        if (line == "START") {
            m_cpuAtStart = SelfCpuSeconds();
            m_runDelayAtStart = ThreadRunDelaySeconds();
        } else if (line.rfind("STOP ", 0) == 0) {
            m_nTarget = std::strtoull(line.c_str() + 5, nullptr, 10);
            m_bStopping = true;
        }
    }
    return !m_bControlClosed || m_bStopping;
}

bool CFanoutClient::AllReadersDone() const
{
    for (const Connection& connection : m_connections) {
        if (!connection.bStuck && connection.state != kClosed && connection.nReceived < m_nTarget)
            return false;
    }
    return true;
}

void CFanoutClient::DrainStuck()
{
    // Whatever the server had sent the stuck subscriber before ending its session is read now,
    // to see that it was a clean, ordered prefix followed by the close.
    uint32_t open = 0;
    for (Connection& connection : m_connections) {
        if (!connection.bStuck || connection.state != kParked)
            continue;
        connection.state = kAwaitingReply;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = connection.nIndex;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, connection.fd, &event);
        ++open;
    }
    if (open == 0)
        return;
    const uint64_t deadline = MonotonicNs() + kStuckDrainTimeoutNs;
    std::vector<epoll_event> events(64);
    while (MonotonicNs() < deadline) {
        const int ready = epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), 20);
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.u64 != kControlTag)
                OnReadable(m_connections[events[i].data.u64]);
        }
        // A session that was not dropped still holds its connection: done once it caught up.
        const bool waiting = std::any_of(m_connections.begin(), m_connections.end(), [&](const Connection& c) {
            return c.bStuck && c.state != kClosed && c.nReceived < m_nTarget;
        });
        if (!waiting)
            break;
    }
}

void CFanoutClient::Report()
{
    m_report.nSubscribers = m_options.nSubscribers;
    bool first = true;
    bool complete = true;
    for (const Connection& connection : m_connections) {
        if (connection.bStuck)
            continue;
        ++m_report.nReaders;
        if (first) {
            m_report.nMinPerReader = connection.nReceived;
            m_report.nMaxPerReader = connection.nReceived;
            first = false;
        }
        m_report.nMinPerReader = std::min(m_report.nMinPerReader, connection.nReceived);
        m_report.nMaxPerReader = std::max(m_report.nMaxPerReader, connection.nReceived);
        if (connection.nReceived != m_nTarget || connection.nNextSequence != m_nTarget)
            complete = false;
    }
    m_report.bComplete = complete;
    WriteAll(kChildReportFd, &m_report, sizeof m_report);
}

int RunFanoutClient(const std::vector<std::string>& arguments)
{
    ClientOptions options;
    for (std::size_t i = 0; i + 1 < arguments.size(); i += 2) {
        const std::string& name = arguments[i];
        const std::string& value = arguments[i + 1];
        if (name == "--protocol") {
            if (!ParseProtocol(value, options.protocol))
                return 2;
        } else if (name == "--port") {
            options.nPort = static_cast<uint16_t>(std::stoul(value));
        } else if (name == "--subscribers") {
            options.nSubscribers = static_cast<uint32_t>(std::stoul(value));
        } else if (name == "--stuck") {
            options.nStuck = static_cast<uint32_t>(std::stoul(value));
        } else if (name == "--cpus") {
            options.strCpus = value;
        } else if (name == "--tls-folder") {
            options.strTlsFolder = value;
        } else {
            return 2;
        }
    }
    if (options.nPort == 0 || options.nSubscribers == 0 || options.nStuck > options.nSubscribers)
        return 2;
    CFanoutClient client(options);
    return client.Run();
}

}  // namespace qv::bench
