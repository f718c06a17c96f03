// quorvelline-config: reads, changes and checks the settings archive without the window, for
// servers that run the bridge alone. It writes the archive the way the window does.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "KnownSettings.h"
#include "app/AppFolder.h"
#include "app/CommandLine.h"
#include "app/OptionTable.h"
#include "config/ArchiveLock.h"
#include "config/ConfigArchive.h"
#include "config/InitialFile.h"
#include "journal/EventJournal.h"
#include "service/TlsSettings.h"

namespace qv {
namespace {

// Runs one command on the settings archive: parse the words, unpack the archive under its lock,
// work on the settings in memory and, for a change, pack them again. RunConfig checks the operands
// and picks the command. Show and Get start with OpenForReading, Set and Unset with OpenForChange,
// and Check calls Open itself. Open has to succeed before Save, because it takes the lock and
// fills the paths and the settings object that Save uses. Each command returns the process's exit
// status, and a failed write to standard output counts as a failure too.
constexpr const char* kProgram = "quorvelline-config";

// Scripts tell the outcomes apart by these; the --help text lists them and must stay in step.
enum ExitCode : int {
    kExitOk = 0,
    kExitRefused = 1,
    kExitUsage = kUsageExitCode,
};

// Where the options' help lines start in --help.
constexpr std::size_t kHelpColumn = 22;
// What `show` writes for a secret that is set: the same for every length.
constexpr const char* kMask = "********";

// Split from kHelpTail because HelpText puts the option lines and the known settings between the
// two. The commands, the mask and the waiting time are written out by hand here and have to follow
// the code.
constexpr const char* kHelpHead = R"(Usage: quorvelline-config [options] COMMAND [SECTION KEY [VALUE]]

Reads, changes and checks the settings archive CCURE800Config.cfg of the
application folder: the settings that quorvelline-bridge reads at start and
that the Quorvelline window reads and writes. The archive is opened, and
written, with the password in QUORVELLINE_ARCHIVE_PASSWORD when set, else with
the built-in one (archives written with the built-in one always open). A change
writes a new archive beside the old one and renames it over it, keeping the
order and the comments of the settings text; the clear text exists only for
the moment of the change, with mode 0600. An archive that is there but cannot
be read (damaged, written with another archive password, not a file) is never
overwritten. Two changes at once are made one after the other: each waits up
to 5 s for the lock file CCURE800Config.cfg.lock beside the archive, which the
window takes too. The window writes its settings back when it closes: change
them while it is not running.

Commands:
  show                every stored key, in order; secrets (the application
                      password and any key whose name says password) show as
                      ********
  get SECTION KEY     the stored value; a secret only with --reveal
  set SECTION KEY VALUE
                      stores a value after checking it as the programs read
                      it; creates the archive (and the folder, mode 0700)
                      when there is none. A secret is never taken on the
                      command line, which every user of the machine can see:
                      give - as VALUE and write it as one line to standard
                      input
  unset SECTION KEY   removes the key: the program's default applies again
  check               checks every known key of the archive, and that the
                      event journal (when on) opens and passes a quick
                      integrity check: exit status 0 when the programs can
                      use the settings and the journal as they stand

Options (a value may also be joined with '=', as in --config-dir=DIR; after
-- every word is an operand, for values that start with a dash):
)";

constexpr const char* kHelpTail = R"(
Exit status:
  0  done; for check, the settings are usable
  1  a value refused (the reason is written), a setting not set (get), the
     archive cannot be read or written, or check found a problem
  2  bad command line
)";

struct Options {
    std::string configDir;
    bool reveal = false;
    bool help = false;
    // The command comes first, then its operands: get, SECTION, KEY.
    std::vector<std::string> arguments;
};

// The flag lambdas hold options by reference, so the object must stay alive and in place until the
// table has parsed the command line.
void AddOptions(COptionTable& table, Options& options)
{
    table.AcceptJoinedValues();
    table.TakeArguments(options.arguments);
    table.AddText({"--config-dir"}, "DIR",
                  "the application folder (default:\n"
                  "$XDG_CONFIG_HOME/quorvelline, or ~/.config/quorvelline\n"
                  "when XDG_CONFIG_HOME is not set), as for the bridge",
                  options.configDir, "--config-dir needs a folder");
    table.AddFlag({"--reveal"}, "let get print a secret", [&options] { options.reveal = true; });
    table.AddFlag({"--help", "-h"}, "show this text and exit", [&options] { options.help = true; });
}

