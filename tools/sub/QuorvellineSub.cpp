// quorvelline-sub: a command-line client of the metadata service. It subscribes and copies the
// stream to standard output, books devices, queries the service and ends sessions.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app/CommandLine.h"
#include "app/OptionTable.h"
#include "platform/Socket.h"
#include "service/HeaderHelpers.h"
#include "service/SocketHelper.h"

namespace qv {
namespace {

constexpr const char* kProgram = "quorvelline-sub";
constexpr const char* kVersion = "Quorvelline/1.0";
// The service closes, without a word, a request that grows past this; a booking that long would
// look exactly like a successful one, so it is refused here instead.
constexpr std::size_t kMaxRequestBytes = 16 * 1024;

// Scripts tell the outcomes apart by these; the --help text lists them and must stay in step.
enum ExitCode : int {
    kExitOk = 0,
    kExitUsage = 2,
    kExitRefused = 3,
    kExitUnreachable = 4,
    kExitNoReply = 5,
    kExitReplyTimeout = 6,
    kExitBadReply = 7,
    kExitStreamEnded = 8,
    kExitOutputFailed = 9,
    kExitResumeFile = 10,
    kExitTls = 11,
    kExitBadRequest = 40,
    kExitVersionRefused = 41,
    kExitLimitReached = 42,
    kExitNoSuchSession = 43,
    kExitSourceTypeDiffers = 44,
};

// Where the options' help lines start in --help.
constexpr std::size_t kHelpColumn = 20;

constexpr const char* kHelpHead = R"(Usage: quorvelline-sub [options]

Subscribes to a Quorvelline metadata service and copies the stream of metadata
blocks to standard output, byte for byte, as the blocks arrive. The session
number is written to standard error as "session N".

With --resume FILE it picks up where its last run stopped, from the service's
journal: it asks for every record after the number in FILE, then the live
stream, and after each block written to standard output it records the
block's number in FILE. Run it again after any end (a kill included) and the
output goes on without a gap and without a repeat. Standard output gets the
same bytes as a plain subscription: the numbers the service puts before each
block are taken out (--show-sequence keeps them).

Options:
)";

constexpr const char* kHelpTail = R"(
--devices and --names exclude each other; --query and --disconnect are used
alone (with --host, --port, --timeout and the TLS options).

TLS: with --tls the service's certificate must be signed by the --ca FILE (or
an authority the system trusts) and name the host (--host, or --server-name
when it differs); --cert and --key show a client certificate when the
service asks for one.

Blocks: a block ends with CR LF. A block that begins with "<Start>" ends only
at the CR LF that directly follows "<End>", so a line break that is part of a
source's text is not taken for the end of a block. Both source formats break
their lines with LF alone.

The stream connection is never shut down for writing: the service takes that
for the end of the subscription.

Resume: FILE holds the number of the last block written; when standard output
is a regular file, also where that file ended then. A FILE that is missing or
empty starts from the live stream on, as a plain subscription does: a first
run is not flooded with everything the service's journal keeps (write 0 into
FILE for that). Until the first block is recorded, a run that ends starts
from the live stream again. With --resume only whole blocks are written, and
--devices or --names travel in the subscription itself, so that the records
after FILE's number are already chosen by them. Written into a regular file,
blocks written by a run that was killed before it recorded them are taken
back at the next start (bytes past the recorded end of the same file), so
nothing is there twice; into a pipe, the blocks of that last write may come
a second time. When the service no longer keeps some of the records asked
for, it says so and standard error gets "resume gap F-L: ..."; the stream
goes on after the gap.

Exit status:
   0  done: K blocks copied, the query answered, the session ended
   2  bad command line
   3  connection refused: nothing listens at the host and port
   4  the service cannot be reached (unknown host, unreachable, no answer to
      the connection attempt within the time-out)
   5  the service closed the connection without a complete reply
   6  no complete reply within the time-out
   7  the reply is not one this program understands
   8  the stream ended: the service closed the subscription (DISCONNECT, the
      operator, a stop of the service) or the connection broke; with
      --count, before K blocks arrived
   9  standard output could not be written
  10  the --resume file cannot be read, holds no block number, or cannot be
      written
  11  --tls: the files cannot be used, or the handshake failed (the service's
      certificate is not trusted or does not name the host)
  40  status 400: the service refused the request as malformed
  41  status 401: the service refused the protocol version
  42  status 402: the service's connection limit is reached
  43  status 403: no such session
  44  status 404: the service's source type differs from the one asked for
)";

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 5190;
    std::string sourceType = "Soyal";
    std::string classes;  // the "Event-Classes:" value; empty: every class
    bool bookNumbers = false;
    std::vector<uint32_t> numbers;
    bool bookNames = false;
    std::vector<std::string> names;
    uint64_t count = 0;  // 0: no limit
    uint32_t timeoutSeconds = 10;
    bool query = false;
    bool disconnect = false;
    uint32_t disconnectNumber = 0;
    std::string resumeFile;  // empty: no resume
    bool showSequence = false;
    bool tls = false;
    std::string ca;
    std::string cert;
    std::string key;
    std::string serverName;  // empty: the host
};

