// The socket layer over real loopback connections, and the header helpers.
#include <gtest/gtest.h>

#include <thread>

#include "LoopbackClient.h"
#include "platform/Tick.h"
#include "service/HeaderHelpers.h"
#include "service/NetHelper.h"

namespace qv {
namespace {

using test::LoopbackClient;

// A connected pair: `client` on one end, `server` owning the accepted end.
class LoopbackPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(listener.Listen(0, 10));
        ASSERT_TRUE(client.Connect(listener.GetLocalPort()));
        ASSERT_TRUE(listener.WaitReadable(5000));
        uint32_t peer = 0;
        const SocketHandle accepted = SocketAccept(listener.GetSocket(), peer);
        ASSERT_NE(accepted, kNoSocket);
        EXPECT_EQ(peer, kLoopbackAddress);
        server.Attach(accepted);
    }

    // Runs `sender` on its own thread for the duration of the test body.
    void SendInBackground(std::function<void()> sender) { background = std::thread(std::move(sender)); }
    void TearDown() override
    {
        if (background.joinable())
            background.join();
    }

    CNetHelper listener;
    CNetHelper server;
    LoopbackClient client;
    std::thread background;
};

TEST_F(LoopbackPair, RequestInSmallPiecesIsReadWholeAndNothingBeyondIt)
{
    SendInBackground([this] {
        for (const char* piece : {"CONN", "ECT Quorvelline/1.0\r", "\n", "A: 1\r\n\r", "\nEXTRA"}) {
            client.Send(piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    std::string request;
    server.ReceiveUntil(request, "\r\n\r\n", 2000);
    EXPECT_EQ(request, "CONNECT Quorvelline/1.0\r\nA: 1\r\n\r\n");
    char rest[5];
    server.Receive(rest, sizeof rest, 2000);
    EXPECT_EQ(std::string(rest, sizeof rest), "EXTRA");
}

// Requests arrive with more behind them in the same segment; a read that takes whole blocks must
// still leave everything after the blank line to the next reader.
TEST_F(LoopbackPair, BytesSentAtOnceAfterTheRequestStayForTheNextReader)
{
    using namespace std::string_literals;
    client.Send("QUERYDEVICE Quorvelline/1.0\r\n\r\nDISCONNECT Quorvelline/1.0\r\n\0\r\n"
                "CONNECT Quorvelline/1.0\r\n\r\nEXTRA"s);
    for (const char* expected : {"QUERYDEVICE Quorvelline/1.0\r\n\r\n", "DISCONNECT Quorvelline/1.0\r\n\r\n",
                                 "CONNECT Quorvelline/1.0\r\n\r\n"}) {
        std::string request;
        server.ReceiveUntil(request, "\r\n\r\n", 2000);
        EXPECT_EQ(request, expected);
    }
    char rest[5];
    server.Receive(rest, sizeof rest, 2000);
    EXPECT_EQ(std::string(rest, sizeof rest), "EXTRA");
    EXPECT_FALSE(server.WaitReadable(0)) << "nothing left behind";
}

TEST_F(LoopbackPair, RequestInManyOneByteWritesIsReadWhole)
{
    std::string request = "BOOKDEVICELIST Quorvelline/1.0\r\nDeviceCount: 100\r\n";
    for (int i = 0; i < 100; ++i)
        request +=
            "DeviceName" + std::string(i < 10 ? "   " : "  ") + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    request += "\r\n";
    SendInBackground([this, request] {
        for (const char byte : request + "EXTRA")
            client.Send(std::string(1, byte));
    });
    std::string received;
    server.ReceiveUntil(received, "\r\n\r\n", 5000);
    EXPECT_EQ(received, request);
    char rest[5];
    server.Receive(rest, sizeof rest, 5000);
    EXPECT_EQ(std::string(rest, sizeof rest), "EXTRA");
}

// The bound counts every byte received, NUL bytes too: a request that ends exactly at it is read,
// one whose blank line ends a byte later is refused.
TEST_F(LoopbackPair, TheLengthBoundIsExactAndCountsNulBytes)
{
    constexpr std::size_t kBound = 16 * 1024;
    const std::string line = "CONNECT Quorvelline/1.0\r\n";
    const std::string fits = line + std::string(kBound - line.size() - 2, '\0') + "\r\n";
    client.Send(fits);
    std::string request;
    server.ReceiveUntil(request, "\r\n\r\n", 2000, kBound);
    EXPECT_EQ(request, line + "\r\n");

    client.Send(line + std::string(kBound - line.size() - 1, '\0') + "\r\n");
    request.clear();
    try {
        server.ReceiveUntil(request, "\r\n\r\n", 2000, kBound);
        ADD_FAILURE() << "a request over the bound was read";
    } catch (int32_t code) {
        EXPECT_EQ(code, kErrorRequestTooLong);
    }
}

TEST_F(LoopbackPair, NulBytesAreDropped)
{
    client.Send(std::string("A\0B\r\n\0\r\n", 8));
    std::string request;
    server.ReceiveUntil(request, "\r\n\r\n", 2000);
    EXPECT_EQ(request, "AB\r\n\r\n");
}

TEST_F(LoopbackPair, GapOverTheByteLimitThrows)
{
    client.Send("AB");
    SendInBackground([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        client.Send("\r\n\r\n");
    });
    std::string request;
    EXPECT_THROW(server.ReceiveUntil(request, "\r\n\r\n", 150), int32_t);
    EXPECT_EQ(request, "AB");
}

TEST_F(LoopbackPair, PeerClosingMidRequestThrows)
{
    client.Send("CONNECT Quorvelline/1.0\r\n");
    client.Close();
    std::string request;
    EXPECT_THROW(server.ReceiveUntil(request, "\r\n\r\n", 2000), int32_t);
}

TEST_F(LoopbackPair, SendToAClosedPeerThrowsInsteadOfRaisingASignal)
{
    client.Close();
    const std::string block(64 * 1024, 'x');
    bool threw = false;
    // The first sends may still be accepted locally; the reset arrives within a few.
    for (int i = 0; i < 200 && !threw; ++i) {
        try {
            server.SendText(block);
        } catch (int32_t) {
            threw = true;
        }
    }
    EXPECT_TRUE(threw);
}

TEST_F(LoopbackPair, PeerAddressAndSentBytes)
{
    std::string address;
    server.GetPeerAddress(address);
    EXPECT_EQ(address, "127.0.0.1");
    server.SendText("Quorvelline/1.0 200\r\n\r\n");
    EXPECT_EQ(client.Receive(23, 2000), "Quorvelline/1.0 200\r\n\r\n");

    CNetHelper empty;
    address = "old";
    empty.GetPeerAddress(address);
    EXPECT_EQ(address, "");
}

TEST_F(LoopbackPair, DetachedSocketStaysOpenAfterItsHelperIsGone)
{
    SocketHandle socket = kNoSocket;
    server.Detach(socket);
    {
        CNetHelper session;
        session.Attach(socket);
        server.SendText("reply");  // the old helper may still send after the hand-over
        session.SendText("-stream");
    }
    // The session helper owned the socket and closed it.
    bool closed = false;
    EXPECT_EQ(client.ReceiveAll(2000, &closed), "reply-stream");
    EXPECT_TRUE(closed);
}

TEST(SocketHelper, WaitReadableWaitsItsTime)
{
    CNetHelper listener;
    ASSERT_TRUE(listener.Listen(0, 10));
    const uint32_t start = GetTickCount32();
    EXPECT_FALSE(listener.WaitReadable(500));
    EXPECT_GE(GetTickCount32() - start, 450u);
    CNetHelper none;
    EXPECT_FALSE(none.WaitReadable(10));
}

TEST(SocketHelper, ListenOnAPortInUseFailsAndKeepsWhatItHeld)
{
    CNetHelper first;
    ASSERT_TRUE(first.Listen(0, 10));
    CNetHelper second;
    ASSERT_TRUE(second.Listen(0, 10));
    const uint16_t kept = second.GetLocalPort();
    EXPECT_FALSE(second.Listen(first.GetLocalPort(), 10));
    EXPECT_EQ(second.GetLocalPort(), kept);
    LoopbackClient client;
    EXPECT_TRUE(client.Connect(kept));
    EXPECT_TRUE(second.WaitReadable(2000));
    EXPECT_FALSE(second.Listen(70000, 10));
}

// The header helpers, one row per case.
struct HeaderCase {
    const char* name;
    std::string text;
    const char* header;
    bool found;
    std::string value;  // the token or line; for numbers, the number in decimal
};

void PrintTo(const HeaderCase& c, std::ostream* out)
{
    *out << c.name;
}

class HeaderToken : public ::testing::TestWithParam<HeaderCase> {};
TEST_P(HeaderToken, Reads)
{
    const HeaderCase& c = GetParam();
    std::string value = "untouched";
    EXPECT_EQ(GetHeaderToken(c.text, c.header, value), c.found);
    EXPECT_EQ(value, c.value);
}
INSTANTIATE_TEST_SUITE_P(
    Table, HeaderToken,
    ::testing::Values(
        HeaderCase{"StopsAtSemicolon", "CONNECT x\r\nSourceTypeName: Soyal;v=2 more\r\n", "SourceTypeName:", true,
                   "Soyal"},
        HeaderCase{"StopsAtSpace", "SourceTypeName:   Tyco extra\r\n", "SourceTypeName:", true, "Tyco"},
        HeaderCase{"EmptyValue", "SourceTypeName:\r\n\r\n", "SourceTypeName:", true, ""},
        HeaderCase{"AtEndOfText", "SourceTypeName: Soyal", "SourceTypeName:", true, "Soyal"},
        HeaderCase{"TabIsNotSkipped", "SourceTypeName:\tSoyal\r\n", "SourceTypeName:", true, "\tSoyal"},
        HeaderCase{"CaseSensitiveName", "sourcetypename: Soyal\r\n", "SourceTypeName:", false, "untouched"},
        HeaderCase{"FirstOccurrenceInsideAnotherValue", "X: aSourceTypeName: One\r\nSourceTypeName: Two\r\n",
                   "SourceTypeName:", true, "One"},
        HeaderCase{"DeviceEntryWithLabel", "DeviceName   0: 3-Door\r\n", "DeviceName   0:", true, "3-Door"}),
    [](const auto& info) { return std::string(info.param.name); });

class HeaderLine : public ::testing::TestWithParam<HeaderCase> {};
TEST_P(HeaderLine, Reads)
{
    const HeaderCase& c = GetParam();
    std::string value = "untouched";
    EXPECT_EQ(GetHeaderLine(c.text, c.header, value), c.found);
    EXPECT_EQ(value, c.value);
}
INSTANTIATE_TEST_SUITE_P(
    Table, HeaderLine,
    ::testing::Values(HeaderCase{"KeepsInnerAndTrailingSpaces", "DeviceName   0:  Front Door  \r\nX: y\r\n",
                                 "DeviceName   0:", true, "Front Door  "},
                      HeaderCase{"StopsAtLoneLF", "DeviceName   1: Back;Gate\nX: y", "DeviceName   1:", true,
                                 "Back;Gate"},
                      HeaderCase{"EmptyLine", "DeviceName   1:\r\n", "DeviceName   1:", true, ""},
                      HeaderCase{"Absent", "DeviceName1: Back\r\n", "DeviceName   1:", false, "untouched"}),
    [](const auto& info) { return std::string(info.param.name); });

class HeaderNumbers : public ::testing::TestWithParam<HeaderCase> {};
TEST_P(HeaderNumbers, ReadUnsignedAndSigned)
{
    const HeaderCase& c = GetParam();
    uint32_t unsignedValue = 12345;
    EXPECT_EQ(GetHeaderUInt(c.text, c.header, unsignedValue), c.found);
    int32_t signedValue = 12345;
    EXPECT_EQ(GetHeaderInt(c.text, c.header, signedValue), c.found);
    if (c.found) {
        EXPECT_EQ(std::to_string(signedValue), c.value);
    } else {
        // The value stays when the name is absent and becomes 0 when no number follows it.
        const bool nameAbsent = c.text.find(c.header) == std::string::npos;
        EXPECT_EQ(unsignedValue, nameAbsent ? 12345u : 0u);
        EXPECT_EQ(signedValue, nameAbsent ? 12345 : 0);
    }
}
INSTANTIATE_TEST_SUITE_P(
    Table, HeaderNumbers,
    ::testing::Values(HeaderCase{"Plain", "User-Session-No: 42\r\n", "User-Session-No:", true, "42"},
                      HeaderCase{"SkipsLineEndsLikeScanf", "User-Session-No:\r\n\t 7\r\n", "User-Session-No:", true,
                                 "7"},
                      HeaderCase{"StopsAtFirstNonDigit", "DeviceCount: 12abc\r\n", "DeviceCount:", true, "12"},
                      HeaderCase{"ExplicitPlus", "DeviceCount: +3\r\n", "DeviceCount:", true, "3"},
                      HeaderCase{"NameAbsent", "DeviceCount: 3\r\n", "User-Session-No:", false, ""},
                      HeaderCase{"LettersInsteadOfDigits", "User-Session-No: abc\r\n", "User-Session-No:", false, ""},
                      HeaderCase{"EmptyValueAtEnd", "User-Session-No:", "User-Session-No:", false, ""},
                      HeaderCase{"FirstOccurrenceWins", "GET User-Session-No:5 x\r\nUser-Session-No: 6\r\n",
                                 "User-Session-No:", true, "5"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HeaderNumbers, SignAndRangeFollowScanfWithoutWrapping)
{
    uint32_t u = 0;
    ASSERT_TRUE(GetHeaderUInt("N: -1\r\n", "N:", u));
    EXPECT_EQ(u, 0xFFFFFFFFu);
    ASSERT_TRUE(GetHeaderUInt("N: 4294967295\r\n", "N:", u));
    EXPECT_EQ(u, 0xFFFFFFFFu);
    ASSERT_TRUE(GetHeaderUInt("N: 99999999999999999999999\r\n", "N:", u));
    EXPECT_EQ(u, 0xFFFFFFFFu);
    int32_t i = 0;
    ASSERT_TRUE(GetHeaderInt("N: -7\r\n", "N:", i));
    EXPECT_EQ(i, -7);
    ASSERT_TRUE(GetHeaderInt("N: 2147483648\r\n", "N:", i));
    EXPECT_EQ(i, 2147483647);
    ASSERT_TRUE(GetHeaderInt("N: -99999999999\r\n", "N:", i));
    EXPECT_EQ(i, -2147483647 - 1);
    EXPECT_FALSE(GetHeaderInt("N: -\r\n", "N:", i));
}

}  // namespace
}  // namespace qv
