// The model base: defaults of every hook and the start/stop command loop.
#include "model/MetadataModelBase.h"

#include <chrono>
#include <thread>

namespace qv {

namespace {
constexpr int32_t kCommandStart = 1;
constexpr int32_t kCommandStop = 2;
constexpr auto kLoopPause = std::chrono::milliseconds(10);
}  // namespace

CMetadataModelBase::CMetadataModelBase()
{
    // Virtual calls resolve to this class while it is being constructed, which is the point.
    Initialize();
}

CMetadataModelBase::~CMetadataModelBase()
{
    EndCommandLoop();
    Uninitialize();  // this class's hooks: the derived part is gone already
}

void CMetadataModelBase::EndCommandLoop()
{
    EndThread(10000, false);
}

bool CMetadataModelBase::Initialize()
{
    if (m_bInitialized)
        return true;
    if (!OnInitialize())
        return false;
    m_bInitialized = true;
    return true;
}

bool CMetadataModelBase::Uninitialize()
{
    if (!m_bInitialized)
        return true;
    if (m_bStarted)
        Stop(true);
    if (!OnUninitialize())
        return false;
    m_bInitialized = false;
    return true;
}

bool CMetadataModelBase::Start(bool wait)
{
    QueueAndWait(kCommandStart, wait);
    return wait ? m_bStarted.load() : true;
}

bool CMetadataModelBase::Stop(bool wait)
{
    QueueAndWait(kCommandStop, wait);
    return wait ? !m_bStarted.load() : true;
}

void CMetadataModelBase::QueueAndWait(int32_t command, bool wait)
{
    std::unique_lock<std::mutex> guard(m_commandLock);
    const uint64_t ticket = m_nNextTicket++;
    m_commands.emplace_back(command, ticket);
    if (!wait)
        return;
    // Released once the loop carried out this very command, or when no loop is there to do it.
    m_commandDone.wait(
        guard, [&] { return m_nDoneTicket >= ticket || !CVoThread::IsRunning() || HasThreadEnded() || m_bLoopLeft; });
}

void CMetadataModelBase::ForwardRecord(MetadataRecord& record, void* context)
{
    if (ISourceHost* service = static_cast<CMetadataModelBase*>(context)->GetService())
        service->PushRecord(record);
}

void CMetadataModelBase::ForwardRecords(std::vector<MetadataRecord>& records, void* context)
{
    auto* model = static_cast<CMetadataModelBase*>(context);
    if (ISourceHost* service = model->GetService())
        service->PushRecords(records);
}

bool CMetadataModelBase::GetSourceSettings(std::string& /*section*/, std::vector<SourceSetting>& /*settings*/)
{
    return false;
}

bool CMetadataModelBase::ApplySourceSettings(std::vector<SourceSetting> /*settings*/)
{
    return false;
}

void CMetadataModelBase::CarryOut(int32_t command)
{
    if (command == kCommandStart) {
        if (!m_bStarted)
            m_bStarted = OnStart();
    } else if (command == kCommandStop) {
        OnStop();
        m_bStarted = false;
    }
}

int32_t CMetadataModelBase::ThreadMain()
{
    {
        std::lock_guard<std::mutex> guard(m_commandLock);
        m_bLoopLeft = false;
    }
    int32_t command = 0;
    while (!PeekCommand(&command) || command != 0) {
        if (PeekCommand(nullptr))
            ReplyCommand(0);  // no other thread command exists; answer it so nobody hangs
        std::pair<int32_t, uint64_t> next{0, 0};
        {
            std::lock_guard<std::mutex> guard(m_commandLock);
            if (!m_commands.empty()) {
                next = m_commands.front();
                m_commands.pop_front();
            }
        }
        if (next.second != 0) {
            CarryOut(next.first);  // never under the command lock
            std::lock_guard<std::mutex> guard(m_commandLock);
            m_nDoneTicket = next.second;
            m_commandDone.notify_all();
        }
        std::this_thread::sleep_for(kLoopPause);
    }
    {
        std::lock_guard<std::mutex> guard(m_commandLock);
        m_bLoopLeft = true;
        m_commandDone.notify_all();
    }
    ReplyCommand(0);
    return 1;
}

}  // namespace qv