// Whether the service is asked for sequence numbers (and takes the booking in the CONNECT).
bool Sequenced(const Options& options)
{
    return !options.resumeFile.empty() || options.showSequence;
}

std::vector<std::string> SplitCommas(const std::string& text)
{
    std::vector<std::string> parts;
    if (text.empty())
        return parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            return parts;
        start = comma + 1;
    }
}

// The booking's header lines, as BOOKDEVICELIST and a numbered CONNECT carry them.
std::string BookingHeaders(const Options& options)
{
    std::string request;
    const std::size_t count = options.bookNames ? options.names.size() : options.numbers.size();
    request += "DeviceCount: " + std::to_string(count) + "\r\n";
    if (options.bookNames)
        request += "IsDeviceNameOnly: 1\r\n";
    for (std::size_t i = 0; i < count; ++i) {
        char name[48];
        std::snprintf(name, sizeof name, "DeviceName%4zu: ", i);
        request += name;
        request += options.bookNames ? options.names[i] : std::to_string(options.numbers[i]);
        request += "\r\n";
    }
    return request;
}

std::string BookingRequest(const Options& options, uint32_t session)
{
    return std::string("BOOKDEVICELIST ") + kVersion + "\r\nUser-Session-No: " + std::to_string(session) + "\r\n" +
           BookingHeaders(options) + "\r\n";
}

// `resumeAfter` null: from the live stream on.
std::string ConnectRequest(const Options& options, const uint64_t* resumeAfter)
{
    std::string request = std::string("CONNECT ") + kVersion + "\r\nSourceTypeName: " + options.sourceType + "\r\n";
    if (!options.classes.empty())
        request += "Event-Classes: " + options.classes + "\r\n";
    if (Sequenced(options)) {
        request += resumeAfter != nullptr ? "Resume-After: " + std::to_string(*resumeAfter) + "\r\n"
                                          : std::string("Sequence-Numbers: 1\r\n");
        if (options.bookNumbers || options.bookNames)
            request += BookingHeaders(options);
    }
    return request + "\r\n";
}

