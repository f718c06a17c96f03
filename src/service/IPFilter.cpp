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

namespace {

bool ParseAddress(const std::string& text, uint32_t& address)
{
    address = 0;
    int parts = 0;
    std::size_t at = 0;
    for (;;) {
        std::size_t digits = 0;
        uint32_t part = 0;
        // At most three digits, so that leading zeros cannot pass for octal or hide a long number.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 3) {
            part = part * 10 + static_cast<uint32_t>(text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || part > 255)
            return false;
        address = (address << 8) | part;
        if (++parts == 4)
            return at == text.size();
        if (at >= text.size() || text[at] != '.')
            return false;
        ++at;
    }
}

std::string TrimBlanks(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

bool ParseAddressRange(const std::string& item, uint32_t& low, uint32_t& high)
{
    const std::size_t dash = item.find('-');
    if (dash != std::string::npos) {
        if (!ParseAddress(TrimBlanks(item.substr(0, dash)), low) ||
            !ParseAddress(TrimBlanks(item.substr(dash + 1)), high))
            return false;
        if (low > high)
            std::swap(low, high);
        return true;
    }
    const std::size_t slash = item.find('/');
    if (slash == std::string::npos) {
        if (!ParseAddress(item, low))
            return false;
        high = low;
        return true;
    }
    const std::string bits = item.substr(slash + 1);
    if (bits.empty() || bits.size() > 2 || bits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int prefix = std::stoi(bits);
    uint32_t address = 0;
    if (prefix > 32 || !ParseAddress(item.substr(0, slash), address))
        return false;
    const uint32_t hostBits = prefix == 0 ? 0xFFFFFFFFu : (prefix == 32 ? 0u : (1u << (32 - prefix)) - 1u);
    low = address & ~hostBits;
    high = low | hostBits;
    return true;
}

bool CIPFilter::SetLists(const std::string& allowed, const std::string& denied, std::string& rejected)
{
    std::vector<IPRange> ranges;
    bool used[2] = {false, false};
    rejected.clear();
    const std::string* lists[2] = {&denied, &allowed};
    for (int allow = 0; allow < 2; ++allow) {
        const std::string& text = *lists[allow];
        for (std::size_t start = 0; start <= text.size();) {
            std::size_t comma = text.find(',', start);
            if (comma == std::string::npos)
                comma = text.size();
            const std::string item = TrimBlanks(text.substr(start, comma - start));
            start = comma + 1;
            if (item.empty())
                continue;
            used[allow] = true;
            uint32_t low = 0, high = 0;
            if (ParseAddressRange(item, low, high))
                ranges.push_back(IPRange{low, high, allow});
            else
                rejected += (rejected.empty() ? "" : ", ") + item;
        }
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_ranges = std::move(ranges);
    m_bDenyList = used[0] ? 1 : 0;
    m_bAllowList = used[1] ? 1 : 0;
    return rejected.empty();
}

}  // namespace qv
