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
#include <fstream>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "app/AppStartup.h"
#include "app/CommandLine.h"
#include "app/ConsoleMessageTarget.h"
#include "service/TCPSessionMgr.h"
#include "sources/SourceKind.h"
#include "sources/ccure/MetadataModelBaseAcTyco.h"
#include "sources/ccure/net/NetWire.h"
#include "sources/soyal/MetadataModelBaseAcSoyal.h"

#ifndef QV_SOURCE_KIND
#error "QV_SOURCE_KIND must be set by the build (0 CCure, 1 Soyal)"
#endif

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
};

// Output waiting for the console beyond this is not added to: the notifications stay queued in
// the target, whose bound then drops and counts them.
constexpr std::size_t kMaxPendingOutput = 64 * 1024;
// How long the log may still take to reach the console once the bridge has stopped.
constexpr int kFinalFlushMs = 2000;

// Where the CCure secrets come from when no file names them.
constexpr const char* kPasswordVariable = "QUORVELLINE_CCURE_PASSWORD";
constexpr const char* kApiPasswordVariable = "QUORVELLINE_CCURE_API_PASSWORD";

#if QV_SOURCE_KIND == 0
std::string HelpText()
{
    return std::string(R"(Usage: quorvelline-bridge [options]

Runs the Quorvelline metadata service without a window. This build follows a
CCure800 access-control system: it logs in to the CCure800 host through the
client library, as the operator named by --ccure-user, and streams every card
read (with the person's name), door or input event and state change, as a
metadata block followed by CR LF, to each client that subscribed over TCP
(quorvelline-sub, or any client of the protocol in docs/protocol.md), at most
ten blocks a second. Subscribers name the source type "Tyco".

Once the service listens and the source has started it writes the line
"listening on port N" to standard output. Every second while the host waits
for the operator's log-in it sends the password check again; when no log-in
succeeds within 10 s of the host accepting the hello, the source is stopped
and the bridge ends with status 1. A host that never answers the hello keeps
the source waiting. Otherwise it runs until SIGINT (Ctrl-C), SIGTERM, SIGHUP
or SIGQUIT, each of which logs the operator out, stops the source and the
service (every subscriber's connection is closed) and ends the program with
status 0. SIGUSR1 and SIGUSR2 are ignored.

Settings: at start the bridge reads the settings archive CCURE800Config.cfg
in the application folder, which the Quorvelline window writes: the port, the
connection limit, the CCure host, driver and user name (section "AcTycoApp")
and the allowed and denied clients (section "Service", keys "AllowedClients"
and "DeniedClients"). An option given here wins over the archive for this run.
The bridge never rewrites the archive. The archive is opened with the password
in QUORVELLINE_ARCHIVE_PASSWORD when set, else with the built-in one (archives
written with the built-in one always open). Without an archive the defaults
apply. An archive that is there but cannot be read - damaged or truncated,
written with another archive password, not a file, or holding a settings text
over 1 MiB or none at all - ends the bridge with status 1 and a message
naming the archive and the reason, rather than running on the defaults without
its port and client lists.

The two CCure passwords are never taken from the command line, which every
user of the machine can see: each comes from a file (its first line) or, when
no file is given, from an environment variable; unset means empty.

Options (a value may also be joined with '=', as in --port=5191):
  --config-dir DIR       the application folder (default:
                         $XDG_CONFIG_HOME/quorvelline, or ~/.config/quorvelline
                         when XDG_CONFIG_HOME is not set); created with mode
                         0700 when missing, parents included, and made the
                         current directory. The bridge only reads settings there.
  --port N               TCP port to listen on, 1 to 65535 (default 5190, or
                         the archive's value); the service listens on every
                         IPv4 address of the machine
  --max-connections N    the most subscribers served at once, at least 1
                         (default 16, or the archive's value); a further
                         CONNECT is answered with 402
  --ccure-host H[:P]     the CCure800 host, a name or IPv4 address, with its
                         port (default 7800); default: the archive's
  --ccure-user NAME      the CCure operator to log in as; default: the archive's
  --ccure-password-file FILE
                         the operator's password; else )") + kPasswordVariable + R"(
  --ccure-api-password-file FILE
                         the password of the library's application interface,
                         sent with the hello; else )" + kApiPasswordVariable + R"(
  --no-source            do not follow the source; the service still accepts
                         subscriptions for its source type, which then receive
                         nothing
  --log                  also write the log to standard output: each report of
                         the CCure host (time of reading, then the note) and
                         each block sent ("sent to session N:") or not sent for
                         want of a subscriber ("not sent, no subscriber:")
  --version              print the version and exit
  --help                 show this text and exit

Exit status:
  0  stopped by SIGINT, SIGTERM, SIGHUP or SIGQUIT; --help or --version
  1  could not run: the application folder cannot be made or entered, the
     settings archive is there but cannot be read, the service cannot start
     (port taken, connection limit 0), the source cannot start, a password file
     cannot be read, no operator log-in succeeded within 10 s, or standard
     output could not be written
  2  bad command line
)";
}
#else
std::string HelpText()
{
    return std::string(R"(Usage: quorvelline-bridge [options]

Runs the Quorvelline metadata service without a window. It follows the access-
control source - the day files YYYYMMDD.msg that a Soyal 701 Server writes into
its folder - and streams every event, as a metadata block followed by CR LF, to
each client that subscribed over TCP (quorvelline-sub, or any client of the
protocol in docs/protocol.md). Only events stamped from the moment reading
started are sent, at most five a second.

Once the service listens and the source has started it writes the line
"listening on port N" to standard output. It then runs until SIGINT (Ctrl-C),
SIGTERM, SIGHUP or SIGQUIT, each of which stops the source and the service
(every subscriber's connection is closed) and ends the program with status 0.
SIGUSR1 and SIGUSR2 are ignored.

Settings: at start the bridge reads the settings archive CCURE800Config.cfg
in the application folder, which the Quorvelline window writes: the port, the
connection limit, the Soyal folder and the allowed and denied clients (section
"Service", keys "AllowedClients" and "DeniedClients"). An option given here
wins over the archive for this run. The bridge never rewrites the archive.
The archive is opened with the password in QUORVELLINE_ARCHIVE_PASSWORD when
set, else with the built-in one (archives written with the built-in one always
open). Without an archive the defaults apply. An archive that is there but
cannot be read - damaged or truncated, written with another archive password,
not a file, or holding a settings text over 1 MiB or none at all - ends the
bridge with status 1 and a message naming the archive and the reason, rather
than running on the defaults without its port and client lists.

Options (a value may also be joined with '=', as in --port=5191):
  --config-dir DIR       the application folder (default:
                         $XDG_CONFIG_HOME/quorvelline, or ~/.config/quorvelline
                         when XDG_CONFIG_HOME is not set); created with mode
                         0700 when missing, parents included, and made the
                         current directory. The bridge only reads settings there.
  --port N               TCP port to listen on, 1 to 65535 (default 5190, or
                         the archive's value); the service listens on every
                         IPv4 address of the machine
  --max-connections N    the most subscribers served at once, at least 1
                         (default 16, or the archive's value); a further
                         CONNECT is answered with 402
  --soyal-folder DIR     the folder holding the day files (default: the
                         archive's, else ")") +
           kDefaultSoyalFolder + R"("); a relative
                         folder is taken from the directory the bridge was
                         started in
  --no-source            do not follow the source; the service still accepts
                         subscriptions for its source type, which then receive
                         nothing
  --log                  also write the log to standard output: each event read
                         from the source (time of reading, then the block), and
                         each block sent ("sent to session N:") or not sent for
                         want of a subscriber ("not sent, no subscriber:")
  --version              print the version and exit
  --help                 show this text and exit

Exit status:
  0  stopped by SIGINT, SIGTERM, SIGHUP or SIGQUIT; --help or --version
  1  could not run: the application folder cannot be made or entered, the
     settings archive is there but cannot be read, the service cannot start
     (port taken, connection limit 0), the source cannot start, or standard
     output could not be written
  2  bad command line
)";
}
#endif

struct Options {
    std::string configDir;
    int32_t port = kDefaultPort;
    bool portGiven = false;
    int32_t maxConnections = kDefaultMaxConnection;
    bool maxConnectionsGiven = false;
    std::string soyalFolder;
    bool soyalFolderGiven = false;
    std::string ccureHost;
    bool ccureHostGiven = false;
    std::string ccureUser;
    bool ccureUserGiven = false;
    std::string passwordFile;
    std::string apiPasswordFile;
    bool noSource = false;
    bool log = false;
    bool help = false;
    bool version = false;
};

int Fail(int code, const std::string& message)
{
    std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
    return code;
}

int UsageError(const std::string& message)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", kProgram, message.c_str(), kProgram);
    return kExitUsage;
}

// 0 when the options are usable, else kExitUsage (the message is already written).
int ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        std::string value;
        bool joined = false;
        const std::size_t equals = option.find('=');
        if (option.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = option.substr(equals + 1);
            option.resize(equals);
            joined = true;
        }
        const bool flag = option == "--help" || option == "-h" || option == "--version" || option == "--no-source" ||
                          option == "--log";
        if (flag) {
            if (joined)
                return UsageError(option + " takes no value");
            options.help = options.help || option == "--help" || option == "-h";
            options.version = options.version || option == "--version";
            options.noSource = options.noSource || option == "--no-source";
            options.log = options.log || option == "--log";
            continue;
        }
        if (option != "--config-dir" && option != "--port" && option != "--max-connections" &&
            option != "--soyal-folder" && option != "--ccure-host" && option != "--ccure-user" &&
            option != "--ccure-password-file" && option != "--ccure-api-password-file") {
            if (option == "--ccure-password" || option == "--ccure-api-password")
                return UsageError(option + " is not taken: a command line is visible to every user; use " + option +
                                  "-file FILE or the environment");
            if (option.rfind("-", 0) == 0)
                return UsageError("unknown option '" + option + "'");
            return UsageError("unexpected argument '" + option + "': the bridge takes options only");
        }
        if (!joined) {
            if (i + 1 >= argc)
                return UsageError(option + " needs a value");
            value = argv[++i];
        }
        uint64_t number = 0;
        if (option == "--config-dir") {
            if (value.empty())
                return UsageError("--config-dir needs a folder");
            options.configDir = value;
        } else if (option == "--soyal-folder") {
            if (value.empty())
                return UsageError("--soyal-folder needs a folder");
            options.soyalFolder = value;
            options.soyalFolderGiven = true;
        } else if (option == "--ccure-host") {
            std::string host;
            uint16_t hostPort = 0;
            if (!net::SplitHostAddress(value, host, hostPort))
                return UsageError("--ccure-host takes HOST or HOST:PORT (port 1 to 65535), not '" + value + "'");
            options.ccureHost = value;
            options.ccureHostGiven = true;
        } else if (option == "--ccure-user") {
            if (value.empty())
                return UsageError("--ccure-user needs a user name");
            options.ccureUser = value;
            options.ccureUserGiven = true;
        } else if (option == "--ccure-password-file" || option == "--ccure-api-password-file") {
            if (value.empty())
                return UsageError(option + " needs a file");
            (option == "--ccure-password-file" ? options.passwordFile : options.apiPasswordFile) = value;
        } else if (option == "--port") {
            if (!ParseDecimal(value, 65535, number) || number == 0)
                return UsageError("--port takes a number from 1 to 65535, not '" + value + "'");
            options.port = static_cast<int32_t>(number);
            options.portGiven = true;
        } else {
            // 0 passes here: the service itself refuses it, with the operator's explanation.
            if (!ParseDecimal(value, INT32_MAX, number))
                return UsageError("--max-connections takes a number of subscribers from 1 to " +
                                  std::to_string(INT32_MAX) + ", not '" + value + "'");
            options.maxConnections = static_cast<int32_t>(number);
            options.maxConnectionsGiven = true;
        }
    }
    if (options.noSource && options.soyalFolderGiven)
        return UsageError("--soyal-folder and --no-source exclude each other");
    const bool ccureGiven = options.ccureHostGiven || options.ccureUserGiven || !options.passwordFile.empty() ||
                            !options.apiPasswordFile.empty();
    if (options.noSource && ccureGiven)
        return UsageError("the --ccure options and --no-source exclude each other");
    return 0;
}

// The self-pipe: the handler only writes a byte, the main thread does the stopping.
int g_stopPipe[2] = {-1, -1};

void OnStopSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = write(g_stopPipe[1], &byte, 1);
    errno = saved;
}

// Standard output, written only from the main thread and only when poll says it takes data, so
// that a stop signal is never kept waiting behind a console that does not read.
class CConsoleOutput {
public:
    // Waits with `waitMask` in force, which lets the stop signals through.
    explicit CConsoleOutput(const sigset_t& waitMask) : m_waitMask(waitMask) {}

    void Add(const std::string& text) { m_pending += text; }
    void Add(CConsoleMessageTarget& log) { log.TakeLines(m_pending); }
    bool HasPending() const { return !m_pending.empty(); }
    std::size_t PendingSize() const { return m_pending.size(); }

    // One write of at most PIPE_BUF bytes, which a ready pipe takes without blocking. False with
    // `error` set when the output is gone.
    bool WriteSome(std::string& error)
    {
        const std::size_t length = m_pending.size() < PIPE_BUF ? m_pending.size() : PIPE_BUF;
        const ssize_t written = write(STDOUT_FILENO, m_pending.data(), length);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN)
                return true;
            error = std::string("standard output cannot be written: ") + std::strerror(errno);
            return false;
        }
        m_pending.erase(0, static_cast<std::size_t>(written));
        return true;
    }

    // Writes what is pending within `milliseconds`; a stop signal that arrives meanwhile just
    // cuts the wait short. False when the output failed.
    bool Flush(int milliseconds, std::string& error)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (HasPending()) {
            const auto remaining =
                std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
            if (remaining.count() <= 0)
                return true;
            const timespec left{static_cast<time_t>(remaining.count() / 1000000000),
                                static_cast<long>(remaining.count() % 1000000000)};
            pollfd entry{STDOUT_FILENO, POLLOUT, 0};
            const int ready = ppoll(&entry, 1, &left, &m_waitMask);
            if (ready == 0)
                return true;
            if (ready < 0 && errno != EINTR) {
                error = std::string("cannot wait for standard output: ") + std::strerror(errno);
                return false;
            }
            if (ready > 0 && !WriteSome(error))
                return false;
            if (ready < 0)
                return true;
        }
        return true;
    }

private:
    const sigset_t m_waitMask;
    std::string m_pending;
};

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

