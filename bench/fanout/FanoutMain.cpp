// bench_fanout: fans 330-byte records out to many loopback subscribers, from an in-process
// Quorvelline session manager and, for comparison, from a local redis-server, and prints what
// it costs. The same binary is also the worker (--worker) and the subscriber process (--client).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "FanoutClient.h"
#include "FanoutShared.h"
#include "FanoutWorker.h"
#include "RedisTarget.h"
#include "service/DataStreamSession.h"
#include "service/TlsChannel.h"

namespace qv::bench {
namespace {

constexpr uint32_t kPacedRate = 1000;
constexpr uint32_t kPacedSubscribers = 100;
constexpr uint32_t kIdleSubscribers = 1000;
constexpr uint32_t kTlsSubscribers = 100;
// What TLS may cost us at most, against our own plain fan-out, and how we must fare against Redis
// over TLS.
constexpr double kTlsGoalOverPlain = 0.5;
constexpr double kTlsGoalOverRedis = 1.0;
constexpr uint32_t kStuckSubscribers = 100;
// A rate one core still served 99 readers at without falling behind when every session had a
// sending thread of its own (the knee was near 700 records/s). The queue bound is then 80 s away, so the session's 30 s
// send time-out ends the stuck one first, once the kernel's socket buffers (some 9000 records)
// are full; the run lasts long enough to see that.
constexpr uint32_t kStuckRate = 600;
constexpr double kStuckSeconds = 52;
constexpr double kStuckQuickSeconds = 10;
constexpr int kWorkerSlackMs = 300000;

const char kUsage[] = "Usage: bench_fanout [--quick] [--scenario NAME] [--subscribers N] [--seconds S] [--rate R]\n"
                      "                    [--no-redis] [--no-tls] [--no-pin]\n"
                      "\n"
                      "Fans 330-byte records out over loopback TCP to N subscribers held by a separate client\n"
                      "process (one epoll loop), from a Quorvelline session manager running in a worker process,\n"
                      "and the same load through a redis-server that the tool starts on a free loopback port\n"
                      "(PUBLISH / SUBSCRIBE), printed side by side with the ratio Quorvelline/Redis. Every\n"
                      "subscriber's records are checked to arrive complete and in order; latency is from the\n"
                      "moment the source stamps a record to the moment the client reads it.\n"
                      "\n"
                      "Scenarios (all five by default):\n"
                      "  flat   the source pushes as fast as it can for S seconds (default 3), but never more than\n"
                      "         20000 records ahead of the slowest subscriber; N = 1, 16, 100 and 1000.\n"
                      "         Deliveries/s, latency, server CPU and peak memory.\n"
                      "  paced  1000 records/s to N = 100 subscribers for S = 3 seconds: latency.\n"
                      "  idle   N = 1000 subscribers and no records for S = 10 seconds: server CPU and memory.\n"
                      "  stuck  N = 100 subscribers, one of which never reads, 600 records/s for S = 52 seconds,\n"
                      "         against the N - 1 readers alone: what the stuck one costs the others, and when\n"
                      "         and why its session is dropped (50000 queued records, or 30 s without progress).\n"
                      "         Quorvelline only.\n"
                      "  tls    flat out to N = 100 subscribers over TLS, against redis-server serving TLS only\n"
                      "         (--tls-port), with a server certificate made for the run with the openssl\n"
                      "         program in a scratch folder; printed beside the plain flat figures for the same\n"
                      "         N (run here if flat was not), with the ratios TLS/plain and Quorvelline/Redis.\n"
                      "\n"
                      "Options:\n"
                      "  --quick          shorter runs: flat 1 s, paced 1 s, idle 3 s, stuck 10 s (too short for\n"
                      "                   the stuck session to be dropped)\n"
                      "  --scenario NAME  run only this scenario (flat, paced, idle, stuck or tls)\n"
                      "  --subscribers N  use N subscribers in the scenarios run (flat: only this N)\n"
                      "  --seconds S      run each scenario for S seconds\n"
                      "  --rate R         records/s for the paced and stuck scenarios\n"
                      "  --no-redis       leave out the redis-server comparison\n"
                      "  --no-tls         leave out the TLS scenario\n"
                      "  --no-pin         let server, source and client share every CPU; by default the client\n"
                      "                   process has the last CPU to itself and the server the others\n"
                      "  --help           this text\n"
                      "\n"
                      "Without redis-server on PATH the comparison columns are left out, and the Redis TLS\n"
                      "columns when it cannot serve TLS. Exit status 1 when a run\n"
                      "failed or a subscriber missed a record or got one out of order, 2 for a bad command line.\n";

struct Plan {
    bool bQuick = false;
    std::optional<Scenario> only;
    bool bTlsOnly = false;
    bool bTls = true;
    uint32_t nSubscribers = 0;
    double seconds = 0;
    uint32_t nRate = 0;
    bool bRedis = true;
    bool bPin = true;
    std::string strServerCpus;
    std::string strClientCpus;
};

bool g_bFailed = false;

ScenarioResult RunWorker(Protocol protocol, Scenario scenario, uint32_t subscribers, uint32_t stuck, double seconds,
                         uint32_t rate, const std::string& redisProgram, const Plan& plan,
                         const std::string& tlsFolder = "")
{
    ScenarioResult result;
    int pipe[2];
    if (pipe2(pipe, O_CLOEXEC) != 0) {
        std::snprintf(result.error, sizeof result.error, "pipe failed");
        return result;
    }
    char secondsText[32];
    std::snprintf(secondsText, sizeof secondsText, "%g", seconds);
    std::vector<std::string> argv = {SelfExecutable(), "--worker",
                                     "--protocol",     ProtocolName(protocol),
                                     "--scenario",     ScenarioName(scenario),
                                     "--subscribers",  std::to_string(subscribers),
                                     "--stuck",        std::to_string(stuck),
                                     "--seconds",      secondsText,
                                     "--rate",         std::to_string(rate),
                                     "--server-cpus",  plan.strServerCpus,
                                     "--client-cpus",  plan.strClientCpus};
    if (!redisProgram.empty()) {
        argv.push_back("--redis-program");
        argv.push_back(redisProgram);
    }
    if (!tlsFolder.empty()) {
        argv.push_back("--tls-folder");
        argv.push_back(tlsFolder);
    }
    const pid_t pid = SpawnChild(argv, -1, pipe[1], -1, false);
    close(pipe[1]);
    const int timeoutMs = static_cast<int>(seconds * 1000) + kWorkerSlackMs;
    const bool got = pid > 0 && ReadAll(pipe[0], &result, sizeof result, timeoutMs);
    close(pipe[0]);
    if (pid > 0)
        ReapChild(pid, got ? 30000 : 0);
    if (!got) {
        result = ScenarioResult{};
        std::snprintf(result.error, sizeof result.error, "the worker died or gave no result");
    }
    return result;
}

// Whether the readers got every record once, in order; a failure is remembered for the exit status.
std::string Verdict(const ScenarioResult& result)
{
    if (!result.bOk) {
        g_bFailed = true;
        return std::string("FAILED: ") + result.error;
    }
    const ClientReport& client = result.client;
    if (client.bComplete && client.nOrderErrors == 0 && client.nBadRecords == 0 && client.nProtocolErrors == 0 &&
        client.nClosedByServer == 0)
        return "yes";
    g_bFailed = true;
    char text[200];
    std::snprintf(
        text, sizeof text, "NO: %llu out of order, %llu bad, %u closed, per reader %llu..%llu of %llu",
        static_cast<unsigned long long>(client.nOrderErrors), static_cast<unsigned long long>(client.nBadRecords),
        client.nClosedByServer, static_cast<unsigned long long>(client.nMinPerReader),
        static_cast<unsigned long long>(client.nMaxPerReader), static_cast<unsigned long long>(result.nPushed));
    return text;
}

// A figure missing from a failed run prints as "-".
constexpr double kNone = std::nan("");

class CTable {
public:
    CTable(std::string left, std::string right, const char* ratio, bool twoColumns)
        : m_left(std::move(left)), m_right(std::move(right)), m_bTwo(twoColumns)
    {
        if (m_bTwo)
            std::printf("  %-44s %14s %14s %8s\n", "", m_left.c_str(), m_right.c_str(), ratio);
        else
            std::printf("  %-44s %14s\n", "", m_left.c_str());
    }