// The options, with what they say in --help. `help` is set by --help, which ends the reading;
// `subscribing` by the options that belong to a subscription.
void AddOptions(COptionTable& table, Options& options, bool& help, bool& subscribing)
{
    table.AddText({"--host"}, "H", "service address, IPv4 or host name (default 127.0.0.1)", options.host,
                  "--host needs a value");
    table.AddValue({"--port"}, "N", "service port (default 5190)", [&options](const std::string& value) -> std::string {
        uint64_t number = 0;
        if (!ParseDecimal(value, 65535, number) || number == 0)
            return "--port takes a number from 1 to 65535, not '" + value + "'";
        options.port = static_cast<uint16_t>(number);
        return {};
    });
    table.AddValue({"--source-type"}, "T",
                   "source type the service must have (default Soyal); compared\n"
                   "byte for byte, case included",
                   [&options, &subscribing](const std::string& value) -> std::string {
                       // The service reads the value as one token: a space, CR, LF or ';' would end it early.
                       if (value.find_first_of(" \r\n;") != std::string::npos)
                           return "--source-type cannot contain a space, a line break or ';'";
                       options.sourceType = value;
                       subscribing = true;
                       return {};
                   });
    table.AddValue({"--devices"}, "3,7",
                   "after subscribing, receive only these device numbers; an\n"
                   "empty list (\"\") means every device again",
                   [&options, &subscribing](const std::string& value) -> std::string {
                       options.bookNumbers = true;
                       options.numbers.clear();
                       for (const std::string& part : SplitCommas(value)) {
                           uint64_t number = 0;
                           if (!ParseDecimal(part, 0xFFFFFFFFu, number))
                               return "--devices takes device numbers separated by commas, not '" + value + "'";
                           options.numbers.push_back(static_cast<uint32_t>(number));
                       }
                       subscribing = true;
                       return {};
                   });
    table.AddValue({"--names"}, "\"A,B\"",
                   "after subscribing, receive only devices with these names,\n"
                   "taken exactly as written between the commas: case and\n"
                   "trailing spaces count, a name cannot start with a space or\n"
                   "contain a comma; an empty list (\"\") stops every record",
                   [&options, &subscribing](const std::string& value) -> std::string {
                       options.bookNames = true;
                       options.names = SplitCommas(value);
                       for (const std::string& name : options.names) {
                           if (name.find_first_of("\r\n") != std::string::npos)
                               return "a device name cannot contain a line break";
                           // The service skips the spaces in front of a name, so " B" would book "B".
                           if (!name.empty() && name[0] == ' ')
                               return "a device name cannot start with a space ('" + name + "')";
                       }
                       subscribing = true;
                       return {};
                   });
    table.AddValue({"--classes"}, "alarm,denied",
                   "receive only events of these classes (granted, denied,\n"
                   "alarm, door, input, controller, other), besides the devices",
                   [&options, &subscribing](const std::string& value) -> std::string {
                       uint32_t mask = 0;
                       if (!ParseEventClassList(value, mask))
                           return "--classes takes class names separated by commas (granted, denied, alarm, door, "
                                  "input, controller, other), not '" +
                                  value + "'";
                       options.classes = value;
                       subscribing = true;
                       return {};
                   });
    table.AddValue({"--count"}, "K",
                   "exit after K blocks (K >= 1); nothing after the K-th block\n"
                   "is written",
                   [&options, &subscribing](const std::string& value) -> std::string {
                       uint64_t number = 0;
                       if (!ParseDecimal(value, UINT64_MAX, number) || number == 0)
                           return "--count takes a number of blocks of at least 1, not '" + value + "'";
                       options.count = number;
                       subscribing = true;
                       return {};
                   });
    table.AddValue({"--timeout"}, "S",
                   "seconds to wait for the connection and for each reply\n"
                   "(default 10); the stream itself is waited for without limit",
                   [&options](const std::string& value) -> std::string {
                       uint64_t number = 0;
                       if (!ParseDecimal(value, 86400, number) || number == 0)
                           return "--timeout takes a number of seconds from 1 to 86400, not '" + value + "'";
                       options.timeoutSeconds = static_cast<uint32_t>(number);
                       return {};
                   });
    table.AddText({"--resume"}, "FILE",
                  "carry on after the last block recorded in FILE, and\n"
                  "record each block's number there once it is written\n"
                  "(see above); without FILE, or with FILE empty, from\n"
                  "the live stream on; FILE holding 0 asks for all the\n"
                  "service keeps",
                  options.resumeFile, "--resume needs a file");
    table.AddFlag({"--show-sequence"},
                  "keep the line \"Sequence-No: N\" that the service puts\n"
                  "before each block when it numbers them",
                  [&options, &subscribing] {
                      options.showSequence = true;
                      subscribing = true;
                  });
    table.AddFlag({"--query"}, "ask for the device description and print the reply",
                  [&options] { options.query = true; });
    table.AddValue({"--disconnect"}, "N", "end the session with number N",
                   [&options](const std::string& value) -> std::string {
                       uint64_t number = 0;
                       if (!ParseDecimal(value, 0xFFFFFFFFu, number))
                           return "--disconnect takes a session number, not '" + value + "'";
                       options.disconnect = true;
                       options.disconnectNumber = static_cast<uint32_t>(number);
                       return {};
                   });
    table.AddFlag({"--tls"}, "connect over TLS, verifying the service", [&options] { options.tls = true; });
    table.AddText({"--ca"}, "FILE", "TLS: the CA that signed the service's certificate", options.ca,
                  "--ca needs a file");
    table.AddText({"--cert"}, "FILE", "TLS: the client certificate to show (with --key)", options.cert,
                  "--cert needs a file");
    table.AddText({"--key"}, "FILE", "TLS: the client certificate's private key", options.key, "--key needs a file");
    table.AddText({"--server-name"}, "NAME", "TLS: the name the service's certificate must carry", options.serverName,
                  "--server-name needs a name");
    table.AddFlag(
        {"--help", "-h"}, "show this text", [&help] { help = true; }, true);
}

// What the options ask for together. 0 when usable, else the exit code (the message is
// already written).
int CheckOptions(const Options& options, bool subscribing)
{
    if (options.query && options.disconnect)
        return UsageError("--query and --disconnect exclude each other");
    if ((options.query || options.disconnect) && (subscribing || !options.resumeFile.empty()))
        return UsageError(
            "--source-type, --devices, --names, --count, --resume and --show-sequence belong to a subscription, "
            "not to " +
            std::string(options.query ? "--query" : "--disconnect"));
    if (!options.tls &&
        (!options.ca.empty() || !options.cert.empty() || !options.key.empty() || !options.serverName.empty()))
        return UsageError("--ca, --cert, --key and --server-name need --tls");
    if (options.cert.empty() != options.key.empty())
        return UsageError("--cert and --key go together");
    if (options.bookNumbers && options.bookNames)
        return UsageError("--devices and --names exclude each other");
    if (options.bookNumbers || options.bookNames) {
        const uint64_t largest = UINT64_MAX;
        const std::size_t longest =
            Sequenced(options) ? ConnectRequest(options, &largest).size() : BookingRequest(options, 0xFFFFFFFFu).size();
        if (longest > kMaxRequestBytes)
            return UsageError("the booking would take up to " + std::to_string(longest) +
                              " bytes; the service reads at most " + std::to_string(kMaxRequestBytes));
    }
    return 0;
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, 0 once it has passed.
int MillisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left > 0x7FFFFFFF ? 0x7FFFFFFF : left);
}

