// The CCure800 client library as the connector sees it: its records, its plain callbacks without
// context, and its calls. The closed library does not exist here; CNetClient stands in for it, and
// tests put a recording fake in its place. Its numbers are named in TycoProtocol.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sources/ccure/TycoProtocol.h"

namespace qv::net {

// Records as the library hands them over. The comments give the byte offsets of the 32-bit
// library; with 64-bit pointers the offsets move, so the field names, not the offsets, are the
// contract here. Texts are a pointer and a separate length in bytes.

struct HelloRecord {
    int32_t nKind = 0;
    int32_t nResult = 0;  // 4: accepted (IsNetHelloAccepted) or refused (kNetHelloRefused)
};

struct GeneralInfoRecord {
    int32_t nKind = 0;
    uint32_t nNewId = 0;  // 4: the operator's id from now on, when nonzero
    int32_t nResult = 0;  // 8: case kNetInfoPasswordCheck, nonzero when the password was accepted
};

struct OperatorRecord {
    int32_t nKind = 0;
    const char* pszUserName = nullptr;  // 4
    int32_t nUserNameLength = 0;        // 8
    uint8_t reserved[28] = {};
    uint32_t nOperatorId = 0;  // 40: kNetOperatorListEnd ends the operator list
};

struct DoorStatusBlock {
    uint8_t reserved[2] = {};
    uint8_t nState = 0;  // 2
    uint8_t reserved2 = 0;
};

struct InputStatusBlock {
    uint8_t reserved[3] = {};
    uint8_t nState = 0;  // 3
    uint8_t reserved2[8] = {};
    int32_t nType = 0;  // 12
};

struct DoorRecord {
    int32_t nKind = 0;
    uint32_t nDoorId = 0;           // 4
    const char* pszName = nullptr;  // 8
    int32_t nNameLength = 0;        // 12
    uint8_t reserved[12] = {};
    const DoorStatusBlock* pStatus = nullptr;  // 28
};

struct InputRecord {
    int32_t nKind = 0;
    uint32_t nInputId = 0;          // 4
    const char* pszName = nullptr;  // 8
    int32_t nNameLength = 0;        // 12
    uint8_t reserved[12] = {};
    const InputStatusBlock* pStatus = nullptr;  // 28
};

struct EventRecord {
    uint8_t reserved0[3] = {};
    uint8_t nActive = 0;  // 3
    uint8_t reserved1[12] = {};
    int32_t nPriority = 0;  // 16
    uint8_t reserved2[36] = {};
    const char* pszActiveMessage = nullptr;    // 56
    const char* pszInactiveMessage = nullptr;  // 60
    uint8_t reserved3[4] = {};
    const char* pszDescription = nullptr;  // 68
    uint8_t reserved4[20] = {};
    int32_t nActiveMessageLength = 0;    // 92
    int32_t nInactiveMessageLength = 0;  // 96
    uint8_t reserved5[4] = {};
    int32_t nDescriptionLength = 0;  // 104
    uint8_t reserved6[4] = {};
    uint32_t nEventId = 0;          // 112
    const char* pszName = nullptr;  // 116
    int32_t nNameLength = 0;        // 120
};

struct JournalEntry {
    uint8_t reserved0[2] = {};
    uint8_t nClass = 0;  // 2: a NetJournalClass
    uint8_t reserved1[13] = {};
    int32_t nPersonId = 0;  // 16
    uint8_t reserved2[8] = {};
    int32_t nObjectId = 0;    // 28
    int32_t nCardNumber = 0;  // 32
};

struct PersonRecord {
    uint8_t reserved[8] = {};
    int32_t nPersonId = 0;          // 8
    const char* pszName = nullptr;  // 12: terminated, or cut at the declared length
    int32_t nNameLength = 0;        // 16: declared length
};

// Reported by the library, never read by the connector.
struct CauseRecord {
    int32_t nKind = 0;
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(HelloRecord, nResult) == 4);
static_assert(offsetof(GeneralInfoRecord, nNewId) == 4 && offsetof(GeneralInfoRecord, nResult) == 8);
static_assert(offsetof(OperatorRecord, pszUserName) == 4 && offsetof(OperatorRecord, nUserNameLength) == 8 &&
              offsetof(OperatorRecord, nOperatorId) == 40);
static_assert(offsetof(DoorStatusBlock, nState) == 2);
static_assert(offsetof(InputStatusBlock, nState) == 3 && offsetof(InputStatusBlock, nType) == 12);
static_assert(offsetof(DoorRecord, nDoorId) == 4 && offsetof(DoorRecord, pszName) == 8 &&
              offsetof(DoorRecord, nNameLength) == 12 && offsetof(DoorRecord, pStatus) == 28);
static_assert(offsetof(InputRecord, nInputId) == 4 && offsetof(InputRecord, pszName) == 8 &&
              offsetof(InputRecord, nNameLength) == 12 && offsetof(InputRecord, pStatus) == 28);
static_assert(offsetof(EventRecord, nActive) == 3 && offsetof(EventRecord, nPriority) == 16 &&
              offsetof(EventRecord, pszActiveMessage) == 56 && offsetof(EventRecord, pszInactiveMessage) == 60 &&
              offsetof(EventRecord, pszDescription) == 68 && offsetof(EventRecord, nActiveMessageLength) == 92 &&
              offsetof(EventRecord, nInactiveMessageLength) == 96 && offsetof(EventRecord, nDescriptionLength) == 104 &&
              offsetof(EventRecord, nEventId) == 112 && offsetof(EventRecord, pszName) == 116 &&
              offsetof(EventRecord, nNameLength) == 120);
static_assert(offsetof(JournalEntry, nClass) == 2 && offsetof(JournalEntry, nPersonId) == 16 &&
              offsetof(JournalEntry, nObjectId) == 28 && offsetof(JournalEntry, nCardNumber) == 32);
static_assert(offsetof(PersonRecord, nPersonId) == 8 && offsetof(PersonRecord, pszName) == 12 &&
              offsetof(PersonRecord, nNameLength) == 16);
#endif

// The callbacks: plain functions, no context.
using StatusCallBackFn = void (*)(int32_t status);  // a NetStatus
using NetSendHelloCallBackFn = void (*)(const HelloRecord* hello, const int32_t* value);
using ActionsCallBackFn = void (*)(const int32_t* accepted);
using GetUsersCallBackFn = void (*)(const OperatorRecord* user, int32_t value);
using GetGeneralInfoCallBackFn = void (*)(const GeneralInfoRecord* info, const int32_t* infoCase);
using GetPersonInfoCallBackFn = void (*)(const PersonRecord* person, const int32_t* code);
using GetDoorsCallBackFn = void (*)(const DoorRecord* door, int32_t value);
using GetInputsCallBackFn = void (*)(const InputRecord* input, int32_t value);
using GetEventsCallBackFn = void (*)(const EventRecord* event, int32_t value);
using GetCausesCallBackFn = void (*)(const int32_t* eventId, const CauseRecord* cause);
using GetJournalCallBackFn = void (*)(const JournalEntry* entry, const char* text);
using GetRecordCallBackFn = void (*)(const void* record);

// The library's calls. The entries the library exports by ordinal only carry names of our own;
// the ordinal stands beside each. Callbacks come on the library's own threads, and none after
// NetEnd (ordinal 9) returned. Implementations are thread safe.
class INetLibrary {
public:
    virtual ~INetLibrary() = default;

