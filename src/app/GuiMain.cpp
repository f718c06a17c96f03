// quorvelline: the operator window of the metadata service.
#include <QApplication>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/QuorvellineApp.h"
#include "config/ArchiveLock.h"
#include "config/ConfigArchive.h"
#include "service/SettingsTable.h"
#include "service/TCPSessionMgr.h"
#include "ui/ServiceNoteSink.h"

#ifndef QV_SOURCE_KIND
#error "QV_SOURCE_KIND must be set by the build (0 CCure, 1 Soyal)"
#endif

#ifndef QV_PROJECT_VERSION
// Printed by --version when the build passes no version, so that such a build still compiles.
#define QV_PROJECT_VERSION "unknown"
#endif

namespace {

constexpr const char* kProgram = "quorvelline";

// Up to the defaults, which are filled in from the settings table.
constexpr const char* kHelpHead = R"(Usage: quorvelline [options] [Qt options]

Opens the Quorvelline operator window. The metadata service starts at once on
the stored port; )"
#if QV_SOURCE_KIND == 0
                                  R"(the source (a CCure800 system) starts only when "Connect"
is pressed on the "Source Server" tab, with the IP address, API password, user
name and password typed there. The password check is then sent once a second;
a log-in that does not succeed within 10 s of the host's answer, or a host that
cannot be reached, stops the source: the page says why, and Connect can be
pressed again. Once logged in, a host that goes away is tried again (after 1 s,
then twice as long each time, up to a minute), and the page shows it.
)"
#else
                                  R"(the source (the day files of a Soyal 701 Server) starts only
when "Start Read Log" is pressed on the "Source Server" tab.
)"
#endif
                                  R"(Clients subscribe over TCP (quorvelline-sub, or any client of the protocol in
docs/protocol.md).

When an application password is stored, it is asked for first; Cancel ends the
program without starting anything or writing the settings. Without one, a
warning says so at every start ("Set Password" on the "Service Configuration"
tab sets it).

Settings: the port, the connection limit, the application password and )"
#if QV_SOURCE_KIND == 0
                                  R"(the
CCure800 IP address, driver and user name (never its two passwords) are kept
in the settings archive CCURE800Config.cfg in the
)"
#else
                                  R"(the
Soyal folder are kept in the settings archive CCURE800Config.cfg in the
)"
#endif
                                  R"(application folder, read at start and written back at once whenever one is
changed, and when the window is closed (opened with the password in
QUORVELLINE_ARCHIVE_PASSWORD when set, else with the built-in one). Without
an archive the defaults apply (port )";

// Carries on in the middle of a sentence: HelpText puts the connection limit right before it, so
// the leading space and the first word have to stay.
constexpr const char* kHelpTail = R"( connections, no password). An
archive that is there but cannot be read - damaged or truncated, written with
another archive password, not a file, or holding a settings text over 1 MiB or
none at all - is named with the reason in a warning at start; it is renamed to
CCURE800Config.cfg.unreadable-YYYYMMDD-HHMMSS (with -2, -3, ... when that name
is taken) before anything is written, and the run uses the defaults. A file
named ShowLog.txt in the application folder adds the "Log" tab, which shows
what was sent to each client and what the source reported.

One program at a time works on an application folder: the window and
quorvelline-bridge lock the folder while they run, and write their pid into
quorvelline.lock in it. A second start on the same folder names the program
that holds it, with its pid, and ends.

While clients are connected, Exit, Enter, Escape, the close box and the tray's
Exit ask before ending the program, naming how many clients would be dropped.

Options:
  --config-dir DIR   the application folder (default:
                     $XDG_CONFIG_HOME/quorvelline, or ~/.config/quorvelline
                     when XDG_CONFIG_HOME is not set); created with mode 0700
                     when missing, parents included, and made the current
                     directory. --config-dir=DIR works too.
  --version          print the version and exit
  --help             show this text and exit
Qt's own options (for example -platform offscreen, -display :1) are accepted.

Exit status:
  0  the window was closed, or the password prompt cancelled; --help, --version
  1  the application folder cannot be made, entered or locked
  2  bad command line
  3  another Quorvelline program (a window or a bridge) runs on this
     application folder; a message names its pid
)";

