// Start-up shared by the executables: where the application folder is and how it is made, the
// service start with its operator messages, and the console's log notifications.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ScratchDir.h"
#include "TestModel.h"
#include "app/AppStartup.h"
#include "app/ConsoleMessageTarget.h"
#include "platform/Socket.h"
#include "platform/WindowRef.h"
#include "service/Messages.h"
#include "service/TCPSessionMgr.h"

namespace qv {
namespace {

std::string CurrentDirectory()
{
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

mode_t ModeOf(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Puts the current directory back after a test that moves it.
class AppFolderTest : public ::testing::Test {
protected:
    void TearDown() override { ASSERT_EQ(chdir(m_start.c_str()), 0); }

    const std::string m_start = CurrentDirectory();
    test::ScratchDir scratch;
};

struct FolderCase {
    const char* name;
    const char* configDir;
    const char* xdgConfigHome;
    const char* home;
    const char* expected;  // relative ones are under the current directory; null: no folder
};

void PrintTo(const FolderCase& c, std::ostream* os)
{
    *os << c.name;
}

class AppFolderLookup : public ::testing::TestWithParam<FolderCase> {};

TEST_P(AppFolderLookup, Resolves)
{
    const FolderCase& c = GetParam();
    std::string folder, error;
    const bool found = ResolveAppFolder(c.configDir, c.xdgConfigHome, c.home, folder, error);
    if (c.expected == nullptr) {
        EXPECT_FALSE(found);
        EXPECT_NE(error.find("--config-dir"), std::string::npos) << error;
        return;
    }
    ASSERT_TRUE(found) << error;
    const std::string expected = c.expected[0] == '/' ? c.expected : CurrentDirectory() + "/" + c.expected;
    EXPECT_EQ(folder, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AppFolderLookup,
    ::testing::Values(FolderCase{"ConfigDirWins", "/etc/qv", "/xdg", "/home/u", "/etc/qv"},
                      FolderCase{"RelativeConfigDirFromHere", "conf/qv", "/xdg", "/home/u", "conf/qv"},
                      FolderCase{"XdgConfigHome", "", "/xdg", "/home/u", "/xdg/quorvelline"},
                      FolderCase{"EmptyXdgMeansHome", "", "", "/home/u", "/home/u/.config/quorvelline"},
                      // A relative XDG_CONFIG_HOME is invalid and ignored, not taken from the current directory.
                      FolderCase{"RelativeXdgIgnored", "", "xdg", "/home/u", "/home/u/.config/quorvelline"},
                      FolderCase{"NoHomeAtAll", "", nullptr, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return info.param.name; });

TEST_F(AppFolderTest, CreatesPrivateFoldersWhateverTheUmaskAndEntersThem)
{
    const mode_t oldMask = umask(0);
    std::string folder = scratch / "a/b/c";
    std::string error;
    const bool entered = EnterAppFolder(folder, error);
    umask(oldMask);
    ASSERT_TRUE(entered) << error;
    EXPECT_EQ(CurrentDirectory(), folder);
    for (const char* part : {"a", "a/b", "a/b/c"})
        EXPECT_EQ(ModeOf(scratch / part), 0700u) << part;
}

TEST_F(AppFolderTest, LeavesAnExistingFolderAsItIsAndCanonicalisesThePath)
{
    ASSERT_EQ(mkdir((scratch / "shared").c_str(), 0755), 0);
    ASSERT_EQ(chmod((scratch / "shared").c_str(), 0755), 0);
    std::string folder = scratch / "shared/../shared/";
    std::string error;
    ASSERT_TRUE(EnterAppFolder(folder, error)) << error;
    EXPECT_EQ(ModeOf(scratch / "shared"), 0755u);
    EXPECT_EQ(folder, CurrentDirectory());
    EXPECT_EQ(folder.find(".."), std::string::npos) << folder;
}

TEST_F(AppFolderTest, FileInTheWayIsNamedAndNothingMoves)
{
    std::FILE* file = std::fopen((scratch / "taken").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    std::string folder = scratch / "taken/qv";
    std::string error;
    EXPECT_FALSE(EnterAppFolder(folder, error));
    EXPECT_NE(error.find("'" + scratch / "taken" + "' is not a folder"), std::string::npos) << error;
    EXPECT_EQ(CurrentDirectory(), m_start);
}

// A listening socket on 127.0.0.1 that holds a port the system picked.
class PortHolder {
public:
    PortHolder()
    {
        m_socket = SocketCreateTcp();
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(m_socket, 1) == 0)
            port = SocketLocalPort(m_socket);
    }
    ~PortHolder() { SocketClose(m_socket); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    uint16_t port = 0;

private:
    SocketHandle m_socket = kNoSocket;
};

struct StartCase {
    const char* name;
    int32_t port;  // -1: a port another socket listens on
    int32_t limit;
    const char* says;  // null: the operator's message for that port
};

void PrintTo(const StartCase& c, std::ostream* os)
{
    *os << c.name;
}

class ServiceStartRefused : public ::testing::TestWithParam<StartCase> {};

TEST_P(ServiceStartRefused, SaysWhyAndKeepsTheValues)
{
    const StartCase& c = GetParam();
    PortHolder holder;
    ASSERT_NE(holder.port, 0);
    const int32_t port = c.port == -1 ? holder.port : c.port;
    CTCPSessionMgr service(std::make_unique<test::TestModel>());
    std::string error;
    EXPECT_FALSE(StartServiceWith(service, port, c.limit, error));
    EXPECT_FALSE(service.IsRunning());
    const std::string expected = c.says != nullptr ? c.says
                                                   : "Can't start Service. Please check if other application "
                                                     "occupied port " +
                                                         std::to_string(port) + ".";
    if (c.says != nullptr) {
        EXPECT_NE(error.find(expected), std::string::npos) << error;
    } else {
        EXPECT_EQ(error, expected);
    }
    EXPECT_EQ(service.GetPort(), port);
    EXPECT_EQ(service.m_nMaxConnection.load(), c.limit);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ServiceStartRefused,
    ::testing::Values(StartCase{"PortTaken", -1, 16, nullptr},
                      // The limit is checked first: on a taken port, the port message would mislead.
                      StartCase{"LimitZero", -1, 0, "connection limit must be at least 1"},
                      StartCase{"LimitNegative", 5190, -4, "connection limit must be at least 1"},
                      StartCase{"PortZero", 0, 16, "port must be a number from 1 to 65535"},
                      StartCase{"PortTooLarge", 65536, 16, "port must be a number from 1 to 65535"}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });

struct LineCase {
    const char* name;
    uint32_t message;
    const char* text;
    intptr_t lParam;
    const char* line;
};

void PrintTo(const LineCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConsoleLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(ConsoleLines, PostedTextBecomesOneLogEntry)
{
    const LineCase& c = GetParam();
    CConsoleMessageTarget target;
    CWindowRef window;
    window.Set(&target);
    ASSERT_TRUE(window.PostText(c.message, c.text, c.lParam));
    std::string out;
    target.TakeLines(out);
    EXPECT_EQ(out, c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ConsoleLines,
    ::testing::Values(LineCase{"ReadFromSource", WM_CALLBACK_DATA, "09:15:42<Start>\nx\n<End>", 0,
                               "09:15:42<Start>\nx\n<End>\n"},
                      LineCase{"SentToSession", WM_DATA_SENT, "<Start>\nx\n<End>\r\n", 42,
                               "sent to session 42:\n<Start>\nx\n<End>\n"},
                      // Session numbers use all 32 bits; one above 2^31 must not print negative.
                      LineCase{"SessionNumberAbove2To31", WM_DATA_SENT, "b\r\n", static_cast<intptr_t>(4000000000u),
                               "sent to session 4000000000:\nb\n"},
                      LineCase{"NoSubscriber", WM_DATA_SENT, "b\r\n", 0, "not sent, no subscriber:\nb\n"}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

TEST(ConsoleTarget, PastTheBoundDropsCountsOnceAndStartsCountingAfresh)
{
    CConsoleMessageTarget target(3);
    CWindowRef window;
    window.Set(&target);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(window.PostText(WM_CALLBACK_DATA, "line " + std::to_string(i), 0), i < 3) << i;
    std::string out;
    target.TakeLines(out);
    EXPECT_EQ(out, "line 0\nline 1\nline 2\n2 log lines dropped: the output did not keep up\n");

    ASSERT_TRUE(window.PostText(WM_CALLBACK_DATA, "again", 0));
    out.clear();
    target.TakeLines(out);
    EXPECT_EQ(out, "again\n");
}

TEST(ConsoleTarget, RefusesMessagesWithoutALogText)
{
    CConsoleMessageTarget target;
    EXPECT_FALSE(target.Post(WM_SESSION_OPENED, 7, 0));
    EXPECT_FALSE(target.Post(WM_DATA_SENT, 0, 1));
    std::string out;
    target.TakeLines(out);
    EXPECT_EQ(out, "");
}

bool Readable(int fd, int milliseconds)
{
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, milliseconds) == 1;
}

// Posters on several threads against a reader that sleeps on the wake handle, as the bridge's
// main thread does: a lost wake-up would leave lines waiting until the deadline.
TEST(ConsoleTarget, WakeHandleNeverMissesAPost)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    CConsoleMessageTarget target(kThreads * kPerThread);
    ASSERT_GE(target.GetWakeHandle(), 0);
    EXPECT_FALSE(Readable(target.GetWakeHandle(), 0));
    CWindowRef window;
    window.Set(&target);

    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&window] {
            for (int i = 0; i < kPerThread; ++i) {
                window.PostText(WM_CALLBACK_DATA, "x", 0);
                if (i % 64 == 0)
                    std::this_thread::yield();
            }
        });
    }
    std::size_t lines = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lines < kThreads * kPerThread && std::chrono::steady_clock::now() < deadline) {
        if (!Readable(target.GetWakeHandle(), 100))
            continue;
        std::string out;
        target.TakeLines(out);
        lines += static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
    }
    for (std::thread& poster : posters)
        poster.join();
    EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_FALSE(Readable(target.GetWakeHandle(), 0));
}

}  // namespace
}  // namespace qv
