// The few threads that send for every streaming session of the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <pthread.h>

#include "platform/Poller.h"
#include "platform/WakeEvent.h"

namespace qv {

class CDataStreamSession;

// A thread per subscriber would cost a wake-up and a system call per record and subscriber; a
// thread per core that serves many sessions is woken once per push, and sends each session's
// whole backlog in one gathered send. A session belongs to one sender thread for its life, so
// its records leave in order. Sends never block: a client whose window is full is watched for
// room and otherwise left alone, so it never holds up the other sessions.
class CSessionSender {
public:
    // Any thread. The sender of the process: made when the first session starts streaming, and
    // ended, its threads joined, when the last holder lets it go.
    static std::shared_ptr<CSessionSender> Acquire();

    explicit CSessionSender(unsigned threads);
    ~CSessionSender();
    CSessionSender(const CSessionSender&) = delete;
    CSessionSender& operator=(const CSessionSender&) = delete;

    // Any thread. Takes the session on and pumps it at once (greeting, queued records). False
    // when its connection cannot be watched.
    bool Add(CDataStreamSession& session);
    // Any thread but a sender thread. Once this returns no sender thread touches the session;
    // it waits at most for one pass over that session, which never blocks.
    void Remove(CDataStreamSession& session);
    // Thread safe; never blocks on the network. The session has something new to send, or
    // must end.
    void Wake(const CDataStreamSession& session);

private:
    struct Worker;
    struct Work {
        uint64_t key;
        bool writable;
        bool peerGone;
    };
    static void* ThreadEntry(void* argument);
    void Run(Worker& worker);
    void Process(Worker& worker, const Work& work);

    std::vector<std::unique_ptr<Worker>> m_workers;
    std::atomic<uint64_t> m_nNextKey{1};  // 0 is each worker's own wake-up signal
    std::atomic<unsigned> m_nNextWorker{0};
};

}  // namespace qv
