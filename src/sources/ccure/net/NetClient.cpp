// The stand-in client library: a TCP connection to the CCure800 host, a reader thread that
// decodes the host's lines into library records, and the calls that queue requests for it.
#include "sources/ccure/net/NetClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "platform/Socket.h"

namespace qv::net {
namespace {

constexpr int kConnectTimeoutMs = 5000;
constexpr int kPassMs = 200;
constexpr int kFinalSendMs = 1000;
// Requests are small; a host that stops reading must not make us keep them without end.
constexpr std::size_t kMaxOutgoing = 1 << 20;

std::string Text(const char* text)
{
    return text ? std::string(text) : std::string();
}

// A connected socket, or -1 with `status` saying why not.
int ConnectTo(const std::string& host, uint16_t port, const std::atomic<bool>& stop, int32_t& status)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        status = kNetHostUnknown;
        return -1;
    }
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof address);
    freeaddrinfo(found);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        status = kNetSocketFailure;
        return -1;
    }
    status = kNetNotConnected;
    int error = 0;
    if (SocketConnectWithin(fd, ntohl(address.sin_addr.s_addr), port, kConnectTimeoutMs, error, &stop) !=
        ConnectOutcome::kConnected) {
        close(fd);
        return -1;
    }
    status = kNetConnected;
    return fd;
}

// The host's lines, one decoder a kind. Each gets the line's fields, their count already checked,
// and the callback registered for the kind (null: the line is understood and dropped). False for
// a line whose fields do not decode. Every record lives only during its callback, as the
// library's own records do.
using Fields = std::vector<std::string>;

bool DecodeStatus(const Fields& f, StatusCallBackFn callback)
{
    int32_t code = 0;
    if (!ParseWireInt(f[1], code))
        return false;
    if (callback)
        callback(code);
    return true;
}

bool DecodeHello(const Fields& f, NetSendHelloCallBackFn callback)
{
    HelloRecord hello;
    if (!ParseWireInt(f[1], hello.nResult))
        return false;
    const int32_t value = 0;
    if (callback)
        callback(&hello, &value);
    return true;
}

bool DecodeUser(const Fields& f, GetUsersCallBackFn callback)
{
    OperatorRecord user;
    if (!ParseWireUInt(f[1], user.nOperatorId))
        return false;
    user.pszUserName = f[2].data();
    user.nUserNameLength = static_cast<int32_t>(f[2].size());
    if (callback)
        callback(&user, 1);
    return true;
}

bool DecodeGeneralInfo(const Fields& f, GetGeneralInfoCallBackFn callback)
{
    int32_t infoCase = 0;
    GeneralInfoRecord info;
    if (!ParseWireInt(f[1], infoCase) || !ParseWireUInt(f[2], info.nNewId) || !ParseWireInt(f[3], info.nResult))
        return false;
    if (callback)
        callback(&info, &infoCase);
    return true;
}

bool DecodeDoor(const Fields& f, GetDoorsCallBackFn callback)
{
    DoorRecord door;
    DoorStatusBlock status;
    uint32_t state = 0;
    if (!ParseWireUInt(f[1], door.nDoorId) || !ParseWireUInt(f[2], state) || state > 255)
        return false;
    status.nState = static_cast<uint8_t>(state);
    door.pszName = f[3].data();
    door.nNameLength = static_cast<int32_t>(f[3].size());
    door.pStatus = &status;
    if (callback)
        callback(&door, 1);
    return true;
}

bool DecodeInput(const Fields& f, GetInputsCallBackFn callback)
{
    InputRecord input;
    InputStatusBlock status;
    uint32_t state = 0;
    if (!ParseWireUInt(f[1], input.nInputId) || !ParseWireUInt(f[2], state) || state > 255 ||
        !ParseWireInt(f[3], status.nType))
        return false;
    status.nState = static_cast<uint8_t>(state);
    input.pszName = f[4].data();
    input.nNameLength = static_cast<int32_t>(f[4].size());
    input.pStatus = &status;
    if (callback)
        callback(&input, 1);
    return true;
}

