// The CCure source's block parts, block frame, journal class names and log notes.
#include "sources/ccure/AcTycoBlocks.h"

#include <cstdio>
#include <string_view>

#include "sources/ccure/TycoProtocol.h"

namespace qv {
namespace {

// printf-style formatting into a string; a text that goes in through %s ends at a NUL byte it holds.
template <typename... Args> std::string Format(const char* format, Args... args)
{
    const int size = std::snprintf(nullptr, 0, format, args...);
    if (size <= 0)
        return {};
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(text.data(), text.size(), format, args...);
    text.resize(static_cast<std::size_t>(size));
    return text;
}

}  // namespace

std::string DoorPart(const CDoorInfo& door)
{
    return Format("<DoorInformation>\n Door Id: %d\n Door Name: %s\n Door State: %d \n",
                  static_cast<int32_t>(door.m_nId), door.m_strName.c_str(), door.m_nState);
}

std::string InputPart(const CInputInfo& input)
{
    return Format("<InputInformation>\n Input Id: %d\n Input Name: %s\n Input State: %d \n Input Type: %d \n",
                  static_cast<int32_t>(input.m_nId), input.m_strName.c_str(), input.m_nState, input.m_nType);
}

std::string EventPart(const CEventInfo& event, const std::string& message)
{
    return Format("<Event>\n Event Id: %d\n Event Name: %s\n Event Priority: %d \n Event Active: %d \n Event Message: "
                  "%s \n Event Desc: %s \n",
                  static_cast<int32_t>(event.m_nId), event.m_strName.c_str(), event.m_nPriority,
                  static_cast<int>(event.m_nActive), message.c_str(), event.m_strDescription.c_str());
}

std::string CardPart(bool admitted, int32_t cardNumber, int32_t personId)
{
    return Format(admitted ? "<Card_Admit>\n Card number: %d\n Person ID: %d\n"
                           : "<Card_Reject>\n Card number: %d\n Person ID: %d\n",
                  cardNumber, personId);
}

std::string StateChangePart(int32_t objectId, const std::string& text)
{
    return Format("<State_Change>\n Object ID: %d\n %s\n", objectId, text.c_str());
}

std::string PersonPart(int32_t personId, const std::string& name)
{
    return Format("<Person_Info>\n Person ID: %d\n Person name: %s\n", personId, name.c_str());
}

std::string FormatBlock(const LocalTime* time, const std::string& deviceName, const std::string& body)
{
    const LocalTime when = time ? *time : GetLocalTime();
    return "<Start>\n" + FormatLocalTime(when, kDateTimeFormat) + "\nDevice_Name: " + deviceName + "\n" + body +
           "\n<End>";
}

const char* JournalClassName(uint8_t classCode)
{
    if (classCode >= net::kNetJournalAssetMovementAttemptFirst && classCode <= net::kNetJournalAssetMovementAttemptLast)
        return "Asset_Movement_Attempt";
    switch (classCode) {
    case net::kNetJournalLoginout:
        return "Loginout";
    case net::kNetJournalCardAdmit:
        return "Card_Admit";
    case net::kNetJournalCardReject:
        return "Card_Reject";
    case net::kNetJournalLogMessage:
        return "Log_Message";
    case net::kNetJournalStateChange:
        return "State_Change";
    case net::kNetJournalManualAction:
        return "Manual_Action";
    case net::kNetJournalSystemActivity:
        return "System_Activity";
    case net::kNetJournalSystemError:
        return "System_Error";
    case net::kNetJournalDeviceActivity:
        return "Device_Activity";
    case net::kNetJournalDeviceError:
        return "Device_Error";
    case net::kNetJournalAssetActivity:
        return "Asset_Activity";
    case net::kNetJournalAssetLocationUpdate:
        return "Asset_Location_Update";
    default:
        return "";
    }
}

namespace {

// Card entries and their refusals are what a reader did; state changes come from inputs; a CCure
// event is one the site set up to be watched (its priority and active flag say so), so an alarm.
// System and device activity and errors concern the controllers and the host.
constexpr TycoKindClass kKindClasses[] = {
    {"Loginout", EventClass::kOther},
    {"Card_Admit", EventClass::kGranted},
    {"Card_Reject", EventClass::kDenied},
    {"Log_Message", EventClass::kOther},
    {"State_Change", EventClass::kInput},
    {"Manual_Action", EventClass::kOther},
    {"System_Activity", EventClass::kController},
    {"System_Error", EventClass::kController},
    {"Device_Activity", EventClass::kController},
    {"Device_Error", EventClass::kController},
    {"Asset_Activity", EventClass::kOther},
    {"Asset_Movement_Attempt", EventClass::kOther},
    {"Asset_Location_Update", EventClass::kOther},
    {kTycoEventReportKind, kTycoEventReportClass},
};

bool StartsWithAt(const std::string& text, std::size_t at, std::string_view prefix)
{
    return text.compare(at, prefix.size(), prefix) == 0;
}

}  // namespace

std::span<const TycoKindClass> TycoKindClasses()
{
    return kKindClasses;
}

EventClass TycoJournalClass(uint8_t classCode)
{
    const std::string_view name = JournalClassName(classCode);
    for (const TycoKindClass& row : kKindClasses) {
        if (!name.empty() && name == row.kind)
            return row.eClass;
    }
    return EventClass::kOther;
}

bool IsCardAdmitPart(const std::string& part)
{
    return StartsWithAt(part, 0, "<Card_Admit>\n");
}

namespace {

// Where the line `count` lines after `at` starts; npos when the block ends before it.
std::size_t SkipLines(const std::string& block, std::size_t at, int count)
{
    for (int line = 0; line < count && at != std::string::npos; ++line) {
        at = block.find('\n', at);
        if (at != std::string::npos)
            ++at;
    }
    return at;
}

}  // namespace

EventClass ClassifyTycoBlock(const std::string& block)
{
    // "<Start>", the time and "Device_Name: ..." come first; the body's first part follows.
    std::size_t at = SkipLines(block, 0, 3);
    if (at == std::string::npos)
        return EventClass::kOther;
    if (StartsWithAt(block, at, "<Event>\n"))
        return kTycoEventReportClass;
    if (StartsWithAt(block, at, "<State_Change>\n"))
        return TycoJournalClass(net::kNetJournalStateChange);
    if (!StartsWithAt(block, at, "<DoorInformation>\n"))
        return EventClass::kOther;
    // The door part has four lines; the card part follows it.
    at = SkipLines(block, at, 4);
    if (at == std::string::npos)
        return EventClass::kOther;
    if (StartsWithAt(block, at, "<Card_Admit>\n"))
        return TycoJournalClass(net::kNetJournalCardAdmit);
    if (StartsWithAt(block, at, "<Card_Reject>\n"))
        return TycoJournalClass(net::kNetJournalCardReject);
    return EventClass::kOther;
}

std::string ObjectReportNote(const char* callback, uint32_t id, const std::string& name)
{
    return Format("%s %u-%s \n", callback, id, name.c_str());
}

std::string JournalNote(uint8_t classCode)
{
    return Format("GetJournalCallBack Command Issued: %s", JournalClassName(classCode));
}

}  // namespace qv