std::string HelpText(const COptionTable& table)
{
    return kHelpHead + table.Help() + "\nKnown settings (SECTION KEY, what it takes):\n" + KnownSettingsHelp() +
           kHelpTail;
}

// The settings of one application folder, held in memory: the clear text on disk lives only
// inside Open and Save. The archive's lock is held from Open to the end: the clear text has one
// name in the folder, and another writer's change made between our read and our save would be
// lost.
struct Settings {
    // Declared first and therefore destroyed last, after the settings object.
    CArchiveLock lock;
    std::string folder;
    std::string archivePath;
    std::string iniPath;
    bool stored = false;  // an archive was read; false: there is none, the defaults apply
    // Set whenever Open returns true, with or without an archive, so commands may use it without a
    // null test. After a failed Open it can be null.
    std::unique_ptr<CInitialFile> ini;
};

// False with `error` set when there is an archive whose settings cannot be read.
bool Open(const std::string& folder, Settings& settings, std::string& error)
{
    settings.folder = folder;
    settings.archivePath = ConfigPath(folder, kConfigArchiveName);
    settings.iniPath = ConfigPath(folder, kConfigIniName);
    // A folder that is not there holds nothing to race over, and no lock file can be made in it.
    struct stat info {};
    if (stat(folder.c_str(), &info) == 0 && !settings.lock.Acquire(settings.archivePath, error))
        return false;
    const UnpackResult unpacked = UnpackArchive(settings.archivePath);
    // The text must be loaded into memory here, before the unlink below takes the file away. That
    // unlink runs before the failure tests, so an unreadable archive leaves no clear text behind
    // either.
    if (unpacked.eStatus == ArchiveStatus::kRead)
        settings.ini = std::make_unique<CInitialFile>(settings.iniPath);
    // A text left by an interrupted run is never read in place of the archive's.
    unlink(settings.iniPath.c_str());
    if (unpacked.Unreadable()) {
        error = "the settings archive '" + settings.archivePath + "' cannot be read: " + unpacked.strReason;
        return false;
    }
    settings.stored = unpacked.eStatus == ArchiveStatus::kRead;
    // Unpacking can succeed while loading the text fails. Going on would let a later Save pack
    // settings that were never loaded over the good archive.
    if (settings.stored && !settings.ini->IsLoaded()) {
        error = "the settings archive '" + settings.archivePath +
                "' cannot be read: its settings cannot be unpacked into its folder";
        return false;
    }
    // Made only after the unlink, so a leftover text cannot slip in as settings. It gives the
    // commands an object to query and, for set, one to fill when there is no archive yet.
    if (!settings.stored)
        settings.ini = std::make_unique<CInitialFile>(settings.iniPath);
    return true;
}

bool Save(Settings& settings, std::string& error)
{
    std::string reason;
    // Writes the clear text to iniPath, the file that PackFile then turns into the archive. If
    // this step fails, PackFile is not called and the stored archive is not touched.
    bool saved = settings.ini->Save();
    if (!saved)
        reason = "its settings text cannot be written into the folder";
    else
        saved = PackFile(settings.iniPath, settings.archivePath, reason);
    // Outside the branches on purpose: the clear text has to go whether writing or packing worked
    // or not.
    unlink(settings.iniPath.c_str());
    if (!saved)
        error = "cannot write the settings archive '" + settings.archivePath + "': " + reason +
                "; the stored one is unchanged";
    return saved;
}

// Never makes the application folder; only OpenForChange calls EnterAppFolder. Callers hand on any
// status other than kExitOk as their own result.
int OpenForReading(const Options& options, Settings& settings)
{
    std::string folder, error;
    if (!ResolveAppFolder(options.configDir, folder, error) || !Open(folder, settings, error))
        return Fail(kExitRefused, error);
    return kExitOk;
}