// One connection to the service. `error` holds the message of the last failure.
class CServiceConnection {
public:
    // Resolves and connects within the time-out: 0, or kExitRefused / kExitUnreachable.
    int Open(const Options& options)
    {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int resolved = getaddrinfo(options.host.c_str(), nullptr, &hints, &found);
        if (resolved != 0 || found == nullptr) {
            error = "cannot find host '" + options.host + "': " + gai_strerror(resolved);
            return kExitUnreachable;
        }
        const uint32_t address = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
        freeaddrinfo(found);
        const std::string where = options.host + ":" + std::to_string(options.port);

        const SocketHandle socket = SocketCreateTcp();
        if (socket == kNoSocket) {
            error = std::string("cannot create a socket: ") + std::strerror(errno);
            return kExitUnreachable;
        }
        m_socket.Attach(socket);
        int code = 0;
        const ConnectOutcome outcome =
            SocketConnectWithin(socket, address, options.port, options.timeoutSeconds * 1000, code);
        if (outcome == ConnectOutcome::kTimedOut) {
            error = "no answer from " + where + " within " + std::to_string(options.timeoutSeconds) + " s";
            return kExitUnreachable;
        }
        if (code == ECONNREFUSED) {
            error = "connection refused by " + where + ": is the service running on that port?";
            return kExitRefused;
        }
        if (code != 0) {
            error = "cannot connect to " + where + ": " + std::strerror(code);
            return kExitUnreachable;
        }
        return options.tls ? StartTls(options, where) : 0;
    }

    // The handshake, within the time-out; 0, or kExitTls / kExitReplyTimeout.
    int StartTls(const Options& options, const std::string& where)
    {
        TlsClientSettings settings{options.ca, options.cert, options.key,
                                   options.serverName.empty() ? options.host : options.serverName};
        std::unique_ptr<ITlsChannel> channel = CreateTlsClient(m_socket.GetSocket(), settings, error);
        if (!channel)
            return kExitTls;
        ITlsChannel& tls = *channel;
        m_socket.AttachTls(std::move(channel));
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(options.timeoutSeconds);
        for (;;) {
            const TlsIo step = tls.Handshake();
            if (step == TlsIo::kDone)
                return 0;
            if (step != TlsIo::kWantRead && step != TlsIo::kWantWrite) {
                error = "the TLS handshake with " + where + " failed: " + tls.FailureText();
                return kExitTls;
            }
            const int left = MillisecondsLeft(deadline);
            const bool ready =
                step == TlsIo::kWantRead
                    ? SocketWaitReadable(m_socket.GetSocket(), static_cast<uint32_t>(left)) == 1
                    : SocketWaitStream(m_socket.GetSocket(), -1, true, static_cast<uint32_t>(left)).writable;
            if (!ready && MillisecondsLeft(deadline) == 0) {
                error = "no TLS handshake with " + where + " within " + std::to_string(options.timeoutSeconds) + " s";
                return kExitReplyTimeout;
            }
        }
    }

    // False when the service has gone; it would have closed without a reply.
    bool Send(const std::string& bytes)
    {
        if (m_socket.GetTls() != nullptr) {
            try {
                m_socket.Send(bytes.data(), bytes.size());
                return true;
            } catch (int32_t code) {
                error = std::string("the service closed the connection before the request was sent: ") +
                        std::strerror(code);
                return false;
            }
        }
        std::size_t done = 0;
        while (done < bytes.size()) {
            const long sent = SocketSendSome(m_socket.GetSocket(), bytes.data() + done, bytes.size() - done);
            if (sent <= 0) {
                error = std::string("the service closed the connection before the request was sent: ") +
                        std::strerror(errno);
                return false;
            }
            done += static_cast<std::size_t>(sent);
        }
        return true;
    }

    enum class ReadEnd { kComplete, kClosed, kTimedOut };

