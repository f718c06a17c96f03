// The CCure source's block parts, block frame, journal class names and log notes.
#include "sources/ccure/AcTycoBlocks.h"

#include <cstdio>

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

std::string ObjectReportNote(const char* callback, uint32_t id, const std::string& name)
{
    return Format("%s %u-%s \n", callback, id, name.c_str());
}

std::string JournalNote(uint8_t classCode)
{
    return Format("GetJournalCallBack Command Issued: %s", JournalClassName(classCode));
}

}  // namespace qv
