// Clock, record, process and descriptor helpers of the fan-out load tool.
#include "FanoutShared.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv::bench {

const char* ProtocolName(Protocol protocol)
{
    return protocol == Protocol::kRedis ? "redis" : "quorvelline";
}

bool ParseProtocol(const std::string& text, Protocol& protocol)
{
    if (text == "quorvelline")
        protocol = Protocol::kQuorvelline;
    else if (text == "redis")
        protocol = Protocol::kRedis;
    else
        return false;
    return true;
}

const char* ScenarioName(Scenario scenario)
{
    switch (scenario) {
    case Scenario::kFlat:
        return "flat";
    case Scenario::kPaced:
        return "paced";
    case Scenario::kIdle:
        return "idle";
    case Scenario::kStuck:
        return "stuck";
    }
    return "?";
}

bool ParseScenario(const std::string& text, Scenario& scenario)
{
    for (Scenario each : {Scenario::kFlat, Scenario::kPaced, Scenario::kIdle, Scenario::kStuck}) {
        if (text == ScenarioName(each)) {
            scenario = each;
            return true;
        }
    }
    return false;
}

uint64_t MonotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

void SleepNs(uint64_t nanoseconds)
{
    SleepUntilNs(MonotonicNs() + nanoseconds);
}

void SleepUntilNs(uint64_t monotonicNs)
{
    timespec until{};
    until.tv_sec = static_cast<time_t>(monotonicNs / 1000000000u);
    until.tv_nsec = static_cast<long>(monotonicNs % 1000000000u);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

std::string MakeRecordTemplate()
{
    std::string text(kRecordBytes, ' ');
    static const char kFiller[] = "Soyal node 001 card 0012345678 door 01 granted ";
    for (std::size_t i = kSequenceOffset + kSequenceDigits + 1; i < kRecordBytes; ++i)
        text[i] = kFiller[i % (sizeof kFiller - 1)];
    StampRecord(text.data(), 0, 0);
    return text;
}

std::string RedisCommand(std::initializer_list<std::string> parts)
{
    std::string text;
    text.append("*").append(std::to_string(parts.size())).append("\r\n");
    for (const std::string& part : parts)
        text.append("$").append(std::to_string(part.size())).append("\r\n").append(part).append("\r\n");
    return text;
}

namespace {

void WriteDigits(char* at, std::size_t digits, uint64_t value)
{
    for (std::size_t i = digits; i-- > 0;) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

bool ReadDigits(const char* at, std::size_t digits, uint64_t& value)
{
    value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const unsigned digit = static_cast<unsigned char>(at[i]) - '0';
        if (digit > 9)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

}  // namespace

void StampRecord(char* text, uint64_t stamp, uint64_t sequence)
{
    WriteDigits(text, kStampDigits, stamp);
    WriteDigits(text + kSequenceOffset, kSequenceDigits, sequence);
}

bool ReadRecord(const char* text, std::size_t length, uint64_t& stamp, uint64_t& sequence)
{
    return length == kRecordBytes && ReadDigits(text, kStampDigits, stamp) &&
           ReadDigits(text + kSequenceOffset, kSequenceDigits, sequence);
}

void RaiseFileLimitToHard()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

bool SplitCpus(std::string& serverCpus, std::string& clientCpus)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2)
        return false;
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed))
            cpus.push_back(cpu);
    }
    clientCpus = std::to_string(cpus.back());
    serverCpus.clear();
    for (std::size_t i = 0; i + 1 < cpus.size(); ++i) {
        if (i > 0)
            serverCpus += ',';
        serverCpus += std::to_string(cpus[i]);
    }
    return true;
}

bool PinToCpus(const std::string& cpus)
{
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    std::size_t at = 0;
    while (at < cpus.size()) {
        char* end = nullptr;
        const long cpu = std::strtol(cpus.c_str() + at, &end, 10);
        if (end == cpus.c_str() + at || cpu < 0 || cpu >= CPU_SETSIZE)
            return false;
        CPU_SET(static_cast<int>(cpu), &chosen);
        at = static_cast<std::size_t>(end - cpus.c_str());
        if (at < cpus.size() && cpus[at] == ',')
            ++at;
    }
    return CPU_COUNT(&chosen) > 0 && sched_setaffinity(0, sizeof chosen, &chosen) == 0;
}

void IgnoreBrokenPipes()
{
    std::signal(SIGPIPE, SIG_IGN);
}

namespace {
double Seconds(const timeval& value)
{
    return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) * 1e-6;
}
}  // namespace

double SelfCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

double ThreadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double ThreadRunDelaySeconds()
{
    FILE* file = std::fopen("/proc/thread-self/schedstat", "r");
    if (file == nullptr)
        return -1;
    unsigned long long running = 0, waiting = 0;
    const int got = std::fscanf(file, "%llu %llu", &running, &waiting);
    std::fclose(file);
    return got == 2 ? static_cast<double>(waiting) * 1e-9 : -1;
}