    // `ratio` false: the two figures are context, and their quotient means nothing.
    void Row(const char* label, double left, double right, int decimals, bool ratio = true)
    {
        char a[32];
        char b[32];
        Format(a, left, decimals);
        Format(b, right, decimals);
        if (!m_bTwo) {
            std::printf("  %-44s %14s\n", label, a);
            return;
        }
        char quotient[32] = "-";
        if (ratio && std::isfinite(left) && std::isfinite(right) && right > 0)
            std::snprintf(quotient, sizeof quotient, "%.2f", left / right);
        std::printf("  %-44s %14s %14s %8s\n", label, a, b, quotient);
    }

    void Text(const char* label, const std::string& left, const std::string& right)
    {
        if (m_bTwo)
            std::printf("  %-44s %14s %14s\n", label, left.c_str(), right.c_str());
        else
            std::printf("  %-44s %14s\n", label, left.c_str());
    }

private:
    static void Format(char* out, double value, int decimals)
    {
        if (!std::isfinite(value))
            std::snprintf(out, 32, "-");
        else
            std::snprintf(out, 32, "%.*f", decimals, value);
    }

    std::string m_left;
    std::string m_right;
    bool m_bTwo;
};

double Ok(const ScenarioResult& result, double value)
{
    return result.bOk ? value : kNone;
}

double Mib(long kib)
{
    return kib < 0 ? kNone : static_cast<double>(kib) / 1024.0;
}

double Ms(uint64_t ns)
{
    return static_cast<double>(ns) * 1e-6;
}

double Us(uint64_t ns)
{
    return static_cast<double>(ns) * 1e-3;
}

double PerSecond(double count, double seconds)
{
    return seconds > 0 ? count / seconds : kNone;
}

double Percent(double part, double whole)
{
    return whole > 0 ? 100.0 * part / whole : kNone;
}

struct Pair {
    ScenarioResult quorvelline;
    ScenarioResult redis;
};

// One printed row: its label, how it is computed from a result, its decimals, and whether the
// quotient of the two columns means anything (false for figures that only give context).
struct Figure {
    const char* label;
    double (*value)(const ScenarioResult& result);
    int decimals;
    bool ratio;
};

const Figure kFlatFigures[] = {
    {"records pushed", [](const ScenarioResult& r) { return static_cast<double>(r.nPushed); }, 0, true},
    {"records/s pushed", [](const ScenarioResult& r) { return PerSecond(r.nPushed, r.pushSeconds); }, 0, true},
    {"deliveries/s (push start to last receipt)",
     [](const ScenarioResult& r) { return PerSecond(r.client.nRecords, r.deliverySeconds); }, 0, true},
    {"latency p50 (ms)", [](const ScenarioResult& r) { return Ms(r.client.latency.Percentile(0.50)); }, 3, true},
    {"latency p99 (ms)", [](const ScenarioResult& r) { return Ms(r.client.latency.Percentile(0.99)); }, 3, true},
    {"latency max (ms)", [](const ScenarioResult& r) { return Ms(r.client.latency.Max()); }, 3, true},
    {"server CPU (s)", [](const ScenarioResult& r) { return r.serverCpuSeconds; }, 2, true},
    {"server CPU (% of one core)", [](const ScenarioResult& r) { return Percent(r.serverCpuSeconds, r.windowSeconds); },
     0, true},
    {"server CPU per million deliveries (s)",
     [](const ScenarioResult& r) {
         return r.client.nRecords > 0 ? r.serverCpuSeconds * 1e6 / static_cast<double>(r.client.nRecords) : kNone;
     },
     3, true},
    {"source thread CPU (s)", [](const ScenarioResult& r) { return r.sourceCpuSeconds; }, 2, true},
    {"source waiting for a CPU (% of push time)",
     [](const ScenarioResult& r) { return Percent(r.sourceRunDelaySeconds, r.pushSeconds); }, 0, false},
    {"peak RSS (MiB)", [](const ScenarioResult& r) { return Mib(r.nRssPeakKiB); }, 1, true},
    {"source held back by the window (% of time)",
     [](const ScenarioResult& r) { return Percent(r.throttledSeconds, r.pushSeconds); }, 0, false},
    {"client CPU (% of one core)",
     [](const ScenarioResult& r) { return Percent(r.client.cpuSeconds, r.windowSeconds); }, 0, true},
    {"client waiting for a CPU (% of the time)",
     [](const ScenarioResult& r) { return Percent(r.client.runDelaySeconds, r.windowSeconds); }, 1, false},
    {"other processes' CPU (% of one core)",
     [](const ScenarioResult& r) { return Percent(r.otherCpuSeconds, r.windowSeconds); }, 0, false},
};

const Figure kPacedFigures[] = {
    {"records pushed", [](const ScenarioResult& r) { return static_cast<double>(r.nPushed); }, 0, true},
    {"source late at worst (ms)", [](const ScenarioResult& r) { return r.maxLagSeconds * 1e3; }, 1, true},
    {"deliveries", [](const ScenarioResult& r) { return static_cast<double>(r.client.nRecords); }, 0, true},
    {"latency p50 (us)", [](const ScenarioResult& r) { return Us(r.client.latency.Percentile(0.50)); }, 1, true},
    {"latency p99 (us)", [](const ScenarioResult& r) { return Us(r.client.latency.Percentile(0.99)); }, 1, true},
    {"latency max (us)", [](const ScenarioResult& r) { return Us(r.client.latency.Max()); }, 1, true},
    {"latency mean (us)", [](const ScenarioResult& r) { return r.client.latency.MeanNs() * 1e-3; }, 1, true},
    {"server CPU (% of one core)", [](const ScenarioResult& r) { return Percent(r.serverCpuSeconds, r.windowSeconds); },
     1, true},
    {"peak RSS (MiB)", [](const ScenarioResult& r) { return Mib(r.nRssPeakKiB); }, 1, true},
    {"client CPU (% of one core)",
     [](const ScenarioResult& r) { return Percent(r.client.cpuSeconds, r.windowSeconds); }, 1, true},
    {"client waiting for a CPU (% of the time)",
     [](const ScenarioResult& r) { return Percent(r.client.runDelaySeconds, r.windowSeconds); }, 1, false},
    {"other processes' CPU (% of one core)",
     [](const ScenarioResult& r) { return Percent(r.otherCpuSeconds, r.windowSeconds); }, 0, false},
};

const Figure kIdleFigures[] = {
    {"time to subscribe all (s)", [](const ScenarioResult& r) { return r.subscribeSeconds; }, 2, true},
    {"server CPU while idle (% of one core)",
     [](const ScenarioResult& r) { return Percent(r.serverCpuSeconds, r.windowSeconds); }, 2, true},
    {"server CPU while idle (s)", [](const ScenarioResult& r) { return r.serverCpuSeconds; }, 3, true},
    {"RSS before any subscriber (MiB)", [](const ScenarioResult& r) { return Mib(r.nRssBeforeKiB); }, 1, true},
    {"RSS with the subscribers (MiB)", [](const ScenarioResult& r) { return Mib(r.nRssEndKiB); }, 1, true},
    {"RSS per subscriber (KiB)",
     [](const ScenarioResult& r) {
         return r.nRssEndKiB < 0 || r.nRssBeforeKiB < 0
                    ? kNone
                    : static_cast<double>(r.nRssEndKiB - r.nRssBeforeKiB) / r.nSubscribers;
     },
     1, true},
    {"server threads", [](const ScenarioResult& r) { return static_cast<double>(r.nThreads); }, 0, true},
    {"other processes' CPU (% of one core)",
     [](const ScenarioResult& r) { return Percent(r.otherCpuSeconds, r.windowSeconds); }, 1, false},
};

const Figure kStuckFigures[] = {
    {"reading subscribers", [](const ScenarioResult& r) { return static_cast<double>(r.client.nReaders); }, 0, true},
    {"records pushed", [](const ScenarioResult& r) { return static_cast<double>(r.nPushed); }, 0, true},
    {"source late at worst (ms)", [](const ScenarioResult& r) { return r.maxLagSeconds * 1e3; }, 1, true},
    {"delivered to the reading subscribers",
     [](const ScenarioResult& r) { return static_cast<double>(r.client.nRecords); }, 0, true},
    {"latency p50 (us)", [](const ScenarioResult& r) { return Us(r.client.latency.Percentile(0.50)); }, 1, true},
    {"latency p99 (us)", [](const ScenarioResult& r) { return Us(r.client.latency.Percentile(0.99)); }, 1, true},
    {"latency max (us)", [](const ScenarioResult& r) { return Us(r.client.latency.Max()); }, 1, true},
    {"server CPU (% of one core)", [](const ScenarioResult& r) { return Percent(r.serverCpuSeconds, r.windowSeconds); },
     0, true},
    {"peak RSS (MiB)", [](const ScenarioResult& r) { return Mib(r.nRssPeakKiB); }, 1, true},
    {"sessions at the end", [](const ScenarioResult& r) { return static_cast<double>(r.nSessionsAtEnd); }, 0, true},
    {"client CPU (% of one core)",
     [](const ScenarioResult& r) { return Percent(r.client.cpuSeconds, r.windowSeconds); }, 0, true},
    {"client waiting for a CPU (% of the time)",
     [](const ScenarioResult& r) { return Percent(r.client.runDelaySeconds, r.windowSeconds); }, 1, false},
    {"other processes' CPU (% of one core)",
     [](const ScenarioResult& r) { return Percent(r.otherCpuSeconds, r.windowSeconds); }, 0, false},
};

template <std::size_t N>
void PrintFigures(CTable& table, const Figure (&figures)[N], const ScenarioResult& left, const ScenarioResult* right)
{
    for (const Figure& figure : figures) {
        table.Row(figure.label, Ok(left, figure.value(left)),
                  right != nullptr ? Ok(*right, figure.value(*right)) : kNone, figure.decimals, figure.ratio);
    }
}

template <std::size_t N>
void PrintPair(const Pair& run, bool two, const Figure (&figures)[N], const char* verdictLabel,
               const char* left = "Quorvelline", const char* right = "Redis")
{
    CTable table(left, right, "Q/R", two);
    PrintFigures(table, figures, run.quorvelline, two ? &run.redis : nullptr);
    table.Text(verdictLabel, Verdict(run.quorvelline), two ? Verdict(run.redis) : std::string("-"));
}

void PrintStuck(const ScenarioResult& stuck, const ScenarioResult& alone)
{
    CTable table("with stuck", "without", "with/w/o", true);
    PrintFigures(table, kStuckFigures, stuck, &alone);
    table.Text("every record, in order, to every reader", Verdict(stuck), Verdict(alone));
    if (!stuck.bOk)
        return;
    if (stuck.endedSeconds >= 0) {
        char reason[96];
        if (stuck.bEndedOnOverflow)
            std::snprintf(reason, sizeof reason, "its queue passed %zu records or %zu MiB", kMaxQueuedRecords,
                          kMaxQueuedBytes >> 20);
        else
            std::snprintf(reason, sizeof reason, "its sends made no progress for %u s", kSendTimeoutMs / 1000);
        std::printf("  the stuck session ended (%s) %.2f s after the first push, %llu records pushed by then,\n",
                    reason, stuck.endedSeconds, static_cast<unsigned long long>(stuck.nEndedPushed));
        if (stuck.removedSeconds >= 0)
            std::printf("  and left the session list at %.2f s, %llu records pushed by then\n", stuck.removedSeconds,
                        static_cast<unsigned long long>(stuck.nRemovedPushed));
        else
            std::printf("  but never left the session list\n");
    } else {
        std::printf("  the stuck session was still there at the end: its queue stayed below %zu records and\n"
                    "  %zu MiB, and its sends never stalled for %u s\n",
                    kMaxQueuedRecords, kMaxQueuedBytes >> 20, kSendTimeoutMs / 1000);
    }
    std::printf("  the stuck subscriber, reading at last, found %llu records (%s) and then %s\n",
                static_cast<unsigned long long>(stuck.client.nStuckRecords),
                stuck.client.nStuckOrderErrors == 0 ? "in order from the first" : "NOT in order",
                stuck.client.bStuckClosed ? "the end of the connection" : "no end of the connection");
    const bool dropped = stuck.endedSeconds >= 0;
    // Dropped: a clean prefix, then the close. Not dropped yet: everything pushed, still open.
    if (stuck.client.nStuckOrderErrors != 0 || stuck.client.bStuckClosed != dropped ||
        (!dropped && stuck.client.nStuckRecords != stuck.nPushed))
        g_bFailed = true;
}

bool Wanted(const Plan& plan, Scenario scenario)
{
    return !plan.bTlsOnly && (!plan.only || *plan.only == scenario);
}

double Deliveries(const ScenarioResult& result)
{
    return Ok(result, PerSecond(static_cast<double>(result.client.nRecords), result.deliverySeconds));
}

double CpuPerMillion(const ScenarioResult& result)
{
    return Ok(result, result.client.nRecords > 0
                          ? result.serverCpuSeconds * 1e6 / static_cast<double>(result.client.nRecords)
                          : kNone);
}

// The TLS figures beside the plain ones of the same load, and the two goals.
void PrintTlsSummary(const Pair& plain, const Pair& tls, bool twoTls)
{
    std::printf("\n  TLS beside plain TCP, %u subscribers flat out:\n", tls.quorvelline.nSubscribers);
    CTable table("Quorvelline", "Redis", "Q/R", true);
    table.Row("deliveries/s, plain", Deliveries(plain.quorvelline), Deliveries(plain.redis), 0);
    table.Row("deliveries/s, TLS", Deliveries(tls.quorvelline), twoTls ? Deliveries(tls.redis) : kNone, 0);
    const auto quotient = [](double a, double b) {
        return std::isfinite(a) && std::isfinite(b) && b > 0 ? a / b : kNone;
    };
    table.Row("TLS / plain (deliveries/s)", quotient(Deliveries(tls.quorvelline), Deliveries(plain.quorvelline)),
              twoTls ? quotient(Deliveries(tls.redis), Deliveries(plain.redis)) : kNone, 2, false);
    table.Row("server CPU per million deliveries, plain (s)", CpuPerMillion(plain.quorvelline),
              CpuPerMillion(plain.redis), 3);
    table.Row("server CPU per million deliveries, TLS (s)", CpuPerMillion(tls.quorvelline),
              twoTls ? CpuPerMillion(tls.redis) : kNone, 3);
    const double overPlain = quotient(Deliveries(tls.quorvelline), Deliveries(plain.quorvelline));
    const double overRedis = twoTls ? quotient(Deliveries(tls.quorvelline), Deliveries(tls.redis)) : kNone;
    const auto goal = [](const char* what, double value, double wanted) {
        if (std::isfinite(value))
            std::printf("  goal: %s %.2fx, wanted >= %.2fx: %s\n", what, value, wanted,
                        value >= wanted ? "met" : "NOT MET");
        else
            std::printf("  goal: %s -, wanted >= %.2fx: not measured\n", what, wanted);
    };
    goal("Quorvelline TLS / Quorvelline plain", overPlain, kTlsGoalOverPlain);
    if (twoTls)
        goal("Quorvelline TLS / Redis TLS", overRedis, kTlsGoalOverRedis);
}

void RunTls(const Plan& plan, const std::string& redis, double seconds, uint32_t subscribers, std::optional<Pair> plain)
{
    std::printf("\n(e) TLS, flat out: %u subscribers over TLS, %g s of pushing, at most %llu records ahead of the\n"
                "    slowest; the same load over plain TCP beside it\n",
                subscribers, seconds, static_cast<unsigned long long>(kFlatWindowRecords));
    std::fflush(stdout);
    if (!TlsAvailable()) {
        std::printf("  this build has no TLS (QUORVELLINE_TLS=OFF): the TLS runs are skipped\n");
        return;
    }
    std::string error;
    const std::string folder = MakeBenchCertificate(error);
    if (folder.empty()) {
        std::printf("  no server certificate (%s): the TLS runs are skipped\n", error.c_str());
        return;
    }
    bool twoTls = !redis.empty();
    if (twoTls) {
        // A redis-server built without TLS refuses the TLS options; it is asked once, up front.
        CRedisTarget probe(redis, folder);
        if (!probe.Start(1, error)) {
            std::printf("  %s cannot serve TLS (%s): the Redis TLS columns are skipped\n", redis.c_str(),
                        error.c_str());
            twoTls = false;
        }
    }
    Pair tls;
    tls.quorvelline =
        RunWorker(Protocol::kQuorvelline, Scenario::kFlat, subscribers, 0, seconds, 0, std::string(), plan, folder);
    if (twoTls)
        tls.redis = RunWorker(Protocol::kRedis, Scenario::kFlat, subscribers, 0, seconds, 0, redis, plan, folder);
    RemoveBenchFolder(folder);
    PrintPair(tls, twoTls, kFlatFigures, "every record, in order, to every subscriber", "Quorvelline TLS", "Redis TLS");
    if (tls.quorvelline.tlsNote[0] != '\0')
        std::printf("  %s\n", tls.quorvelline.tlsNote);
    if (!plain) {
        plain.emplace();
        plain->quorvelline =
            RunWorker(Protocol::kQuorvelline, Scenario::kFlat, subscribers, 0, seconds, 0, std::string(), plan);
        if (!redis.empty())
            plain->redis = RunWorker(Protocol::kRedis, Scenario::kFlat, subscribers, 0, seconds, 0, redis, plan);
        Verdict(plain->quorvelline);
        if (!redis.empty())
            Verdict(plain->redis);
    }
    PrintTlsSummary(*plain, tls, twoTls);
    std::fflush(stdout);
}

int Orchestrate(Plan& plan)
{
    RaiseFileLimitToHard();
    IgnoreBrokenPipes();
    std::string redis;
    if (plan.bRedis) {
        redis = FindProgram("redis-server");
        if (redis.empty())
            std::printf("redis-server not found: the Redis columns are skipped\n");
    }
    const bool two = !redis.empty();
    if (plan.bPin && !SplitCpus(plan.strServerCpus, plan.strClientCpus))
        plan.bPin = false;
    std::printf("bench_fanout: %zu-byte records over loopback TCP, %ld CPUs%s\n", kRecordBytes,
                sysconf(_SC_NPROCESSORS_ONLN), plan.bQuick ? " (quick)" : "");
    if (plan.bPin)
        std::printf("  server and source on CPU %s, subscribers' client process on CPU %s\n",
                    plan.strServerCpus.c_str(), plan.strClientCpus.c_str());
    else
        std::printf("  server, source and subscribers' client process share the CPUs\n");
    std::printf("  server CPU: the whole Quorvelline process (its source thread included) or the whole\n"
                "  redis-server process (its publisher runs outside it). Latency: source stamp to client read.\n");
    std::fflush(stdout);

    const auto runPair = [&](Scenario scenario, uint32_t subscribers, double seconds, uint32_t rate) {
        Pair pair;
        pair.quorvelline =
            RunWorker(Protocol::kQuorvelline, scenario, subscribers, 0, seconds, rate, std::string(), plan);
        if (two)
            pair.redis = RunWorker(Protocol::kRedis, scenario, subscribers, 0, seconds, rate, redis, plan);
        return pair;
    };

    const double flatSeconds = plan.seconds > 0 ? plan.seconds : (plan.bQuick ? 1 : 3);
    const uint32_t tlsSubscribers = plan.nSubscribers > 0 ? plan.nSubscribers : kTlsSubscribers;
    std::optional<Pair> plainForTls;  // the plain flat run at the TLS run's N
    if (Wanted(plan, Scenario::kFlat)) {
        const double seconds = flatSeconds;
        std::vector<uint32_t> counts = {1, 16, 100, 1000};
        if (plan.nSubscribers > 0)
            counts = {plan.nSubscribers};
        std::printf("\n  Flat out, PushRecord returns at once, so Quorvelline's latency is mostly the queue the\n"
                    "  window lets build; the Redis publisher waits for the replies of each batch of 100.\n");
        for (uint32_t subscribers : counts) {
            std::printf("\n(a) flat out: %u subscriber%s, %g s of pushing, at most %llu records ahead of the slowest\n",
                        subscribers, subscribers == 1 ? "" : "s", seconds,
                        static_cast<unsigned long long>(kFlatWindowRecords));
            std::fflush(stdout);
            const Pair pair = runPair(Scenario::kFlat, subscribers, seconds, 0);
            PrintPair(pair, two, kFlatFigures, "every record, in order, to every subscriber");
            if (subscribers == tlsSubscribers)
                plainForTls = pair;
            std::fflush(stdout);
        }
    }
    if (Wanted(plan, Scenario::kPaced)) {
        const double seconds = plan.seconds > 0 ? plan.seconds : (plan.bQuick ? 1 : 3);
        const uint32_t subscribers = plan.nSubscribers > 0 ? plan.nSubscribers : kPacedSubscribers;
        const uint32_t rate = plan.nRate > 0 ? plan.nRate : kPacedRate;
        std::printf("\n(b) paced: %u records/s to %u subscribers for %g s\n", rate, subscribers, seconds);
        std::fflush(stdout);
        PrintPair(runPair(Scenario::kPaced, subscribers, seconds, rate), two, kPacedFigures,
                  "every record, in order, to every subscriber");
        std::fflush(stdout);
    }
    if (Wanted(plan, Scenario::kIdle)) {
        const double seconds = plan.seconds > 0 ? plan.seconds : (plan.bQuick ? 3 : 10);
        const uint32_t subscribers = plan.nSubscribers > 0 ? plan.nSubscribers : kIdleSubscribers;
        std::printf("\n(c) idle: %u subscribers, no records, %g s\n", subscribers, seconds);
        std::fflush(stdout);
        PrintPair(runPair(Scenario::kIdle, subscribers, seconds, 0), two, kIdleFigures, "all subscribers still there");
        std::fflush(stdout);
    }
    if (Wanted(plan, Scenario::kStuck)) {
        const double seconds = plan.seconds > 0 ? plan.seconds : (plan.bQuick ? kStuckQuickSeconds : kStuckSeconds);
        const uint32_t subscribers =
            std::max<uint32_t>(plan.nSubscribers > 0 ? plan.nSubscribers : kStuckSubscribers, 2);
        const uint32_t rate = plan.nRate > 0 ? plan.nRate : kStuckRate;
        std::printf("\n(d) stuck client (Quorvelline): %u subscribers, one never reads, %u records/s for %g s,\n"
                    "    against the %u readers alone\n",
                    subscribers, rate, seconds, subscribers - 1);
        std::fflush(stdout);
        const ScenarioResult stuck =
            RunWorker(Protocol::kQuorvelline, Scenario::kStuck, subscribers, 1, seconds, rate, std::string(), plan);
        const ScenarioResult alone =
            RunWorker(Protocol::kQuorvelline, Scenario::kStuck, subscribers - 1, 0, seconds, rate, std::string(), plan);
        PrintStuck(stuck, alone);
    }
    if (plan.bTls && (plan.bTlsOnly || !plan.only))
        RunTls(plan, redis, flatSeconds, tlsSubscribers, plainForTls);
    std::printf("\n%s\n", g_bFailed ? "bench_fanout: SOME RUNS FAILED (see above)"
                                    : "bench_fanout: every subscriber got every record in order");
    return g_bFailed ? 1 : 0;
}

int ParseAndRun(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (!arguments.empty() && arguments[0] == "--client")
        return RunFanoutClient({arguments.begin() + 1, arguments.end()});
    if (!arguments.empty() && arguments[0] == "--worker")
        return RunFanoutWorker({arguments.begin() + 1, arguments.end()});
    Plan plan;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        try {
            if (name == "--help" || name == "-h") {
                std::fputs(kUsage, stdout);
                return 0;
            } else if (name == "--quick") {
                plan.bQuick = true;
            } else if (name == "--no-pin") {
                plan.bPin = false;
            } else if (name == "--no-redis") {
                plan.bRedis = false;
            } else if (name == "--no-tls") {
                plan.bTls = false;
            } else if (name == "--scenario" && hasValue) {
                Scenario scenario;
                if (arguments[i + 1] == "tls") {
                    plan.bTlsOnly = true;
                    ++i;
                } else if (!ParseScenario(arguments[++i], scenario)) {
                    throw 0;
                } else {
                    plan.only = scenario;
                }
            } else if (name == "--subscribers" && hasValue) {
                const long value = std::stol(arguments[++i]);
                if (value < 1 || value > 5000)
                    throw 0;
                plan.nSubscribers = static_cast<uint32_t>(value);
            } else if (name == "--rate" && hasValue) {
                const long value = std::stol(arguments[++i]);
                if (value < 1 || value > 10000000)
                    throw 0;
                plan.nRate = static_cast<uint32_t>(value);
            } else if (name == "--seconds" && hasValue) {
                plan.seconds = std::stod(arguments[++i]);
                if (!(plan.seconds > 0 && plan.seconds <= 120))
                    throw 0;
            } else {
                throw 0;
            }
        } catch (...) {
            std::fprintf(stderr, "bench_fanout: bad argument '%s'\n\n%s", name.c_str(), kUsage);
            return 2;
        }
    }
    return Orchestrate(plan);
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv)
{
    return qv::bench::ParseAndRun(argc, argv);
}