bool DecodeEvent(const Fields& f, GetEventsCallBackFn callback)
{
    EventRecord event;
    uint32_t active = 0;
    if (!ParseWireUInt(f[1], event.nEventId) || !ParseWireUInt(f[2], active) || active > 255 ||
        !ParseWireInt(f[3], event.nPriority))
        return false;
    event.nActive = static_cast<uint8_t>(active);
    event.pszName = f[4].data();
    event.nNameLength = static_cast<int32_t>(f[4].size());
    event.pszActiveMessage = f[5].data();
    event.nActiveMessageLength = static_cast<int32_t>(f[5].size());
    event.pszInactiveMessage = f[6].data();
    event.nInactiveMessageLength = static_cast<int32_t>(f[6].size());
    event.pszDescription = f[7].data();
    event.nDescriptionLength = static_cast<int32_t>(f[7].size());
    if (callback)
        callback(&event, 1);
    return true;
}

bool DecodeJournal(const Fields& f, GetJournalCallBackFn callback)
{
    JournalEntry entry;
    uint32_t journalClass = 0;
    if (!ParseWireUInt(f[1], journalClass) || journalClass > 255 || !ParseWireInt(f[2], entry.nPersonId) ||
        !ParseWireInt(f[3], entry.nObjectId) || !ParseWireInt(f[4], entry.nCardNumber))
        return false;
    entry.nClass = static_cast<uint8_t>(journalClass);
    if (callback)
        callback(&entry, f[5].c_str());
    return true;
}

bool DecodePerson(const Fields& f, GetPersonInfoCallBackFn callback)
{
    PersonRecord person;
    if (!ParseWireInt(f[1], person.nPersonId) || !ParseWireInt(f[2], person.nNameLength) || person.nNameLength < 0)
        return false;
    // The declared length may exceed the name; the terminator of the field bounds it then.
    person.pszName = f[3].c_str();
    const int32_t code = 0;
    if (callback)
        callback(&person, &code);
    return true;
}

}  // namespace

CNetClient::~CNetClient()
{
    StopReader();
}

CNetClient& CNetClient::Instance()
{
    static CNetClient instance;
    return instance;
}

void CNetClient::NetOpen(int32_t, const char*, const char* host, int32_t, int32_t, int32_t)
{
    StopReader();
    std::string name;
    uint16_t port = 0;
    const bool usable = SplitHostAddress(Text(host), name, port);
    std::lock_guard<std::mutex> guard(m_lock);
    m_outgoing.clear();
    m_splitter = CWireLineSplitter();
    m_nUnreportedStatus = -1;
    m_bStop = false;
    if (pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_wakePipe[0] = m_wakePipe[1] = -1;
        return;
    }
    if (!usable)
        name.clear();  // the reader reports the undefined host and ends
    m_reader = std::thread(&CNetClient::ReaderMain, this, name, port);
}

void CNetClient::NetSetStatusCallBack(StatusCallBackFn callback)
{
    int32_t unreported = -1;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_callbacks.status = callback;
        unreported = std::exchange(m_nUnreportedStatus, -1);
    }
    // The connection may fail before anyone listens (a refused loopback connect is immediate):
    // its outcome is reported to whoever registers next, or it would be lost.
    if (callback != nullptr && unreported >= 0)
        callback(unreported);
}

void CNetClient::NetSetOptions(int32_t) {}

int32_t CNetClient::NetGetClientKey()
{
    return m_nKeySeed.fetch_add(1);
}

void CNetClient::NetSendHello(NetSendHelloCallBackFn callback, int32_t helloNumber, int32_t version,
                              int32_t applicationCode, int32_t clientKey, const char* apiPassword, int32_t, int32_t,
                              uint8_t option, int32_t, int32_t, int32_t, int32_t)
{
    Install(&Callbacks::hello, callback);
    Send({"HELLO", std::to_string(helloNumber), std::to_string(version), std::to_string(applicationCode),
          std::to_string(clientKey), std::to_string(option), Text(apiPassword)});
}

