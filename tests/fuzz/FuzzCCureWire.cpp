// Arbitrary bytes from a CCure800 host through the stand-in library's wire parsing, into the
// connector's callback decoding and block building.
#include <cstddef>
#include <cstdint>

#include "sources/ccure/AcTycoConnector.h"
#include "sources/ccure/net/NetClient.h"

namespace {

// The connector's side of the library: it answers nothing and sends nowhere.
class NullLibrary : public qv::net::INetLibrary {
public:
    void NetOpen(int32_t, const char*, const char*, int32_t, int32_t, int32_t) override {}
    void NetSetStatusCallBack(qv::net::StatusCallBackFn) override {}
    void NetSetOptions(int32_t) override {}
    int32_t NetGetClientKey() override { return 0; }
    void NetSendHello(qv::net::NetSendHelloCallBackFn, int32_t, int32_t, int32_t, int32_t, const char*, int32_t,
                      int32_t, uint8_t, int32_t, int32_t, int32_t, int32_t) override
    {
    }
    void NetClose() override {}
    void NetEnd() override {}
    void GetUsers(qv::net::GetUsersCallBackFn, int32_t) override {}
    void InitSendActions(qv::net::ActionsCallBackFn, int32_t) override {}
    void InitCancelActions(qv::net::ActionsCallBackFn, int32_t) override {}
    void InitSendAcks(qv::net::ActionsCallBackFn, int32_t) override {}
    void InitLogMsgs(int32_t) override {}
    void GetGeneralInfo(qv::net::GetGeneralInfoCallBackFn, int32_t) override {}
    void GetPersonInfo(qv::net::GetPersonInfoCallBackFn, int32_t) override {}
    bool CheckPassword(uint32_t, const char*, const char*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                       const char*) override
    {
        return true;
    }
    void GetDoorObjects(qv::net::GetDoorsCallBackFn, int32_t) override {}
    void GetCauses(qv::net::GetCausesCallBackFn, int32_t) override {}
    void GetLoggedMsgs(qv::net::GetRecordCallBackFn, int32_t) override {}
    void GetEvents(qv::net::GetEventsCallBackFn, int32_t) override {}
    void GetJournal(qv::net::GetJournalCallBackFn, int32_t) override {}
    void GetInputObjects(qv::net::GetInputsCallBackFn, int32_t) override {}
    void GetOutputObjects(qv::net::GetRecordCallBackFn, int32_t) override {}
    void Ask800PersonInfo(int32_t, int32_t) override {}
    bool LogOut(uint32_t, const char*, int32_t, int32_t) override { return true; }
};

std::size_t g_delivered = 0;

void Count(qv::MetadataRecord& record, void*)
{
    // Touch every byte so that a record built wrong shows as an overread.
    for (const char c : record.strText)
        g_delivered += static_cast<unsigned char>(c);
    g_delivered += record.strDeviceName.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    using qv::CAcTycoConnector;
    NullLibrary library;
    CAcTycoConnector connector(nullptr, library);
    int context = 0;
    connector.SetCallback(&Count, &context);
    connector.LogIn();

    // Not connected: the registrations only store the callbacks, nothing is sent.
    qv::net::CNetClient client;
    client.NetSetStatusCallBack(&CAcTycoConnector::StatusCallBack);
    client.NetSendHello(&CAcTycoConnector::NetSendHelloCallBack, 1, 2001, 1021, 0, "", 0, 1, 0, 0, 0, 0, 0);
    client.GetUsers(&CAcTycoConnector::GetUsersCallBack, 0);
    client.GetGeneralInfo(&CAcTycoConnector::GetGeneralInfoCallBack, 0);
    client.GetPersonInfo(&CAcTycoConnector::GetPersonInfoCallBack, 0);
    client.GetDoorObjects(&CAcTycoConnector::GetDoorsCallBack, 0);
    client.GetCauses(&CAcTycoConnector::GetCausesCallBack, 0);
    client.GetLoggedMsgs(&CAcTycoConnector::GetLoggedMsgsCallBack, 0);
    client.GetEvents(&CAcTycoConnector::GetEventsCallBack, 0);
    client.GetJournal(&CAcTycoConnector::GetJournalCallBack, 0);
    client.GetInputObjects(&CAcTycoConnector::GetInputsCallBack, 0);
    client.GetOutputObjects(&CAcTycoConnector::GetOutputsCallBack, 0);

    // In two pieces, as a socket may split them.
    const std::size_t half = size / 2;
    client.HandleHostBytes(reinterpret_cast<const char*>(data), half);
    client.HandleHostBytes(reinterpret_cast<const char*>(data) + half, size - half);
    for (int pass = 0; pass < 4; ++pass)
        connector.RunPass();
    connector.TryLogin();
    return 0;
}