    // Ordinal 1: kNetOpenMode, driver name, host address ("host" or "host:port"), then three zeros.
    virtual void NetOpen(int32_t mode, const char* driver, const char* host, int32_t, int32_t, int32_t) = 0;
    // Ordinal 2.
    virtual void NetSetStatusCallBack(StatusCallBackFn callback) = 0;
    // Ordinal 3.
    virtual void NetSetOptions(int32_t options) = 0;
    // Ordinal 11: a value the hello carries.
    virtual int32_t NetGetClientKey() = 0;
    // Ordinal 5: the hello, naming kNetHelloVersion; its outcome comes through the callback.
    virtual void NetSendHello(NetSendHelloCallBackFn callback, int32_t helloNumber, int32_t version,
                              int32_t applicationCode, int32_t clientKey, const char* apiPassword, int32_t, int32_t,
                              uint8_t option, int32_t, int32_t, int32_t, int32_t) = 0;
    // Ordinal 8.
    virtual void NetClose() = 0;
    // Ordinal 9.
    virtual void NetEnd() = 0;

    virtual void GetUsers(GetUsersCallBackFn callback, int32_t) = 0;
    virtual void InitSendActions(ActionsCallBackFn callback, int32_t) = 0;
    virtual void InitCancelActions(ActionsCallBackFn callback, int32_t) = 0;
    virtual void InitSendAcks(ActionsCallBackFn callback, int32_t) = 0;
    virtual void InitLogMsgs(int32_t) = 0;
    virtual void GetGeneralInfo(GetGeneralInfoCallBackFn callback, int32_t) = 0;
    virtual void GetPersonInfo(GetPersonInfoCallBackFn callback, int32_t) = 0;
    // The outcome comes later through the general-information callback, case 2.
    virtual bool CheckPassword(uint32_t operatorId, const char* password, const char* userName, int32_t, int32_t,
                               int32_t, int32_t, int32_t, int32_t checkValue, const char* checkText) = 0;
    virtual void GetDoorObjects(GetDoorsCallBackFn callback, int32_t) = 0;
    virtual void GetCauses(GetCausesCallBackFn callback, int32_t) = 0;
    virtual void GetLoggedMsgs(GetRecordCallBackFn callback, int32_t) = 0;
    virtual void GetEvents(GetEventsCallBackFn callback, int32_t) = 0;
    virtual void GetJournal(GetJournalCallBackFn callback, int32_t) = 0;
    virtual void GetInputObjects(GetInputsCallBackFn callback, int32_t) = 0;
    virtual void GetOutputObjects(GetRecordCallBackFn callback, int32_t) = 0;
    // The answer comes later through the person callback.
    virtual void Ask800PersonInfo(int32_t personId, int32_t) = 0;
    virtual bool LogOut(uint32_t operatorId, const char* userName, int32_t, int32_t) = 0;
};

}  // namespace qv::net