LoopEnd RunUntilStopped(CConsoleOutput& output, CConsoleMessageTarget* log, const sigset_t& waitMask,
                        CTCPSessionMgr* supervised, std::string& error)
{
    auto nextCheck = std::chrono::steady_clock::now();
    for (;;) {
        timespec timeout{1, 0};
        if (supervised != nullptr) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= nextCheck) {
                if (!SuperviseSource(*supervised))
                    return LoopEnd::kSourceTimedOut;
                nextCheck = now + std::chrono::seconds(1);
            }
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(nextCheck - now);
            timeout = {static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
        }
        pollfd entries[3];
        nfds_t count = 0;
        entries[count++] = {g_stopPipe[0], POLLIN, 0};
        const bool takeLog = log != nullptr && log->GetWakeHandle() >= 0 && output.PendingSize() < kMaxPendingOutput;
        const nfds_t logEntry = count;
        if (takeLog)
            entries[count++] = {log->GetWakeHandle(), POLLIN, 0};
        const nfds_t outEntry = count;
        if (output.HasPending())
            entries[count++] = {STDOUT_FILENO, POLLOUT, 0};
        const int ready = ppoll(entries, count, supervised ? &timeout : nullptr, &waitMask);
        if (ready < 0) {
            if (errno == EINTR)
                continue; // the handler has written to the pipe, which the next pass sees
            error = std::string("cannot wait for events: ") + std::strerror(errno);
            return LoopEnd::kOutputFailed;
        }
        if (entries[0].revents != 0)
            return LoopEnd::kStopSignal;
        if (takeLog && entries[logEntry].revents != 0)
            output.Add(*log);
        if (outEntry < count && entries[outEntry].revents != 0 && !output.WriteSome(error))
            return LoopEnd::kOutputFailed;
    }
}

