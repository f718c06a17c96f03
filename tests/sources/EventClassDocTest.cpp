// docs/event-classes.md lists the classes of both source kinds as the code decides them: its
// tables are rendered here from the sources' own tables, so a change to either fails until the
// page says the same.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "sources/ccure/AcTycoBlocks.h"
#include "sources/soyal/AcSoyalBlocks.h"

namespace qv {
namespace {

std::string SoyalTable()
{
    std::string table = "| code | message | class |\n|---|---|---|\n";
    for (const SoyalMessage& entry : SoyalMessages())
        table += "| " + std::to_string(entry.code) + " | `" + entry.text + "` | " +
                 std::string(EventClassName(entry.eClass)) + " |\n";
    return table;
}

std::string CCureTable()
{
    std::string table = "| journal class code | kind | class |\n|---|---|---|\n";
    for (const TycoKindClass& row : TycoKindClasses()) {
        std::string codes;
        for (int code = 0; code < 256; ++code) {
            if (std::string(JournalClassName(static_cast<uint8_t>(code))) == row.kind)
                codes += (codes.empty() ? "" : ", ") + std::to_string(code);
        }
        table += "| " + (codes.empty() ? std::string("(event report)") : codes) + " | `" + row.kind + "` | " +
                 std::string(EventClassName(row.eClass)) + " |\n";
    }
    return table;
}

TEST(EventClassDoc, PageListsTheTablesOfTheCode)
{
    std::ifstream in(QV_EVENT_CLASSES_DOC);
    ASSERT_TRUE(in) << QV_EVENT_CLASSES_DOC;
    std::stringstream page;
    page << in.rdbuf();
    const std::string text = page.str();
    EXPECT_NE(text.find(SoyalTable()), std::string::npos) << "docs/event-classes.md should hold:\n" << SoyalTable();
    EXPECT_NE(text.find(CCureTable()), std::string::npos) << "docs/event-classes.md should hold:\n" << CCureTable();
    for (const EventClass eventClass : kAllEventClasses)
        EXPECT_NE(text.find("| `" + std::string(EventClassName(eventClass)) + "` |"), std::string::npos)
            << EventClassName(eventClass);
}

}  // namespace
}  // namespace qv
