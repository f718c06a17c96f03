#include "platform/ThreadOwner.h"

#include <cstdio>
#include <cstdlib>

namespace qv {

void CThreadOwner::Bind() noexcept
{
    m_owner.store(std::this_thread::get_id(), std::memory_order_release);
}

void CThreadOwner::Release() noexcept
{
    m_owner.store(std::thread::id{}, std::memory_order_release);
}

bool CThreadOwner::IsHere() noexcept
{
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id owner = m_owner.load(std::memory_order_acquire);
    if (owner == std::thread::id{} && m_owner.compare_exchange_strong(owner, self, std::memory_order_acq_rel)) {
        return true;
    }
    return owner == self;
}

void ThreadOwnerBreached(const char* operation, const char* file, int line) noexcept
{
    std::fprintf(stderr, "%s:%d: %s ran on a thread that does not own it\n", file, line, operation);
    std::abort();
}

}  // namespace qv
