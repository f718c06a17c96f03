// What the three processes of the fan-out load tool share: the record layout, the reports they
// hand each other over pipes, and small clock, process and descriptor helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <sys/types.h>
#include <type_traits>
#include <vector>

#include "LatencyHistogram.h"

namespace qv::bench {

// A record is "<push stamp, 20 digits> <sequence, 12 digits> <padding>", 330 bytes, no CR or LF:
// the receiver finds both numbers at fixed places without parsing the rest.
inline constexpr std::size_t kRecordBytes = 330;
inline constexpr std::size_t kStampDigits = 20;
inline constexpr std::size_t kSequenceOffset = kStampDigits + 1;
inline constexpr std::size_t kSequenceDigits = 12;

inline constexpr const char* kRedisChannel = "qvfanout";
inline constexpr const char* kSourceType = "Soyal";

// Descriptors a child finds already open.
inline constexpr int kChildControlFd = 3;   // client: commands from the worker
inline constexpr int kChildReportFd = 4;    // client: READY line, then the report; worker: result
inline constexpr int kChildProgressFd = 5;  // client: shared per-connection record counts

enum class Protocol : int32_t { kQuorvelline = 0, kRedis = 1 };
enum class Scenario : int32_t { kFlat = 0, kPaced = 1, kIdle = 2, kStuck = 3 };

const char* ProtocolName(Protocol protocol);
bool ParseProtocol(const std::string& text, Protocol& protocol);
const char* ScenarioName(Scenario scenario);
bool ParseScenario(const std::string& text, Scenario& scenario);

// CLOCK_MONOTONIC, which every process on the machine shares: stamps taken in one process can be
// subtracted from readings in another.
uint64_t MonotonicNs();
void SleepNs(uint64_t nanoseconds);
void SleepUntilNs(uint64_t monotonicNs);

std::string MakeRecordTemplate();
// A command (or a push) in the Redis protocol: an array of bulk strings.
std::string RedisCommand(std::initializer_list<std::string> parts);
// Writes the stamp and the sequence number into a record made from the template.
void StampRecord(char* text, uint64_t stamp, uint64_t sequence);
bool ReadRecord(const char* text, std::size_t length, uint64_t& stamp, uint64_t& sequence);

// 1000 subscribers need 1000 client sockets here and 1000 sockets plus wake descriptors there.
void RaiseFileLimitToHard();
// Splits the CPUs this process may use: the last one for the client, the others for the server
// and its source, each as a list like "0,1". False with fewer than two CPUs.
bool SplitCpus(std::string& serverCpus, std::string& clientCpus);
// Binds the calling thread, and the threads and children it starts afterwards, to the listed CPUs.
bool PinToCpus(const std::string& cpus);
void IgnoreBrokenPipes();

double SelfCpuSeconds();
double ThreadCpuSeconds();
// Time the calling thread spent ready to run without a CPU (/proc/thread-self/schedstat); -1 if unknown.
double ThreadRunDelaySeconds();
// utime + stime of a whole process (every thread) from /proc, at clock-tick resolution.
double ProcessCpuSeconds(pid_t pid);
// Busy time of all CPUs together since boot (/proc/stat), at clock-tick resolution.
double SystemBusySeconds();
// A kB field of /proc/<pid>/status ("VmRSS", "VmHWM", "Threads"); -1 when unreadable.
long ProcessStatusValue(pid_t pid, const char* field);
// Starts a new peak for VmHWM.
bool ResetPeakResidentSize(pid_t pid);

std::string SelfExecutable();
// The full path of a program found on PATH (or in the system folders), empty when none.
std::string FindProgram(const char* name);
bool WriteAll(int fd, const void* data, std::size_t length);
// Exactly `length` bytes within the time; false on end, error or time-out.
bool ReadAll(int fd, void* data, std::size_t length, int timeoutMs);
// One line without its LF, read byte by byte so nothing after it is consumed.
bool ReadLine(int fd, std::string& line, int timeoutMs);
// Waits for a child to exit, then kills it; true when it exited on its own with status 0.
bool ReapChild(pid_t pid, int timeoutMs);

// A loopback port that was free a moment ago, for a server that must be told its port; 0 if none.
uint16_t FreeLoopbackPort();

// The TLS runs' server certificate (self-signed, for 127.0.0.1) and its key, made fresh in a
// scratch folder for each run of the tool: no key is kept anywhere. The certificate is also the
// authority the subscribers verify the server by.
std::string BenchCertificate(const std::string& folder);
std::string BenchPrivateKey(const std::string& folder);
// Makes a new scratch folder with both in it (with the `openssl` program); empty with `error` set
// when it cannot. RemoveBenchFolder deletes it again.
std::string MakeBenchCertificate(std::string& error);
void RemoveBenchFolder(const std::string& folder);

// Starts `argv` (argv[0] is the program path) with the given descriptors moved to 3, 4, 5 (-1:
// none) and SIGKILL for the child when this thread ends. Async-signal-safe between fork and exec.
pid_t SpawnChild(const std::vector<std::string>& argv, int fd3, int fd4, int fd5, bool quiet);

// What the client process saw, sent back once as bytes.
struct ClientReport {
    uint32_t nSubscribers = 0;
    uint32_t nReaders = 0;         // subscribers that read (all but the stuck one)
    uint32_t nClosedByServer = 0;  // readers whose connection the server ended
    uint64_t nRecords = 0;         // records the readers received, all together
    uint64_t nMinPerReader = 0;
    uint64_t nMaxPerReader = 0;
    uint64_t nOrderErrors = 0;  // a reader's sequence number was not the one after the last
    uint64_t nBadRecords = 0;   // wrong length or unreadable numbers
    uint64_t nProtocolErrors = 0;
    uint64_t nLastReceiptNs = 0;
    double cpuSeconds = 0;       // the client's own CPU between START and the report
    double runDelaySeconds = 0;  // ... and how long it was ready to run but had no CPU
    bool bComplete = false;      // every reader got every record pushed
    uint64_t nStuckRecords = 0;  // what the stuck subscriber found once it finally read
    uint64_t nStuckOrderErrors = 0;
    bool bStuckClosed = false;
    CLatencyHistogram latency;
};
static_assert(std::is_trivially_copyable_v<ClientReport>);

// What one worker measured, sent back once as bytes.
struct ScenarioResult {
    bool bOk = false;
    char error[240] = {};
    uint32_t nSubscribers = 0;
    uint64_t nPushed = 0;
    double pushSeconds = 0;
    double deliverySeconds = 0;  // first push to last receipt
    double subscribeSeconds = 0;
    double throttledSeconds = 0;  // the source waited for the slowest subscriber
    double maxLagSeconds = 0;     // how late a paced source pushed a record at worst
    double serverCpuSeconds = 0;
    double sourceCpuSeconds = 0;  // the pushing thread (in the server process only for Quorvelline)
    double windowSeconds = 0;     // wall time over which the server CPU was taken
    long nRssBeforeKiB = 0;       // listening, no subscriber yet
    long nRssPeakKiB = 0;         // VmHWM over the measured window
    long nRssEndKiB = 0;
    long nThreads = 0;
    double sourceRunDelaySeconds = 0;  // the source thread was ready to push but had no CPU
    double otherCpuSeconds = 0;        // everything else the machine ran meanwhile (noise)
    // Stuck subscriber: when its session ended (and whether on overflow), and when it left the
    // session list; seconds since the first push (negative: not seen).
    double endedSeconds = -1;
    uint64_t nEndedPushed = 0;
    bool bEndedOnOverflow = false;
    double removedSeconds = -1;
    uint64_t nRemovedPushed = 0;
    int32_t nSessionsAtEnd = -1;
    char tlsNote[160] = {};  // what the TLS server said of who encrypts (Quorvelline only)
    ClientReport client;
};
static_assert(std::is_trivially_copyable_v<ScenarioResult>);

}  // namespace qv::bench
