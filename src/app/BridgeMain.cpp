// quorvelline-bridge: the metadata service without a window. It follows the source and streams
// every event to the subscribers until a stop signal.
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "app/AppStartup.h"
#include "app/CommandLine.h"
#include "app/ConsoleMessageTarget.h"
#include "app/ConsoleOutput.h"
#include "app/InstanceLock.h"
#include "app/Log.h"
#include "app/MetricsEndpoint.h"
#include "app/MqttOptions.h"
#include "app/NamesFile.h"
#include "app/OptionTable.h"
#include "app/ServiceEventLog.h"
#include "app/StopSignals.h"
#include "app/SystemdNotify.h"
#include "app/TlsOptions.h"
#include "config/ArchiveLock.h"
#include "config/ConfigArchive.h"
#include "service/TCPSessionMgr.h"
#include "sources/SourceKind.h"
#include "sources/SourceOptions.h"

#ifndef QV_PROJECT_VERSION
#define QV_PROJECT_VERSION "unknown"
#endif

namespace qv {
namespace {

constexpr const char* kProgram = "quorvelline-bridge";

// Scripts tell the outcomes apart by these; the --help text lists them and must stay in step.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailed = 1,
    kExitUsage = 2,
    kExitFolderInUse = 3,
};

// Output waiting for the console beyond this is not added to: the notifications stay queued in
// the target, whose bound then drops and counts them.
constexpr std::size_t kMaxPendingOutput = 64 * 1024;
// How long the log may still take to reach the console once the bridge has stopped.
constexpr int kFinalFlushMs = 2000;
// Where the options' help lines start in --help.
constexpr std::size_t kHelpColumn = 25;

struct Options {
    std::string configDir;
    int32_t port = kDefaultPort;
    bool portGiven = false;
    int32_t maxConnections = kDefaultMaxConnection;
    bool maxConnectionsGiven = false;
    CTlsOptions tls;
    CSourceOptions source;
    bool noJournal = false;
    std::string journalFile;
    uint64_t journalMaxRecords = 0;  // 0: the archive's value
    uint64_t journalMaxAgeDays = 0;
    CMqttOptions mqtt;
    bool noSource = false;
    std::string metricsListen;  // "A.B.C.D:PORT"; empty for none
    bool log = false;
    bool help = false;
    bool version = false;
};

// Where the service runs and how many it serves.
void AddServiceOptions(COptionTable& table, Options& options)
{
    table.AddText({"--config-dir"}, "DIR",
                  "the application folder (default:\n"
                  "$XDG_CONFIG_HOME/quorvelline, or ~/.config/quorvelline\n"
                  "when XDG_CONFIG_HOME is not set); created with mode\n"
                  "0700 when missing, parents included, and made the\n"
                  "current directory. The bridge reads its settings there\n"
                  "and never writes them; it keeps its event journal,\n"
                  "sequence.state and sequence.mark there.",
                  options.configDir, "--config-dir needs a folder");
    table.AddValue({"--port"}, "N",
                   "TCP port to listen on, 1 to 65535 (default " + std::to_string(kDefaultPort) +
                       ", or\n"
                       "the archive's value); the service listens on every\n"
                       "IPv4 address of the machine",
                   [&options](const std::string& value) -> std::string {
                       uint64_t number = 0;
                       if (!ParseDecimal(value, 65535, number) || number == 0)
                           return "--port takes a number from 1 to 65535, not '" + value + "'";
                       options.port = static_cast<int32_t>(number);
                       options.portGiven = true;
                       return {};
                   });
    table.AddValue({"--max-connections"}, "N",
                   "the most subscribers served at once, at least 1\n"
                   "(default " +
                       std::to_string(kDefaultMaxConnection) +
                       ", or the archive's value); a further\n"
                       "CONNECT is answered with 402",
                   [&options](const std::string& value) -> std::string {
                       uint64_t number = 0;
                       // 0 passes here: the service itself refuses it, with the operator's explanation.
                       if (!ParseDecimal(value, INT32_MAX, number))
                           return "--max-connections takes a number of subscribers from 1 to " +
                                  std::to_string(INT32_MAX) + ", not '" + value + "'";
                       options.maxConnections = static_cast<int32_t>(number);
                       options.maxConnectionsGiven = true;
                       return {};
                   });
}

// What the service's journal keeps, over the archive's settings.
void AddJournalOptions(COptionTable& table, Options& options)
{
    table.AddFlag({"--no-journal"},
                  "keep no event journal: clients that resume are told\n"
                  "what they missed as a gap (default: the archive's\n"
                  "Journal, on when not set)",
                  [&options] { options.noJournal = true; });
    table.AddText({"--journal"}, "FILE",
                  "the event journal's file (default: the archive's\n"
                  "JournalFile, or " +
                      std::string(kDefaultJournalFile) +
                      " in the application\n"
                      "folder); a relative FILE is taken from the current\n"
                      "directory",
                  options.journalFile, "--journal needs a file");
    table.AddValue({"--journal-max-records"}, "N",
                   "the most records the journal keeps, the oldest going\n"
                   "first (default " +
                       std::to_string(kDefaultJournalMaxRecords) + ", or the archive's value)",
                   [&options](const std::string& value) -> std::string {
                       if (!ParseDecimal(value, INT32_MAX, options.journalMaxRecords) || options.journalMaxRecords == 0)
                           return "--journal-max-records takes a number from 1 to " + std::to_string(INT32_MAX) +
                                  ", not '" + value + "'";
                       return {};
                   });
    table.AddValue({"--journal-max-age-days"}, "N",
                   "how many days the journal keeps a record (default " + std::to_string(kDefaultJournalMaxAgeDays) +
                       ",\n"
                       "or the archive's value)",
                   [&options](const std::string& value) -> std::string {
                       if (!ParseDecimal(value, kMaxJournalAgeDays, options.journalMaxAgeDays) ||
                           options.journalMaxAgeDays == 0)
                           return "--journal-max-age-days takes a number of days from 1 to " +
                                  std::to_string(kMaxJournalAgeDays) + ", not '" + value + "'";
                       return {};
                   });
}

// The run itself: the source, metrics, the console log and the program's own.
void AddRunOptions(COptionTable& table, Options& options)
{
    table.AddFlag({"--no-source"},
                  "do not follow the source; the service still accepts\n"
                  "subscriptions for its source type, which then receive\n"
                  "nothing",
                  [&options] { options.noSource = true; });
    table.AddValue({"--metrics-listen"}, "ADDR:PORT",
                   "serve Prometheus metrics over HTTP at /metrics on\n"
                   "this IPv4 address and port; a port alone listens on\n"
                   "127.0.0.1 only, 0.0.0.0:PORT on every address (default:\n"
                   "the archive's Service MetricsListen, else no metrics)",
                   [&options](const std::string& value) -> std::string {
                       if (const std::string refusal = ParseListenAddress(value, options.metricsListen);
                           !refusal.empty())
                           return "--metrics-listen " + refusal;
                       if (!CMetricsEndpoint::Available())
                           return "--metrics-listen: this build has no metrics endpoint (it was built with "
                                  "QUORVELLINE_METRICS=OFF, without prometheus-cpp)";
                       return {};
                   });
    table.AddFlag({"--log"}, CSourceOptions::LogHelp(), [&options] { options.log = true; });
    table.AddFlag({"--version"}, "print the version and exit", [&options] { options.version = true; });
    table.AddFlag({"--help", "-h"}, "show this text and exit", [&options] { options.help = true; });
}

// The bridge's options, the build's source options among them, in the order --help lists them.
// `options` must outlive `table`.
void AddOptions(COptionTable& table, Options& options)
{
    table.AcceptJoinedValues();
    table.RefuseArguments("the bridge takes options only");
    AddServiceOptions(table, options);
    options.tls.AddTo(table);
    options.source.AddTo(table);
    AddJournalOptions(table, options);
    options.mqtt.AddTo(table);
    AddRunOptions(table, options);
}

std::string HelpText(const COptionTable& table)
{
    return "Usage: quorvelline-bridge [options]\n\n" + CSourceOptions::Description() +
           "\nOptions (a value may also be joined with '=', as in --port=5191):\n" + table.Help() +
           "\nExit status:\n"
           "  0  stopped by SIGINT, SIGTERM or SIGQUIT; --help or --version (SIGHUP\n"
           "     reloads the TLS certificates and the names file and does not stop\n"
           "     the bridge)\n" +
           CSourceOptions::ExitFailures() +
           "  2  bad command line\n"
           "  3  another Quorvelline program (the window or a bridge) runs on this\n"
           "     application folder; the message names its pid\n";
}

// 0 when the options are usable, else kExitUsage (the message is already written).
int ParseOptions(int argc, char** argv, const COptionTable& table, const Options& options)
{
    if (!table.Parse(argc, argv))
        return kExitUsage;
    if (options.noSource) {
        if (const std::string refusal = options.source.RefusalWithoutSource(); !refusal.empty())
            return UsageError(refusal);
    }
    return 0;
}

NamesNote NamesNoteTo(CLog& log)
{
    return [&log](bool warning, const std::string& line) {
        log.Write(warning ? LogLevel::kWarning : LogLevel::kInfo, line);
    };
}

// What ended the main loop.
enum class LoopEnd { kStopSignal, kOutputFailed, kSourceTimedOut };

// What the main window's one-second timer does for a source: a new password check while the
// source waits for its log-in, and a stop once the log-in timed out.
bool SuperviseSource(CTCPSessionMgr& service)
{
    const int32_t status = service.GetSourceStatus();
    if (status == kSourceWaiting)
        service.Connect();
    return status != kSourceTimedOut;
}

// Says once when the records waiting to be sent have waited past the bound, and once when they
// are back under it: a line for each second of lag would bury the log it is meant to stand out in.
class CLagReport {
public:
    // Main thread, once a second. The line to write, or empty.
    std::string Check(const SourceFiguresSnapshot& figures)
    {
        const bool lagging = figures.nOldestWaitingAgeMs >= kLagBoundMs;
        if (lagging == m_bLagging)
            return {};
        m_bLagging = lagging;
        char line[160];
        if (lagging)
            std::snprintf(line, sizeof line, "source lag: %llu records waiting, the oldest for %.1f s\n",
                          static_cast<unsigned long long>(figures.nWaiting), figures.nOldestWaitingAgeMs / 1000.0);
        else
            std::snprintf(line, sizeof line, "source lag: back under %d s, %llu records waiting\n",
                          static_cast<int>(kLagBoundMs / 1000), static_cast<unsigned long long>(figures.nWaiting));
        return line;
    }

private:
    static constexpr uint64_t kLagBoundMs = 5000;
    bool m_bLagging = false;
};

// `supervised` gets the main window's one-second care; `lagOf` has its lag reported (--log);
// `reload` is called for each SIGHUP.
LoopEnd RunUntilStopped(CConsoleOutput& output, CConsoleMessageTarget* log, CStopSignals& stop,
                        CTCPSessionMgr* supervised, CTCPSessionMgr* lagOf, const std::function<void()>& reload,
                        std::string& error)
{
    auto nextCheck = std::chrono::steady_clock::now();
    CLagReport lag;
    const bool timed = supervised != nullptr || lagOf != nullptr;
    for (;;) {
        timespec timeout{1, 0};
        if (timed) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= nextCheck) {
                if (supervised != nullptr && !SuperviseSource(*supervised))
                    return LoopEnd::kSourceTimedOut;
                if (lagOf != nullptr) {
                    if (const std::string line = lag.Check(lagOf->GetSourceFigures()); !line.empty())
                        output.Add(line);
                }
                nextCheck = now + std::chrono::seconds(1);
            }
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(nextCheck - now);
            timeout = {static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
        }
        pollfd entries[3];
        nfds_t count = 0;
        entries[count++] = {stop.GetWakeHandle(), POLLIN, 0};
        const bool takeLog = log != nullptr && log->GetWakeHandle() >= 0 && output.PendingSize() < kMaxPendingOutput;
        const nfds_t logEntry = count;
        if (takeLog)
            entries[count++] = {log->GetWakeHandle(), POLLIN, 0};
        const nfds_t outEntry = count;
        if (output.HasPending())
            entries[count++] = {output.GetHandle(), POLLOUT, 0};
        const int ready = ppoll(entries, count, timed ? &timeout : nullptr, &stop.GetWaitMask());
        if (ready < 0) {
            if (errno == EINTR)
                continue;  // the handler has written to the pipe, which the next pass sees
            error = std::string("cannot wait for events: ") + std::strerror(errno);
            return LoopEnd::kOutputFailed;
        }
        if (entries[0].revents != 0) {
            bool stopping = false;
            for (int signal = 0; (signal = stop.TakeSignal()) != 0;) {
                if (signal == SIGHUP)
                    reload();
                else
                    stopping = true;
            }
            if (stopping)
                return LoopEnd::kStopSignal;
        }
        if (takeLog && entries[logEntry].revents != 0)
            output.Add(*log);
        if (outEntry < count && entries[outEntry].revents != 0 && !output.WriteSome(error))
            return LoopEnd::kOutputFailed;
    }
}

