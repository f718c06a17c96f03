// Peer admission by address ranges.
#include "service/IPFilter.h"

#include <utility>

namespace qv {

bool CIPFilter::IsAllowed(uint32_t address) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    bool allowed = m_bAllowList == 0;
    if (m_bAllowList != 0) {
        for (const IPRange& range : m_ranges) {
            if (range.allow != 0 && range.low <= address && address <= range.high) {
                allowed = true;
                break;
            }
        }
    }
    if (m_bDenyList != 0) {
        for (const IPRange& range : m_ranges) {
            if (range.allow == 0 && range.low <= address && address <= range.high) {
                allowed = false;
                break;
            }
        }
    }
    return allowed;
}

void CIPFilter::AddRange(uint32_t low, uint32_t high, bool allow)
{
    if (low > high)
        std::swap(low, high);
    std::lock_guard<std::mutex> guard(m_lock);
    m_ranges.push_back(IPRange{low, high, allow ? 1 : 0});
}

void CIPFilter::ClearRanges()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_ranges.clear();
}

void CIPFilter::SetAllowListEnabled(bool enabled)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_bAllowList = enabled ? 1 : 0;
}

void CIPFilter::SetDenyListEnabled(bool enabled)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_bDenyList = enabled ? 1 : 0;
}

}  // namespace qv
