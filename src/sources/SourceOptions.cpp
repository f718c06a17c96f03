// The bridge's options and help texts for each source kind. The kind itself is asked of
// BuildSourceKind(), so that this file is the same in both builds.
#include "sources/SourceOptions.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

#include "app/AppStartup.h"
#include "app/CommandLine.h"
#include "app/OptionTable.h"
#include "sources/SourceKind.h"
#include "sources/ccure/MetadataModelBaseAcTyco.h"
#include "sources/ccure/net/NetWire.h"
#include "sources/soyal/MetadataModelBaseAcSoyal.h"

namespace qv {
namespace {

// The bridge's "could not run".
constexpr int kExitFailed = 1;

// Where the CCure secrets come from when no file names them.
constexpr const char* kPasswordVariable = "QUORVELLINE_CCURE_PASSWORD";
constexpr const char* kApiPasswordVariable = "QUORVELLINE_CCURE_API_PASSWORD";

bool IsCCureBuild()
{
    return BuildSourceKind() == kSourceKindCCure;
}

// The help of an option of the build's kind; the other kind's options stay out of the help.
std::string HelpFor(int32_t kind, std::string help)
{
    return BuildSourceKind() == kind ? help : std::string();
}

bool IsFolder(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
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

std::string SourceMismatch(const std::string& what, CMetadataModelBase& model)
{
    return what + "; this build follows a " + model.GetSourceTypeName() + " source";
}

}  // namespace

void CSourceOptions::AddTo(COptionTable& table)
{
    AddSoyalOptions(table);
    AddCCureOptions(table);
}

// The pace's limit comes among them, in both builds: it is the one option the kinds share.
void CSourceOptions::AddSoyalOptions(COptionTable& table)
{
    table.AddValue({"--soyal-folder"}, "DIR",
                   HelpFor(kSourceKindSoyal, std::string("the folder holding the day files (default: the\n"
                                                         "archive's, else \"") +
                                                 kDefaultSoyalFolder +
                                                 "\"); a relative\n"
                                                 "folder is taken from the directory the bridge was\n"
                                                 "started in"),
                   [this](const std::string& value) -> std::string {
                       if (value.empty())
                           return "--soyal-folder needs a folder";
                       m_strSoyalFolder = value;
                       m_bSoyalFolderGiven = true;
                       return {};
                   });
    table.AddValue(
        {"--max-events-per-second"}, "N",
        std::string("at most N events a second reach the subscribers\n"
                    "(default ") +
            std::to_string(IsCCureBuild() ? kTycoDefaultMaxEventsPerSecond : kSoyalDefaultMaxEventsPerSecond) +
            ", or the archive's value); 0 = no limit.\n"
            "The limit smooths bursts for slow clients at the price\n"
            "of delay: a burst of B events arrives over B/N seconds,\n"
            "and a steady rate above N falls ever further behind",
        [this](const std::string& value) -> std::string {
            uint64_t number = 0;
            if (!ParseDecimal(value, kSoyalMaxEventsPerSecondLimit, number))
                return "--max-events-per-second takes a number from 0 (no limit) to " +
                       std::to_string(kSoyalMaxEventsPerSecondLimit) + ", not '" + value + "'";
            m_nMaxEventsPerSecond = static_cast<int32_t>(number);
            m_bMaxEventsGiven = true;
            return {};
        });
    table.AddValue({"--poll-interval-ms"}, "N",
                   HelpFor(kSourceKindSoyal, "how often the day file is looked at besides the\n"
                                             "folder's change notification, " +
                                                 std::to_string(kSoyalMinPollIntervalMs) + " to " +
                                                 std::to_string(kSoyalMaxPollIntervalMs) + " (default " +
                                                 std::to_string(kSoyalDefaultPollIntervalMs) +
                                                 ", or the\n"
                                                 "archive's value). Appends wake the reader at once\n"
                                                 "where the folder notifies; a folder that does not\n"
                                                 "(a network share written remotely) is read only this\n"
                                                 "often: shorter costs a little CPU, longer adds delay"),
                   [this](const std::string& value) -> std::string {
                       uint64_t number = 0;
                       if (!ParseDecimal(value, kSoyalMaxPollIntervalMs, number) || number < kSoyalMinPollIntervalMs)
                           return "--poll-interval-ms takes milliseconds from " +
                                  std::to_string(kSoyalMinPollIntervalMs) + " to " +
                                  std::to_string(kSoyalMaxPollIntervalMs) + ", not '" + value + "'";
                       m_nPollIntervalMs = static_cast<int32_t>(number);
                       m_bPollIntervalGiven = true;
                       return {};
                   });
    table.AddFlag({"--resume-source"},
                  HelpFor(kSourceKindSoyal, "carry on where the last run stopped reading: the\n"
                                            "records written while the bridge was down are sent\n"
                                            "too (the rest of that day file, then each day file up\n"
                                            "to today, at most 31 days back). The position is kept\n"
                                            "in the event journal, without one in the file\n"
                                            "soyal-position in the application folder.\n"
                                            "Default: the archive's ResumeAfterRestart, else off:\n"
                                            "only events stamped from the start are sent"),
                  [this] { m_bResume = true; });
}

void CSourceOptions::AddCCureOptions(COptionTable& table)
{
    table.AddValue({"--ccure-host"}, "H[:P]",
                   HelpFor(kSourceKindCCure, "the CCure800 host, a name or IPv4 address, with its\n"
                                             "port (default 7800); default: the archive's"),
                   [this](const std::string& value) -> std::string {
                       std::string host;
                       uint16_t hostPort = 0;
                       if (!net::SplitHostAddress(value, host, hostPort))
                           return "--ccure-host takes HOST or HOST:PORT (port 1 to 65535), not '" + value + "'";
                       m_strCCureHost = value;
                       m_bCCureHostGiven = true;
                       return {};
                   });
    table.AddValue({"--ccure-user"}, "NAME",
                   HelpFor(kSourceKindCCure, "the CCure operator to log in as; default: the archive's"),
                   [this](const std::string& value) -> std::string {
                       if (value.empty())
                           return "--ccure-user needs a user name";
                       m_strCCureUser = value;
                       m_bCCureUserGiven = true;
                       return {};
                   });
    const auto addFile = [&table](const char* name, std::string help, std::string& file) {
        table.AddText({name}, "FILE", HelpFor(kSourceKindCCure, std::move(help)), file,
                      std::string(name) + " needs a file");
    };
    addFile("--ccure-password-file", std::string("the operator's password; else ") + kPasswordVariable,
            m_strPasswordFile);
    addFile("--ccure-api-password-file",
            std::string("the password of the library's application interface,\n"
                        "sent with the hello; else ") +
                kApiPasswordVariable,
            m_strApiPasswordFile);
    table.AddRefused({"--ccure-password", "--ccure-api-password"}, [](const std::string& name) {
        return name + " is not taken: a command line is visible to every user; use " + name +
               "-file FILE or the environment";
    });
}

bool CSourceOptions::CCureGiven() const
{
    return m_bCCureHostGiven || m_bCCureUserGiven || !m_strPasswordFile.empty() || !m_strApiPasswordFile.empty();
}

std::string CSourceOptions::RefusalWithoutSource() const
{
    if (m_bSoyalFolderGiven)
        return "--soyal-folder and --no-source exclude each other";
    if (m_bMaxEventsGiven || m_bPollIntervalGiven)
        return "the pace options and --no-source exclude each other";
    if (m_bResume)
        return "--resume-source and --no-source exclude each other";
    if (CCureGiven())
        return "the --ccure options and --no-source exclude each other";
    return {};
}

void CSourceOptions::MakePathsAbsolute()
{
    if (m_bSoyalFolderGiven)
        m_strSoyalFolder = AbsolutePath(m_strSoyalFolder);
    if (!m_strPasswordFile.empty())
        m_strPasswordFile = AbsolutePath(m_strPasswordFile);
    if (!m_strApiPasswordFile.empty())
        m_strApiPasswordFile = AbsolutePath(m_strApiPasswordFile);
}

int CSourceOptions::Check(CMetadataModelBase* model) const
{
    if (model == nullptr)
        return Fail(kExitFailed, "this build has no source to follow; use --no-source to run the service alone");
    if (m_bSoyalFolderGiven && dynamic_cast<CMetadataModelBaseAcSoyal*>(model) == nullptr)
        return UsageError(SourceMismatch("--soyal-folder applies to a Soyal source", *model));
    if (m_bPollIntervalGiven && dynamic_cast<CMetadataModelBaseAcSoyal*>(model) == nullptr)
        return UsageError(SourceMismatch("--poll-interval-ms applies to a Soyal source", *model));
    if (m_bResume && dynamic_cast<CMetadataModelBaseAcSoyal*>(model) == nullptr)
        return UsageError(SourceMismatch("--resume-source applies to a Soyal source (the CCure800 host's journal is "
                                         "not replayed to a client that was away)",
                                         *model));
    if (CCureGiven() && dynamic_cast<CMetadataModelBaseAcTyco*>(model) == nullptr)
        return UsageError(SourceMismatch("the --ccure options apply to a CCure800 source", *model));
    return 0;
}

int CSourceOptions::Configure(CMetadataModelBase* model) const
{
    if (model == nullptr)
        return Fail(kExitFailed, "this build has no source to follow; use --no-source to run the service alone");
    if (auto* tyco = dynamic_cast<CMetadataModelBaseAcTyco*>(model)) {
        if (m_bCCureHostGiven)
            tyco->SetHostAddress(m_strCCureHost);
        if (m_bCCureUserGiven)
            tyco->SetUserName(m_strCCureUser);
        std::string secret, error;
        if (!ReadSecret(m_strPasswordFile, kPasswordVariable, secret, error))
            return Fail(kExitFailed, error);
        tyco->SetPassword(secret);
        if (!ReadSecret(m_strApiPasswordFile, kApiPasswordVariable, secret, error))
            return Fail(kExitFailed, error);
        tyco->SetApiPassword(secret);
        if (m_bMaxEventsGiven)
            tyco->SetMaxEventsPerSecond(m_nMaxEventsPerSecond);
        if (tyco->GetHostAddress().empty())
            std::fprintf(stderr, "%s: warning: no CCure800 host is set (--ccure-host); the hello cannot be answered\n",
                         ProgramName());
        return 0;
    }
    auto* soyal = dynamic_cast<CMetadataModelBaseAcSoyal*>(model);
    if (soyal == nullptr) {
        if (m_bSoyalFolderGiven)
            return UsageError(SourceMismatch("--soyal-folder applies to a Soyal source", *model));
        return 0;
    }
    if (m_bSoyalFolderGiven)
        soyal->SetFolder(m_strSoyalFolder);
    if (m_bMaxEventsGiven)
        soyal->SetMaxEventsPerSecond(m_nMaxEventsPerSecond);
    if (m_bPollIntervalGiven)
        soyal->SetPollIntervalMs(m_nPollIntervalMs);
    if (m_bResume)
        soyal->SetResumeAfterRestart(true);
    if (!IsFolder(soyal->GetFolder()))
        std::fprintf(stderr,
                     "%s: warning: the Soyal folder '%s' does not exist (yet); its day files are read once it does\n",
                     ProgramName(), soyal->GetFolder().c_str());
    return 0;
}

std::string CSourceOptions::Description()
{
    if (IsCCureBuild())
        return R"(Runs the Quorvelline metadata service without a window. This build follows a
CCure800 access-control system: it logs in to the CCure800 host through the
client library, as the operator named by --ccure-user, and streams every card
read (with the person's name), door or input event and state change, as a
metadata block followed by CR LF, to each client that subscribed over TCP
(quorvelline-sub, or any client of the protocol in docs/protocol.md), at most
ten blocks a second unless --max-events-per-second says otherwise (0 sends
each block once it is complete). Subscribers name the source type "Tyco".

Once the service listens and the source has started it writes the line
"listening on port N" to standard output. Every second while the host waits
for the operator's log-in it sends the password check again; when no log-in
succeeds within 10 s of the host accepting the hello, or when the host cannot
be reached, refuses the hello or does not answer it within 10 s, the source is
stopped and the bridge ends with status 1, naming the reason. Once logged in,
a host that goes away is tried again after 1 s, then after twice the last
pause up to a minute, and the operator is logged in again when it is back;
the bridge keeps serving meanwhile. Otherwise it runs until SIGINT (Ctrl-C),
SIGTERM or SIGQUIT, each of which logs the operator out, stops the source and
the service (every subscriber's connection is closed) and ends the program
with status 0. SIGHUP reloads the TLS certificate, key, client CA and allowed
names from the settings archive and their files: new handshakes use them,
established sessions go on, and a reload that fails keeps the old ones and
logs why. SIGUSR1 and SIGUSR2 are ignored.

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
)";
    return R"(Runs the Quorvelline metadata service without a window. It follows the access-
control source - the day files YYYYMMDD.msg that a Soyal 701 Server writes into
its folder - and streams every event, as a metadata block followed by CR LF, to
each client that subscribed over TCP (quorvelline-sub, or any client of the
protocol in docs/protocol.md). Only events stamped from the moment reading
started are sent; the day file's earlier records are skipped at once, unless
--resume-source carries on from where the last run stopped. An appended record
is read as soon as the folder reports the change (and at the latest at the next
look, every 200 ms by default), and sent at most five a second unless
--max-events-per-second says otherwise (0 sends every record at once).

Once the service listens and the source has started it writes the line
"listening on port N" to standard output. It then runs until SIGINT (Ctrl-C),
SIGTERM or SIGQUIT, each of which stops the source and the service (every
subscriber's connection is closed) and ends the program with status 0. SIGHUP
reloads the TLS certificate, key, client CA and allowed names from the
settings archive and their files: new handshakes use them, established
sessions go on, and a reload that fails keeps the old ones and logs why.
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
)";
}

std::string CSourceOptions::LogHelp()
{
    if (IsCCureBuild())
        return "also write the log to standard output: each report of\n"
               "the CCure host (time of reading, then the note) and\n"
               "each block sent (\"sent to session N:\") or not sent for\n"
               "want of a subscriber (\"not sent, no subscriber:\")";
    return "also write the log to standard output: each event read\n"
           "from the source (time of reading, then the block), and\n"
           "each block sent (\"sent to session N:\") or not sent for\n"
           "want of a subscriber (\"not sent, no subscriber:\"); a\n"
           "line \"source lag:\" when events read have waited 5 s to\n"
           "be sent, and another once they no longer do";
}

std::string CSourceOptions::ExitFailures()
{
    if (IsCCureBuild())
        return R"(  1  could not run: the application folder cannot be made or entered, the
     settings archive is there but cannot be read, the service cannot start
     (port taken, connection limit 0), the source cannot start, a password file
     cannot be read, the CCure800 host could not be reached or no operator
     log-in succeeded, or standard output could not be written
)";
    return R"(  1  could not run: the application folder cannot be made or entered, the
     settings archive is there but cannot be read, the service cannot start
     (port taken, connection limit 0), the source cannot start, or standard
     output could not be written
)";
}

}  // namespace qv
