// The names file: the rows it takes, how quoting lets a name hold a comma, and every row it cannot
// use told with its line.
#include <gtest/gtest.h>

#include "ScratchDir.h"
#include "model/NameTable.h"

namespace qv {
namespace {

std::string Name(const std::string* name)
{
    return name != nullptr ? *name : "(none)";
}

TEST(NameTable, ReadsEachKindOfRowAndQuotedNames)
{
    const std::string text = "# the site's names\r\n"
                             "\n"
                             "door,7,2,Front door\n"
                             "  door , 7 , 3 , Yard gate  \n"
                             "door,8,1,\"Lab, east \"\"B\"\"\"\n"
                             "card,12,00123:45678,Jane Roe\r\n"
                             "card,00013,\"00001, 00002\",\"Doe, John\"\n"
                             "device,305,Main Door\n"
                             "device,305,Main door (renamed)\n"
                             "   # indented comment\n";
    std::vector<std::string> problems;
    const auto table = CNameTable::Parse(text, "names.csv", problems);
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_EQ(Name(table->DoorName(7, 2)), "Front door");
    EXPECT_EQ(Name(table->DoorName(7, 3)), "Yard gate");
    EXPECT_EQ(Name(table->DoorName(8, 1)), "Lab, east \"B\"");
    EXPECT_EQ(Name(table->DoorName(7, 1)), "(none)");
    EXPECT_EQ(Name(table->Holder({12, 123, 45678})), "Jane Roe");
    EXPECT_EQ(Name(table->Holder({13, 1, 2})), "Doe, John");
    EXPECT_EQ(Name(table->Holder({12, 123, 45679})), "(none)");
    // A later row for the same key wins.
    EXPECT_EQ(Name(table->DeviceName(305)), "Main door (renamed)");
    EXPECT_EQ(table->Doors().size(), 3u);
    EXPECT_EQ(table->CardCount(), 2u);

    // A spreadsheet's "CSV UTF-8" starts with a byte-order mark; its first row still counts.
    const auto marked = CNameTable::Parse("\xEF\xBB\xBF"
                                          "door,7,2,Front door\n",
                                          "names.csv", problems);
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_EQ(Name(marked->DoorName(7, 2)), "Front door");
}

TEST(NameTable, EveryRowItCannotUseIsToldWithItsLineAndTheRestLoads)
{
    const struct {
        const char* row;
        const char* why;
    } cases[] = {
        {"door,7,Front door", "has 4 fields, this one 3"},
        {"card,12,00123, 45678,Jane", "quote a name that holds a comma"},
        {"door,x,2,Front", "as numbers"},
        {"door,-1,2,Front", "as numbers"},
        {"card,12,00123,Jane", "two numbers"},
        {"device,305,", "the name is empty"},
        {"reader,1,Front", "no kind of row"},
        {"door,7,2,\"Front", "not closed"},
        {"door,7,2,\"Front\" door", "follows a closing quote"},
    };
    std::string text = "device,1,Kept before\n";
    for (const auto& c : cases)
        text += std::string(c.row) + "\n";
    text += "device,2,Kept after\n";
    std::vector<std::string> problems;
    const auto table = CNameTable::Parse(text, "/site/names.csv", problems);
    ASSERT_EQ(problems.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].row);
        EXPECT_EQ(problems[i].rfind("/site/names.csv:" + std::to_string(i + 2) + ": ", 0), 0u) << problems[i];
        EXPECT_NE(problems[i].find(cases[i].why), std::string::npos) << problems[i];
    }
    EXPECT_EQ(Name(table->DeviceName(1)), "Kept before");
    EXPECT_EQ(Name(table->DeviceName(2)), "Kept after");
    EXPECT_TRUE(table->Doors().empty());
}

TEST(NameTable, LoadTellsAMissingFileFromOneThatReads)
{
    test::ScratchDir folder;
    std::shared_ptr<const CNameTable> table;
    std::vector<std::string> problems;
    std::string error;
    bool missing = false;
    EXPECT_FALSE(LoadNameTable(folder.Path() + "/names.csv", table, problems, error, missing));
    EXPECT_TRUE(missing);
    EXPECT_NE(error.find(folder.Path() + "/names.csv"), std::string::npos) << error;
    EXPECT_FALSE(table);

    test::WriteFile(folder / "names.csv", "door,1,1,Gate\nbad\n");
    ASSERT_TRUE(LoadNameTable(folder.Path() + "/names.csv", table, problems, error, missing));
    ASSERT_TRUE(table);
    EXPECT_EQ(Name(table->DoorName(1, 1)), "Gate");
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].rfind(folder.Path() + "/names.csv:2: ", 0), 0u) << problems[0];
}

}  // namespace
}  // namespace qv
