// Once, then at most once a window with a count.
#include "app/RateLimiter.h"

#include <utility>

namespace qv {

CRateLimiter::CRateLimiter(Clock clock) : m_clock(std::move(clock)) {}

std::optional<CRateLimiter::Line> CRateLimiter::Admit(const std::string& key, LogLevel level, const std::string& text)
{
    const auto now = m_clock();
    auto found = m_entries.find(key);
    if (found == m_entries.end()) {
        m_entries.emplace(key, Entry{now, 0, {level, text}});
        return Line{level, text};
    }
    Entry& entry = found->second;
    entry.last = {level, text};
    if (now - entry.windowStart < kWindow) {
        ++entry.nRepeats;
        return std::nullopt;
    }
    // The window passed before anyone took its count: this occurrence says it.
    const uint64_t repeats = entry.nRepeats;
    entry.windowStart = now;
    entry.nRepeats = 0;
    return Line{level, repeats == 0 ? text : WithCount(text, repeats + 1)};
}

std::vector<CRateLimiter::Line> CRateLimiter::TakeDue()
{
    const auto now = m_clock();
    std::vector<Line> lines;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        Entry& entry = it->second;
        if (now - entry.windowStart < kWindow) {
            ++it;
            continue;
        }
        if (entry.nRepeats == 0) {
            it = m_entries.erase(it);
            continue;
        }
        lines.push_back({entry.last.level, WithCount(entry.last.text, entry.nRepeats)});
        entry.windowStart = now;
        entry.nRepeats = 0;
        ++it;
    }
    return lines;
}

std::vector<CRateLimiter::Line> CRateLimiter::TakeAll()
{
    std::vector<Line> lines;
    for (const auto& [key, entry] : m_entries) {
        if (entry.nRepeats > 0)
            lines.push_back({entry.last.level, WithCount(entry.last.text, entry.nRepeats)});
    }
    m_entries.clear();
    return lines;
}

std::string CRateLimiter::WithCount(const std::string& text, uint64_t repeats)
{
    return text + " (repeated " + std::to_string(repeats) + (repeats == 1 ? " time" : " times") +
           " in the last minute)";
}

}  // namespace qv
