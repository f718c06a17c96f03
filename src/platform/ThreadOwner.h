// Which thread may run a group of operations. The thread notes in the headers ("Source thread.",
// "Publisher thread only.") are the contract; in debug builds the operations that carry such a
// note and sit on a path cheap enough to check also check it, so that a call that drifts to
// another thread stops the test that made it instead of racing quietly. Release builds compile
// the checks away.
#pragma once

#include <atomic>
#include <thread>

namespace qv {

// Thread safe. The owner is the thread that Bind named, or, when none is named, the first thread
// that checks: a worker's thread is known only once it runs, and a test may drive the same
// operations from its own thread.
class CThreadOwner {
public:
    // The calling thread owns from now on: a worker's entry names itself.
    void Bind() noexcept;
    // No owner until the next check: the owning thread ends and another may take over.
    void Release() noexcept;
    // True on the owning thread; on any thread while there is no owner, which it then becomes.
    bool IsHere() noexcept;

private:
    std::atomic<std::thread::id> m_owner{};
};

// Ends the process after naming the operation, where it was checked and the thread it needs.
[[noreturn]] void ThreadOwnerBreached(const char* operation, const char* file, int line) noexcept;

}  // namespace qv

#ifdef NDEBUG
#define QV_CHECK_THREAD(owner, operation) ((void)0)
#else
#define QV_CHECK_THREAD(owner, operation)                                                                              \
    ((owner).IsHere() ? (void)0 : ::qv::ThreadOwnerBreached((operation), __FILE__, __LINE__))
#endif
