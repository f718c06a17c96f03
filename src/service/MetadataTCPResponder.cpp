// The metadata request protocol.
#include "service/MetadataTCPResponder.h"

#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "service/HeaderHelpers.h"
#include "service/TCPSessionMgr.h"

namespace qv {

namespace {

std::string FormatStatus(int32_t code)
{
    char text[64];
    std::snprintf(text, sizeof text, "Quorvelline/1.0 %d\r\n\r\n", code);
    return text;
}

constexpr char kEntryPrefix[] = "DeviceName";
constexpr std::size_t kEntryPrefixLength = sizeof kEntryPrefix - 1;

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The index whose entry name ("DeviceName%4d:", the index right-aligned in four characters)
// starts at `at`, or -1. At most one index fits a position, so one pass over the text finds
// every entry it holds.
int64_t EntryIndexAt(const std::string& text, std::size_t at)
{
    std::size_t p = at + kEntryPrefixLength;
    std::size_t spaces = 0;
    while (p < text.size() && text[p] == ' ' && spaces < 4) {
        ++p;
        ++spaces;
    }
    const std::size_t first = p;
    while (p < text.size() && IsDigit(text[p]))
        ++p;
    const std::size_t digits = p - first;
    if (digits == 0 || p >= text.size() || text[p] != ':')
        return -1;
    if (digits > 1 && text[first] == '0')
        return -1;  // "%d" writes no leading zero
    if (spaces + digits != 4 && !(spaces == 0 && digits > 4))
        return -1;
    if (digits > 10)
        return -1;  // beyond any count
    int64_t index = 0;
    for (std::size_t i = first; i < p; ++i)
        index = index * 10 + (text[i] - '0');
    return index;
}

}  // namespace

bool ReadRequestLine(const std::string& request, std::string& method, std::string& version)
{
    char methodText[31] = "";
    char versionText[127] = "";
    // The text holds no NUL byte, so the C string is the whole request.
    if (std::sscanf(request.c_str(), "%30s %126s", methodText, versionText) != 2)
        return false;
    method = methodText;
    version = versionText;
    return true;
}

void ReadBookingEntries(const std::string& request, int32_t count, bool namesOnly, std::vector<std::string>& names,
                        std::vector<uint32_t>& numbers)
{
    if (count <= 0)
        return;
    // Looking up entries 0 to count-1 one by one would cost as much as the count, which the
    // client chooses; instead the text is searched once for the entries it holds (the first of
    // each index wins), and every missing index books the same 0 or empty name, which counts once.
    std::map<int64_t, std::size_t> present;  // index -> where its value starts
    for (std::size_t at = request.find(kEntryPrefix); at != std::string::npos;
         at = request.find(kEntryPrefix, at + 1)) {
        const int64_t index = EntryIndexAt(request, at);
        if (index >= 0 && index < count)
            present.emplace(index, request.find(':', at) + 1);
    }
    for (const auto& [index, valueAt] : present) {
        std::string value;
        if (namesOnly) {
            ReadLineValue(request, valueAt, value);
            names.push_back(value);
        } else {
            uint32_t device = 0;
            // The entry reads as number, hyphen, label; only the number counts.
            ReadTokenValue(request, valueAt, value);
            GetHeaderUInt(value, "", device);
            numbers.push_back(device);
        }
    }
    if (present.size() < static_cast<std::size_t>(count)) {
        if (namesOnly)
            names.emplace_back();
        else
            numbers.push_back(0);
    }
}

CMetadataTCPResponder::~CMetadataTCPResponder()
{
    WaitThread();
}

void CMetadataTCPResponder::SendStatus(int32_t code)
{
    try {
        SendText(FormatStatus(code));
    } catch (...) {
        // The client is gone; there is nobody left to tell.
    }
}

void CMetadataTCPResponder::HandleConnection()
{
    std::string request;
    ReceiveUntil(request, "\r\n\r\n", kRequestByteTimeout, kMaxRequestBytes, GetAcceptTick(), kRequestDeadlineMs);

    std::string verb;
    std::string version;
    if (!ReadRequestLine(request, verb, version) || version != kProtocolVersion) {
        SendStatus(401);
        return;
    }
    if (verb == "CONNECT")
        HandleConnect(request);
    else if (verb == "DISCONNECT")
        HandleDisconnect(request);
    else if (verb == "QUERYDEVICE")
        HandleQueryDevice();
    else if (verb == "BOOKDEVICELIST")
        HandleBookDeviceList(request);
    // Any other method: no reply, the connection closes.
}

bool ReadStreamRequest(const std::string& request, StreamRequest& stream)
{
    std::string value;
    if (GetHeaderToken(request, "Sequence-Numbers:", value)) {
        if (value != "0" && value != "1")
            return false;
        stream.bNumbered = value == "1";
    }
    // The whole rest of the line, not a token: a number the client sent with a tail ("5;6", "5 ")
    // is not the one it meant.
    if (GetHeaderLine(request, "Resume-After:", value)) {
        // A plain decimal: no sign, no blank inside, nothing after it, and it fits 64 bits.
        uint64_t after = 0;
        const char* end = value.data() + value.size();
        const auto [stop, error] = std::from_chars(value.data(), end, after);
        if (value.empty() || error != std::errc() || stop != end)
            return false;
        stream.bResume = true;
        stream.nResumeAfter = after;
    }
    if (GetHeaderLine(request, "Event-Classes:", value) && !ParseEventClassList(value, stream.nClassMask))
        return false;
    return true;
}

void CMetadataTCPResponder::HandleConnect(const std::string& request)
{
    StreamRequest stream;
    if (!ReadStreamRequest(request, stream)) {
        SendStatus(400);
        return;
    }
    std::string sourceType;
    GetHeaderToken(request, "SourceTypeName:", sourceType);
    if (sourceType != m_manager.GetSourceTypeName()) {
        SendStatus(404);
        return;
    }
    if (stream.bNumbered || stream.bResume || stream.nClassMask != 0) {
        // Only a client that knows the extension can have meant a booking in its CONNECT.
        int32_t count = 0;
        if (GetHeaderInt(request, "DeviceCount:", count)) {
            int32_t namesOnly = 0;
            GetHeaderInt(request, "IsDeviceNameOnly:", namesOnly);
            auto names = std::make_shared<std::vector<std::string>>();
            auto numbers = std::make_shared<std::vector<uint32_t>>();
            ReadBookingEntries(request, count, namesOnly != 0, *names, *numbers);
            stream.book = [names, numbers, byName = namesOnly != 0](CDataStreamSession& session) {
                if (byName)
                    session.BookDeviceNames(*names);
                else
                    session.BookDeviceIds(*numbers);
            };
        }
    }
    const auto result = m_manager.OpenSession(*this, "Quorvelline/1.0 200 OK\r\nUser-Session-No: %u\r\n\r\n", stream);
    if (result == CTCPSessionMgr::OpenResult::kLimitReached)
        SendStatus(402);
}

void CMetadataTCPResponder::HandleDisconnect(const std::string& request)
{
    uint32_t number = 0;
    GetHeaderUInt(request, "User-Session-No:", number);
    bool killed = false;
    {
        // Test and deletion under one lock: two DISCONNECTs for one number cannot both succeed.
        std::lock_guard<std::recursive_mutex> guard(m_manager.GetSessionLock());
        if (number != 0 && m_manager.HasSession(number)) {
            m_manager.KillSession(number, SessionEndReason::kDisconnected);
            killed = true;
        }
    }
    SendStatus(killed ? 200 : 403);
}

void CMetadataTCPResponder::HandleQueryDevice()
{
    const std::string deviceText = m_manager.GetDeviceText();
    std::string reply = "Quorvelline/1.0 200\r\nDevice-Count: 1\r\nDevice00-Type: Door\r\n";
    reply += deviceText;
    reply += "\r\n\r\n";
    try {
        SendText(reply);
    } catch (...) {
    }
}

void CMetadataTCPResponder::HandleBookDeviceList(const std::string& request)
{
    std::string classList;
    uint32_t classMask = 0;
    const bool classes = GetHeaderLine(request, "Event-Classes:", classList);
    if (classes && !ParseEventClassList(classList, classMask)) {
        SendStatus(400);
        return;
    }
    uint32_t number = 0;
    GetHeaderUInt(request, "User-Session-No:", number);
    int32_t count = 0;
    GetHeaderInt(request, "DeviceCount:", count);
    // A request that books classes alone leaves the devices booked as they were.
    const bool devices = !classes || request.find("DeviceCount:") != std::string::npos;
    int32_t namesOnly = 0;
    GetHeaderInt(request, "IsDeviceNameOnly:", namesOnly);
    std::vector<std::string> names;
    std::vector<uint32_t> numbers;
    ReadBookingEntries(request, count, namesOnly != 0, names, numbers);

    const bool found = m_manager.WithSession(number, [&](CDataStreamSession& session) {
        if (classes)
            session.BookClasses(classMask);
        if (!devices)
            return;
        if (namesOnly != 0)
            session.BookDeviceNames(names);
        else
            session.BookDeviceIds(std::move(numbers));
    });
    if (!found)
        SendStatus(403);
}

}  // namespace qv
