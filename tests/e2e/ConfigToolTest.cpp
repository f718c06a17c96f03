// quorvelline-config run as a separate process against settings archives in a scratch folder:
// each command, the values it refuses and why, archives it must leave alone, and archives
// exchanged with the service's own load and save.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ArchiveFixtures.h"
#include "ChildProcess.h"
#include "ScratchDir.h"
#include "TlsFixtures.h"
#include "config/ArchiveLock.h"
#include "config/ConfigArchive.h"
#include "service/TCPSessionMgr.h"
#include "service/TlsChannel.h"
#include "sources/soyal/MetadataModelBaseAcSoyal.h"

namespace qv {
namespace {

using test::ReadFile;
using test::WriteFile;

// The archive password is the built-in one whatever the environment of the test run says.
const std::vector<test::EnvChange> kEnv = {{kArchivePasswordVariable, std::nullopt}};

constexpr const char* kSecret = "Hunter2-secret";
// Settings as an operator might have left them: a comment, a section the programs do not read.
const std::string kSeed = std::string("# the office bridge\r\n[Service]\r\nPort=6001\r\nMaxConnection=4\r\n") +
                          "[Option]\r\nApplicationPassword=" + kSecret + "\r\n[Local]\r\nNote=kept\r\n";

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the tool on `folder`; `input`, when given, is its standard input as one line.
ToolRun RunTool(const std::string& folder, std::vector<std::string> args, const std::optional<std::string>& input = {})
{
    args.insert(args.begin(), {"--config-dir", folder});
    std::unique_ptr<test::ChildProcess> run;
    if (input) {
        args.insert(args.begin(), {"-c", "printf '%s\\n' \"$CONFIG_INPUT\" | exec \"$0\" \"$@\"", QV_CONFIG_TOOL_PATH});
        std::vector<test::EnvChange> env = kEnv;
        env.emplace_back("CONFIG_INPUT", *input);
        run = std::make_unique<test::ChildProcess>("/bin/sh", args, "", env);
    } else {
        run = std::make_unique<test::ChildProcess>(QV_CONFIG_TOOL_PATH, args, "", kEnv);
    }
    ToolRun result;
    result.status = run->Finish();
    result.out = run->out;
    result.err = run->err;
    return result;
}

void WriteArchive(const std::string& folder, const std::string& iniText)
{
    // The entry is named after the file; the file stays out of the folder the tool looks at.
    const test::ScratchDir seed;
    const std::string ini = seed / kConfigIniName;
    WriteFile(ini, iniText);
    ASSERT_TRUE(PackFile(ini, ConfigPath(folder, kConfigArchiveName), kDefaultArchivePassword, nullptr));
}

// The settings text in the archive, or nullopt when it cannot be read.
std::optional<std::string> ArchiveText(const std::string& folder)
{
    if (UnpackArchive(ConfigPath(folder, kConfigArchiveName), kDefaultArchivePassword).eStatus != ArchiveStatus::kRead)
        return std::nullopt;
    const std::string ini = ConfigPath(folder, kConfigIniName);
    std::string text = ReadFile(ini);
    unlink(ini.c_str());
    return text;
}

struct CommandCase {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    int status;
    const char* out;  // standard output holds it; "" asks for none at all
    const char* err;  // standard error holds it; "" asks for none at all
    // The settings text afterwards; nullptr: as seeded.
    const char* after;
};

void PrintTo(const CommandCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConfigToolCommand : public ::testing::TestWithParam<CommandCase> {
protected:
    test::ScratchDir scratch;
};

TEST_P(ConfigToolCommand, AnswersAndLeavesTheArchiveAsStated)
{
    const CommandCase& c = GetParam();
    WriteArchive(scratch.Path(), kSeed);
    const ToolRun run = RunTool(scratch.Path(), c.args, c.input);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (*c.out == '\0')
        EXPECT_EQ(run.out, "");
    else
        EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    if (*c.err == '\0')
        EXPECT_EQ(run.err, "");
    else
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    if (std::find(c.args.begin(), c.args.end(), "--reveal") == c.args.end()) {
        EXPECT_EQ(run.out.find(kSecret), std::string::npos);
        EXPECT_EQ(run.err.find(kSecret), std::string::npos);
    }
    EXPECT_EQ(ArchiveText(scratch.Path()), std::optional<std::string>(c.after ? c.after : kSeed));
    EXPECT_FALSE(access(ConfigPath(scratch.Path(), kConfigIniName).c_str(), F_OK) == 0) << "clear text left behind";
}

// How a save of the seed lays it out: a space before each header and key line, CR LF.
std::string Saved(const std::string& service,
                  const std::string& option = std::string("ApplicationPassword=") + kSecret + "\r\n")
{
    return "# the office bridge\r\n [Service]\r\n" + service + " [Option]\r\n " + option + " [Local]\r\n Note=kept\r\n";
}

const std::string kSetPort = Saved(" Port=7001\r\n MaxConnection=4\r\n");
const std::string kAddList =
    Saved(" Port=6001\r\n MaxConnection=4\r\n AllowedClients=10.0.0.0/8, 192.168.1.10-192.168.1.20\r\n");
const std::string kNewSecret = Saved(" Port=6001\r\n MaxConnection=4\r\n", "ApplicationPassword=new pass=;#\r\n");
const std::string kSetMetrics = Saved(" Port=6001\r\n MaxConnection=4\r\n MetricsListen=0.0.0.0:9190\r\n");
const std::string kUnsetLimit = Saved(" Port=6001\r\n");
const std::string kNewSource = Saved(" Port=6001\r\n MaxConnection=4\r\n") + " [SoyalApp]\r\n MaxEventsPerSecond=0\r\n";

INSTANTIATE_TEST_SUITE_P(
    Rows, ConfigToolCommand,
    ::testing::Values(
        CommandCase{"ShowMasksSecrets",
                    {"show"},
                    {},
                    0,
                    "[Service]\nPort=6001\nMaxConnection=4\n[Option]\n"
                    "ApplicationPassword=********\n[Local]\nNote=kept\n",
                    "",
                    nullptr},
        CommandCase{"Get", {"get", "Service", "Port"}, {}, 0, "6001\n", "", nullptr},
        CommandCase{"GetSecretNeedsReveal",
                    {"get", "Option", "ApplicationPassword"},
                    {},
                    2,
                    "",
                    "Option ApplicationPassword is a secret: add --reveal to print it",
                    nullptr},
        CommandCase{"GetSecretRevealed",
                    {"get", "Option", "ApplicationPassword", "--reveal"},
                    {},
                    0,
                    "Hunter2-secret\n",
                    "",
                    nullptr},
        CommandCase{
            "GetNotSet", {"get", "Service", "AllowedClients"}, {}, 1, "", "Service AllowedClients is not set", nullptr},
        CommandCase{"UnsetPortLeavesTheDefault",
                    {"unset", "Service", "Port"},
                    {},
                    0,
                    "",
                    "",
                    "# the office bridge\r\n [Service]\r\n MaxConnection=4\r\n [Option]\r\n "
                    "ApplicationPassword=Hunter2-secret\r\n [Local]\r\n Note=kept\r\n"},
        CommandCase{
            "SetPortKeepsOrderAndComments", {"set", "Service", "Port", "7001"}, {}, 0, "", "", kSetPort.c_str()},
        CommandCase{"SetClientList",
                    {"set", "Service", "AllowedClients", "10.0.0.0/8, 192.168.1.10-192.168.1.20"},
                    {},
                    0,
                    "",
                    "",
                    kAddList.c_str()},
        CommandCase{"SetMetricsListen",
                    {"set", "Service", "MetricsListen", "0.0.0.0:9190"},
                    {},
                    0,
                    "",
                    "",
                    kSetMetrics.c_str()},
        CommandCase{"SetSecretFromInput",
                    {"set", "Option", "ApplicationPassword", "-"},
                    "new pass=;#",
                    0,
                    "",
                    "",
                    kNewSecret.c_str()},
        CommandCase{
            "SetNewSectionAndZero", {"set", "SoyalApp", "MaxEventsPerSecond", "0"}, {}, 0, "", "", kNewSource.c_str()},
        CommandCase{"UnsetKeepsTheRest", {"unset", "Service", "MaxConnection"}, {}, 0, "", "", kUnsetLimit.c_str()},
        CommandCase{"UnsetAbsentWritesNothing",
                    {"unset", "Service", "DeniedClients"},
                    {},
                    0,
                    "",
                    "Service DeniedClients was not set",
                    nullptr},
        CommandCase{"CheckUsable", {"check"}, {}, 0, "are usable", "", nullptr},
        CommandCase{"HelpTellsTheCommands", {"--help"}, {}, 0, "--reveal", "", nullptr},
        // Values the programs would refuse: nothing is written.
        CommandCase{"PortZero",
                    {"set", "Service", "Port", "0"},
                    {},
                    1,
                    "",
                    "Service Port takes a number from 1 to 65535, not '0'",
                    nullptr},
        CommandCase{"PortTooLarge", {"set", "Service", "Port", "65536"}, {}, 1, "", "not '65536'", nullptr},
        CommandCase{"PortNotANumber", {"set", "Service", "Port", "61o0"}, {}, 1, "", "not '61o0'", nullptr},
        CommandCase{
            "PortEmpty", {"set", "Service", "Port", ""}, {}, 1, "", "unset the key to go back to the default", nullptr},
        CommandCase{"LimitZero",
                    {"set", "Service", "MaxConnection", "0"},
                    {},
                    1,
                    "",
                    "with no room for a subscriber the service cannot serve anyone",
                    nullptr},
        CommandCase{"JournalLimitZero",
                    {"set", "Service", "JournalMaxRecords", "0"},
                    {},
                    1,
                    "",
                    "Service JournalMaxRecords takes a number from 1 to 2147483647, not '0': a journal that keeps no "
                    "record has nothing to replay; set Service Journal 0 to turn the journal off",
                    nullptr},
        CommandCase{"ClientListItem",
                    {"set", "Service", "DeniedClients", "10.0.0.1, 10.0.0.300"},
                    {},
                    1,
                    "",
                    "not IPv4 addresses, ranges a-b or CIDR blocks: 10.0.0.300",
                    nullptr},
        CommandCase{"NegativeCount",
                    {"set", "--", "AcTycoApp", "MaxEventsPerSecond", "-1"},
                    {},
                    1,
                    "",
                    "AcTycoApp MaxEventsPerSecond takes a number from 0 to 2147483647, not '-1'",
                    nullptr},
        CommandCase{"MetricsListenHostName",
                    {"set", "Service", "MetricsListen", "localhost:9190"},
                    {},
                    1,
                    "",
                    "Service MetricsListen takes PORT or ADDRESS:PORT (an IPv4 address and a port from 0 to 65535), "
                    "not 'localhost:9190'",
                    nullptr},
        CommandCase{"PollIntervalBelowTheReadersBound",
                    {"set", "SoyalApp", "PollIntervalMs", "5"},
                    {},
                    1,
                    "",
                    "SoyalApp PollIntervalMs takes a number from 10 to 3600000, not '5'",
                    nullptr},
        CommandCase{"ResumeIsASwitch",
                    {"set", "SoyalApp", "ResumeAfterRestart", "yes"},
                    {},
                    1,
                    "",
                    "SoyalApp ResumeAfterRestart takes 1 (on) or 0 (off), not 'yes'",
                    nullptr},
        CommandCase{"HostPort",
                    {"set", "AcTycoApp", "AcTycoIP", "ccure.example:0"},
                    {},
                    1,
                    "",
                    "takes HOST or HOST:PORT",
                    nullptr},
        CommandCase{"TrailingBlank",
                    {"set", "AcTycoApp", "AcTycoUsername", "admin "},
                    {},
                    1,
                    "",
                    "cannot end in a blank",
                    nullptr},
        CommandCase{
            "UnknownKey", {"set", "Service", "Prot", "7001"}, {}, 1, "", "no program reads Service Prot", nullptr},
        // Bad command lines.
        CommandCase{"NoCommand", {}, {}, 2, "", "a command is needed", nullptr},
        CommandCase{"UnknownCommand", {"list"}, {}, 2, "", "unknown command 'list'", nullptr},
        CommandCase{
            "MissingOperand", {"get", "Service"}, {}, 2, "", "get takes SECTION KEY, not 1 operand(s)", nullptr},
        CommandCase{"SecretOnTheCommandLine",
                    {"set", "Option", "ApplicationPassword", "pw"},
                    {},
                    2,
                    "",
                    "is not taken on the command line",
                    nullptr},
        CommandCase{"RevealOnlyForGet", {"show", "--reveal"}, {}, 2, "", "--reveal applies to get only", nullptr}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

TEST(ConfigToolTest, UnreadableArchiveIsRefusedAndNeverOverwritten)
{
    const std::vector<std::pair<const char*, std::string>> archives = {
        {"damaged", "PK\x03\x04 not really a zip archive"},
        {"another password", test::WrongPasswordArchive()},
    };
    const std::vector<std::vector<std::string>> commands = {{"show"},
                                                            {"get", "Service", "Port"},
                                                            {"set", "Service", "Port", "7001"},
                                                            {"unset", "Service", "Port"},
                                                            {"check"}};
    for (const auto& [what, bytes] : archives) {
        for (const auto& command : commands) {
            SCOPED_TRACE(std::string(what) + ": " + command[0]);
            test::ScratchDir scratch;
            const std::string archive = ConfigPath(scratch.Path(), kConfigArchiveName);
            WriteFile(archive, bytes);
            const ToolRun run = RunTool(scratch.Path(), command);
            EXPECT_EQ(run.status, 1);
            EXPECT_NE((run.out + run.err).find("cannot be read"), std::string::npos) << run.out << run.err;
            EXPECT_EQ((run.out + run.err).find(test::kSealedApplicationPassword), std::string::npos);
            EXPECT_EQ(ReadFile(archive), bytes);
            EXPECT_NE(access(ConfigPath(scratch.Path(), kConfigIniName).c_str(), F_OK), 0);
        }
    }
}

TEST(ConfigToolTest, CheckNamesEveryProblemAndMissingFolder)
{
    test::ScratchDir scratch;
    ASSERT_EQ(mkdir((scratch / "day files").c_str(), 0700), 0);
    WriteArchive(scratch.Path(), "[Service]\r\nPort=0\r\nMaxConnection=many\r\nAllowedClients=10.0.0.0/33\r\n"
                                 "[SoyalApp]\r\nSoyalLogPath=gone\r\n[AcTycoApp]\r\nAcTycoIP=host:1\r\nSpare=1\r\n");
    ToolRun run = RunTool(scratch.Path(), {"check"});
    EXPECT_EQ(run.status, 1);
    for (const char* problem : {"problem: Service Port takes a number from 1 to 65535, not '0'",
                                "problem: Service MaxConnection takes a number from 1 to 2147483647, not 'many'",
                                "problem: Service AllowedClients holds items", "10.0.0.0/33",
                                "problem: SoyalApp SoyalLogPath names the folder 'gone', which does not exist",
                                "note: no program reads AcTycoApp Spare", "4 problem(s)"})
        EXPECT_NE(run.out.find(problem), std::string::npos) << problem << " in\n" << run.out;

    // A folder relative to the application folder, as the bridge reads it there.
    WriteArchive(scratch.Path(), "[SoyalApp]\r\nSoyalLogPath=day files\r\n");
    run = RunTool(scratch.Path(), {"check"});
    EXPECT_EQ(run.status, 0) << run.out;

    // No archive: the defaults, which are usable.
    test::ScratchDir empty;
    run = RunTool(empty.Path(), {"check"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("the defaults apply"), std::string::npos);
}

// The journal the bridge would open: a damaged file makes the settings unusable, with or without
// an archive; one that is switched off is not looked at; journal settings out of bounds are named.
TEST(ConfigToolTest, CheckOpensTheJournal)
{
    test::ScratchDir scratch;
    WriteFile(scratch / "journal.sqlite3", std::string(4096, 'x'));
    ToolRun run = RunTool(scratch.Path(), {"check"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("problem: the event journal '" + (scratch / "journal.sqlite3") + "' is damaged"),
              std::string::npos)
        << run.out;

    WriteArchive(scratch.Path(), "[Service]\r\nJournal=0\r\n");
    run = RunTool(scratch.Path(), {"check"});
    EXPECT_EQ(run.status, 0) << run.out;

    WriteArchive(scratch.Path(), "[Service]\r\nJournal=yes\r\nJournalFile=kept/j.sqlite3\r\nJournalMaxAgeDays=0\r\n");
    run = RunTool(scratch.Path(), {"check"});
    EXPECT_EQ(run.status, 1);
    for (const char* problem : {"problem: Service Journal takes 1 (on) or 0 (off), not 'yes'",
                                "problem: Service JournalMaxAgeDays takes a number from 1 to 36500, not '0'",
                                "kept/j.sqlite3' cannot be created", "3 problem(s)"})
        EXPECT_NE(run.out.find(problem), std::string::npos) << problem << " in\n" << run.out;
    ASSERT_EQ(mkdir((scratch / "kept").c_str(), 0700), 0);
    WriteArchive(scratch.Path(), "[Service]\r\nJournalFile=kept/j.sqlite3\r\n");
    run = RunTool(scratch.Path(), {"check"});
    EXPECT_EQ(run.status, 0) << run.out;
}

// The TLS listener's files as the bridge would load them, relative ones from the application
// folder: every fault named with its file, a near end only warned of, and files that serve
// nothing while TlsPort is 0 only noted. "@" stands for the application folder.
struct TlsCheckCase {
    const char* name;
    const char* settings;  // the Service section
    const char* prepare;   // a shell script run in the folder once the test's files are there
    int status;
    std::vector<std::string> lines;
};

void PrintTo(const TlsCheckCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConfigToolTlsCheck : public ::testing::TestWithParam<TlsCheckCase> {
protected:
    static void SetUpTestSuite()
    {
        s_files = std::make_unique<test::ScratchDir>();
        ASSERT_TRUE(test::MakeCertificates(s_files->Path()));
    }
    static void TearDownTestSuite() { s_files.reset(); }

    static std::unique_ptr<test::ScratchDir> s_files;
    test::ScratchDir scratch;
};

std::unique_ptr<test::ScratchDir> ConfigToolTlsCheck::s_files;

TEST_P(ConfigToolTlsCheck, NamesEachFileAndItsFault)
{
    if (!TlsAvailable())
        GTEST_SKIP() << "a build without TLS";
    const TlsCheckCase& c = GetParam();
    ASSERT_TRUE(test::RunScript(scratch.Path(), "cp -p '" + s_files->Path() + "'/*.crt '" + s_files->Path() +
                                                    "'/*.key .; " + c.prepare));
    WriteArchive(scratch.Path(), std::string("[Service]\r\n") + c.settings);
    const ToolRun run = RunTool(scratch.Path(), {"check"});
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    for (std::string line : c.lines) {
        for (std::size_t at = line.find('@'); at != std::string::npos; at = line.find('@', at + 1))
            line.replace(at, 1, scratch.Path());
        EXPECT_NE(run.out.find(line), std::string::npos) << line << " in\n" << run.out;
    }
    if (c.status == 0) {
        EXPECT_EQ(run.out.find("problem:"), std::string::npos) << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ConfigToolTlsCheck,
    ::testing::Values(
        TlsCheckCase{"GoodSet",
                     "TlsPort=5443\r\nTlsCertificate=server.crt\r\nTlsPrivateKey=server.key\r\nTlsClientCA=ca.crt\r\n",
                     ":",
                     0,
                     {"are usable"}},
        TlsCheckCase{
            "MissingFiles",
            "TlsPort=5443\r\nTlsCertificate=gone.crt\r\nTlsPrivateKey=server.key\r\nTlsClientCA=/no/ca.crt\r\n",
            ":",
            1,
            {"problem: the certificate '@/gone.crt' cannot be read: No such file or directory",
             "problem: the client CA '/no/ca.crt' cannot be read: No such file or directory", "2 problem(s)"}},
        TlsCheckCase{"KeyOfAnotherCertificate",
                     "TlsPort=5443\r\nTlsCertificate=server.crt\r\nTlsPrivateKey=bob.key\r\n",
                     ":",
                     1,
                     {"problem: the private key '@/bob.key' does not match the certificate '@/server.crt'"}},
        TlsCheckCase{"NotPem",
                     "TlsPort=5443\r\nTlsCertificate=server.crt\r\nTlsPrivateKey=server.key\r\nTlsClientCA=ca.srl\r\n",
                     "echo 01 > ca.srl",
                     1,
                     {"problem: the client CA '@/ca.srl' holds no PEM certificate"}},
        TlsCheckCase{"Expired",
                     "TlsPort=5443\r\nTlsCertificate=expired.crt\r\nTlsPrivateKey=expired.key\r\n",
                     ":",
                     1,
                     {"problem: the certificate '@/expired.crt' expired on 2020-01-02 00:00 UTC", "1 problem(s)"}},
        TlsCheckCase{"KeyOthersMayRead",
                     "TlsPort=5443\r\nTlsCertificate=server.crt\r\nTlsPrivateKey=server.key\r\n",
                     "chmod 644 server.key",
                     1,
                     {"problem: the private key '@/server.key' may be read by others than its owner (mode 0644)"}},
        TlsCheckCase{"NearItsEndIsOnlyWarnedOf",
                     "TlsPort=5443\r\nTlsCertificate=renewed.crt\r\nTlsPrivateKey=renewed.key\r\n",
                     ":",
                     0,
                     {"warning: the certificate '@/renewed.crt' expires on ", " days", "are usable"}},
        TlsCheckCase{"TlsOffOnlyNotes",
                     "TlsCertificate=expired.crt\r\nTlsPrivateKey=expired.key\r\n",
                     ":",
                     0,
                     {"note: the certificate '@/expired.crt' expired on 2020-01-02 00:00 UTC (TLS is off: Service "
                      "TlsPort is 0)",
                      "are usable"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigToolTest, SetWithoutArchiveCreatesFolderAndArchive)
{
    test::ScratchDir scratch;
    const std::string folder = scratch / "new/quorvelline";
    ToolRun run = RunTool(folder, {"show"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.err.find("the defaults apply"), std::string::npos);
    EXPECT_NE(access(folder.c_str(), F_OK), 0) << "reading makes nothing";

    run = RunTool(folder, {"set", "Service", "Port", "6002"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ArchiveText(folder), std::optional<std::string>(" [Service]\r\n Port=6002\r\n"));
    struct stat info {};
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(ConfigToolTest, ExchangesArchivesWithTheService)
{
    test::ScratchDir scratch;
    {
        CTCPSessionMgr service(std::make_unique<CMetadataModelBaseAcSoyal>());
        service.m_strAppFolder = scratch.Path();
        service.SetPort(6100);
        service.m_nMaxConnection = 3;
        service.m_strPassword = kSecret;
        service.m_strDeniedClients = "10.1.2.3";
        static_cast<CMetadataModelBaseAcSoyal*>(service.GetModel())->SetFolder("/srv/701 Server");
        ASSERT_TRUE(service.SaveConfig());
    }
    ToolRun run = RunTool(scratch.Path(), {"show"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "[Service]\nPort=6100\nMaxConnection=3\nDeniedClients=10.1.2.3\n[Option]\n"
                       "ApplicationPassword=********\n[SoyalApp]\nSoyalLogPath=/srv/701 Server\n"
                       "MaxEventsPerSecond=5\nPollIntervalMs=200\nResumeAfterRestart=0\n");
    EXPECT_EQ(RunTool(scratch.Path(), {"get", "SoyalApp", "SoyalLogPath"}).out, "/srv/701 Server\n");

    ASSERT_EQ(RunTool(scratch.Path(), {"set", "Service", "Port", "6200"}).status, 0);
    ASSERT_EQ(RunTool(scratch.Path(), {"set", "SoyalApp", "SoyalLogPath", scratch.Path()}).status, 0);
    ASSERT_EQ(RunTool(scratch.Path(), {"unset", "Service", "DeniedClients"}).status, 0);
    ASSERT_EQ(RunTool(scratch.Path(), {"set", "Option", "ApplicationPassword", "-"}, "changed").status, 0);
    CTCPSessionMgr service(std::make_unique<CMetadataModelBaseAcSoyal>());
    service.m_strAppFolder = scratch.Path();
    ASSERT_TRUE(service.LoadConfig()) << service.m_strConfigError;
    EXPECT_EQ(service.GetPort(), 6200);
    EXPECT_EQ(service.m_nMaxConnection.load(), 3);
    EXPECT_EQ(service.m_strPassword, "changed");
    EXPECT_EQ(service.m_strDeniedClients, "");
    EXPECT_EQ(static_cast<CMetadataModelBaseAcSoyal*>(service.GetModel())->GetFolder(), scratch.Path());
}

// Two changes started together: the second waits for the first's lock, reads what it wrote and
// adds its own. Without the lock one change was lost in most pairs.
TEST(ConfigToolTest, ChangesStartedTogetherAreBothKept)
{
    for (int pair = 0; pair < 10; ++pair) {
        SCOPED_TRACE("pair " + std::to_string(pair));
        const test::ScratchDir scratch;
        WriteArchive(scratch.Path(), kSeed);
        const std::string limit = std::to_string(10 + pair);
        test::ChildProcess first(QV_CONFIG_TOOL_PATH,
                                 {"--config-dir", scratch.Path(), "set", "Service", "MaxConnection", limit}, "", kEnv);
        test::ChildProcess second(QV_CONFIG_TOOL_PATH,
                                  {"--config-dir", scratch.Path(), "set", "SoyalApp", "SoyalLogPath", scratch.Path()},
                                  "", kEnv);
        ASSERT_EQ(first.Finish(), 0) << first.err;
        ASSERT_EQ(second.Finish(), 0) << second.err;
        const std::optional<std::string> text = ArchiveText(scratch.Path());
        ASSERT_TRUE(text);
        EXPECT_NE(text->find("MaxConnection=" + limit + "\r\n"), std::string::npos) << *text;
        EXPECT_NE(text->find("SoyalLogPath=" + scratch.Path() + "\r\n"), std::string::npos) << *text;
    }
}

// A writer that holds the archive past the bound: the change is refused naming the holder, and
// nothing is written.
TEST(ConfigToolTest, ArchiveHeldByAnotherWriterIsRefusedNamingIt)
{
    const test::ScratchDir scratch;
    WriteArchive(scratch.Path(), kSeed);
    CArchiveLock holder;
    std::string error;
    ASSERT_TRUE(holder.Acquire(ConfigPath(scratch.Path(), kConfigArchiveName), error)) << error;
    const ToolRun run = RunTool(scratch.Path(), {"set", "Service", "Port", "7001"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("the settings archive '" + ConfigPath(scratch.Path(), kConfigArchiveName) +
                           "' is being changed by another program (pid " + std::to_string(getpid()) + ", "),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("did not finish within 5 s"), std::string::npos) << run.err;
    holder.Release();
    EXPECT_EQ(ArchiveText(scratch.Path()), std::optional<std::string>(kSeed));
}

// A secret the archive cannot carry: the refusal names the setting and the reason.
TEST(ConfigToolTest, SecretTooLargeForTheArchiveIsRefusedWithTheReason)
{
    const test::ScratchDir scratch;
    WriteArchive(scratch.Path(), kSeed);
    // Past what the environment can carry to the shell of RunTool: from a file.
    const test::ScratchDir input;
    WriteFile(input / "secret", std::string(1024 * 1024, 'x') + "\n");
    test::ChildProcess run("/bin/sh",
                           {"-c", "exec \"$0\" \"$@\" < \"$SECRET_FILE\"", QV_CONFIG_TOOL_PATH, "--config-dir",
                            scratch.Path(), "set", "Option", "ApplicationPassword", "-"},
                           "", {{kArchivePasswordVariable, std::nullopt}, {"SECRET_FILE", input / "secret"}});
    EXPECT_EQ(run.Finish(), 1) << run.err;
    EXPECT_NE(run.err.find("Option ApplicationPassword was not stored: cannot write the settings archive '"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("': the settings text is larger than 1024 KiB, more than the programs read back; the stored "
                           "one is unchanged"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(ArchiveText(scratch.Path()), std::optional<std::string>(kSeed));
}

}  // namespace
}  // namespace qv
