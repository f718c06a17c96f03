// The stand-in client library: its wire parsing takes the host's bytes as untrusted, and one
// exchange with a host on loopback reaches the callbacks on the library's own thread.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Socket.h"
#include "sources/ccure/net/NetClient.h"
#include "sources/ccure/net/NetWire.h"

namespace qv::net {
namespace {

TEST(NetWire, SplitterBoundsLines)
{
    CWireLineSplitter splitter;
    const std::string tooLong(kMaxWireLine + 10, 'x');
    const std::string stream = "HELLO\t0\r\n" + tooLong + "\nUSER\t7\tadmin\npartial";
    // Fed in small pieces, as a socket may hand them over.
    for (std::size_t at = 0; at < stream.size(); at += 7)
        splitter.Feed(stream.data() + at, std::min<std::size_t>(7, stream.size() - at));
    std::vector<std::string> lines;
    std::string line;
    while (splitter.Next(line))
        lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"HELLO\t0", "USER\t7\tadmin"}));
    EXPECT_EQ(splitter.DroppedLines(), 1u);
    splitter.Feed("\n", 1);
    ASSERT_TRUE(splitter.Next(line));
    EXPECT_EQ(line, "partial");
}

TEST(NetWire, NumbersAndAddresses)
{
    const std::pair<const char*, bool> ints[] = {
        {"0", true}, {"-2147483648", true}, {"2147483647", true}, {"2147483648", false},    {"+1", false},
        {"", false}, {"1x", false},         {" 1", false},        {"99999999999999", false}};
    for (const auto& [text, ok] : ints) {
        SCOPED_TRACE(text);
        int32_t value = 0;
        EXPECT_EQ(ParseWireInt(text, value), ok);
    }
    uint32_t unsignedValue = 0;
    EXPECT_FALSE(ParseWireUInt("-1", unsignedValue));
    EXPECT_TRUE(ParseWireUInt("4294967295", unsignedValue));

    std::string host;
    uint16_t port = 0;
    EXPECT_TRUE(SplitHostAddress("ccure.site", host, port));
    EXPECT_EQ(port, kDefaultHostPort);
    EXPECT_TRUE(SplitHostAddress("127.0.0.1:9000", host, port));
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(port, 9000);
    for (const char* bad : {"", ":9000", "host:", "host:0", "host:65536", "host:x"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(SplitHostAddress(bad, host, port));
    }
    std::vector<std::string> fields;
    EXPECT_FALSE(SplitWireFields(std::string(kMaxWireFields, '\t'), fields));
}

// What the callbacks below saw.
std::mutex g_lock;
std::condition_variable g_changed;
std::vector<std::string> g_seen;

void Seen(std::string text)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_seen.push_back(std::move(text));
    g_changed.notify_all();
}
void OnHello(const HelloRecord* hello, const int32_t*)
{
    Seen("hello " + std::to_string(hello->nResult));
}
void OnDoor(const DoorRecord* door, int32_t)
{
    Seen("door " + std::to_string(door->nDoorId) + " " + std::string(door->pszName, door->nNameLength) + " " +
         std::to_string(door->pStatus->nState));
}
void OnPerson(const PersonRecord* person, const int32_t*)
{
    Seen("person " + std::to_string(person->nPersonId) + " " + person->pszName + " " +
         std::to_string(person->nNameLength));
}

TEST(NetWire, MalformedHostLinesReachNoCallback)
{
    CNetClient client;
    client.GetDoorObjects(&OnDoor, 0);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_seen.clear();
    }
    const std::string bytes = "DOOR\t12\t256\tMain Door\n"  // state beyond a byte
                              "DOOR\t12\t1\n"               // a field short
                              "DOOR\t-12\t1\tMain Door\n"   // negative id
                              "PERSON\t5\t-1\tname\n"       // negative length
                              "NOSUCH\t1\n"
                              "\n"
                              "DOOR\t12\t1\tMain Door\n";
    EXPECT_EQ(client.HandleHostBytes(bytes.data(), bytes.size()), 1u);
    std::lock_guard<std::mutex> guard(g_lock);
    EXPECT_EQ(g_seen, std::vector<std::string>{"door 12 Main Door 1"});
}

TEST(NetWire, ExchangeWithAHostOnLoopback)
{
    const SocketHandle listener = SocketCreateTcp();
    ASSERT_NE(listener, kNoSocket);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(SocketListen(listener, 1));
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_seen.clear();
    }
    CNetClient client;
    client.NetOpen(2, "CCDRVR", ("127.0.0.1:" + std::to_string(SocketLocalPort(listener))).c_str(), 0, 0, 0);
    client.NetSendHello(&OnHello, 1, 2001, 1021, 5, "api", 0, 1, 0, 0, 0, 0, 0);
    client.GetPersonInfo(&OnPerson, 0);
    client.Ask800PersonInfo(305, 0);

    ASSERT_EQ(SocketWaitReadable(listener, 10000), 1);
    uint32_t peer = 0;
    const SocketHandle host = SocketAccept(listener, peer);
    ASSERT_NE(host, kNoSocket);
    std::string received;
    char buffer[512];
    while (received.find("ASKPERSON") == std::string::npos) {
        ASSERT_EQ(SocketWaitReadable(host, 10000), 1);
        const long got = SocketReceiveSome(host, buffer, sizeof buffer);
        ASSERT_GT(got, 0);
        received.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(received, "HELLO\t1\t2001\t1021\t5\t0\tapi\nASKPERSON\t305\n");
    const std::string answer = "HELLO\t0\nPERSON\t305\t8\tStaff 42\n";
    ASSERT_EQ(SocketSendSome(host, answer.data(), answer.size()), static_cast<long>(answer.size()));
    {
        std::unique_lock<std::mutex> guard(g_lock);
        ASSERT_TRUE(g_changed.wait_for(guard, std::chrono::seconds(10), [] { return g_seen.size() >= 2; }));
        EXPECT_EQ(g_seen, (std::vector<std::string>{"hello 0", "person 305 Staff 42 8"}));
    }
    client.NetClose();
    client.NetEnd();
    SocketClose(host);
    SocketClose(listener);
}

}  // namespace
}  // namespace qv::net