// The same for a change: the folder is made when missing, as the programs make it.
int OpenForChange(const Options& options, Settings& settings)
{
    std::string folder, error;
    if (!ResolveAppFolder(options.configDir, folder, error) || !EnterAppFolder(folder, error))
        return Fail(kExitRefused, error);
    // The lock is taken inside Open, after the folder has been made, so the first change in a new
    // folder is locked as well.
    if (!Open(folder, settings, error))
        return Fail(kExitRefused, error + "; it is left as it is");
    return kExitOk;
}

bool WriteOut(const std::string& text)
{
    // The flush is part of the test: fputs may only fill a buffer, and a full disk or closed pipe
    // can show up no earlier than the flush.
    return std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
}

int Show(const Options& options)
{
    Settings settings;
    if (const int code = OpenForReading(options, settings); code != kExitOk)
        return code;
    if (!settings.stored) {
        // The note goes to standard error, so a script reading standard output gets nothing rather
        // than a line that looks like a setting. Having no archive is not a failure.
        std::fprintf(stderr, "%s: there is no settings archive '%s': the defaults apply\n", kProgram,
                     settings.archivePath.c_str());
        return kExitOk;
    }
    std::string text;
    for (const IniEntry& entry : settings.ini->GetEntries()) {
        // A blank marker means there is nothing to put in front; another one is printed directly
        // before the heading or key it belongs to.
        if (entry.cMarker != ' ')
            text += entry.cMarker;
        // An entry without a key stands for a section heading.
        if (entry.strKey.empty()) {
            text += "[" + entry.strSection + "]\n";
            continue;
        }
        // An empty secret is shown as empty, so that the reader can tell it from one that is set.
        const bool masked = IsSecretKey(entry.strSection, entry.strKey) && !entry.strValue.empty();
        text += entry.strKey + "=" + (masked ? kMask : entry.strValue) + "\n";
    }
    return WriteOut(text) ? kExitOk : Fail(kExitRefused, "cannot write to standard output");
}

// The key is not looked up in the table before reading, so get also returns stored keys that no
// program reads, while set refuses them.
int Get(const Options& options, const std::string& section, const std::string& key)
{
    // Tested before the archive is opened, so a refused request neither takes the lock nor unpacks
    // anything.
    if (IsSecretKey(section, key) && !options.reveal)
        return UsageError(section + " " + key + " is a secret: add --reveal to print it");
    Settings settings;
    if (const int code = OpenForReading(options, settings); code != kExitOk)
        return code;
    const std::string value = settings.ini->GetString(key, section);
    // A missing key and one stored with an empty value look the same here: both end with status 1.
    // The default is only named in the message, not printed as though it were stored.
    if (value.empty()) {
        const KnownSetting* known = FindKnownSetting(section, key);
        std::string message = section + " " + key + " is not set";
        if (known != nullptr && !known->defaultText.empty())
            message += ": the default " + known->defaultText + " applies";
        return Fail(kExitRefused, message);
    }
    return WriteOut(value + "\n") ? kExitOk : Fail(kExitRefused, "cannot write to standard output");
}

// A secret's value: one line of standard input.
bool ReadSecretLine(std::string& value)
{
    // getline fails only when there is nothing left to read. A last line without a newline is
    // taken, and an empty line gives an empty value.
    if (!std::getline(std::cin, value))
        return false;
    // Input with Windows line ends leaves a carriage return, which RefusalOf would refuse as a
    // line break.
    if (!value.empty() && value.back() == '\r')
        value.pop_back();
    return true;
}

// The key, the source of a secret and the value are all checked before OpenForChange, so a refused
// set creates no folder and waits for no lock.
int Set(const Options& options, const std::string& section, const std::string& key, std::string value)
{
    const KnownSetting* known = FindKnownSetting(section, key);
    if (known == nullptr)
        return Fail(kExitRefused, "no program reads " + section + " " + key + "; --help lists the known settings");
    if (known->kind == SettingKind::kSecret) {
        // The dash is special for secrets only; for other kinds it is checked as the value itself.
        if (value != "-")
            return UsageError(section + " " + key +
                              " is not taken on the command line, which every user of the machine can see: give - "
                              "and write it to standard input");
        if (!ReadSecretLine(value))
            return Fail(kExitRefused, "no line for " + section + " " + key + " on standard input");
    }
    if (const std::string refusal = RefusalOf(*known, value); !refusal.empty())
        return Fail(kExitRefused, refusal);
    Settings settings;
    if (const int code = OpenForChange(options, settings); code != kExitOk)
        return code;
    // RefusalOf has already passed, so what can remain is a folder that does not exist. That is
    // only a warning, and the value is stored, so the folder may be made afterwards. The test
    // needs the resolved folder and so has to follow OpenForChange.
    if (const std::string problem = ProblemOf(*known, value, settings.folder); !problem.empty())
        std::fprintf(stderr, "%s: warning: %s\n", kProgram, problem.c_str());
    // Changes the settings in memory only; nothing reaches the archive until Save below.
    settings.ini->SetValue(key, value, section);
    std::string error;
    return Save(settings, error) ? kExitOk : Fail(kExitRefused, section + " " + key + " was not stored: " + error);
}