// Every signal whose default action would end the bridge without closing its subscribers'
// connections and stopping the source. SIGHUP is among them until it has a meaning of its own.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Blocks the stop signals in this thread and so in every thread started from here on: only the
// main thread, while it waits, takes them. `waitMask` is the mask to wait with.
bool PrepareStopSignals(sigset_t& waitMask, std::string& error)
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (const int stop : kStopSignals)
        sigaddset(&stopSignals, stop);
    if (pthread_sigmask(SIG_BLOCK, &stopSignals, &waitMask) != 0) {
        error = "cannot block the stop signals";
        return false;
    }
    for (const int stop : kStopSignals)
        sigdelset(&waitMask, stop);
    if (pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return false;
    }
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (const int stop : kStopSignals) {
        if (sigaction(stop, &action, nullptr) != 0) {
            error = std::string("cannot handle the stop signals: ") + std::strerror(errno);
            return false;
        }
    }
    // A console that went away shows up as a failed write, which ends the bridge cleanly.
    std::signal(SIGPIPE, SIG_IGN);
    // Their default action ends the program; a stray one, say from a script meant for another
    // process, must not take the subscribers' stream away.
    std::signal(SIGUSR1, SIG_IGN);
    std::signal(SIGUSR2, SIG_IGN);
    return true;
}

