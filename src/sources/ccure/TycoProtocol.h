// The numbers of the CCure800 source, named once: what the client library's calls carry and its
// records report (shared by the connector, the stand-in library and the simulated host), and the
// kinds of message that the connector's callbacks hand to HandleMessage.
#pragma once

#include <cstdint>

namespace qv::net {

// Status codes of StatusCallBack.
enum NetStatus : int32_t {
    kNetConnecting = 0,
    kNetConnected = 1,
    kNetNotConnected = 2,
    kNetNotResponding = 3,
    kNetNetworkDown = 4,
    kNetCoordinatorNotRunning = 5,
    kNetServiceUnknown = 6,
    kNetHostUnknown = 7,
    kNetHostUndefined = 8,
    kNetSocketFailure = 9,
    kNetAcceptFailure = 10,
    kNetSocketStartupFailure = 11,
    kNetWrongTcpVersion = 12,
};

// The mode the library is opened in (NetOpen's first argument).
inline constexpr int32_t kNetOpenMode = 2;
// The protocol version the hello names.
inline constexpr int32_t kNetHelloVersion = 2001;

// The hello's outcome (HelloRecord::nResult). A host accepts with one of three codes, which the
// connector treats alike; any code that neither accepts nor refuses changes nothing.
inline constexpr int32_t kNetHelloAccepted = 0;
inline constexpr int32_t kNetHelloRefused = 3;
inline constexpr int32_t kNetHelloAcceptedCodes[] = {kNetHelloAccepted, 8, 14};
constexpr bool IsNetHelloAccepted(int32_t code)
{
    for (const int32_t accepted : kNetHelloAcceptedCodes) {
        if (code == accepted)
            return true;
    }
    return false;
}

// The cases of GetGeneralInfoCallBack; only the outcome of a password check matters to the
// connector.
enum NetInfoCase : int32_t {
    kNetInfoTime = 0,
    kNetInfoRestriction = 1,
    kNetInfoPasswordCheck = 2,
};

// The operator id of the record that ends the operator list.
inline constexpr uint32_t kNetOperatorListEnd = 0;

// Journal entry classes (JournalEntry::nClass). Three codes share the asset movement attempt;
// 0 and codes above the asset location update name no class.
enum NetJournalClass : uint8_t {
    kNetJournalLoginout = 1,
    kNetJournalCardAdmit = 2,
    kNetJournalCardReject = 3,
    kNetJournalLogMessage = 4,
    kNetJournalStateChange = 5,
    kNetJournalManualAction = 6,
    kNetJournalSystemActivity = 7,
    kNetJournalSystemError = 8,
    kNetJournalDeviceActivity = 9,
    kNetJournalDeviceError = 10,
    kNetJournalAssetActivity = 11,
    kNetJournalAssetMovementAttemptFirst = 12,
    kNetJournalAssetMovementAttemptLast = 14,
    kNetJournalAssetLocationUpdate = 15,
};

}  // namespace qv::net

namespace qv {

// The application code the hello carries, held as text as the library's users keep it.
inline constexpr const char* kTycoApplicationCode = "1021";

// The kinds of message the callbacks hand to CAcTycoConnector::HandleMessage.
enum TycoMessageKind : int32_t {
    kTycoCard = 1,
    kTycoStateChange = 2,
    kTycoEvent = 4,
    kTycoPersonInfo = 7,
};

// HandleMessage's device id or person id when the message names none.
inline constexpr int32_t kTycoNoId = -1;

}  // namespace qv
