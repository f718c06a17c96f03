// The texts of the CCure source: the parts a metadata block is made of, the block around a body,
// the journal class names and the log notes of the library's reports. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "model/EventClass.h"
#include "platform/LocalTime.h"
#include "sources/ccure/DoorInfo.h"
#include "sources/ccure/EventInfo.h"
#include "sources/ccure/InputInfo.h"

namespace qv {

// The block parts. Each ends with a line feed, so every body does too.
std::string DoorPart(const CDoorInfo& door);
std::string InputPart(const CInputInfo& input);
std::string EventPart(const CEventInfo& event, const std::string& message);
std::string CardPart(bool admitted, int32_t cardNumber, int32_t personId);
std::string StateChangePart(int32_t objectId, const std::string& text);
std::string PersonPart(int32_t personId, const std::string& name);

// The block around `body`, stamped with `time`; no time means the current local time.
std::string FormatBlock(const LocalTime* time, const std::string& deviceName, const std::string& body);

// The journal class's name; empty for codes that name no class.
const char* JournalClassName(uint8_t classCode);

// What each kind of CCure report is, as a class of event: one row per journal class by name, and
// the event report last. Only card entries, state changes and events make blocks today; the
// other journal classes are listed so that a block made of them one day has its class already.
struct TycoKindClass {
    const char* kind;
    EventClass eClass;
};
std::span<const TycoKindClass> TycoKindClasses();
// The class of a journal entry's class code; other for codes that name no class.
EventClass TycoJournalClass(uint8_t classCode);
// The class of every event report.
inline constexpr EventClass kTycoEventReportClass = EventClass::kAlarm;
// The kind of report "Event" names in TycoKindClasses.
inline constexpr const char* kTycoEventReportKind = "Event";
// Whether a card part (CardPart) is an admission.
bool IsCardAdmitPart(const std::string& part);
// The class of a block made before records carried one, read back from its first part after the
// door part of a card entry; other when no part tells.
EventClass ClassifyTycoBlock(const std::string& block);

// The log note of a door, input or event report (`callback` names the library callback) and of a
// journal entry.
std::string ObjectReportNote(const char* callback, uint32_t id, const std::string& name);
std::string JournalNote(uint8_t classCode);

}  // namespace qv
