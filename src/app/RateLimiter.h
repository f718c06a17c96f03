// Keeps a fault that repeats from filling the log: its first line is written at once, and what
// follows within a minute is only counted and then said in one line with the count. A key that
// stays quiet for a whole window is forgotten, so the next occurrence is a first one again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/LogLevel.h"

namespace qv {

class CRateLimiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Line {
        LogLevel level = LogLevel::kInfo;
        std::string text;
    };

    // The least time between two lines of one key.
    static constexpr std::chrono::minutes kWindow{1};

    // `clock` tells the time (tests hand in their own).
    explicit CRateLimiter(Clock clock = &std::chrono::steady_clock::now);

    // The line to write for this occurrence of `key`, or none when it is only counted: the first
    // occurrence as it is; one that comes when the window has passed with repeats counted, with
    // the count of those and itself.
    std::optional<Line> Admit(const std::string& key, LogLevel level, const std::string& text);

    // The count lines of keys whose window has passed with repeats counted, each of which starts
    // a new window; keys whose window passed quietly are forgotten. Called about once a second.
    std::vector<Line> TakeDue();

    // Whether any key is remembered: without one, no count line can ever be due.
    bool IsEmpty() const { return m_entries.empty(); }

    // The count lines of every key with repeats not yet said, at the end of the run.
    std::vector<Line> TakeAll();

    // "text (repeated N times in the last minute)".
    static std::string WithCount(const std::string& text, uint64_t repeats);

private:
    struct Entry {
        std::chrono::steady_clock::time_point windowStart;
        uint64_t nRepeats = 0;  // occurrences since the last line of the key
        Line last;              // the latest occurrence, which the count line repeats
    };

    Clock m_clock;
    std::map<std::string, Entry> m_entries;  // ordered: count lines come in the order of their keys
};

}  // namespace qv
