// The INI file: what lookups find in a loaded file, and the exact bytes a save writes.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "ScratchDir.h"
#include "config/InitialFile.h"

namespace qv {
namespace {

using test::ReadFile;
using test::WriteFile;

// A row is one question put to one file: the text is saved, loaded, and asked for one key in one
// section. The expected value is a string for both getters, so a single comparison serves them
// all; for GetInt it is the decimal form of the number.
struct LookupCase {
    const char* name;
    const char* text;
    const char* key;
    const char* section;
    bool asInt;  // GetInt with default 1, else GetString
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failing row would show as a dump of the struct's bytes.
void PrintTo(const LookupCase& c, std::ostream* os)
{
    *os << c.name;
}

class IniLookup : public ::testing::TestWithParam<LookupCase> {
protected:
    // GoogleTest builds a new fixture for each row, so every row gets its own folder object and
    // the fixed name a.ini can be reused.
    test::ScratchDir scratch;
};

TEST_P(IniLookup, FindsWhatTheFileSays)
{
    const LookupCase& c = GetParam();
    WriteFile(scratch / "a.ini", c.text);
    const CInitialFile ini(scratch / "a.ini");
    ASSERT_TRUE(ini.IsLoaded());
    // The default of 1 tells a missing number from a bad one: "Port=" gives back the default 1,
    // while "Port=abc" gives 0. GetString is called without a default, and the rows expect an
    // empty string when the key is not found.
    const std::string got = c.asInt ? std::to_string(ini.GetInt(c.key, c.section, 1)) : ini.GetString(c.key, c.section);
    EXPECT_EQ(got, c.expected);
}

// The row's name becomes part of the test's name, so names must be unique and hold only letters,
// digits and underscores. The two DuplicateHeader rows belong together: with [S] opened twice, A
// from the first run is not found but C from the second is. A repeated key inside one run goes the
// other way, and its first value counts.
INSTANTIATE_TEST_SUITE_P(
    Rows, IniLookup,
    ::testing::Values(
        LookupCase{"PortFound", "[Service]\r\nPort=5190\r\n", "Port", "Service", true, "5190"},
        LookupCase{"KeyCaseMatters", "[Service]\r\nPort=5190\r\n", "port", "Service", true, "1"},
        LookupCase{"SectionCaseMatters", "[Service]\r\nPort=5190\r\n", "Port", "service", true, "1"},
        LookupCase{"EmptyValueGivesDefault", "[Service]\nPort=\n", "Port", "Service", true, "1"},
        LookupCase{"LettersGiveZero", "[Service]\nPort=abc\n", "Port", "Service", true, "0"},
        LookupCase{"LeadingDigitsCount", "[Service]\nPort=12ab\n", "Port", "Service", true, "12"},
        LookupCase{"SignAndBlanks", "[Service]\nPort= \t-42x\n", "Port", "Service", true, "-42"},
        LookupCase{"HugeNumberSaturates", "[S]\nN=99999999999999999999\n", "N", "S", true, std::to_string(INT_MAX)},
        LookupCase{"KeyBeforeFirstHeader", "Port=3\n[Service]\nPort=4\n", "Port", "", false, "3"},
        LookupCase{"CommentedKeyLineIsLive", "[Service]\n;Port=1\n", "Port", "Service", false, "1"},
        LookupCase{"DuplicateKeyFirstWins", "[S]\nPort=1\nPort=2\n", "Port", "S", false, "1"},
        LookupCase{"DuplicateHeaderHidesFirstRun", "[S]\nA=1\n[O]\nB=2\n[S]\nC=3\n", "A", "S", false, ""},
        LookupCase{"DuplicateHeaderSecondRunSeen", "[S]\nA=1\n[O]\nB=2\n[S]\nC=3\n", "C", "S", false, "3"},
        LookupCase{"LastLineWithoutBreakLost", "[S]\nA=1\nB=2", "B", "S", false, ""},
        LookupCase{"SpacesAroundEqualsKept", "[S]\nA = 1 \n", "A ", "S", false, " 1"},
        LookupCase{"SpacedKeyNotFoundByName", "[S]\nA = 1\n", "A", "S", false, ""},
        LookupCase{"ValueKeepsLaterEquals", "[S]\nA=b=c\n", "A", "S", false, "b=c"},
        LookupCase{"HeaderWithoutBracketKeepsRest", "[S\nA=1\n", "A", "S", false, "1"},
        LookupCase{"StrayLineKeepsSectionWhole", "[S]\nA=1\nstray words\nB=2\n", "B", "S", false, "2"},
        LookupCase{"StrayLineAfterComment", "[S]\n# note\nstray\nB=2\n", "B", "S", false, "2"}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return info.param.name; });

class IniSave : public ::testing::Test {
protected:
    test::ScratchDir scratch;
};

// The path does not exist yet, so the object reports not loaded but still takes values and saves
// them. Three SetValue calls give five lines because each new section brings its header. Headers
// and keys are written with a leading space and CRLF, and an empty value still gets its line.
TEST_F(IniSave, FreshFileHasTheFiveStoreLinesPrivately)
{
    const std::string path = scratch / "fresh.ini";
    CInitialFile ini(path);
    EXPECT_FALSE(ini.IsLoaded());
    EXPECT_TRUE(ini.SetValue("Port", "5190", "Service"));
    EXPECT_TRUE(ini.SetValue("MaxConnection", "16", "Service"));
    EXPECT_TRUE(ini.SetValue("ApplicationPassword", "", "Option"));
    ASSERT_TRUE(ini.Save());
    EXPECT_EQ(ReadFile(path),
              " [Service]\r\n Port=5190\r\n MaxConnection=16\r\n [Option]\r\n ApplicationPassword=\r\n");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // st_mode also holds the file type; the mask leaves the permission bits, which must be read
    // and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The input mixes CRLF with bare LF and has blank lines. The saved bytes use CRLF throughout and
// drop the blank lines, and a key line that had a comment marker keeps it where other lines have
// the leading space.
TEST_F(IniSave, KeepsOrderCommentsAndMarkersAndInsertsIntoTheRightRun)
{
    const std::string path = scratch / "kept.ini";
    WriteFile(path, "# top\r\n\r\n[Service]\r\n;Port=1\r\nMaxConnection=3\r\n\r\n[Option]\r\nApplicationPassword=x\n"
                    "[Last]\nK=v\n# trailing\n");
    // The wider mode is set explicitly, so the 0600 found after the save must come from Save and
    // not from how the file was created.
    chmod(path.c_str(), 0644);
    CInitialFile ini(path);
    EXPECT_TRUE(ini.SetValue("Port", "9", "Service"));   // the commented line is the one updated
    EXPECT_TRUE(ini.SetValue("Extra", "e", "Service"));  // before the Option header
    EXPECT_TRUE(ini.SetValue("Second", "s", "Option"));  // Option's run was moved by the first insert
    EXPECT_TRUE(ini.SetValue("New", "n", "Added"));      // a new section goes last
    // These lookups run before the save, against the lines in memory. Two inserts landed ahead of
    // the Last section, so finding K there shows that its position was shifted both times.
    EXPECT_EQ(ini.GetString("Extra", "Service"), "e");
    EXPECT_EQ(ini.GetString("ApplicationPassword", "Option"), "x");
    EXPECT_EQ(ini.GetString("Second", "Option"), "s");
    EXPECT_EQ(ini.GetString("K", "Last"), "v");
    EXPECT_EQ(ini.GetString("New", "Added"), "n");
    ASSERT_TRUE(ini.Save());
    EXPECT_EQ(ReadFile(path), "# top\r\n [Service]\r\n;Port=9\r\n MaxConnection=3\r\n Extra=e\r\n [Option]\r\n"
                              " ApplicationPassword=x\r\n Second=s\r\n [Last]\r\n K=v\r\n [Added]\r\n New=n\r\n");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "an existing file is made private too";

    // What was written reads back the same.
    const CInitialFile again(path);
    // The line on disk is ";Port=9", so this also depends on a marked key line being read as a
    // live key. The default 0 cannot be mistaken for the stored 9.
    EXPECT_EQ(again.GetInt("Port", "Service", 0), 9);
    EXPECT_EQ(again.GetString("Second", "Option"), "s");
}

TEST_F(IniSave, RemoveKeepsTheCommentAndTheOtherRuns)
{
    const std::string path = scratch / "removed.ini";
    WriteFile(path, "[Service]\n# the office port\nPort=1\nMaxConnection=3\n[Option]\nA=1\n");
    CInitialFile ini(path);
    // An unknown key and an unknown section both give false, and the final bytes show that neither
    // call changed a line.
    EXPECT_FALSE(ini.RemoveValue("Missing", "Service"));
    EXPECT_FALSE(ini.RemoveValue("Port", "Nowhere"));
    EXPECT_TRUE(ini.RemoveValue("Port", "Service"));
    EXPECT_EQ(ini.GetString("Port", "Service"), "");
    EXPECT_EQ(ini.GetString("A", "Option"), "1") << "the runs after it moved with it";
    // Service is one line shorter after the removal. The new key must land after MaxConnection and
    // before the Option header, which fails if the end of the run was not moved back.
    EXPECT_TRUE(ini.SetValue("Added", "2", "Service"));
    // This takes Option's last key; the header stays in the saved file with nothing under it.
    EXPECT_TRUE(ini.RemoveValue("A", "Option"));
    ASSERT_TRUE(ini.Save());
    EXPECT_EQ(ReadFile(path), " [Service]\r\n# the office port\r\n MaxConnection=3\r\n Added=2\r\n [Option]\r\n");
    EXPECT_FALSE(ini.RemoveValue("MaxConnection", "Service")) << "closed once saved";
}

TEST_F(IniSave, OneCycleOnly)
{
    const std::string path = scratch / "once.ini";
    WriteFile(path, "[S]\nA=1\n");
    CInitialFile ini(path);
    // A save with no change made still succeeds, and it ends the object's use: afterwards lookups
    // give their defaults, and SetValue and Save return false.
    ASSERT_TRUE(ini.Save());
    // The bytes are taken after the first save, because saving rewrites the line format and the
    // original text would not match.
    const std::string written = ReadFile(path);
    EXPECT_EQ(ini.GetString("A", "S"), "");
    EXPECT_EQ(ini.GetInt("A", "S", 7), 7);
    EXPECT_FALSE(ini.SetValue("A", "2", "S"));
    EXPECT_FALSE(ini.Save());
    EXPECT_EQ(ReadFile(path), written);
}

TEST_F(IniSave, UnwritablePathFails)
{
    CInitialFile ini(scratch / "missing/folder.ini");
    // The folder "missing" does not exist, so the file cannot be created. The value only gives
    // Save something to write; its result is not what is tested.
    ini.SetValue("A", "1", "S");
    EXPECT_FALSE(ini.Save());
}

}  // namespace
}  // namespace qv
