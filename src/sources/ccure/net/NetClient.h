// Our stand-in for the CCure800 client library: it talks the line protocol of NetWire.h over TCP
// to a CCure800 host (in practice tools/ccure-sim) and, like the real library, calls the
// registered callbacks on a thread of its own.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ThreadOwner.h"
#include "sources/ccure/net/NetLibrary.h"
#include "sources/ccure/net/NetWire.h"

namespace qv::net {

class CNetClient : public INetLibrary {
public:
    CNetClient() = default;
    // Ends the connection and the reader thread.
    ~CNetClient() override;
    CNetClient(const CNetClient&) = delete;
    CNetClient& operator=(const CNetClient&) = delete;

    // The process's library, as the real one would be loaded once.
    static CNetClient& Instance();

    // All thread safe. A call that needs the host while it is not reachable is dropped.
    void NetOpen(int32_t mode, const char* driver, const char* host, int32_t, int32_t, int32_t) override;
    void NetSetStatusCallBack(StatusCallBackFn callback) override;
    void NetSetOptions(int32_t options) override;
    int32_t NetGetClientKey() override;
    void NetSendHello(NetSendHelloCallBackFn callback, int32_t helloNumber, int32_t version, int32_t applicationCode,
                      int32_t clientKey, const char* apiPassword, int32_t, int32_t, uint8_t option, int32_t, int32_t,
                      int32_t, int32_t) override;
    void NetClose() override;
    void NetEnd() override;
    void GetUsers(GetUsersCallBackFn callback, int32_t) override;
    void InitSendActions(ActionsCallBackFn callback, int32_t) override;
    void InitCancelActions(ActionsCallBackFn callback, int32_t) override;
    void InitSendAcks(ActionsCallBackFn callback, int32_t) override;
    void InitLogMsgs(int32_t) override;
    void GetGeneralInfo(GetGeneralInfoCallBackFn callback, int32_t) override;
    void GetPersonInfo(GetPersonInfoCallBackFn callback, int32_t) override;
    bool CheckPassword(uint32_t operatorId, const char* password, const char* userName, int32_t, int32_t, int32_t,
                       int32_t, int32_t, int32_t checkValue, const char* checkText) override;
    void GetDoorObjects(GetDoorsCallBackFn callback, int32_t) override;
    void GetCauses(GetCausesCallBackFn callback, int32_t) override;
    void GetLoggedMsgs(GetRecordCallBackFn callback, int32_t) override;
    void GetEvents(GetEventsCallBackFn callback, int32_t) override;
    void GetJournal(GetJournalCallBackFn callback, int32_t) override;
    void GetInputObjects(GetInputsCallBackFn callback, int32_t) override;
    void GetOutputObjects(GetRecordCallBackFn callback, int32_t) override;
    void Ask800PersonInfo(int32_t personId, int32_t) override;
    bool LogOut(uint32_t operatorId, const char* userName, int32_t, int32_t) override;

    // Bytes from the host: split into lines, decoded and passed to the registered callbacks.
    // Reader thread, or a caller with no connection open (the fuzz target). Returns the number of
    // lines that were understood.
    std::size_t HandleHostBytes(const char* data, std::size_t length);

private:
    struct Callbacks {
        StatusCallBackFn status = nullptr;
        NetSendHelloCallBackFn hello = nullptr;
        GetUsersCallBackFn users = nullptr;
        GetGeneralInfoCallBackFn generalInfo = nullptr;
        GetPersonInfoCallBackFn personInfo = nullptr;
        GetDoorsCallBackFn doors = nullptr;
        GetInputsCallBackFn inputs = nullptr;
        GetEventsCallBackFn events = nullptr;
        GetJournalCallBackFn journal = nullptr;
        GetCausesCallBackFn causes = nullptr;
        GetRecordCallBackFn loggedMsgs = nullptr;
        GetRecordCallBackFn outputs = nullptr;
    };

    // Any thread. Stores a callback for the reader thread to call.
    template <typename Fn> void Install(Fn Callbacks::*slot, Fn callback)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_callbacks.*slot = callback;
    }
    // Queues one line for the reader thread to send.
    void Send(const std::vector<std::string>& fields);
    void Subscribe(const char* what);
    Callbacks TakeCallbacks();
    bool HandleHostLine(const std::string& line);
    void ReaderMain(std::string host, uint16_t port);
    // Stops the reader and closes the connection; never from the reader thread itself.
    void StopReader();

    std::mutex m_lock;  // callbacks, outgoing bytes, the reader's handle
    Callbacks m_callbacks;
    std::string m_outgoing;
    int32_t m_nUnreportedStatus = -1;  // the connect's outcome while no status callback was set
    std::thread m_reader;
    int m_wakePipe[2] = {-1, -1};
    std::atomic<bool> m_bStop{false};
    std::atomic<int32_t> m_nKeySeed{0x51AC};
    CThreadOwner m_readerThread;
    CWireLineSplitter m_splitter;  // reader thread only
};

}  // namespace qv::net
