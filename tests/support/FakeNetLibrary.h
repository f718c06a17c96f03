// A recording fake of the CCure client library, shared by the source's tests and the page's.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sources/ccure/net/NetLibrary.h"

namespace qv::test {

// Records every call as one line of text; answers nothing by itself.
class FakeLibrary : public net::INetLibrary {
public:
    void NetOpen(int32_t mode, const char* driver, const char* host, int32_t, int32_t, int32_t) override
    {
        Note("NetOpen " + std::to_string(mode) + " " + driver + " " + host);
    }
    void NetSetStatusCallBack(net::StatusCallBackFn) override { Note("NetSetStatusCallBack"); }
    void NetSetOptions(int32_t) override { Note("NetSetOptions"); }
    int32_t NetGetClientKey() override { return 77; }
    void NetSendHello(net::NetSendHelloCallBackFn, int32_t helloNumber, int32_t version, int32_t applicationCode,
                      int32_t clientKey, const char* apiPassword, int32_t, int32_t, uint8_t option, int32_t, int32_t,
                      int32_t, int32_t) override
    {
        Note("NetSendHello " + std::to_string(helloNumber) + " " + std::to_string(version) + " " +
             std::to_string(applicationCode) + " " + std::to_string(clientKey) + " " + apiPassword + " " +
             std::to_string(option));
    }
    void NetClose() override { Note("NetClose"); }
    void NetEnd() override { Note("NetEnd"); }
    void GetUsers(net::GetUsersCallBackFn, int32_t) override { Note("GetUsers"); }
    void InitSendActions(net::ActionsCallBackFn, int32_t) override { Note("InitSendActions"); }
    void InitCancelActions(net::ActionsCallBackFn, int32_t) override { Note("InitCancelActions"); }
    void InitSendAcks(net::ActionsCallBackFn, int32_t) override { Note("InitSendAcks"); }
    void InitLogMsgs(int32_t) override { Note("InitLogMsgs"); }
    void GetGeneralInfo(net::GetGeneralInfoCallBackFn, int32_t) override { Note("GetGeneralInfo"); }
    void GetPersonInfo(net::GetPersonInfoCallBackFn, int32_t) override { Note("GetPersonInfo"); }
    bool CheckPassword(uint32_t operatorId, const char* password, const char* userName, int32_t, int32_t, int32_t,
                       int32_t, int32_t, int32_t checkValue, const char* checkText) override
    {
        Note("CheckPassword " + std::to_string(operatorId) + " " + password + " " + userName + " " +
             std::to_string(checkValue) + " [" + checkText + "]");
        return true;
    }
    void GetDoorObjects(net::GetDoorsCallBackFn, int32_t) override { Note("GetDoorObjects"); }
    void GetCauses(net::GetCausesCallBackFn, int32_t) override { Note("GetCauses"); }
    void GetLoggedMsgs(net::GetRecordCallBackFn, int32_t) override { Note("GetLoggedMsgs"); }
    void GetEvents(net::GetEventsCallBackFn, int32_t) override { Note("GetEvents"); }
    void GetJournal(net::GetJournalCallBackFn, int32_t) override { Note("GetJournal"); }
    void GetInputObjects(net::GetInputsCallBackFn, int32_t) override { Note("GetInputObjects"); }
    void GetOutputObjects(net::GetRecordCallBackFn, int32_t) override { Note("GetOutputObjects"); }
    void Ask800PersonInfo(int32_t personId, int32_t) override { Note("Ask800PersonInfo " + std::to_string(personId)); }
    bool LogOut(uint32_t operatorId, const char* userName, int32_t, int32_t) override
    {
        Note("LogOut " + std::to_string(operatorId) + " " + userName);
        return true;
    }

    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return std::exchange(m_calls, {});
    }
    // The calls whose line starts with `prefix`.
    std::vector<std::string> TakeMatching(const std::string& prefix)
    {
        std::vector<std::string> found;
        for (const std::string& call : Take()) {
            if (call.rfind(prefix, 0) == 0)
                found.push_back(call);
        }
        return found;
    }

private:
    void Note(std::string call)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back(std::move(call));
    }
    std::mutex m_lock;
    std::vector<std::string> m_calls;
};

}  // namespace qv::test