// A standard descriptor that was closed by whoever started us is opened on /dev/null: otherwise
// the next pipe or socket would take its number and the console lines would land there.
void OpenMissingStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    }
}

// The command line into `options`. The exit status when the run ends here (a bad command line,
// --help, --version), else nothing.
std::optional<int> ReadCommandLine(int argc, char** argv, Options& options)
{
    COptionTable table(kHelpColumn);
    AddOptions(table, options);
    if (const int code = ParseOptions(argc, argv, table, options); code != 0)
        return code;
    if (options.help) {
        std::fputs(HelpText(table).c_str(), stdout);
        return std::fflush(stdout) == 0 ? kExitOk : kExitFailed;
    }
    if (options.version) {
        std::printf("%s %s\n", kProgram, QV_PROJECT_VERSION);
        return std::fflush(stdout) == 0 ? kExitOk : kExitFailed;
    }
    // Relative to where the user started us, before the application folder becomes the current one.
    options.source.MakePathsAbsolute();
    if (!options.journalFile.empty())
        options.journalFile = AbsolutePath(options.journalFile);
    options.mqtt.MakePathsAbsolute();
    return std::nullopt;
}

// The settings of the installation in the service's application folder; the command line wins for
// this run. kExitOk to go on, else the exit status with its message written. m_bSaveConfig stays
// off: the archive belongs to the window program, and the bridge never rewrites it. One that
// cannot be read holds settings the bridge does not know, the client lists among them: running on
// the defaults instead could admit clients the operator shut out.
int ReadSettings(CTCPSessionMgr& service, Options& options, CLog& log, std::string& error)
{
    {
        // The read unpacks the clear text under a fixed name in the folder: quorvelline-config
        // must not be writing it meanwhile.
        CArchiveLock archiveLock;
        if (!archiveLock.Acquire(ConfigPath(service.m_strAppFolder, kConfigArchiveName), error))
            return Fail(kExitFailed, error);
        if (!service.LoadConfig())
            return Fail(kExitFailed,
                        service.m_strConfigError + "; restore it, or move it away to run with the default settings");
    }
    if (!service.m_strConfigWarning.empty())
        log.Write(LogLevel::kWarning, service.m_strConfigWarning);
    if (!service.m_strMqttWarning.empty())
        log.Write(LogLevel::kWarning, service.m_strMqttWarning);
    options.mqtt.ApplyTo(service.m_mqtt);
    if (options.metricsListen.empty() && !service.m_strMetricsListen.empty()) {
        if (const std::string refusal = ParseListenAddress(service.m_strMetricsListen, options.metricsListen);
            !refusal.empty())
            return Fail(kExitFailed, "the setting Service MetricsListen " + refusal +
                                         "; correct it with quorvelline-config, or unset it to serve no metrics");
        if (!CMetricsEndpoint::Available()) {
            log.Write(LogLevel::kWarning, "the setting Service MetricsListen is ignored: this build has no metrics "
                                          "endpoint");
            options.metricsListen.clear();
        }
    }
    if (!options.portGiven)
        options.port = service.GetPort();
    if (!options.maxConnectionsGiven)
        options.maxConnections = service.m_nMaxConnection.load();
    if (options.noJournal)
        service.m_bJournal = false;
    if (!options.journalFile.empty())
        service.m_strJournalFile = options.journalFile;
    if (options.journalMaxRecords != 0)
        service.m_nJournalMaxRecords = options.journalMaxRecords;
    if (options.journalMaxAgeDays != 0)
        service.m_nJournalMaxAgeDays = static_cast<uint32_t>(options.journalMaxAgeDays);
    if (!options.noSource)
        return options.source.Configure(service.GetModel());
    return kExitOk;
}