    // Reads until `text` holds the empty line that ends a reply (or, with `untilClose`, until the
    // service closes), for at most `seconds` in all. A reset counts as a close.
    ReadEnd ReadReply(std::string& text, bool untilClose, uint32_t seconds)
    {
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
        char buffer[4096];
        for (;;) {
            if (!untilClose && text.find("\r\n\r\n") != std::string::npos)
                return ReadEnd::kComplete;
            const int left = MillisecondsLeft(deadline);
            if (left == 0 || !m_socket.WaitReadable(static_cast<uint32_t>(left)))
                return ReadEnd::kTimedOut;
            const long got = m_socket.ReceiveSome(buffer, sizeof buffer);
            if (got == kNothingYet)
                continue;
            if (got <= 0)
                return ReadEnd::kClosed;
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }

    // Blocks without limit: >0 bytes, 0 closed, -1 failed (errno set).
    long ReadSome(char* buffer, std::size_t capacity)
    {
        for (;;) {
            const long got = m_socket.ReceiveSome(buffer, capacity);
            if (got != kNothingYet)
                return got;
            m_socket.WaitReadable(0xFFFFFFFFu);
        }
    }

    std::string error;

private:
    CSocketHelper m_socket;
};

// The outcome of a status line: kExitOk for 200, the status's exit code, or kExitBadReply.
int StatusExit(const std::string& reply, std::string& message)
{
    const std::size_t lineEnd = reply.find("\r\n");
    const std::string line = reply.substr(0, lineEnd);
    char version[32] = "";
    int status = 0;
    if (std::sscanf(line.c_str(), "%31s %d", version, &status) != 2 || std::string(version) != kVersion) {
        message = "the reply is not understood: '" + line + "'";
        return kExitBadReply;
    }
    switch (status) {
    case 200:
        return kExitOk;
    case 400:
        message = "the service refused the request as malformed (400)";
        return kExitBadRequest;
    case 401:
        message = "the service refused the protocol version " + std::string(kVersion) + " (401)";
        return kExitVersionRefused;
    case 402:
        message = "the service has reached its connection limit (402)";
        return kExitLimitReached;
    case 403:
        message = "the service has no such session (403)";
        return kExitNoSuchSession;
    case 404:
        message = "the service's source type is not the one asked for (404)";
        return kExitSourceTypeDiffers;
    default:
        message = "the reply carries an unknown status: '" + line + "'";
        return kExitBadReply;
    }
}

// Sends one request and waits for its reply; 0 with the reply in `reply`, else the exit code
// (the message is already written).
int Exchange(CServiceConnection& connection, const Options& options, const std::string& request, bool untilClose,
             std::string& reply)
{
    if (!connection.Send(request))
        return Fail(kExitNoReply, connection.error);
    const CServiceConnection::ReadEnd end = connection.ReadReply(reply, untilClose, options.timeoutSeconds);
    const bool whole = reply.find("\r\n\r\n") != std::string::npos;
    if (end == CServiceConnection::ReadEnd::kTimedOut && !whole)
        return Fail(kExitReplyTimeout, "no complete reply within " + std::to_string(options.timeoutSeconds) + " s");
    if (!whole)
        return Fail(kExitNoReply, reply.empty() ? "the service closed the connection without a reply"
                                                : "the service closed the connection in the middle of its reply");
    std::string message;
    const int code = StatusExit(reply, message);
    return code == kExitOk ? 0 : Fail(code, message);
}

// Writes all bytes to standard output at once: a reader sees each block as soon as it arrived.
bool WriteOut(const char* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = write(STDOUT_FILENO, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

// Finds the ends of blocks in the stream, a byte at a time, keeping only a few bytes of state.
class CBlockCounter {
public:
    // True when `c` ends a block.
    bool Push(char c)
    {
        if (m_length < sizeof m_head)
            m_head[m_length] = c;
        ++m_length;
        std::memmove(m_tail, m_tail + 1, sizeof m_tail - 1);
        m_tail[sizeof m_tail - 1] = c;
        if (c != '\n' || m_length < 2 || m_tail[sizeof m_tail - 2] != '\r')
            return false;
        const bool framed = m_length >= sizeof m_head && std::memcmp(m_head, "<Start>", sizeof m_head) == 0;
        if (framed &&
            (m_length < sizeof m_head + sizeof m_tail || std::memcmp(m_tail, "<End>\r\n", sizeof m_tail) != 0))
            return false;
        m_length = 0;
        return true;
    }

private:
    char m_head[7] = {};  // the first bytes of the current block: is it framed by <Start> … <End>?
    char m_tail[7] = {};  // the last bytes seen
    uint64_t m_length = 0;
};

// Copies the stream to standard output; `pending` holds bytes that came with the reply.
int CopyStream(CServiceConnection& connection, const Options& options, std::string pending)
{
    CBlockCounter counter;
    uint64_t blocks = 0;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const char* data = pending.data();
        std::size_t length = pending.size();
        if (length == 0) {
            const long got = connection.ReadSome(buffer.data(), buffer.size());
            if (got <= 0) {
                const std::string how = got == 0 ? "closed" : std::string("broke off (") + std::strerror(errno) + ")";
                return Fail(kExitStreamEnded, "the service " + how + " the stream after " + std::to_string(blocks) +
                                                  (blocks == 1 ? " block" : " blocks"));
            }
            data = buffer.data();
            length = static_cast<std::size_t>(got);
        }
        std::size_t take = length;
        bool done = false;
        for (std::size_t i = 0; i < length && !done; ++i) {
            if (counter.Push(data[i]) && ++blocks == options.count) {
                take = i + 1;
                done = true;
            }
        }
        if (!WriteOut(data, take))
            return Fail(kExitOutputFailed, std::string("cannot write to standard output: ") + std::strerror(errno));
        pending.clear();
        if (done)
            return kExitOk;
    }
}

// A numbered stream puts "Sequence-No: N" CR LF before each block; a longer line is no such line.
constexpr std::size_t kMaxNumberLine = 64;
// A block is held until it is whole, so that only whole blocks are written; one that grows past
// this is not a block of any source.
constexpr std::size_t kMaxHeldBlock = 4 * 1024 * 1024;
constexpr const char* kNumberPrefix = "Sequence-No: ";

// What the resume file says: the number of the last block written, and where standard output
// stood right after it when that is a regular file.
struct ResumeState {
    bool haveNumber = false;
    uint64_t number = 0;
    bool haveOutput = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
};

std::string Trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// 0 with `state` filled (no number when the file is missing or blank), else kExitResumeFile
// with the message written. Content that is no number stops the run: guessing "from now" would
// skip records without a word.
int ReadResumeFile(const std::string& path, ResumeState& state)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return 0;
        return Fail(kExitResumeFile, "cannot read the resume file '" + path + "': " + std::strerror(errno));
    }
    std::string text(4097, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    text.resize(got);
    text = Trimmed(text);
    if (text.empty())
        return 0;
    const std::size_t lineEnd = text.find('\n');
    const std::string first = Trimmed(text.substr(0, lineEnd));
    if (got > 4096 || !ParseDecimal(first, UINT64_MAX, state.number))
        return Fail(kExitResumeFile, "the resume file '" + path + "' holds no block number ('" + first.substr(0, 40) +
                                         "'); write the number to carry on after, 0 for all the service keeps, or "
                                         "empty it to start from the live stream");
    state.haveNumber = true;
    if (lineEnd == std::string::npos)
        return 0;
    char device[24] = "", inode[24] = "", size[24] = "";
    const std::string second = Trimmed(text.substr(lineEnd + 1));
    char tail = 0;
    if (std::sscanf(second.c_str(), "output %23s %23s %23s %c", device, inode, size, &tail) != 3 ||
        !ParseDecimal(device, UINT64_MAX, state.device) || !ParseDecimal(inode, UINT64_MAX, state.inode) ||
        !ParseDecimal(size, UINT64_MAX, state.size))
        return Fail(kExitResumeFile,
                    "the resume file '" + path + "' holds more than a block number ('" + second.substr(0, 40) + "')");
    state.haveOutput = true;
    return 0;
}

// Under a temporary name, flushed to the disk, then renamed over the file: a kill leaves the old
// number or the new one. The flush is what keeps a power cut from leaving an empty file, which
// would read as "from the live stream on" and skip records; it costs one flush per read from the
// service, not one per block, since all whole blocks of a read are written at once.
bool WriteResumeFile(const std::string& path, const ResumeState& state, std::string& error)
{
    std::string text = std::to_string(state.number) + "\n";
    if (state.haveOutput)
        text += "output " + std::to_string(state.device) + " " + std::to_string(state.inode) + " " +
                std::to_string(state.size) + "\n";
    const std::string temporary = path + ".tmp";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot create '" + temporary + "': " + std::strerror(errno);
        return false;
    }
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    if (!written)
        error = "cannot write '" + temporary + "': " + std::strerror(errno);
    if (close(fd) != 0 && written) {
        error = "cannot write '" + temporary + "': " + std::strerror(errno);
        written = false;
    }
    if (written && std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot replace '" + path + "': " + std::strerror(errno);
        written = false;
    }
    if (!written)
        unlink(temporary.c_str());
    return written;
}

