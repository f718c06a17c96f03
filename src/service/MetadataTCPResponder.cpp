// The metadata request protocol.
#include "service/MetadataTCPResponder.h"

#include <cstdio>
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

// "DeviceName%4d:" — the index right-aligned in four characters.
std::string DeviceEntryName(int32_t index)
{
    char name[32];
    std::snprintf(name, sizeof name, "DeviceName%4d:", index);
    return name;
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
    // Entries beyond what the request can hold are all missing, and more missing entries book
    // nothing that fewer would not: the count is cut there, so a huge count costs nothing.
    const std::size_t shortestEntry = DeviceEntryName(0).size();
    const int32_t room = static_cast<int32_t>(request.size() / shortestEntry + 1);
    if (count > room)
        count = room;
    for (int32_t i = 0; i < count; ++i) {
        const std::string entry = DeviceEntryName(i);
        std::string value;
        if (namesOnly) {
            GetHeaderLine(request, entry.c_str(), value);  // a missing entry books an empty name
            names.push_back(value);
        } else {
            uint32_t device = 0;
            // The entry reads as number, hyphen, label; only the number counts.
            if (GetHeaderToken(request, entry.c_str(), value))
                GetHeaderUInt(value, "", device);
            numbers.push_back(device);
        }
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
    ReceiveUntil(request, "\r\n\r\n", kRequestByteTimeout, kMaxRequestBytes);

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

void CMetadataTCPResponder::HandleConnect(const std::string& request)
{
    std::string sourceType;
    GetHeaderToken(request, "SourceTypeName:", sourceType);
    if (sourceType != m_manager.GetSourceTypeName()) {
        SendStatus(404);
        return;
    }
    const auto result = m_manager.OpenSession(*this, "Quorvelline/1.0 200 OK\r\nUser-Session-No: %u\r\n\r\n");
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
            m_manager.KillSession(number);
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
    uint32_t number = 0;
    GetHeaderUInt(request, "User-Session-No:", number);
    int32_t count = 0;
    GetHeaderInt(request, "DeviceCount:", count);
    int32_t namesOnly = 0;
    GetHeaderInt(request, "IsDeviceNameOnly:", namesOnly);
    std::vector<std::string> names;
    std::vector<uint32_t> numbers;
    ReadBookingEntries(request, count, namesOnly != 0, names, numbers);

    const bool found = m_manager.WithSession(number, [&](CDataStreamSession& session) {
        if (namesOnly != 0)
            session.BookDeviceNames(names);
        else
            session.BookDeviceIds(std::move(numbers));
    });
    if (!found)
        SendStatus(403);
}

}  // namespace qv