// The service, then the MQTT publisher into `publisher` (before the source: it sees every record
// the sessions see), then the source. kExitOk to go on, else what had started is stopped and the
// exit status returned with its message written.
int StartServing(CTCPSessionMgr& service, const Options& options, CLog& log, std::unique_ptr<CMqttPublisher>& publisher,
                 std::string& error)
{
    TlsListenerSettings tls = service.m_tls;
    options.tls.ApplyTo(tls);
    if (!CTlsOptions::Prepare(service, tls, log, error))
        return Fail(kExitFailed, error);
    if (!StartServiceWith(service, options.port, options.maxConnections, error))
        return Fail(kExitFailed, error);
    if (service.m_strMqttWarning.empty()) {
        publisher = CMqttOptions::StartPublisher(
            service, service.m_mqtt, options.mqtt.PasswordFileGiven(),
            [&log](MqttLogLevel level, const std::string& line) {
                log.Write(level == MqttLogLevel::kInfo ? LogLevel::kInfo : LogLevel::kWarning, "mqtt: " + line);
            },
            error);
        if (!publisher && !error.empty()) {
            service.StopService();
            return Fail(kExitFailed, error);
        }
    }
    if (!options.noSource && !service.StartSource()) {
        CMqttOptions::StopPublisher(service, publisher);
        service.StopService();
        return Fail(kExitFailed, "the " + service.GetSourceTypeName() + " source cannot start");
    }
    return kExitOk;
}