// Where standard output stands when it is a regular file; false for a pipe or a terminal.
bool OutputFile(ResumeState& state)
{
    struct stat info {};
    if (fstat(STDOUT_FILENO, &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    state.device = static_cast<uint64_t>(info.st_dev);
    state.inode = static_cast<uint64_t>(info.st_ino);
    state.size = static_cast<uint64_t>(info.st_size);
    return true;
}

// A run killed after writing blocks but before recording their number leaves them in the
// output, and they come again now. In the same regular file as then, what stands past the
// recorded end is taken back; a pipe cannot take anything back, so there the blocks of that one
// write may come twice.
int TakeBackUnrecorded(const ResumeState& recorded)
{
    ResumeState now;
    if (!recorded.haveOutput || !OutputFile(now) || now.device != recorded.device || now.inode != recorded.inode ||
        now.size <= recorded.size)
        return 0;
    if (ftruncate(STDOUT_FILENO, static_cast<off_t>(recorded.size)) != 0)
        return Fail(kExitOutputFailed,
                    std::string("cannot take back what was written after the last recorded block: ") +
                        std::strerror(errno));
    lseek(STDOUT_FILENO, 0, SEEK_END);
    std::fprintf(stderr, "took back %llu bytes written after block %llu without being recorded\n",
                 static_cast<unsigned long long>(now.size - recorded.size),
                 static_cast<unsigned long long>(recorded.number));
    return 0;
}

// Copies a numbered stream: each block's "Sequence-No: N" line is taken out (kept with
// --show-sequence), only whole blocks are written, and after each write the last block's number
// is recorded in the resume file (with --resume). `pending` holds bytes that came with the reply.
int CopyNumberedStream(CServiceConnection& connection, const Options& options, std::string pending)
{
    CBlockCounter counter;
    uint64_t blocks = 0;
    std::string line;  // the number line being read, while between blocks
    bool inBlock = false;
    uint64_t number = 0;
    std::string block;  // the block being read, with its number line when shown
    std::string whole;  // whole blocks to write
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const char* data = pending.data();
        std::size_t length = pending.size();
        if (length == 0) {
            const long got = connection.ReadSome(buffer.data(), buffer.size());
            if (got <= 0) {
                const std::string how = got == 0 ? "closed" : std::string("broke off (") + std::strerror(errno) + ")";
                return Fail(kExitStreamEnded, "the service " + how + " the stream after " + std::to_string(blocks) +
                                                  (blocks == 1 ? " block" : " blocks"));
            }
            data = buffer.data();
            length = static_cast<std::size_t>(got);
        }
        bool done = false;
        bool wrote = false;
        uint64_t last = 0;
        for (std::size_t i = 0; i < length && !done; ++i) {
            const char c = data[i];
            if (!inBlock) {
                line += c;
                if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) {
                    const std::size_t prefix = std::strlen(kNumberPrefix);
                    if (line.compare(0, prefix, kNumberPrefix) != 0 ||
                        !ParseDecimal(line.substr(prefix, line.size() - prefix - 2), UINT64_MAX, number))
                        return Fail(kExitBadReply,
                                    "a block came without its sequence number: '" + Trimmed(line).substr(0, 60) + "'");
                    if (options.showSequence)
                        block = line;
                    line.clear();
                    inBlock = true;
                } else if (line.size() > kMaxNumberLine) {
                    return Fail(kExitBadReply,
                                "a block came without its sequence number: '" + line.substr(0, 60) + "...'");
                }
                continue;
            }
            block += c;
            if (block.size() > kMaxHeldBlock)
                return Fail(kExitBadReply, "block " + std::to_string(number) + " has no end within " +
                                               std::to_string(kMaxHeldBlock) + " bytes");
            if (!counter.Push(c))
                continue;
            whole += block;
            block.clear();
            inBlock = false;
            last = number;
            wrote = true;
            done = ++blocks == options.count;
        }
        pending.clear();
        if (wrote) {
            if (!WriteOut(whole.data(), whole.size()))
                return Fail(kExitOutputFailed, std::string("cannot write to standard output: ") + std::strerror(errno));
            whole.clear();
            if (!options.resumeFile.empty()) {
                ResumeState state;
                state.haveNumber = true;
                state.number = last;
                state.haveOutput = OutputFile(state);
                std::string error;
                if (!WriteResumeFile(options.resumeFile, state, error))
                    return Fail(kExitResumeFile,
                                error + "; stopped, so that a restart does not repeat block " + std::to_string(last));
            }
        }
        if (done)
            return kExitOk;
    }
}

