// The settings archive: loading into the service object, saving at the end of the run, the ways
// an archive can be missing or wrong, and archives exchanged with other zip tools.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>

#include "ArchiveFixtures.h"
#include "ScratchDir.h"
#include "config/ConfigArchive.h"
#include "config/InitialFile.h"
#include "service/TCPSessionMgr.h"
#include "sources/soyal/MetadataModelBaseAcSoyal.h"

namespace qv {
namespace {

using test::ReadFile;
using test::WriteFile;

bool Exists(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// The archive's lock file stays beside it (removing it while another writer waits on it would let
// two writers in), so it is not counted among what a save may leave behind.
const std::string kArchiveLockName = std::string(kConfigArchiveName) + ".lock";

std::set<std::string> Names(const std::string& folder)
{
    std::set<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    while (const dirent* entry = dir ? readdir(dir.get()) : nullptr) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name != kArchiveLockName)
            names.insert(name);
    }
    return names;
}

uint32_t Address(const char* text)
{
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return ntohl(address.s_addr);
}

// Runs a shell command with a bounded time; its standard output, or nothing when it failed.
std::optional<std::string> RunTool(const std::string& command)
{
    std::FILE* pipe = popen(("timeout 20 " + command).c_str(), "r");
    if (pipe == nullptr)
        return std::nullopt;
    std::string out;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, got);
    if (pclose(pipe) != 0)
        return std::nullopt;
    return out;
}

bool HaveTool(const char* tool)
{
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The environment variable set for one test, restored afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        setenv(name, value, 1);
    }
    ~ScopedEnv()
    {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

class ConfigStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch.Path().empty());
        ASSERT_EQ(mkdir(staging.c_str(), 0700), 0);
        unsetenv(kArchivePasswordVariable);
    }

    std::unique_ptr<CTCPSessionMgr> MakeService(std::unique_ptr<CMetadataModelBase> model = nullptr)
    {
        auto service = std::make_unique<CTCPSessionMgr>(std::move(model));
        service->m_strAppFolder = scratch.Path();
        return service;
    }

    // An archive in the application folder holding `text` under `entry`, made by the store's own packing.
    void WriteArchive(const std::string& text, const std::string& entry = kConfigIniName,
                      const std::string& password = kDefaultArchivePassword)
    {
        WriteFile(staging + "/" + entry, text);
        ASSERT_TRUE(PackFile(staging + "/" + entry, archive, password, nullptr));
    }

    // The INI text inside the archive, as the default password opens it.
    std::string StoredText()
    {
        const std::string look = scratch / "look";
        mkdir(look.c_str(), 0700);
        std::string copy = look + "/" + kConfigArchiveName;
        WriteFile(copy, ReadFile(archive));
        UnpackArchive(copy, kDefaultArchivePassword);
        return ReadFile(look + "/" + kConfigIniName);
    }

    test::ScratchDir scratch;
    const std::string staging = scratch / "staging";
    const std::string archive = scratch / kConfigArchiveName;
    const std::string ini = scratch / kConfigIniName;
};