void CNetClient::NetClose()
{
    StopReader();
}

void CNetClient::NetEnd()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_callbacks = Callbacks();
}

void CNetClient::GetUsers(GetUsersCallBackFn callback, int32_t)
{
    Install(&Callbacks::users, callback);
    Subscribe("USERS");
}

void CNetClient::InitSendActions(ActionsCallBackFn, int32_t) {}
void CNetClient::InitCancelActions(ActionsCallBackFn, int32_t) {}
void CNetClient::InitSendAcks(ActionsCallBackFn, int32_t) {}
void CNetClient::InitLogMsgs(int32_t) {}

void CNetClient::GetGeneralInfo(GetGeneralInfoCallBackFn callback, int32_t)
{
    Install(&Callbacks::generalInfo, callback);
}

void CNetClient::GetPersonInfo(GetPersonInfoCallBackFn callback, int32_t)
{
    Install(&Callbacks::personInfo, callback);
}

bool CNetClient::CheckPassword(uint32_t operatorId, const char* password, const char* userName, int32_t, int32_t,
                               int32_t, int32_t, int32_t, int32_t checkValue, const char*)
{
    Send({"CHECK", std::to_string(operatorId), Text(userName), Text(password), std::to_string(checkValue)});
    return true;
}

void CNetClient::GetDoorObjects(GetDoorsCallBackFn callback, int32_t)
{
    Install(&Callbacks::doors, callback);
    Subscribe("DOORS");
}

void CNetClient::GetCauses(GetCausesCallBackFn callback, int32_t)
{
    Install(&Callbacks::causes, callback);
}

void CNetClient::GetLoggedMsgs(GetRecordCallBackFn callback, int32_t)
{
    Install(&Callbacks::loggedMsgs, callback);
}

void CNetClient::GetEvents(GetEventsCallBackFn callback, int32_t)
{
    Install(&Callbacks::events, callback);
    Subscribe("EVENTS");
}

void CNetClient::GetJournal(GetJournalCallBackFn callback, int32_t)
{
    Install(&Callbacks::journal, callback);
    Subscribe("JOURNAL");
}

void CNetClient::GetInputObjects(GetInputsCallBackFn callback, int32_t)
{
    Install(&Callbacks::inputs, callback);
    Subscribe("INPUTS");
}

void CNetClient::GetOutputObjects(GetRecordCallBackFn callback, int32_t)
{
    Install(&Callbacks::outputs, callback);
    // The last registration after a log-in: the host starts its timeline from here.
    Subscribe("OUTPUTS");
}

void CNetClient::Ask800PersonInfo(int32_t personId, int32_t)
{
    Send({"ASKPERSON", std::to_string(personId)});
}

bool CNetClient::LogOut(uint32_t operatorId, const char* userName, int32_t, int32_t)
{
    Send({"LOGOUT", std::to_string(operatorId), Text(userName)});
    return true;
}

void CNetClient::Subscribe(const char* what)
{
    Send({"SUBSCRIBE", what});
}

void CNetClient::Send(const std::vector<std::string>& fields)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_reader.joinable() || m_outgoing.size() > kMaxOutgoing)
        return;
    m_outgoing += WireLine(fields);
    if (m_wakePipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t ignored = write(m_wakePipe[1], &byte, 1);
    }
}

CNetClient::Callbacks CNetClient::TakeCallbacks()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_callbacks;
}

std::size_t CNetClient::HandleHostBytes(const char* data, std::size_t length)
{
    QV_CHECK_THREAD(m_readerThread, "CNetClient::HandleHostBytes");
    m_splitter.Feed(data, length);
    std::size_t understood = 0;
    std::string line;
    while (m_splitter.Next(line)) {
        if (HandleHostLine(line))
            ++understood;
    }
    return understood;
}

