// The names file as the programs load it: at start, where a missing default file says nothing, and
// on a reload, which swaps the table whole or keeps the one in use and says why.
#include <gtest/gtest.h>

#include <cstdio>

#include "ScratchDir.h"
#include "app/NamesFile.h"
#include "service/TCPSessionMgr.h"

namespace qv {
namespace {

struct Notes {
    std::vector<std::pair<bool, std::string>> lines;
    NamesNote Sink()
    {
        return [this](bool warning, const std::string& line) { lines.emplace_back(warning, line); };
    }
    bool Said(bool warning, const std::string& text) const
    {
        for (const auto& [w, line] : lines) {
            if (w == warning && line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
};

TEST(NamesFile, ReloadSwapsTheTableWholeAndAFailedOneKeepsItSayingWhy)
{
    test::ScratchDir folder;
    CTCPSessionMgr service(nullptr);
    service.m_strAppFolder = folder.Path();
    Notes notes;

    // No names file where the default points: no names, and nothing to say at start.
    LoadNames(service, false, notes.Sink());
    EXPECT_FALSE(service.m_names.Get());
    EXPECT_TRUE(notes.lines.empty());

    test::WriteFile(folder / "names.csv", "door,7,2,Front door\ndoor,7\n");
    LoadNames(service, false, notes.Sink());
    const std::shared_ptr<const CNameTable> first = service.m_names.Get();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first->DoorName(7, 2), "Front door");
    EXPECT_TRUE(notes.Said(true, folder.Path() + "/names.csv:2: ")) << notes.lines.front().second;
    EXPECT_TRUE(notes.Said(false, "1 doors, 0 cards, 0 devices"));

    test::WriteFile(folder / "names.csv", "door,7,2,Main entrance\ncard,12,00123:45678,Jane Roe\n");
    LoadNames(service, true, notes.Sink());
    const std::shared_ptr<const CNameTable> second = service.m_names.Get();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second->DoorName(7, 2), "Main entrance");
    EXPECT_EQ(*second->Holder({12, 123, 45678}), "Jane Roe");
    // Whoever held the old table still reads it whole.
    EXPECT_EQ(*first->DoorName(7, 2), "Front door");
    EXPECT_EQ(first->CardCount(), 0u);

    ASSERT_EQ(std::remove((folder / "names.csv").c_str()), 0);
    LoadNames(service, true, notes.Sink());
    EXPECT_EQ(service.m_names.Get(), second);
    EXPECT_TRUE(notes.Said(true, "names reload failed, the names in use stay: the names file '" + folder.Path() +
                                     "/names.csv' cannot be opened"));

    // A file the operator named must be there: its absence is said at start too.
    CTCPSessionMgr named(nullptr);
    named.m_strAppFolder = folder.Path();
    named.m_strNamesFile = "site-names.csv";
    LoadNames(named, false, notes.Sink());
    EXPECT_FALSE(named.m_names.Get());
    EXPECT_TRUE(notes.Said(true, "site-names.csv' cannot be opened"));
}

}  // namespace
}  // namespace qv