// Takes keys the table does not know, so the leftovers that check notes can be removed.
int Unset(const Options& options, const std::string& section, const std::string& key)
{
    Settings settings;
    if (const int code = OpenForChange(options, settings); code != kExitOk)
        return code;
    // A second line of the key would be read once the first is gone.
    bool removed = false;
    while (settings.ini->RemoveValue(key, section))
        removed = true;
    // With nothing removed the archive is not rewritten and the status is 0, so a script can run
    // the same unset twice.
    if (!removed) {
        std::fprintf(stderr, "%s: %s %s was not set\n", kProgram, section.c_str(), key.c_str());
        return kExitOk;
    }
    std::string error;
    return Save(settings, error) ? kExitOk : Fail(kExitRefused, section + " " + key + " was not removed: " + error);
}

// The bridge's check of its journal, as the settings (or, without an archive, the defaults) name
// it: empty when it can be used or is off, else the problem.
std::string JournalProblem(const Settings& settings)
{
    // Only a stored 0 turns the check off. A missing key gives an empty text and the journal is
    // checked, also when there is no archive at all.
    std::string on = settings.ini->GetString(kJournalKey, kServiceSection);
    if (on == "0")
        return {};
    std::string file = settings.ini->GetString(kJournalFileKey, kServiceSection);
    if (file.empty())
        file = kDefaultJournalFile;
    // file cannot be empty here, as the default has taken its place, so reading its first
    // character is valid.
    const std::string path = file[0] == '/' ? file : settings.folder + "/" + file;
    std::string problem;
    return CEventJournal::Check(path, problem) ? std::string() : problem;
}

// The files of the TLS listener, as the bridge would load them (relative ones from the application
// folder). With TlsPort 0 nothing serves with them until --tls-port asks, so what is wrong with
// them is only noted: the settings as they stand are usable.
void CheckTls(const Settings& settings, std::string& report, int& problems)
{
    TlsListenerSettings tls;
    std::string ignored;  // a TLS port out of bounds is the settings table's problem, named already
    ReadTlsSettings(*settings.ini, tls, ignored);
    TlsServerSettings& files = tls.files;
    // With the port at 0 and no file named, TLS is not in use and nothing is reported. If even one
    // file is named, the checks run although the port is 0.
    if (tls.nPort == 0 && files.strCertificate.empty() && files.strPrivateKey.empty() && files.strClientCA.empty())
        return;
    // The loop goes over pointers so that the paths in the local tls object are changed, not
    // copies of them. An empty path stays empty; with the folder put in front it would name the
    // folder itself.
    for (std::string* path : {&files.strCertificate, &files.strPrivateKey, &files.strClientCA}) {
        if (!path->empty() && (*path)[0] != '/')
            *path = settings.folder + "/" + *path;
    }
    for (const TlsFileFinding& finding : CheckTlsFiles(files)) {
        // This is tested before the port, so a mere warning stays a warning with TLS off. Only a
        // real problem with a port set adds to the count, and with it changes the exit status.
        if (!finding.bProblem) {
            report += "warning: " + finding.strText + "\n";
        } else if (tls.nPort == 0) {
            report += "note: " + finding.strText + " (TLS is off: Service TlsPort is 0)\n";
        } else {
            report += "problem: " + finding.strText + "\n";
            ++problems;
        }
    }
}