std::string JoinNumbers(const std::vector<uint32_t>& numbers)
{
    std::string text;
    for (uint32_t number : numbers)
        text += (text.empty() ? "" : ", ") + std::to_string(number);
    return text;
}

std::string JoinNames(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "\"" : ", \"") + name + "\"";
    return text;
}

std::string BookedText(const Options& options)
{
    if (options.bookNames)
        return options.names.empty() ? "booked no device name: nothing is sent"
                                     : "booked device names " + JoinNames(options.names);
    return options.numbers.empty() ? "booked no device number: everything is sent"
                                   : "booked device numbers " + JoinNumbers(options.numbers);
}

// The value of the header line `name` (with its colon) of a reply; false when it has none.
// The value of the first line named `name` at or after `start`; `start` moves past that line.
bool HeaderValue(const std::string& header, const std::string& name, std::string& value, std::size_t& start)
{
    const std::size_t at = header.find("\r\n" + name, start);
    if (at == std::string::npos)
        return false;
    const std::size_t from = at + 2 + name.size();
    const std::size_t end = header.find("\r\n", from);
    value = Trimmed(header.substr(from, end - from));
    start = end == std::string::npos ? header.size() : end;
    return true;
}

bool HeaderValue(const std::string& header, const std::string& name, std::string& value)
{
    std::size_t start = 0;
    return HeaderValue(header, name, value, start);
}

// A booking is answered only when it fails; on success the service just closes the connection.
int Book(const Options& options, uint32_t session)
{
    const std::string request = BookingRequest(options, session);
    CServiceConnection connection;
    if (const int code = connection.Open(options); code != 0)
        return Fail(code, connection.error);
    if (!connection.Send(request))
        return Fail(kExitNoReply, connection.error);
    std::string reply;
    if (connection.ReadReply(reply, true, options.timeoutSeconds) == CServiceConnection::ReadEnd::kTimedOut)
        return Fail(kExitReplyTimeout, "the booking was neither refused nor closed within " +
                                           std::to_string(options.timeoutSeconds) + " s");
    if (!reply.empty()) {
        std::string message;
        const int code = StatusExit(reply, message);
        if (code != kExitOk)
            return Fail(code, message);
    }
    std::fprintf(stderr, "%s\n", BookedText(options).c_str());
    return 0;
}