// Joins head, port, connection limit and tail into "(port P, N connections, no password)". The
// numbers come from the same constants as the settings table, so a changed default shows up here
// by itself.
std::string HelpText()
{
    return kHelpHead + std::to_string(qv::kDefaultPort) + ", " + std::to_string(qv::kDefaultMaxConnection) + kHelpTail;
}

}  // namespace

// Runs in three steps: --help and --version are answered first, then Qt takes its options and the
// rest are checked, and last the service and its window run inside a block of their own. The order
// of declarations in that block matters, because C++ destroys them in reverse: startUp goes first,
// then the service, then the archive lock and the folder lock. Moving a declaration changes what
// is still held when the service ends.
int main(int argc, char** argv)
{
    // Before the application object, which needs a display that --help does not.
    for (int i = 1; i < argc; ++i) {
        // Every argument is looked at before any option is interpreted, so these two win wherever
        // they stand: "--config-dir --help" prints the help and does not take "--help" as a
        // folder.
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(HelpText().c_str(), stdout);
            // Flushed here because output to a file or pipe is buffered: a full disk may show only
            // now, and it has to reach the exit status.
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s %s\n", kProgram, QV_PROJECT_VERSION);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
    }
    // Qt shortens argc and argv in place, so the loop below sees only what Qt left. Run earlier,
    // that loop would refuse "-platform offscreen" as an unknown option.
    QApplication application(argc, argv);  // takes its own options out of argv

    std::string configDir;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // The value must exist and not be empty; otherwise the option falls through to the error
        // branch. When the option is repeated, the last folder counts.
        if (option == "--config-dir" && i + 1 < argc && argv[i + 1][0] != '\0') {
            configDir = argv[++i];
        } else if (option.rfind("--config-dir=", 0) == 0 && option.size() > std::strlen("--config-dir=")) {
            // Everything after the first equals sign is the folder, so "--config-dir=/srv/a=b"
            // gives "/srv/a=b".
            configDir = option.substr(std::strlen("--config-dir="));
        } else {
            // A --config-dir at the end of the line, one followed by an empty argument, and
            // "--config-dir=" with nothing after it all get the first message.
            const char* what = option.rfind("--config-dir", 0) == 0 ? "--config-dir needs a folder" : "unknown option";
            std::fprintf(stderr, "%s: %s '%s'\nTry '%s --help'.\n", kProgram, what, option.c_str(), kProgram);
            return 2;
        }
    }

    // Declared outside the block so that the status survives the objects in it and is returned
    // only after their destructors have run.
    int code = 0;
    // Outlives the service, whose threads tell it of clients and of the source until they end.
    qv::CServiceNoteSink notes;
    {
        // Outlives the service object, whose end writes the settings for the last time.
        qv::CInstanceLock lock;
        qv::CArchiveLock settingsWrite;
        std::string error;
        // Goes before the application object: its model deletes the source page, and the
        // settings are written as it goes.
        qv::CTCPSessionMgr service;
        // Passes the address of the service's window pointer, not its present value, so a window
        // set later can be seen through it. This is done before the sink is registered, so the
        // sink has it before the service can report anything to it.
        notes.SetWindow(&service.m_pMainWnd);
        service.SetServiceEventSink(&notes);
        // Holds on to the service, so it is declared after it and is gone before the service is
        // destroyed.
        qv::CQuorvellineApp startUp(service);
        // The lock object belongs to this block and not to startUp, so a folder lock held in it
        // lasts through the service's final write. It is handed over before InitInstance, which is
        // given the folder.
        startUp.HoldLockIn(lock);
        // configDir is empty only when no --config-dir was given, since the loop above refuses
        // empty values.
        startUp.InitInstance(configDir);
        // Read while startUp still exists. A failure to lock the archive below prints a warning
        // but leaves this status as it is.
        code = startUp.ExitCode();
        // The service's end writes the settings for the last time, under the archive's lock (this
        // object outlives it); a lock not free in time leaves the archive to its other writer.
        if (service.m_bSaveConfig &&
            !settingsWrite.Acquire(qv::ConfigPath(service.m_strAppFolder, qv::kConfigArchiveName), error)) {
            // Turned off before the block ends, because the service's destructor does the last
            // write. When saving was already off, the test above stops short: the lock is not
            // tried and no warning appears.
            service.m_bSaveConfig = false;
            std::fprintf(stderr, "%s: warning: this run's settings are not written: %s\n", kProgram, error.c_str());
        }
    }
    return code;
}
