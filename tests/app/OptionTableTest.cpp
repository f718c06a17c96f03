// The shared command-line layer: what a table takes and refuses, and the help it writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/OptionTable.h"

namespace qv {
namespace {

struct ParseCase {
    const char* name;
    bool joined;  // the table reads --opt=VALUE
    std::vector<const char*> args;
    bool parsed;
    const char* says;   // in standard error; empty when nothing is written
    const char* taken;  // what the handlers saw, in order
};

class OptionTableParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(OptionTableParse, TakesOrRefusesWithTheProgramsWording)
{
    const ParseCase& c = GetParam();
    SetProgramName("prog");
    std::string taken;
    COptionTable table(20);
    if (c.joined) {
        table.AcceptJoinedValues();
        table.RefuseArguments("prog takes options only");
    }
    table.AddValue({"--port"}, "N", "port", [&taken](const std::string& value) -> std::string {
        if (value == "bad")
            return "--port takes a number, not 'bad'";
        taken += "port=" + value + ";";
        return {};
    });
    table.AddFlag({"--log"}, "log", [&taken] { taken += "log;"; });
    table.AddFlag(
        {"--help", "-h"}, "help", [&taken] { taken += "help;"; }, true);
    table.AddRefused({"--secret"}, [](const std::string& name) { return name + " is not taken"; });
    std::string dir;
    table.AddText({"--dir"}, "DIR", "dir", dir, "--dir needs a folder");

    std::vector<const char*> argv{"prog"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ::testing::internal::CaptureStderr();
    const bool parsed = table.Parse(static_cast<int>(argv.size()), argv.data());
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(parsed, c.parsed);
    EXPECT_EQ(taken + (dir.empty() ? "" : "dir=" + dir + ";"), c.taken);
    if (*c.says == '\0')
        EXPECT_EQ(err, "");
    else
        EXPECT_EQ(err, std::string("prog: ") + c.says + "\nTry 'prog --help'.\n");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OptionTableParse,
    ::testing::Values(
        ParseCase{
            "ValuesAndFlagsInOrder", false, {"--port", "1", "--log", "--port", "2"}, true, "", "port=1;log;port=2;"},
        ParseCase{"ValueMayBeEmpty", false, {"--port", ""}, true, "", "port=;"},
        ParseCase{"ValueMayLookLikeAnOption", false, {"--port", "--log"}, true, "", "port=--log;"},
        ParseCase{"JoinedValue", true, {"--port=5", "--port="}, true, "", "port=5;port=;"},
        ParseCase{"JoinedKeepsLaterEquals", true, {"--port=a=b"}, true, "", "port=a=b;"},
        ParseCase{"JoinedUnreadWithoutIt", false, {"--port=5"}, false, "unknown option '--port=5'", ""},
        ParseCase{"FlagRefusesJoinedValue", true, {"--log=yes"}, false, "--log takes no value", ""},
        ParseCase{"MissingValue", false, {"--log", "--port"}, false, "--port needs a value", "log;"},
        ParseCase{"HandlerRefusal", false, {"--port", "bad", "--log"}, false, "--port takes a number, not 'bad'", ""},
        ParseCase{"UnknownOption", false, {"--verbose"}, false, "unknown option '--verbose'", ""},
        ParseCase{"UnknownJoinedNamesTheOption", true, {"--verbose=1"}, false, "unknown option '--verbose'", ""},
        ParseCase{"ArgumentAsUnknownOption", false, {"5190"}, false, "unknown option '5190'", ""},
        ParseCase{
            "UnexpectedArgument", true, {"5190"}, false, "unexpected argument '5190': prog takes options only", ""},
        ParseCase{"RefusedWithOrWithoutValue", true, {"--secret=x"}, false, "--secret is not taken", ""},
        ParseCase{"RefusedAlone", false, {"--secret"}, false, "--secret is not taken", ""},
        ParseCase{"TextStored", false, {"--dir", "/srv"}, true, "", "dir=/srv;"},
        ParseCase{"EmptyTextRefused", true, {"--dir="}, false, "--dir needs a folder", ""},
        ParseCase{"AliasEndsTheReading", false, {"--log", "-h", "--verbose"}, true, "", "log;help;"},
        ParseCase{
            "ErrorBeforeTheEndStillCounts", false, {"--verbose", "--help"}, false, "unknown option '--verbose'", ""}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

TEST(OptionTableArguments, CommandOperandsBetweenOptionsAndAfterTheEndMarker)
{
    SetProgramName("prog");
    std::vector<std::string> arguments;
    std::string dir;
    bool log = false;
    COptionTable table(20);
    table.AcceptJoinedValues();
    table.TakeArguments(arguments);
    table.AddText({"--dir"}, "DIR", "dir", dir, "--dir needs a folder");
    table.AddFlag({"--log"}, "log", [&log] { log = true; });
    const char* argv[] = {"prog", "set", "--dir", "/srv", "S", "-", "--log", "--", "--port", "-1"};
    ASSERT_TRUE(table.Parse(static_cast<int>(std::size(argv)), argv));
    EXPECT_EQ(arguments, (std::vector<std::string>{"set", "S", "-", "--port", "-1"}));
    EXPECT_EQ(dir, "/srv") << "an option's value is not an argument";
    EXPECT_TRUE(log);

    ::testing::internal::CaptureStderr();
    const char* unknown[] = {"prog", "get", "-1"};
    EXPECT_FALSE(table.Parse(3, unknown)) << "before the marker a dash starts an option";
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("unknown option '-1'"), std::string::npos);
}

TEST(OptionTableHelp, AlignsShownOptionsAndLeavesOutHiddenOnes)
{
    COptionTable table(16);
    table.AddValue({"--port", "-p"}, "N", "the port\n(default 1)", [](const std::string&) { return std::string(); });
    table.AddValue({"--hidden"}, "X", "", [](const std::string&) { return std::string(); });
    table.AddValue({"--long-name"}, "VALUE", "wraps below", [](const std::string&) { return std::string(); });
    table.AddValue({"--fits"}, "VALUE", "one space", [](const std::string&) { return std::string(); });
    table.AddRefused({"--secret"}, [](const std::string& name) { return name; });
    table.AddFlag({"--help"}, "show this text", [] {});
    EXPECT_EQ(table.Help(), "  --port N      the port\n"
                            "                (default 1)\n"
                            "  --long-name VALUE\n"
                            "                wraps below\n"
                            "  --fits VALUE  one space\n"
                            "  --help        show this text\n");
}

}  // namespace
}  // namespace qv