bool IsFolder(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Checks that the build's model can take the source options. kExitOk, or the exit code (message
// written). Runs before anything is touched; ConfigureSource applies the options afterwards.
int CheckSource(CTCPSessionMgr& service, const Options& options)
{
    CMetadataModelBase* model = service.GetModel();
    if (model == nullptr)
        return Fail(kExitFailed, "this build has no source to follow; use --no-source to run the service alone");
    if (options.soyalFolderGiven && dynamic_cast<CMetadataModelBaseAcSoyal*>(model) == nullptr)
        return UsageError("--soyal-folder applies to a Soyal source; this build follows a " +
                          service.GetSourceTypeName() + " source");
    const bool ccureGiven = options.ccureHostGiven || options.ccureUserGiven || !options.passwordFile.empty() ||
                            !options.apiPasswordFile.empty();
    if (ccureGiven && dynamic_cast<CMetadataModelBaseAcTyco*>(model) == nullptr)
        return UsageError("the --ccure options apply to a CCure800 source; this build follows a " +
                          service.GetSourceTypeName() + " source");
    return kExitOk;
}

// A secret from the first line of `file`, else from the environment variable; false with
// `error` set when the file cannot be read.
bool ReadSecret(const std::string& file, const char* variable, std::string& secret, std::string& error)
{
    if (file.empty()) {
        const char* value = std::getenv(variable);
        secret = value ? value : "";
        return true;
    }
    std::ifstream in(file);
    if (!in) {
        error = "cannot read the password file '" + file + "': " + std::strerror(errno);
        return false;
    }
    std::getline(in, secret);
    if (!secret.empty() && secret.back() == '\r')
        secret.pop_back();
    return true;
}

// Hands the CCure model its host, user and the two secrets. kExitOk, or the exit code.
int ConfigureCCure(CMetadataModelBaseAcTyco& model, const Options& options)
{
    if (options.ccureHostGiven)
        model.SetHostAddress(options.ccureHost);
    if (options.ccureUserGiven)
        model.SetUserName(options.ccureUser);
    std::string secret, error;
    if (!ReadSecret(options.passwordFile, kPasswordVariable, secret, error))
        return Fail(kExitFailed, error);
    model.SetPassword(secret);
    if (!ReadSecret(options.apiPasswordFile, kApiPasswordVariable, secret, error))
        return Fail(kExitFailed, error);
    model.SetApiPassword(secret);
    if (model.GetHostAddress().empty())
        std::fprintf(stderr, "%s: warning: no CCure800 host is set (--ccure-host); the hello cannot be answered\n",
                     kProgram);
    return kExitOk;
}

// Points the build's model at the Soyal folder. kExitOk, or the exit code (message written).
int ConfigureSource(CTCPSessionMgr& service, const Options& options)
{
    CMetadataModelBase* model = service.GetModel();
    if (model == nullptr)
        return Fail(kExitFailed, "this build has no source to follow; use --no-source to run the service alone");
    if (auto* tyco = dynamic_cast<CMetadataModelBaseAcTyco*>(model))
        return ConfigureCCure(*tyco, options);
    auto* soyal = dynamic_cast<CMetadataModelBaseAcSoyal*>(model);
    if (soyal == nullptr) {
        if (options.soyalFolderGiven)
            return UsageError("--soyal-folder applies to a Soyal source; this build follows a " +
                              service.GetSourceTypeName() + " source");
        return kExitOk;
    }
    if (options.soyalFolderGiven)
        soyal->SetFolder(options.soyalFolder);
    if (!IsFolder(soyal->GetFolder()))
        std::fprintf(stderr,
                     "%s: warning: the Soyal folder '%s' does not exist (yet); its day files are read once it does\n",
                     kProgram, soyal->GetFolder().c_str());
    return kExitOk;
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

int RunBridge(int argc, char** argv)
{
    OpenMissingStandardDescriptors();
    Options options;
    if (const int code = ParseOptions(argc, argv, options); code != 0)
        return code;
    if (options.help) {
        std::fputs(HelpText().c_str(), stdout);
        return std::fflush(stdout) == 0 ? kExitOk : kExitFailed;
    }
    if (options.version) {
        std::printf("%s %s\n", kProgram, QV_PROJECT_VERSION);
        return std::fflush(stdout) == 0 ? kExitOk : kExitFailed;
    }
    // Relative to where the user started us, before the application folder becomes the current one.
    if (options.soyalFolderGiven)
        options.soyalFolder = AbsolutePath(options.soyalFolder);
    if (!options.passwordFile.empty())
        options.passwordFile = AbsolutePath(options.passwordFile);
    if (!options.apiPasswordFile.empty())
        options.apiPasswordFile = AbsolutePath(options.apiPasswordFile);

    std::string error;
    sigset_t waitMask;
    if (!PrepareStopSignals(waitMask, error))
        return Fail(kExitFailed, error);

    CTCPSessionMgr& service = CTCPSessionMgr::Instance();
    if (!options.noSource) {
        if (const int code = CheckSource(service, options); code != kExitOk)
            return code;
    }

    std::string folder;
    if (!ResolveAppFolder(options.configDir, folder, error) || !EnterAppFolder(folder, error))
        return Fail(kExitFailed, error);
    service.m_strAppFolder = folder;
    // The settings of the installation; the command line wins for this run. m_bSaveConfig stays
    // off: the archive belongs to the window program, and the bridge never rewrites it. One that
    // cannot be read holds settings the bridge does not know, the client lists among them: running
    // on the defaults instead could admit clients the operator shut out.
    if (!service.LoadConfig())
        return Fail(kExitFailed,
                    service.m_strConfigError + "; restore it, or move it away to run with the default settings");
    if (!service.m_strConfigWarning.empty())
        std::fprintf(stderr, "%s: warning: %s\n", kProgram, service.m_strConfigWarning.c_str());
    if (!options.portGiven)
        options.port = service.GetPort();
    if (!options.maxConnectionsGiven)
        options.maxConnections = service.m_nMaxConnection.load();
    if (!options.noSource) {
        if (const int code = ConfigureSource(service, options); code != kExitOk)
            return code;
    }

    CConsoleMessageTarget logTarget;
    if (options.log)
        service.m_pMainWnd.Set(&logTarget);
    // Nothing may post to the target once it is gone, whichever way this function returns.
    struct DetachLog {
        CTCPSessionMgr& service;
        ~DetachLog() { service.m_pMainWnd.Set(nullptr); }
    } detachLog{service};

    if (!StartServiceWith(service, options.port, options.maxConnections, error))
        return Fail(kExitFailed, error);
    if (!options.noSource && !service.StartSource()) {
        service.StopService();
        return Fail(kExitFailed, "the " + service.GetSourceTypeName() + " source cannot start");
    }

    CConsoleOutput output(waitMask);
    output.Add("listening on port " + std::to_string(service.GetListeningPort()) + "\n");
    // Only a source that logs in needs the supervision; the Soyal reader starts by itself.
    const bool supervise = !options.noSource && BuildSourceKind() == kSourceKindCCure;
    const LoopEnd end =
        RunUntilStopped(output, options.log ? &logTarget : nullptr, waitMask, supervise ? &service : nullptr, error);

    if (!options.noSource)
        service.StopSource();
    service.StopService();
    service.m_pMainWnd.Set(nullptr);
    if (end == LoopEnd::kOutputFailed)
        return Fail(kExitFailed, error);
    if (end == LoopEnd::kSourceTimedOut) {
        if (options.log)
            output.Add(logTarget);
        output.Flush(kFinalFlushMs, error);
        return Fail(kExitFailed, "no CCure800 operator log-in succeeded within 10 s (check --ccure-user and the "
                                 "password); the source was stopped");
    }
    // What the source and the sessions logged up to the stop still reaches the console.
    if (options.log)
        output.Add(logTarget);
    if (!output.Flush(kFinalFlushMs, error))
        return Fail(kExitFailed, error);
    return kExitOk;
}

} // namespace
} // namespace qv

int main(int argc, char** argv)
{
    return qv::RunBridge(argc, argv);
}