void LogStarted(CLog& log, CTCPSessionMgr& service, const Options& options, uint16_t metricsPort)
{
    log.Write(LogLevel::kInfo,
              std::string(kProgram) + " " + QV_PROJECT_VERSION + " started: listening on port " +
                  (service.HasPlainListener() ? std::to_string(service.GetListeningPort())
                                              : std::to_string(service.GetTlsListeningPort()) + " (TLS) only") +
                  " for at most " + std::to_string(service.m_nMaxConnection.load()) + " subscribers, " +
                  (options.noSource ? "not following the " + service.GetSourceTypeName() + " source"
                                    : "following the " + service.GetSourceTypeName() + " source"));
    if (metricsPort != 0) {
        const std::string host = options.metricsListen.substr(0, options.metricsListen.rfind(':'));
        log.Write(LogLevel::kInfo,
                  "serving metrics at http://" + host + ":" + std::to_string(metricsPort) + "/metrics");
    }
}

// Serves until a stop signal, a console that cannot be written or a source that gave up, then
// stops in order: metrics, the source, the publisher, the service, the log. The exit status.
int ServeUntilStopped(CTCPSessionMgr& service, const Options& options, CStopSignals& stop, CLog& log,
                      CConsoleMessageTarget& logTarget, CMetricsEndpoint& metrics,
                      std::unique_ptr<CMqttPublisher>& publisher, std::string& error)
{
    CSystemdNotify notify;
    notify.Ready(ServiceProbe(service, !options.noSource));
    CConsoleOutput output(STDOUT_FILENO, stop.GetWaitMask());
    if (service.HasPlainListener())
        output.Add("listening on port " + std::to_string(service.GetListeningPort()) + "\n");
    if (service.GetTlsListeningPort() != 0)
        output.Add("listening for TLS on port " + std::to_string(service.GetTlsListeningPort()) + "\n");
    // Only a source that logs in needs the supervision; the Soyal reader starts by itself.
    const bool supervise = !options.noSource && BuildSourceKind() == kSourceKindCCure;
    const bool reportLag = options.log && !options.noSource;
    const LoopEnd end = RunUntilStopped(
        output, options.log ? &logTarget : nullptr, stop, supervise ? &service : nullptr,
        reportLag ? &service : nullptr,
        [&] {
            options.tls.Reload(service, log);
            LoadNames(service, true, NamesNoteTo(log));
        },
        error);

    notify.Stopping();
    if (end == LoopEnd::kStopSignal)
        log.Write(LogLevel::kInfo, "stopping on a stop signal");
    metrics.Stop();
    if (!options.noSource)
        service.StopSource();
    CMqttOptions::StopPublisher(service, publisher);
    service.StopService();
    service.m_pMainWnd.Set(nullptr);
    log.Write(LogLevel::kInfo, "stopped");
    log.Stop(kFinalFlushMs);
    if (end == LoopEnd::kOutputFailed)
        return Fail(kExitFailed, error);
    if (end == LoopEnd::kSourceTimedOut) {
        if (options.log)
            output.Add(logTarget);
        output.Flush(kFinalFlushMs, error);
        // The source keeps the state that says why it gave up.
        const SourceStateSnapshot state = service.GetSourceState();
        return Fail(kExitFailed, std::string("the source gave up and was stopped: ") + SourceStateName(state.state) +
                                     (state.strReason.empty() ? "" : ": " + state.strReason) +
                                     " (check --ccure-host, --ccure-user and the passwords)");
    }
    // What the source and the sessions logged up to the stop still reaches the console.
    if (options.log)
        output.Add(logTarget);
    if (!output.Flush(kFinalFlushMs, error))
        return Fail(kExitFailed, error);
    return kExitOk;
}

