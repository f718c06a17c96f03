// Sender threads serving many sessions each, over one readiness poller per thread.
#include "service/SessionSender.h"

#include <algorithm>
#include <sched.h>
#include <thread>

#include "platform/ThreadStart.h"
#include "platform/Tick.h"
#include "service/DataStreamSession.h"

namespace qv {

namespace {

constexpr uint64_t kWakeKey = 0;
// How often a thread looks at sessions whose client has not made room, to end those past the
// send time-out.
constexpr uint32_t kBlockedSweepMs = 1000;
constexpr std::size_t kSenderStack = 0x40000;

}  // namespace

struct CSessionSender::Worker {
    CSessionSender* owner = nullptr;
    CPoller poller;
    CWakeEvent wake;
    // Guards sessions, dirty and bStop.
    std::mutex lock;
    std::unordered_map<uint64_t, CDataStreamSession*> sessions;
    std::vector<uint64_t> dirty;
    bool bStop = false;
    std::atomic<bool> bSleeping{false};
    // Held while one session is pumped, so that Remove can wait for that pass to end.
    std::mutex processLock;
    pthread_t thread{};
    bool bStarted = false;
    // Worker thread only: sessions waiting for room, watched for writability.
    std::unordered_set<uint64_t> blocked;
};

std::shared_ptr<CSessionSender> CSessionSender::Acquire()
{
    static std::mutex lock;
    static std::weak_ptr<CSessionSender> current;
    std::lock_guard<std::mutex> guard(lock);
    std::shared_ptr<CSessionSender> sender = current.lock();
    if (!sender) {
        const unsigned cores = std::thread::hardware_concurrency();
        sender = std::make_shared<CSessionSender>(std::clamp(cores, 1u, 4u));
        current = sender;
    }
    return sender;
}

CSessionSender::CSessionSender(unsigned threads)
{
    for (unsigned i = 0; i < threads; ++i) {
        auto worker = std::make_unique<Worker>();
        worker->owner = this;
        if (!worker->poller.IsValid() || worker->wake.Fd() < 0 ||
            !worker->poller.AddReadable(worker->wake.Fd(), kWakeKey))
            continue;
        worker->bStarted =
            CreateThreadWithStack(kSenderStack, &CSessionSender::ThreadEntry, worker.get(), worker->thread);
        if (worker->bStarted)
            m_workers.push_back(std::move(worker));
    }
}

CSessionSender::~CSessionSender()
{
    for (auto& worker : m_workers) {
        {
            std::lock_guard<std::mutex> guard(worker->lock);
            worker->bStop = true;
        }
        worker->wake.Signal();
    }
    for (auto& worker : m_workers)
        JoinThread(worker->thread);
}

bool CSessionSender::Add(CDataStreamSession& session)
{
    if (m_workers.empty())
        return false;
    // Sessions are spread evenly; each keeps its thread for life.
    const unsigned index = m_nNextWorker.fetch_add(1) % m_workers.size();
    Worker& worker = *m_workers[index];
    const uint64_t key = m_nNextKey.fetch_add(1);
    session.m_nSenderWorker = index;
    session.m_nSenderKey = key;
    {
        std::lock_guard<std::mutex> guard(worker.lock);
        worker.sessions.emplace(key, &session);
    }
    if (!worker.poller.Add(session.GetSocket(), key, false)) {
        std::lock_guard<std::mutex> guard(worker.lock);
        worker.sessions.erase(key);
        return false;
    }
    // Known to the session before its first pump: a record queued after that pump has left the
    // session clean must find someone to wake, or the session would stay dirty and unwoken for good.
    session.m_pSender = this;
    session.m_bDirty = true;
    Wake(session);
    return true;
}

void CSessionSender::Remove(CDataStreamSession& session)
{
    Worker& worker = *m_workers[session.m_nSenderWorker];
    std::lock_guard<std::mutex> processing(worker.processLock);
    {
        std::lock_guard<std::mutex> guard(worker.lock);
        worker.sessions.erase(session.m_nSenderKey);
    }
    worker.poller.Remove(session.GetSocket());
}

void CSessionSender::Wake(const CDataStreamSession& session)
{
    Worker& worker = *m_workers[session.m_nSenderWorker];
    {
        std::lock_guard<std::mutex> guard(worker.lock);
        worker.dirty.push_back(session.m_nSenderKey);
    }
    // Only a sleeping thread needs the system call; a busy one finds the key on its next pass.
    if (worker.bSleeping.exchange(false))
        worker.wake.Signal();
}

void* CSessionSender::ThreadEntry(void* argument)
{
    Worker& worker = *static_cast<Worker*>(argument);
    worker.owner->Run(worker);
    return nullptr;
}

void CSessionSender::Run(Worker& worker)
{
    // A woken sender must not preempt the source that woke it: the source runs on, and the
    // sender then takes everything queued meanwhile in one send per session.
    sched_param batch{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);

    constexpr int kEvents = 256;
    CPoller::Event events[kEvents];
    std::vector<Work> work;
    std::vector<uint64_t> dirty;
    uint32_t lastSweep = GetTickCount32();
    for (;;) {
        uint32_t timeout = worker.blocked.empty() ? 0xFFFFFFFFu : kBlockedSweepMs;
        worker.bSleeping = true;
        {
            std::lock_guard<std::mutex> guard(worker.lock);
            if (worker.bStop)
                return;
            if (!worker.dirty.empty()) {
                worker.bSleeping = false;
                timeout = 0;  // still collect what the connections have to say
            }
        }
        const int count = worker.poller.Wait(events, kEvents, timeout);
        worker.bSleeping = false;

        work.clear();
        for (int i = 0; i < count; ++i) {
            if (events[i].key == kWakeKey)
                worker.wake.Drain();
            else
                work.push_back({events[i].key, events[i].writable, events[i].peerGone});
        }
        {
            std::lock_guard<std::mutex> guard(worker.lock);
            if (worker.bStop)
                return;
            dirty.swap(worker.dirty);
        }
        for (const uint64_t key : dirty)
            work.push_back({key, false, false});
        dirty.clear();
        if (!worker.blocked.empty() && GetTickCount32() - lastSweep >= kBlockedSweepMs) {
            lastSweep = GetTickCount32();
            for (const uint64_t key : worker.blocked)
                work.push_back({key, false, false});
        }
        for (const Work& item : work)
            Process(worker, item);
    }
}

void CSessionSender::Process(Worker& worker, const Work& work)
{
    std::lock_guard<std::mutex> processing(worker.processLock);
    CDataStreamSession* session = nullptr;
    {
        std::lock_guard<std::mutex> guard(worker.lock);
        const auto found = worker.sessions.find(work.key);
        if (found != worker.sessions.end())
            session = found->second;
    }
    if (session == nullptr) {
        worker.blocked.erase(work.key);  // removed, or ended earlier
        return;
    }
    switch (session->Pump(work.writable, work.peerGone)) {
    case CDataStreamSession::PumpResult::kIdle:
        if (worker.blocked.erase(work.key) != 0)
            worker.poller.Modify(session->GetSocket(), work.key, false);
        break;
    case CDataStreamSession::PumpResult::kBlocked:
        if (worker.blocked.insert(work.key).second)
            worker.poller.Modify(session->GetSocket(), work.key, true);
        break;
    case CDataStreamSession::PumpResult::kEnded: {
        // An ended session is not pumped again; it waits for its deletion with the connection
        // still open, and its peer's events would only repeat.
        worker.blocked.erase(work.key);
        worker.poller.Remove(session->GetSocket());
        std::lock_guard<std::mutex> guard(worker.lock);
        worker.sessions.erase(work.key);
        break;
    }
    }
}

}  // namespace qv