int Subscribe(const Options& options)
{
    ResumeState recorded;
    if (!options.resumeFile.empty()) {
        if (const int code = ReadResumeFile(options.resumeFile, recorded); code != 0)
            return code;
        if (const int code = TakeBackUnrecorded(recorded); code != 0)
            return code;
    }
    CServiceConnection stream;
    if (const int code = stream.Open(options); code != 0)
        return Fail(code, stream.error);
    const std::string request = ConnectRequest(options, recorded.haveNumber ? &recorded.number : nullptr);
    std::string reply;
    if (const int code = Exchange(stream, options, request, false, reply); code != 0)
        return code;

    const std::size_t end = reply.find("\r\n\r\n") + 4;
    const std::string header = reply.substr(0, end);
    const std::size_t at = header.find("\r\nUser-Session-No:");
    uint64_t session = 0;
    if (at != std::string::npos) {
        std::size_t from = at + std::strlen("\r\nUser-Session-No:");
        while (from < header.size() && header[from] == ' ')
            ++from;
        const std::size_t to = header.find("\r\n", from);
        if (!ParseDecimal(header.substr(from, to - from), 0xFFFFFFFFu, session))
            session = 0;
    }
    if (session == 0)
        return Fail(kExitBadReply, "the subscription reply carries no session number");
    std::fprintf(stderr, "session %llu\n", static_cast<unsigned long long>(session));

    if (Sequenced(options)) {
        std::string value;
        if (!HeaderValue(header, "Sequence-Numbers:", value) || value != "1")
            return Fail(kExitBadReply, "the service does not number its records (an older service?); --resume and "
                                       "--show-sequence need one that does");
        // The stream goes on after a gap: the records in it are gone for good, and waiting would
        // not bring them back. Said on standard error for the operator and for scripts.
        // Missing records in several places (pruned ones, and numbers a restored journal lacks)
        // come as several lines, in rising order.
        for (std::size_t start = 0; HeaderValue(header, "Resume-Gap:", value, start);)
            std::fprintf(stderr,
                         "resume gap %s: these records are no longer kept by the service and were not received\n",
                         value.c_str());
        if (options.bookNumbers || options.bookNames)
            std::fprintf(stderr, "%s\n", BookedText(options).c_str());
        return CopyNumberedStream(stream, options, reply.substr(end));
    }
    if (options.bookNumbers || options.bookNames) {
        if (const int code = Book(options, static_cast<uint32_t>(session)); code != 0)
            return code;
    }
    // Records may have come in the same read as the reply.
    return CopyStream(stream, options, reply.substr(end));
}

int Query(const Options& options)
{
    CServiceConnection connection;
    if (const int code = connection.Open(options); code != 0)
        return Fail(code, connection.error);
    // The device text may hold lines of its own, so the whole reply is what comes before the close.
    std::string reply;
    if (const int code =
            Exchange(connection, options, std::string("QUERYDEVICE ") + kVersion + "\r\n\r\n", true, reply);
        code != 0)
        return code;
    if (!WriteOut(reply.data(), reply.size()))
        return Fail(kExitOutputFailed, std::string("cannot write to standard output: ") + std::strerror(errno));
    return kExitOk;
}

int Disconnect(const Options& options)
{
    CServiceConnection connection;
    if (const int code = connection.Open(options); code != 0)
        return Fail(code, connection.error);
    const std::string request = std::string("DISCONNECT ") + kVersion +
                                "\r\nUser-Session-No: " + std::to_string(options.disconnectNumber) + "\r\n\r\n";
    std::string reply;
    if (const int code = Exchange(connection, options, request, false, reply); code != 0)
        return code;
    std::fprintf(stderr, "session %u ended\n", options.disconnectNumber);
    return kExitOk;
}

int Run(int argc, char** argv)
{
    // A closed reader of standard output or a vanished service must show as a failed write,
    // with its own exit status, not kill the program.
    std::signal(SIGPIPE, SIG_IGN);
    SetProgramName(kProgram);
    Options options;
    bool help = false;
    bool subscribing = false;
    COptionTable table(kHelpColumn);
    AddOptions(table, options, help, subscribing);
    if (!table.Parse(argc, argv))
        return kExitUsage;
    if (help) {
        std::fputs((kHelpHead + table.Help() + kHelpTail).c_str(), stdout);
        return kExitOk;
    }
    if (const int code = CheckOptions(options, subscribing); code != 0)
        return code;
    if (options.query)
        return Query(options);
    if (options.disconnect)
        return Disconnect(options);
    return Subscribe(options);
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv)
{
    return qv::Run(argc, argv);
}
