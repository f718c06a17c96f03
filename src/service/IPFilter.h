// Which peers the service accepts: address ranges marked allow or deny, and two switches.
// With the allow-list switch set, only peers inside an allow range get in; with the deny-list
// switch set, peers inside a deny range are refused, even when an allow range holds them too.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qv {

struct IPRange {
    uint32_t low;   // first octet most significant
    uint32_t high;  // inclusive
    int32_t allow;  // nonzero: allow entry; zero: deny entry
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
    // Thread safe. Replaces every range and both switches at once from two lists of comma-separated
    // items (an IPv4 address, a range a-b, or a CIDR block a/n). A list switch is on exactly when its
    // text holds more than blanks and commas. An item that does not parse is left out and named in
    // `rejected`; false then. Left out of an allow list it admits nobody, which is the safe side.
    bool SetLists(const std::string& allowed, const std::string& denied, std::string& rejected);

private:
    std::vector<IPRange> m_ranges;
    int32_t m_bAllowList = 0;
    int32_t m_bDenyList = 0;
    mutable std::mutex m_lock;
};

// One list item as an inclusive range; false when it is not an address, a range or a CIDR block.
bool ParseAddressRange(const std::string& item, uint32_t& low, uint32_t& high);

}  // namespace qv