bool CNetClient::HandleHostLine(const std::string& line)
{
    std::vector<std::string> f;
    if (!SplitWireFields(line, f))
        return false;
    const Callbacks callbacks = TakeCallbacks();
    const std::string& kind = f[0];
    if (kind == "STATUS" && f.size() == 2)
        return DecodeStatus(f, callbacks.status);
    if (kind == "HELLO" && f.size() == 2)
        return DecodeHello(f, callbacks.hello);
    if (kind == "USER" && f.size() == 3)
        return DecodeUser(f, callbacks.users);
    if (kind == "INFO" && f.size() == 4)
        return DecodeGeneralInfo(f, callbacks.generalInfo);
    if (kind == "DOOR" && f.size() == 4)
        return DecodeDoor(f, callbacks.doors);
    if (kind == "INPUT" && f.size() == 5)
        return DecodeInput(f, callbacks.inputs);
    if (kind == "EVENT" && f.size() == 8)
        return DecodeEvent(f, callbacks.events);
    if (kind == "JOURNAL" && f.size() == 6)
        return DecodeJournal(f, callbacks.journal);
    if (kind == "PERSON" && f.size() == 4)
        return DecodePerson(f, callbacks.personInfo);
    return false;
}

void CNetClient::ReaderMain(std::string host, uint16_t port)
{
    m_readerThread.Bind();
    int32_t status = kNetHostUndefined;
    const int fd = host.empty() ? -1 : ConnectTo(host, port, m_bStop, status);
    StatusCallBackFn report = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        report = m_bStop.load() ? nullptr : m_callbacks.status;
        if (report == nullptr && !m_bStop.load())
            m_nUnreportedStatus = status;
    }
    if (report != nullptr)
        report(status);
    if (fd < 0)
        return;
    char buffer[4096];
    while (!m_bStop.load()) {
        bool wantWrite = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            wantWrite = !m_outgoing.empty();
        }
        pollfd entries[2] = {{fd, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0},
                             {m_wakePipe[0], POLLIN, 0}};
        const int ready = poll(entries, 2, kPassMs);
        if (ready < 0 && errno != EINTR)
            break;
        if (entries[1].revents != 0) {
            char drain[64];
            while (read(m_wakePipe[0], drain, sizeof drain) > 0) {
            }
        }
        if (entries[0].revents & POLLOUT) {
            std::lock_guard<std::mutex> guard(m_lock);
            const ssize_t sent = send(fd, m_outgoing.data(), m_outgoing.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0)
                m_outgoing.erase(0, static_cast<std::size_t>(sent));
        }
        if (entries[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                if (const Callbacks callbacks = TakeCallbacks(); callbacks.status && !m_bStop.load())
                    callbacks.status(kNetNotConnected);
                break;
            }
            if (got > 0 && !m_bStop.load())
                HandleHostBytes(buffer, static_cast<std::size_t>(got));
        }
    }
    // A log-out queued just before the stop still reaches the host, within a bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFinalSendMs);
    for (;;) {
        std::unique_lock<std::mutex> guard(m_lock);
        if (m_outgoing.empty() || std::chrono::steady_clock::now() >= deadline)
            break;
        const ssize_t sent = send(fd, m_outgoing.data(), m_outgoing.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            m_outgoing.erase(0, static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EINTR)
            break;
        guard.unlock();
        pollfd entry{fd, POLLOUT, 0};
        poll(&entry, 1, 50);
    }
    close(fd);
}

void CNetClient::StopReader()
{
    std::thread reader;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        reader = std::move(m_reader);
        m_bStop = true;
        if (m_wakePipe[1] >= 0) {
            const char byte = 1;
            [[maybe_unused]] const ssize_t ignored = write(m_wakePipe[1], &byte, 1);
        }
    }
    // Called on the reader thread (a callback ending the library's use) it cannot wait for
    // itself: the thread is kept, ends at its next pass, and the next stop from elsewhere joins it.
    if (reader.joinable() && reader.get_id() == std::this_thread::get_id()) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_reader = std::move(reader);
        return;
    }
    if (reader.joinable()) {
        reader.join();
        m_readerThread.Release();
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_reader.joinable())
        return;  // a new connection was opened meanwhile; its pipe is its own
    for (int& fd : m_wakePipe) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    m_outgoing.clear();
}

}  // namespace qv::net
