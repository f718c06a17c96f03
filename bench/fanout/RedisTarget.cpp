// redis-server as the fan-out target: started on a free loopback port without persistence,
// fed over one RESP connection, stopped at the end.
#include "RedisTarget.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FanoutShared.h"

namespace qv::bench {

namespace {

constexpr int kReplyTimeoutMs = 10000;
constexpr int kLaunchAttempts = 3;
constexpr uint64_t kLaunchTimeoutNs = 5ull * 1000000000u;

int ConnectLoopback(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

}  // namespace

CRedisTarget::CRedisTarget(std::string program, std::string tlsFolder)
    : m_program(std::move(program)), m_tlsFolder(std::move(tlsFolder))
{
    const std::string record = MakeRecordTemplate();
    const std::string one = RedisCommand({"PUBLISH", kRedisChannel, record});
    m_nCommandBytes = one.size();
    m_nPayloadOffset = one.size() - 2 - record.size();
    for (uint32_t i = 0; i < kMaxBatch; ++i)
        m_commands += one;
}

CRedisTarget::~CRedisTarget()
{
    Stop();
}

bool CRedisTarget::Start(uint32_t maxSubscribers, std::string& error)
{
    for (int attempt = 0; attempt < kLaunchAttempts; ++attempt) {
        if (Launch(maxSubscribers, error))
            return true;
        Stop();
    }
    return false;
}

bool CRedisTarget::Launch(uint32_t maxSubscribers, std::string& error)
{
    m_nPort = FreeLoopbackPort();
    if (m_nPort == 0) {
        error = "no free loopback port";
        return false;
    }
    const std::string maxClients = std::to_string(std::max<uint32_t>(10000, maxSubscribers + 64));
    std::vector<std::string> argv = {
        m_program,      "--port", std::to_string(m_nPort), "--bind", "127.0.0.1",  "--save",  "",
        "--appendonly", "no",     "--daemonize",           "no",     "--loglevel", "warning", "--maxclients",
        maxClients};
    if (!m_tlsFolder.empty()) {
        // TLS only, as a site that encrypts would run it; no client certificates, as on our side.
        argv[2] = "0";
        argv.insert(argv.end(), {"--tls-port", std::to_string(m_nPort), "--tls-cert-file",
                                 BenchCertificate(m_tlsFolder), "--tls-key-file", BenchPrivateKey(m_tlsFolder),
                                 "--tls-ca-cert-file", BenchCertificate(m_tlsFolder), "--tls-auth-clients", "no"});
    }
    m_nPid = SpawnChild(argv, -1, -1, -1, true);
    if (m_nPid < 0) {
        error = "redis-server could not be started";
        return false;
    }
    const uint64_t deadline = MonotonicNs() + kLaunchTimeoutNs;
    while ((m_fd = ConnectLoopback(m_nPort)) < 0) {
        // One that refuses its command line (TLS options in a build without TLS) ends at once.
        if (int status = 0; waitpid(m_nPid, &status, WNOHANG) == m_nPid) {
            m_nPid = -1;
            error = "redis-server ended at once (exit status " +
                    std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
            return false;
        }
        if (MonotonicNs() >= deadline) {
            error = "redis-server did not open port " + std::to_string(m_nPort);
            return false;
        }
        SleepNs(20000000);
    }
    if (!m_tlsFolder.empty()) {
        TlsClientSettings settings;
        settings.strCA = BenchCertificate(m_tlsFolder);
        settings.strServerName = "127.0.0.1";
        m_pTls = CreateTlsClient(m_fd, settings, error);
        if (!m_pTls)
            return false;
        TlsIo step;
        const uint64_t handshakeEnd = MonotonicNs() + kLaunchTimeoutNs;
        while ((step = m_pTls->Handshake()) == TlsIo::kWantRead || step == TlsIo::kWantWrite) {
            if (!WaitFor(step == TlsIo::kWantRead ? POLLIN : POLLOUT, handshakeEnd))
                break;
        }
        if (step != TlsIo::kDone) {
            error = "no TLS handshake with redis-server: " + m_pTls->FailureText();
            return false;
        }
    }
    const std::string ping = RedisCommand({"PING"});
    std::string line;
    if (!SendAll(ping.data(), ping.size()) || !ReadReplyLine(line, kReplyTimeoutMs) || line != "+PONG") {
        error = "redis-server did not answer PING";
        return false;
    }
    return true;
}

void CRedisTarget::Stop()
{
    m_pTls.reset();
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
    if (m_nPid > 0) {
        kill(m_nPid, SIGTERM);
        ReapChild(m_nPid, 5000);
        m_nPid = -1;
    }
    m_input.clear();
}

double CRedisTarget::ServerCpuSeconds() const
{
    return ProcessCpuSeconds(m_nPid);
}

bool CRedisTarget::WaitFor(short events, uint64_t deadlineNs)
{
    for (;;) {
        const uint64_t now = MonotonicNs();
        if (now >= deadlineNs)
            return false;
        pollfd entry{m_fd, events, 0};
        const int ready = poll(&entry, 1, static_cast<int>((deadlineNs - now) / 1000000u) + 1);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

bool CRedisTarget::SendAll(const char* data, std::size_t length)
{
    const uint64_t deadline = MonotonicNs() + static_cast<uint64_t>(kReplyTimeoutMs) * 1000000u;
    while (length > 0) {
        if (m_pTls) {
            std::size_t sent = 0;
            const TlsIo step = m_pTls->Write(data, length, sent);
            data += sent;
            length -= sent;
            if (step == TlsIo::kDone)
                continue;
            if ((step != TlsIo::kWantRead && step != TlsIo::kWantWrite) ||
                !WaitFor(step == TlsIo::kWantRead ? POLLIN : POLLOUT, deadline))
                return false;
            continue;
        }
        const ssize_t sent = send(m_fd, data, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool CRedisTarget::ReceiveSome(uint64_t deadlineNs)
{
    char bytes[16384];
    for (;;) {
        if (m_pTls) {
            std::size_t got = 0;
            const TlsIo step = m_pTls->Read(bytes, sizeof bytes, got);
            if (step == TlsIo::kDone) {
                m_input.append(bytes, got);
                return true;
            }
            if ((step != TlsIo::kWantRead && step != TlsIo::kWantWrite) ||
                !WaitFor(step == TlsIo::kWantRead ? POLLIN : POLLOUT, deadlineNs))
                return false;
            continue;
        }
        if (!WaitFor(POLLIN, deadlineNs))
            return false;
        const ssize_t got = recv(m_fd, bytes, sizeof bytes, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        m_input.append(bytes, static_cast<std::size_t>(got));
        return true;
    }
}

bool CRedisTarget::ReadReplyLine(std::string& line, int timeoutMs)
{
    const uint64_t deadline = MonotonicNs() + static_cast<uint64_t>(timeoutMs) * 1000000u;
    for (;;) {
        const std::size_t end = m_input.find("\r\n");
        if (end != std::string::npos) {
            line.assign(m_input, 0, end);
            m_input.erase(0, end + 2);
            return true;
        }
        if (!ReceiveSome(deadline))
            return false;
    }
}

bool CRedisTarget::WaitSubscribers(uint32_t count, int timeoutMs)
{
    const std::string ask = RedisCommand({"PUBSUB", "NUMSUB", kRedisChannel});
    const uint64_t deadline = MonotonicNs() + static_cast<uint64_t>(timeoutMs) * 1000000u;
    for (;;) {
        // "*2", "$<n>", channel, ":<count>"
        std::string line;
        if (!SendAll(ask.data(), ask.size()))
            return false;
        for (int i = 0; i < 4; ++i) {
            if (!ReadReplyLine(line, kReplyTimeoutMs))
                return false;
        }
        if (line.size() > 1 && line[0] == ':' && std::strtoul(line.c_str() + 1, nullptr, 10) >= count)
            return true;
        if (MonotonicNs() >= deadline)
            return false;
        SleepNs(20000000);
    }
}

bool CRedisTarget::Push(uint64_t first, uint32_t count)
{
    if (count > kMaxBatch)
        return false;
    for (uint32_t i = 0; i < count; ++i)
        StampRecord(m_commands.data() + i * m_nCommandBytes + m_nPayloadOffset, MonotonicNs(), first + i);
    if (!SendAll(m_commands.data(), count * m_nCommandBytes))
        return false;
    std::string line;
    for (uint32_t i = 0; i < count; ++i) {
        if (!ReadReplyLine(line, kReplyTimeoutMs) || line.empty() || line[0] != ':')
            return false;
    }
    return true;
}

}  // namespace qv::bench