int RunBridge(int argc, char** argv)
{
    SetProgramName(kProgram);
    OpenMissingStandardDescriptors();
    Options options;
    if (const std::optional<int> code = ReadCommandLine(argc, argv, options))
        return *code;

    std::string error;
    CStopSignals stop;
    if (!stop.Prepare(error))
        return Fail(kExitFailed, error);

    // The service's own log on standard error; the blocks of --log stay on standard output. Made
    // after the stop signals are blocked, so that its thread never takes one.
    CLog log(STDERR_FILENO, CLog::IsJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM")));
    log.Start();
    CServiceEventLog events(log);

    CTCPSessionMgr& service = CTCPSessionMgr::Instance();
    if (!options.noSource) {
        if (const int code = options.source.Check(service.GetModel()); code != kExitOk)
            return code;
    }

    std::string folder;
    if (!ResolveAppFolder(options.configDir, folder, error) || !EnterAppFolder(folder, error))
        return Fail(kExitFailed, error);
    // Held until the bridge ends: two programs on one folder would fight over its settings.
    CInstanceLock lock;
    if (const auto taken = lock.Acquire(folder, kProgram, error); taken != CInstanceLock::Outcome::kTaken)
        return Fail(taken == CInstanceLock::Outcome::kInUse ? kExitFolderInUse : kExitFailed, error);
    service.m_strAppFolder = folder;
    if (const int code = ReadSettings(service, options, log, error); code != kExitOk)
        return code;
    LoadNames(service, false, NamesNoteTo(log));

    CConsoleMessageTarget logTarget;
    if (options.log)
        service.m_pMainWnd.Set(&logTarget);
    service.SetServiceEventSink(&events);
    // Nothing may post to the target or the log once they are gone, whichever way this function
    // returns.
    struct DetachLog {
        CTCPSessionMgr& service;
        ~DetachLog()
        {
            service.m_pMainWnd.Set(nullptr);
            service.SetServiceEventSink(nullptr);
        }
    } detachLog{service};

    std::unique_ptr<CMqttPublisher> publisher;
    if (const int code = StartServing(service, options, log, publisher, error); code != kExitOk)
        return code;
    CMetricsEndpoint metrics(service, QV_PROJECT_VERSION, BuildSourceKind() == kSourceKindCCure ? "ccure" : "soyal");
    if (!options.metricsListen.empty() && !metrics.Start(options.metricsListen, error)) {
        if (!options.noSource)
            service.StopSource();
        service.StopService();
        return Fail(kExitFailed, error);
    }
    LogStarted(log, service, options, metrics.GetPort());
    return ServeUntilStopped(service, options, stop, log, logTarget, metrics, publisher, error);
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv)
{
    return qv::RunBridge(argc, argv);
}