TEST_F(ConfigStore, FirstRunUsesDefaultsAndTheExitSaveWritesThem)
{
    auto service = MakeService();
    EXPECT_TRUE(service->LoadConfig());
    EXPECT_EQ(service->GetPort(), 5190);
    EXPECT_EQ(service->m_nMaxConnection.load(), 16);
    EXPECT_EQ(service->m_strPassword, "");
    service->m_bSaveConfig = true;
    service.reset();

    struct stat info {};
    ASSERT_EQ(stat(archive.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(Names(scratch.Path()), (std::set<std::string>{kConfigArchiveName, "staging"}));
    EXPECT_EQ(StoredText(), " [Service]\r\n Port=5190\r\n MaxConnection=16\r\n [Option]\r\n ApplicationPassword=\r\n");
}

TEST_F(ConfigStore, NoSaveWithoutTheFlag)
{
    MakeService().reset();
    EXPECT_FALSE(Exists(archive));
}

struct LoadCase {
    const char* name;
    const char* text;
    int32_t port;
    int32_t limit;
    const char* password;
};

void PrintTo(const LoadCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConfigLoad : public ConfigStore, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(ConfigLoad, ReadsTheStoredValuesAndLeavesNoText)
{
    const LoadCase& c = GetParam();
    WriteArchive(c.text);
    auto service = MakeService();
    service->SetPort(1);
    service->m_nMaxConnection = 2;
    service->m_strPassword = "before";
    service->LoadConfig();
    EXPECT_EQ(service->GetPort(), c.port);
    EXPECT_EQ(service->m_nMaxConnection.load(), c.limit);
    EXPECT_EQ(service->m_strPassword, c.password);
    EXPECT_FALSE(Exists(ini));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ConfigLoad,
    ::testing::Values(
        LoadCase{"AllThree",
                 "[Service]\r\nPort=6001\r\nMaxConnection=4\r\n[Option]\r\nApplicationPassword=a b=c;#[\r\n", 6001, 4,
                 "a b=c;#["},
        LoadCase{"MissingLimitKeepsStoredPort", "[Service]\r\nPort=6000\r\n", 6000, 16, ""},
        LoadCase{"EmptyPortIsDefault", "[Service]\r\nPort=\r\nMaxConnection=3\r\n", 5190, 3, ""},
        LoadCase{"PortZeroStaysZero", "[Service]\r\nPort=0\r\n", 0, 16, ""}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

// The journal's keys refuse what the journal cannot take and keep its default, naming each value
// in the warning after any client list items that were left out; the other keys take their text.
TEST_F(ConfigStore, ServiceKeysLoadOrKeepTheirDefaultsWithOneWarning)
{
    struct Case {
        const char* name;
        const char* text;
        bool journal;
        const char* file;
        uint64_t records;
        uint32_t days;
        const char* metrics;
        const char* warning;
    } cases[] = {
        {"every key set",
         "[Service]\r\nJournal=0\r\nJournalFile=j/x.sqlite3\r\nJournalMaxRecords=7\r\nJournalMaxAgeDays=36500\r\n"
         "MetricsListen=9100\r\n",
         false, "j/x.sqlite3", 7, 36500, "9100", ""},
        {"empty values are missing ones",
         "[Service]\r\nJournal=\r\nJournalFile=\r\nJournalMaxRecords=\r\nJournalMaxAgeDays=\r\n", true,
         kDefaultJournalFile, kDefaultJournalMaxRecords, kDefaultJournalMaxAgeDays, "", ""},
        {"out of bounds, in the order of the keys",
         "[Service]\r\nJournalMaxAgeDays=36501\r\nJournalMaxRecords=0\r\nJournal=yes\r\n", true, kDefaultJournalFile,
         kDefaultJournalMaxRecords, kDefaultJournalMaxAgeDays, "",
         "the journal setting Journal=yes is out of bounds; its default applies; the journal setting "
         "JournalMaxRecords=0 is out of bounds; its default applies; the journal setting JournalMaxAgeDays=36501 is "
         "out of bounds; its default applies"},
        {"no sign or trailing text", "[Service]\r\nJournalMaxRecords=+5\r\nJournalMaxAgeDays=5d\r\n", true,
         kDefaultJournalFile, kDefaultJournalMaxRecords, kDefaultJournalMaxAgeDays, "",
         "the journal setting JournalMaxRecords=+5 is out of bounds; its default applies; the journal setting "
         "JournalMaxAgeDays=5d is out of bounds; its default applies"},
        {"client list items first",
         "[Service]\r\nJournal=2\r\nAllowedClients=host, 10.0.0.1\r\nDeniedClients=10.0.0.300\r\n", true,
         kDefaultJournalFile, kDefaultJournalMaxRecords, kDefaultJournalMaxAgeDays, "",
         "client list items that are not IPv4 addresses, ranges or CIDR blocks were left out: 10.0.0.300, host; the "
         "journal setting Journal=2 is out of bounds; its default applies"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteArchive(c.text);
        auto service = MakeService();
        EXPECT_TRUE(service->LoadConfig());
        EXPECT_EQ(service->m_bJournal, c.journal);
        EXPECT_EQ(service->m_strJournalFile, c.file);
        EXPECT_EQ(service->m_nJournalMaxRecords, c.records);
        EXPECT_EQ(service->m_nJournalMaxAgeDays, c.days);
        EXPECT_EQ(service->m_strMetricsListen, c.metrics);
        EXPECT_EQ(service->m_strConfigWarning, c.warning);
    }
}

TEST_F(ConfigStore, UnreadableArchivesGiveDefaultsAndSayWhyWithoutSecrets)
{
    const std::string settings = "[Service]\r\nPort=6000\r\n[Option]\r\nApplicationPassword=TopSecret\r\n";
    struct Case {
        const char* name;
        std::function<void()> make;
        ArchiveStatus status;
        const char* says;
    } cases[] = {
        {"garbage bytes", [&] { WriteFile(archive, "PK\x03\x04 this is not a zip archive at all"); },
         ArchiveStatus::kDamaged, "not a zip archive"},
        {"truncated",
         [&] {
             WriteArchive(settings);
             const std::string bytes = ReadFile(archive);
             WriteFile(archive, bytes.substr(0, bytes.size() / 2));
         },
         ArchiveStatus::kDamaged, "damaged or truncated"},
        {"wrong password", [&] { WriteFile(archive, test::WrongPasswordArchive()); }, ArchiveStatus::kWrongPassword,
         "another archive password"},
        {"damaged data",
         [&] {
             WriteArchive(settings);
             std::string bytes = ReadFile(archive);
             // Past the local header, its name and extra field: inside the encrypted data.
             const auto byteAt = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
             const std::size_t data = 30 + byteAt(26) + 256 * byteAt(27) + byteAt(28) + 256 * byteAt(29);
             bytes[data + 16] = static_cast<char>(bytes[data + 16] ^ 0x55);
             WriteFile(archive, bytes);
         },
         ArchiveStatus::kDamaged, "settings entry cannot be read"},
        {"empty file", [&] { WriteFile(archive, ""); }, ArchiveStatus::kDamaged, "empty"},
        {"folder", [&] { ASSERT_EQ(mkdir(archive.c_str(), 0700), 0); }, ArchiveStatus::kNotAFile, "folder"},
        {"settings text over the bound",
         [&] {
             WriteFile(archive, test::StoredZip({{kConfigIniName, settings + std::string(kMaxSettingsBytes, ';')}}));
         },
         ArchiveStatus::kTooLarge, "larger than 1024 KiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        const UnpackResult unpacked = UnpackArchive(archive, kDefaultArchivePassword);
        EXPECT_EQ(unpacked.eStatus, c.status) << unpacked.strReason;
        EXPECT_TRUE(unpacked.Unreadable());
        EXPECT_FALSE(Exists(ini));
        auto service = MakeService();
        EXPECT_FALSE(service->LoadConfig());
        EXPECT_EQ(service->GetPort(), 5190);
        EXPECT_EQ(service->m_nMaxConnection.load(), 16);
        EXPECT_EQ(service->m_strPassword, "");
        EXPECT_NE(service->m_strConfigError.find("'" + archive + "'"), std::string::npos) << service->m_strConfigError;
        EXPECT_NE(service->m_strConfigError.find(c.says), std::string::npos) << service->m_strConfigError;
        for (const char* secret : {"TopSecret", kDefaultArchivePassword, "ApplicationPassword"})
            EXPECT_EQ(service->m_strConfigError.find(secret), std::string::npos) << secret;
        EXPECT_EQ(Names(scratch.Path()), (std::set<std::string>{kConfigArchiveName, "staging"}));
        std::remove(archive.c_str());
    }
}

TEST_F(ConfigStore, ArchiveWithoutSettingsEntryIsUnreadableButFirstRunIsNot)
{
    auto service = MakeService();
    EXPECT_TRUE(service->LoadConfig());
    EXPECT_EQ(service->m_strConfigError, "");
    EXPECT_EQ(UnpackArchive(archive).eStatus, ArchiveStatus::kAbsent);

    // Whatever it is, the window's save would replace it: it is not the defaults' to overwrite.
    WriteArchive("[Service]\r\nPort=6000\r\n", "other.ini");
    EXPECT_EQ(UnpackArchive(archive).eStatus, ArchiveStatus::kNoSettings);
    EXPECT_FALSE(service->LoadConfig());
    EXPECT_NE(service->m_strConfigError.find(std::string("no entry named ") + kConfigIniName), std::string::npos)
        << service->m_strConfigError;
}

TEST_F(ConfigStore, ArchiveSetAsideNeverReplacesAnEarlierOne)
{
    WriteFile(archive, "first");
    std::string aside;
    std::string error;
    ASSERT_TRUE(SetArchiveAside(archive, aside, error, "20261213-210455")) << error;
    EXPECT_EQ(aside, archive + ".unreadable-20261213-210455");
    ASSERT_EQ(mkdir(archive.c_str(), 0700), 0);  // a folder moves aside as well
    ASSERT_TRUE(SetArchiveAside(archive, aside, error, "20261213-210455")) << error;
    EXPECT_EQ(aside, archive + ".unreadable-20261213-210455-2");
    EXPECT_EQ(ReadFile(archive + ".unreadable-20261213-210455"), "first");
    EXPECT_FALSE(Exists(archive));

    WriteFile(archive, "third");
    ASSERT_TRUE(SetArchiveAside(archive, aside, error)) << error;
    EXPECT_EQ(aside.rfind(archive + ".unreadable-20", 0), 0u) << aside;
    EXPECT_EQ(aside.size(), archive.size() + std::string(".unreadable-YYYYMMDD-HHMMSS").size()) << aside;
    EXPECT_EQ(ReadFile(aside), "third");
}

TEST_F(ConfigStore, TextLeftByAnInterruptedRunIsReadWhenExtractionFailsThenDeleted)
{
    WriteArchive("[Service]\r\nPort=6000\r\n", kConfigIniName, "not the password");
    WriteFile(ini, "[Service]\r\nPort=7000\r\n");
    auto service = MakeService();
    service->LoadConfig();
    EXPECT_EQ(service->GetPort(), 7000);
    EXPECT_FALSE(Exists(ini));
}

TEST_F(ConfigStore, EntryUnderAnotherNameIsExtractedAndLeft)
{
    WriteArchive("[Service]\r\nPort=6000\r\n", "other.ini");
    auto service = MakeService();
    EXPECT_FALSE(service->LoadConfig());
    EXPECT_EQ(service->GetPort(), 5190);
    EXPECT_EQ(ReadFile(scratch / "other.ini"), "[Service]\r\nPort=6000\r\n");
}

TEST_F(ConfigStore, SettingsSurviveASaveAndLoadCycle)
{
    auto first = MakeService(std::make_unique<CMetadataModelBaseAcSoyal>());
    first->SetPort(6100);
    first->m_nMaxConnection = 5;
    first->m_strPassword = "s3cret=; #x";
    first->m_strAllowedClients = "10.0.0.0/8, 192.168.1.10-192.168.1.20";
    first->m_strDeniedClients = "10.1.2.3";
    first->m_bJournal = false;
    first->m_strJournalFile = "kept/j.sqlite3";
    first->m_nJournalMaxRecords = 12;
    first->m_nJournalMaxAgeDays = 9;
    first->m_strMetricsListen = "127.0.0.1:9100";
    static_cast<CMetadataModelBaseAcSoyal*>(first->GetModel())->SetFolder("/srv/701 Server");
    ASSERT_TRUE(first->SaveConfig());
    EXPECT_FALSE(Exists(ini));

    auto second = MakeService(std::make_unique<CMetadataModelBaseAcSoyal>());
    second->LoadConfig();
    EXPECT_EQ(second->GetPort(), 6100);
    EXPECT_EQ(second->m_nMaxConnection.load(), 5);
    EXPECT_EQ(second->m_strPassword, "s3cret=; #x");
    EXPECT_EQ(static_cast<CMetadataModelBaseAcSoyal*>(second->GetModel())->GetFolder(), "/srv/701 Server");
    EXPECT_EQ(second->m_strAllowedClients, "10.0.0.0/8, 192.168.1.10-192.168.1.20");
    EXPECT_EQ(second->m_strDeniedClients, "10.1.2.3");
    EXPECT_FALSE(second->m_bJournal);
    EXPECT_EQ(second->m_strJournalFile, "kept/j.sqlite3");
    EXPECT_EQ(second->m_nJournalMaxRecords, 12u);
    EXPECT_EQ(second->m_nJournalMaxAgeDays, 9u);
    EXPECT_EQ(second->m_strMetricsListen, "127.0.0.1:9100");
    EXPECT_EQ(second->m_strConfigWarning, "");
    EXPECT_TRUE(second->IsAllowed(Address("10.9.9.9")));
    EXPECT_TRUE(second->IsAllowed(Address("192.168.1.15")));
    EXPECT_FALSE(second->IsAllowed(Address("10.1.2.3")));
    EXPECT_FALSE(second->IsAllowed(Address("192.168.1.21")));
    EXPECT_FALSE(Exists(ini));
}

TEST_F(ConfigStore, ArchiveWithoutSoyalKeysKeepsTheModelsFolder)
{
    WriteArchive("[Service]\r\nPort=6000\r\n");
    auto service = MakeService(std::make_unique<CMetadataModelBaseAcSoyal>());
    service->LoadConfig();
    EXPECT_EQ(static_cast<CMetadataModelBaseAcSoyal*>(service->GetModel())->GetFolder(), kDefaultSoyalFolder);
}

TEST_F(ConfigStore, FailedSaveLeavesTheOldArchive)
{
    WriteArchive("[Service]\r\nPort=6000\r\n");
    const std::string before = ReadFile(archive);
    WriteFile(staging + "/" + kConfigIniName, "[Service]\r\nPort=7000\r\n");
    EXPECT_FALSE(PackFile(staging + "/" + kConfigIniName, archive, kDefaultArchivePassword, [] { return false; }));
    EXPECT_EQ(ReadFile(archive), before);
    EXPECT_EQ(Names(scratch.Path()), (std::set<std::string>{kConfigArchiveName, "staging"})) << "no temporary left";

    auto service = MakeService();
    service->m_strAppFolder = scratch / "no such folder";
    EXPECT_FALSE(service->SaveConfig());
}

TEST_F(ConfigStore, ConfiguredArchivePasswordWritesAndDefaultArchivesStillLoad)
{
    const ScopedEnv password(kArchivePasswordVariable, "site password");
    WriteArchive("[Service]\r\nPort=6000\r\n");  // written before the password was changed
    auto service = MakeService();
    service->LoadConfig();
    EXPECT_EQ(service->GetPort(), 6000);

    service->SetPort(6200);
    ASSERT_TRUE(service->SaveConfig());
    EXPECT_EQ(StoredText(), "") << "the new archive must not open with the built-in password";
    auto again = MakeService();
    again->LoadConfig();
    EXPECT_EQ(again->GetPort(), 6200);
}

struct ListCase {
    const char* name;
    const char* allowed;
    const char* denied;
    std::vector<std::pair<const char*, bool>> peers;
    bool clean;
};

void PrintTo(const ListCase& c, std::ostream* os)
{
    *os << c.name;
}

class ClientLists : public ::testing::TestWithParam<ListCase> {};

TEST_P(ClientLists, AdmitExactlyTheListedPeers)
{
    const ListCase& c = GetParam();
    CIPFilter filter;
    std::string rejected;
    EXPECT_EQ(filter.SetLists(c.allowed, c.denied, rejected), c.clean) << rejected;
    for (const auto& [peer, admitted] : c.peers)
        EXPECT_EQ(filter.IsAllowed(Address(peer)), admitted) << peer;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ClientLists,
    ::testing::Values(
        ListCase{"EmptyAdmitsAll", "", " , ", {{"1.2.3.4", true}}, true},
        ListCase{"SingleAddress", "127.0.0.1", "", {{"127.0.0.1", true}, {"127.0.0.2", false}}, true},
        ListCase{"RangeEitherOrder",
                 "10.0.0.9 - 10.0.0.3",
                 "",
                 {{"10.0.0.3", true}, {"10.0.0.9", true}, {"10.0.0.10", false}},
                 true},
        ListCase{"Cidr", "172.16.0.0/12", "", {{"172.31.255.255", true}, {"172.32.0.0", false}}, true},
        ListCase{"CidrHostBitsIgnored", "10.1.2.3/24", "", {{"10.1.2.0", true}, {"10.1.3.0", false}}, true},
        ListCase{"WholeSpace", "0.0.0.0/0", "", {{"255.255.255.255", true}}, true},
        ListCase{
            "DenyWinsOverAllow", "10.0.0.0/8", "10.0.0.1,10.0.0.2", {{"10.0.0.1", false}, {"10.0.0.3", true}}, true},
        ListCase{"DenyOnly", "", "192.168.0.0/16", {{"192.168.4.4", false}, {"8.8.8.8", true}}, true},
        ListCase{"BadAllowItemsAdmitNobody",
                 "10.0.0.256, 10.0.0, 010.0.0.1x, 1.2.3.4/33, host",
                 "",
                 {{"10.0.0.1", false}},
                 false},
        ListCase{"BadItemLeftOutOthersKept", "1.2.3.4, nonsense", "", {{"1.2.3.4", true}}, false}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return info.param.name; });

TEST_F(ConfigStore, BadClientListItemsAreReported)
{
    WriteArchive("[Service]\r\nAllowedClients=127.0.0.1, 10.0.0.300\r\n");
    auto service = MakeService();
    service->LoadConfig();
    EXPECT_NE(service->m_strConfigWarning.find("10.0.0.300"), std::string::npos) << service->m_strConfigWarning;
    EXPECT_TRUE(service->IsAllowed(Address("127.0.0.1")));
    EXPECT_FALSE(service->IsAllowed(Address("10.0.0.1")));
}

// Interop with other zip tools: each check is skipped when its tool is missing.

TEST_F(ConfigStore, SavedArchiveOpensInOtherToolsWithThePassword)
{
    auto service = MakeService();
    service->SetPort(6300);
    ASSERT_TRUE(service->SaveConfig());
    const std::string expected =
        " [Service]\r\n Port=6300\r\n MaxConnection=16\r\n [Option]\r\n ApplicationPassword=\r\n";
    bool ran = false;
    if (HaveTool("unzip")) {
        ran = true;
        EXPECT_EQ(RunTool("unzip -p -P 'KELPA5382!' '" + archive + "' " + kConfigIniName), expected);
        EXPECT_FALSE(RunTool("unzip -p -P wrong '" + archive + "' " + kConfigIniName + " 2>/dev/null"));
    }
    if (HaveTool("python3")) {
        ran = true;
        const std::string script = "import sys, zipfile\n"
                                   "z = zipfile.ZipFile(sys.argv[1])\n"
                                   "[i] = z.infolist()\n"
                                   "assert i.filename == 'CCURE800Config.ini', i.filename\n"
                                   "assert i.flag_bits & 1, 'not encrypted'\n"
                                   "assert i.compress_type == zipfile.ZIP_DEFLATED, i.compress_type\n"
                                   "sys.stdout.write(z.read(i, pwd=b'KELPA5382!').decode('latin-1'))\n";
        WriteFile(staging + "/check.py", script);
        EXPECT_EQ(RunTool("python3 '" + staging + "/check.py' '" + archive + "'"), expected);
    }
    if (!ran)
        GTEST_SKIP() << "neither unzip nor python3 is installed";
}

TEST_F(ConfigStore, ArchiveMadeByInfoZipLoads)
{
    if (!HaveTool("zip"))
        GTEST_SKIP() << "zip is not installed";
    WriteFile(staging + "/" + kConfigIniName, "[Service]\r\nPort=6400\r\nMaxConnection=9\r\n");
    ASSERT_TRUE(RunTool("zip -q -j -P 'KELPA5382!' '" + archive + "' '" + staging + "/" + kConfigIniName + "'"));
    auto service = MakeService();
    service->LoadConfig();
    EXPECT_EQ(service->GetPort(), 6400);
    EXPECT_EQ(service->m_nMaxConnection.load(), 9);
}

TEST_F(ConfigStore, EntriesWithFolderPartsStayInside)
{
    if (!HaveTool("python3"))
        GTEST_SKIP() << "python3 is not installed";
    const std::string script = "import sys, zipfile\n"
                               "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                               "    z.writestr('../escaped.ini', 'x')\n"
                               "    z.writestr('sub/nested.ini', 'x')\n"
                               "    z.writestr('" +
                               std::string(kConfigIniName) + "', '[Service]\\r\\nPort=6500\\r\\n')\n";
    WriteFile(staging + "/make.py", script);
    ASSERT_TRUE(RunTool("python3 '" + staging + "/make.py' '" + archive + "'"));
    auto service = MakeService();
    service->LoadConfig();
    EXPECT_EQ(service->GetPort(), 6500) << "a plain entry without encryption still loads";
    EXPECT_FALSE(Exists(scratch.Path() + "/../escaped.ini"));
    EXPECT_FALSE(Exists(scratch / "sub"));
}

}  // namespace
}  // namespace qv