double ProcessCpuSeconds(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* file = std::fopen(path, "r");
    if (file == nullptr)
        return -1;
    char text[1024] = {};
    const std::size_t got = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[got] = '\0';
    // The command name may hold spaces; the fields after it are counted from its closing bracket.
    const char* after = std::strrchr(text, ')');
    if (after == nullptr)
        return -1;
    unsigned long long user = 0, system = 0;
    // Fields 3..13 skipped, then utime (14) and stime (15).
    if (std::sscanf(after + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2)
        return -1;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double SystemBusySeconds()
{
    FILE* file = std::fopen("/proc/stat", "r");
    if (file == nullptr)
        return -1;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    const int got = std::fscanf(file, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &user, &nice, &system, &idle,
                                &iowait, &irq, &softirq, &steal);
    std::fclose(file);
    if (got != 8)
        return -1;
    return static_cast<double>(user + nice + system + irq + softirq + steal) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

long ProcessStatusValue(pid_t pid, const char* field)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* file = std::fopen(path, "r");
    if (file == nullptr)
        return -1;
    const std::size_t fieldLength = std::strlen(field);
    char line[256];
    long value = -1;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (std::strncmp(line, field, fieldLength) == 0 && line[fieldLength] == ':') {
            value = std::strtol(line + fieldLength + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(file);
    return value;
}

bool ResetPeakResidentSize(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/clear_refs", static_cast<int>(pid));
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool done = write(fd, "5", 1) == 1;
    close(fd);
    return done;
}

std::string FindProgram(const char* name)
{
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    folders += ":/usr/sbin:/sbin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        if (end > start) {
            const std::string candidate = folders.substr(start, end - start) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return {};
}

std::string SelfExecutable()
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return {};
    return std::string(path, static_cast<std::size_t>(length));
}

bool WriteAll(int fd, const void* data, std::size_t length)
{
    const char* at = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t wrote = write(fd, at, length);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        at += wrote;
        length -= static_cast<std::size_t>(wrote);
    }
    return true;
}

bool ReadAll(int fd, void* data, std::size_t length, int timeoutMs)
{
    char* at = static_cast<char*>(data);
    const uint64_t deadline = MonotonicNs() + static_cast<uint64_t>(timeoutMs) * 1000000u;
    while (length > 0) {
        const uint64_t now = MonotonicNs();
        if (now >= deadline)
            return false;
        pollfd entry{fd, POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>((deadline - now) / 1000000u) + 1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t got = read(fd, at, length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        at += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

bool ReadLine(int fd, std::string& line, int timeoutMs)
{
    line.clear();
    const uint64_t deadline = MonotonicNs() + static_cast<uint64_t>(timeoutMs) * 1000000u;
    for (;;) {
        const uint64_t now = MonotonicNs();
        if (now >= deadline || line.size() > 4096)
            return false;
        char byte = 0;
        if (!ReadAll(fd, &byte, 1, static_cast<int>((deadline - now) / 1000000u) + 1))
            return false;
        if (byte == '\n')
            return true;
        line += byte;
    }
}

bool ReapChild(pid_t pid, int timeoutMs)
{
    const uint64_t deadline = MonotonicNs() + static_cast<uint64_t>(timeoutMs) * 1000000u;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0)
            return false;
        if (MonotonicNs() >= deadline)
            break;
        SleepNs(2000000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

uint16_t FreeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

std::string BenchCertificate(const std::string& folder)
{
    return folder + "/server.crt";
}

std::string BenchPrivateKey(const std::string& folder)
{
    return folder + "/server.key";
}

std::string MakeBenchCertificate(std::string& error)
{
    const std::string openssl = FindProgram("openssl");
    if (openssl.empty()) {
        error = "the openssl program was not found";
        return {};
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/bench_fanout.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        error = std::string("no scratch folder: ") + std::strerror(errno);
        return {};
    }
    const std::string folder = pattern;
    // P-256 as a site would choose today; both servers serve the same certificate, so the
    // handshake and the cipher the client agrees on are the same for both.
    const pid_t pid =
        SpawnChild({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                    BenchPrivateKey(folder), "-out", BenchCertificate(folder)},
                   -1, -1, -1, true);
    if (pid < 0 || !ReapChild(pid, 30000) || chmod(BenchPrivateKey(folder).c_str(), 0600) != 0 ||
        access(BenchCertificate(folder).c_str(), R_OK) != 0) {
        error = "openssl could not make a certificate";
        RemoveBenchFolder(folder);
        return {};
    }
    return folder;
}

void RemoveBenchFolder(const std::string& folder)
{
    if (folder.empty())
        return;
    unlink(BenchCertificate(folder).c_str());
    unlink(BenchPrivateKey(folder).c_str());
    rmdir(folder.c_str());
}

pid_t SpawnChild(const std::vector<std::string>& argv, int fd3, int fd4, int fd5, bool quiet)
{
    std::vector<char*> pointers;
    for (const std::string& each : argv)
        pointers.push_back(const_cast<char*>(each.c_str()));
    pointers.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // Child of a threaded process: only async-signal-safe calls until exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
    const int sources[3] = {fd3, fd4, fd5};
    int moved[3] = {-1, -1, -1};
    // Out of the way first, so that moving one cannot overwrite another still to move.
    for (int i = 0; i < 3; ++i)
        moved[i] = sources[i] < 0 ? -1 : fcntl(sources[i], F_DUPFD_CLOEXEC, 16);
    for (int i = 0; i < 3; ++i) {
        if (moved[i] >= 0)
            dup2(moved[i], 3 + i);  // the copy at 3..5 is inherited across exec
    }
    if (quiet) {
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            if (null > 2)
                close(null);
        }
    }
    execv(pointers[0], pointers.data());
    _exit(127);
}

}  // namespace qv::bench
