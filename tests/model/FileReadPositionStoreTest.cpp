// The read position in a file of its own: what a restart finds, and faults said once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "ScratchDir.h"
#include "model/FileReadPositionStore.h"

namespace qv {
namespace {

TEST(FileReadPositionStore, KeepsTheLastPositionAcrossInstancesAndNoTemporaryIsLeft)
{
    test::ScratchDir folder;
    const std::string path = folder / "position";
    EXPECT_EQ(CFileReadPositionStore(path).LoadPosition(), "") << "no file yet";
    {
        CFileReadPositionStore store(path);
        store.SavePosition("100 first");
        store.SavePosition("200 with spaces in it");
    }
    EXPECT_EQ(CFileReadPositionStore(path).LoadPosition(), "200 with spaces in it");
    EXPECT_EQ(test::ReadFile(path + ".tmp"), "");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(FileReadPositionStore, AFailingSaveIsToldOnceAndSoIsItsRecovery)
{
    test::ScratchDir folder;
    const std::string place = folder / "gone";
    std::vector<std::string> told;
    CFileReadPositionStore store(place + "/position", [&told](const std::string& text) { told.push_back(text); });
    store.SavePosition("100 a");
    store.SavePosition("200 b");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find(place), std::string::npos) << told[0];
    ASSERT_EQ(mkdir(place.c_str(), 0700), 0);
    store.SavePosition("300 c");
    store.SavePosition("400 d");
    EXPECT_EQ(told.size(), 2u);
    EXPECT_EQ(store.LoadPosition(), "400 d");
}

TEST(FileReadPositionStore, ATextTooLongToBeAPositionIsNone)
{
    test::ScratchDir folder;
    const std::string path = folder / "position";
    test::WriteFile(path, std::string(5000, '7'));
    std::vector<std::string> told;
    EXPECT_EQ(CFileReadPositionStore(path, [&told](const std::string& text) { told.push_back(text); }).LoadPosition(),
              "");
    EXPECT_EQ(told.size(), 1u);
}

}  // namespace
}  // namespace qv
