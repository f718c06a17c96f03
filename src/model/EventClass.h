// What kind of thing an event is, the same for every source kind, so that a consumer can take
// alarms alone or tell a granted entry from a denied one without knowing the source's codes.
// The names are what clients book and JSON carries; they never change once published.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace qv {

enum class EventClass {
    kGranted,     // access granted (a valid card or code at a reader)
    kDenied,      // access refused for whatever reason
    kAlarm,       // needs a person: duress, tamper, an alarm input or panel alarm
    kDoor,        // a door's state: open, closed, forced, held, locked, unlocked
    kInput,       // a general input or output changed
    kController,  // the controller itself: power, on-line/off-line, edit mode
    kOther,       // anything not above
};

inline constexpr std::array<EventClass, 7> kAllEventClasses = {
    EventClass::kGranted, EventClass::kDenied,     EventClass::kAlarm, EventClass::kDoor,
    EventClass::kInput,   EventClass::kController, EventClass::kOther,
};

// "granted", "denied", "alarm", "door", "input", "controller", "other".
constexpr std::string_view EventClassName(EventClass eventClass)
{
    switch (eventClass) {
    case EventClass::kGranted:
        return "granted";
    case EventClass::kDenied:
        return "denied";
    case EventClass::kAlarm:
        return "alarm";
    case EventClass::kDoor:
        return "door";
    case EventClass::kInput:
        return "input";
    case EventClass::kController:
        return "controller";
    case EventClass::kOther:
        return "other";
    }
    return "other";
}

// The class of that exact lower-case name; nothing for any other text.
constexpr std::optional<EventClass> ParseEventClass(std::string_view name)
{
    for (EventClass eventClass : kAllEventClasses)
        if (EventClassName(eventClass) == name)
            return eventClass;
    return std::nullopt;
}

}  // namespace qv
