// Which peers the service accepts: address ranges marked allow or deny, and two switches.
// With the allow-list switch set, only peers inside an allow range get in; with the deny-list
// switch set, peers inside a deny range are refused, even when an allow range holds them too.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace qv {

struct IPRange {
    uint32_t low;    // first octet most significant
    uint32_t high;   // inclusive
    int32_t allow;   // nonzero: allow entry; zero: deny entry
};

class CIPFilter {
public:
    CIPFilter() = default;
    CIPFilter(const CIPFilter&) = delete;
    CIPFilter& operator=(const CIPFilter&) = delete;

    // Thread safe. `address` as a number, first octet most significant.
    bool IsAllowed(uint32_t address) const;

    // Thread safe. Appends a range; the ends are swapped when given in the wrong order.
    void AddRange(uint32_t low, uint32_t high, bool allow);
    // Thread safe.
    void ClearRanges();
    // Thread safe.
    void SetAllowListEnabled(bool enabled);
    // Thread safe.
    void SetDenyListEnabled(bool enabled);

private:
    std::vector<IPRange> m_ranges;
    int32_t m_bAllowList = 0;
    int32_t m_bDenyList = 0;
    mutable std::mutex m_lock;
};

}  // namespace qv