int Check(const Options& options)
{
    std::string folder, error;
    if (!ResolveAppFolder(options.configDir, folder, error))
        return Fail(kExitRefused, error);
    Settings settings;
    // Open is called directly rather than through OpenForReading, so that an unreadable archive
    // appears on standard output as a problem line, like the other findings.
    if (!Open(folder, settings, error)) {
        WriteOut("problem: " + error + "\n");
        return kExitRefused;
    }
    if (!settings.stored) {
        // Without an archive every setting has its default, so the journal is the one thing left
        // to check and alone decides the status.
        const std::string journal = JournalProblem(settings);
        const std::string report = (journal.empty() ? "" : "problem: " + journal + "\n") +
                                   "there is no settings archive '" + settings.archivePath + "': the defaults apply\n";
        if (!WriteOut(report))
            return kExitRefused;
        return journal.empty() ? kExitOk : kExitRefused;
    }
    std::string report;
    int problems = 0;
    if (const std::string journal = JournalProblem(settings); !journal.empty()) {
        report += "problem: " + journal + "\n";
        ++problems;
    }
    // Walks the table rather than the archive: a key that is not stored reads as empty and passes
    // in ProblemOf.
    for (const KnownSetting& setting : KnownSettings()) {
        const std::string problem = ProblemOf(setting, settings.ini->GetString(setting.key, setting.section), folder);
        if (!problem.empty()) {
            report += "problem: " + problem + "\n";
            ++problems;
        }
    }
    CheckTls(settings, report, problems);
    // The opposite direction: stored keys that the table lacks. They are noted without being
    // counted, so a leftover key does not make the settings unusable. Headings have no key and are
    // skipped.
    for (const IniEntry& entry : settings.ini->GetEntries()) {
        if (!entry.strKey.empty() && FindKnownSetting(entry.strSection, entry.strKey) == nullptr)
            report += "note: no program reads " + entry.strSection + " " + entry.strKey + "\n";
    }
    report += problems == 0 ? "the settings in '" + settings.archivePath + "' are usable\n"
                            : std::to_string(problems) + " problem(s) in '" + settings.archivePath + "'\n";
    if (!WriteOut(report))
        return Fail(kExitRefused, "cannot write to standard output");
    return problems == 0 ? kExitOk : kExitRefused;
}

int RunConfig(int argc, char** argv)
{
    SetProgramName(kProgram);
    Options options;
    COptionTable table(kHelpColumn);
    AddOptions(table, options);
    if (!table.Parse(argc, argv))
        return kExitUsage;
    // Comes before the command is looked at, so --help works alone and also beside a wrong
    // command.
    if (options.help)
        return WriteOut(HelpText(table)) ? kExitOk : kExitRefused;
    const std::vector<std::string>& args = options.arguments;
    if (args.empty())
        return UsageError("a command is needed: show, get, set, unset or check");
    const std::string& command = args[0];
    // args includes the command itself, hence count + 1. For "get Service" it holds 2 words where
    // 3 are needed, and the message says: get takes SECTION KEY, not 1 operand(s).
    const auto operands = [&args, &command](std::size_t count, const char* names) {
        if (args.size() == count + 1)
            return std::string();
        return command + " takes " + names + ", not " + std::to_string(args.size() - 1) + " operand(s)";
    };
    std::string wrong;
    if (command == "show" || command == "check")
        wrong = operands(0, "no operands");
    else if (command == "get" || command == "unset")
        wrong = operands(2, "SECTION KEY");
    else if (command == "set")
        wrong = operands(3, "SECTION KEY VALUE");
    else
        return UsageError("unknown command '" + command + "': show, get, set, unset or check");
    if (!wrong.empty())
        return UsageError(wrong);
    // Refused rather than ignored, because show masks secrets in any case and the option would
    // seem to have worked.
    if (command != "get" && options.reveal)
        return UsageError("--reveal applies to get only");

    // The operand counts were checked above, so args[1] to args[3] exist wherever they are read
    // below.
    if (command == "show")
        return Show(options);
    if (command == "check")
        return Check(options);
    if (command == "get")
        return Get(options, args[1], args[2]);
    if (command == "unset")
        return Unset(options, args[1], args[2]);
    // Only set is left here, since an unknown command has already returned.
    return Set(options, args[1], args[2], args[3]);
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv)
{
    return qv::RunConfig(argc, argv);
}
