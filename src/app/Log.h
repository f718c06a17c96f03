// The service's log: lines with a level on a descriptor (standard error in the bridge), with
// journald's priority prefix instead of the level's word when journald reads that stream.
// Writers only queue their line: a console or journal that stalls never holds up a service
// thread, which may be holding the session lock while it logs. One thread of the log's own
// writes the lines out and, about once a second, the counts of repeated faults.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "app/LogLevel.h"
#include "app/RateLimiter.h"

namespace qv {

class CLog {
public:
    // How many lines may wait for the writer before new ones are dropped (and counted).
    static constexpr std::size_t kDefaultMaxQueued = 10000;

    // Writes to `fd`, which stays the caller's. `journal`: lines carry "<N>" instead of "level: ".
    // `clock` times the repeats of faults (tests hand in their own).
    CLog(int fd, bool journal, CRateLimiter::Clock clock = &std::chrono::steady_clock::now,
         std::size_t maxQueued = kDefaultMaxQueued);
    // Stops as Stop(0) would.
    ~CLog();
    CLog(const CLog&) = delete;
    CLog& operator=(const CLog&) = delete;

    // True when `journalStream`, the value of JOURNAL_STREAM ("DEVICE:INODE" in decimal), names
    // the device and inode of `fd`: journald reads it. A stream inherited by a child that
    // redirected it no longer matches, and gets the plain levels.
    static bool IsJournalStream(int fd, const char* journalStream);

    // The line as written, line feed included. Line breaks inside `text` become blanks: journald
    // and line-based readers would take the rest for a line of its own, without a level.
    static std::string FormatLine(LogLevel level, bool journal, const std::string& text);

    // Main thread, once. Starts the writer; until then lines only queue. False if it cannot start.
    bool Start();

    // Any thread; never waits on the output.
    void Write(LogLevel level, const std::string& text);
    // Any thread. A fault that may repeat: written the first time, then only counted, and said
    // with its count at most once a minute for the same `key`.
    void WriteLimited(LogLevel level, const std::string& key, const std::string& text);

    // Main thread, at the end. Writes what waits, with the counts of repeats not yet said, for at
    // most `milliseconds`, drops the rest, and ends the writer. Later lines are written at once.
    void Stop(int milliseconds);

private:
    enum class Counts { kNone, kDue, kAll };

    void Enqueue(LogLevel level, const std::string& text);  // under m_lock
    void Run();
    // Under m_lock: the queued lines, the counts of repeated faults (`counts`), and a line for
    // what was dropped, as one text; the queue is left empty.
    std::string TakeBatch(Counts counts);
    // Writes `bytes` unless the output fails, or stalls past the stop deadline once one is set.
    void WriteOut(const std::string& bytes);

    const int m_fd;
    const bool m_bJournal;
    const std::size_t m_nMaxQueued;
    std::atomic<int64_t> m_nStopDeadline{0};  // steady clock ticks; 0 while not stopping
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::string> m_queue;  // formatted lines
    uint64_t m_nDropped = 0;
    CRateLimiter m_limiter;
    bool m_bStopping = false;
    bool m_bStopped = false;
    std::thread m_writer;
};

}  // namespace qv
