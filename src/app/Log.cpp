// The log's queue and its writer thread.
#include "app/Log.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <poll.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace qv {
namespace {

// How often the writer looks for fault counts that are due, and for a stop while output stalls.
constexpr auto kDuePeriod = std::chrono::seconds(1);
constexpr int kPollSliceMs = 100;

}  // namespace

CLog::CLog(int fd, bool journal, CRateLimiter::Clock clock, std::size_t maxQueued)
    : m_fd(fd), m_bJournal(journal), m_nMaxQueued(maxQueued), m_limiter(std::move(clock))
{
}

CLog::~CLog()
{
    Stop(0);
}

bool CLog::IsJournalStream(int fd, const char* journalStream)
{
    if (journalStream == nullptr)
        return false;
    uintmax_t device = 0;
    uintmax_t inode = 0;
    int used = 0;
    if (std::sscanf(journalStream, "%ju:%ju%n", &device, &inode, &used) != 2 || journalStream[used] != '\0')
        return false;
    struct stat info {};
    if (fstat(fd, &info) != 0)
        return false;
    return static_cast<uintmax_t>(info.st_dev) == device && static_cast<uintmax_t>(info.st_ino) == inode;
}

std::string CLog::FormatLine(LogLevel level, bool journal, const std::string& text)
{
    std::string line =
        journal ? "<" + std::to_string(LogLevelPriority(level)) + ">" : std::string(LogLevelName(level)) + ": ";
    line.reserve(line.size() + text.size() + 1);
    for (char c : text)
        line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    return line;
}

bool CLog::Start()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_writer.joinable() || m_bStopped)
        return false;
    try {
        m_writer = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void CLog::Enqueue(LogLevel level, const std::string& text)
{
    if (m_bStopped) {
        // The writer is gone: the line is written here, as the last words of a stopping program.
        WriteOut(FormatLine(level, m_bJournal, text));
        return;
    }
    if (m_queue.size() >= m_nMaxQueued) {
        ++m_nDropped;
        return;
    }
    m_queue.push_back(FormatLine(level, m_bJournal, text));
    if (m_queue.size() == 1)
        m_wake.notify_one();
}

void CLog::Write(LogLevel level, const std::string& text)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Enqueue(level, text);
}

void CLog::WriteLimited(LogLevel level, const std::string& key, const std::string& text)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (const auto line = m_limiter.Admit(key, level, text))
        Enqueue(line->level, line->text);
}

std::string CLog::TakeBatch(Counts counts)
{
    if (counts != Counts::kNone) {
        for (const CRateLimiter::Line& line : counts == Counts::kAll ? m_limiter.TakeAll() : m_limiter.TakeDue())
            m_queue.push_back(FormatLine(line.level, m_bJournal, line.text));
    }
    std::string batch;
    while (!m_queue.empty()) {
        batch += m_queue.front();
        m_queue.pop_front();
    }
    if (m_nDropped > 0) {
        batch += FormatLine(LogLevel::kWarning, m_bJournal,
                            std::to_string(m_nDropped) + " log lines were dropped: the log output was too slow");
        m_nDropped = 0;
    }
    return batch;
}

void CLog::Run()
{
    std::unique_lock<std::mutex> lock(m_lock);
    auto nextDue = std::chrono::steady_clock::now() + kDuePeriod;
    for (;;) {
        // With no fault remembered no count can fall due, so an idle bridge sleeps until a line
        // comes; the first line of a fault is one, and the timed waits start again after it.
        const auto woken = [this] { return !m_queue.empty() || m_bStopping; };
        if (m_limiter.IsEmpty())
            m_wake.wait(lock, woken);
        else
            m_wake.wait_until(lock, nextDue, woken);
        const bool last = m_bStopping;
        const bool due = std::chrono::steady_clock::now() >= nextDue;
        if (due)
            nextDue = std::chrono::steady_clock::now() + kDuePeriod;
        // Counts are looked at only when due, not for every line of a busy log.
        std::string batch = TakeBatch(last ? Counts::kAll : due ? Counts::kDue : Counts::kNone);
        lock.unlock();
        WriteOut(batch);
        lock.lock();
        if (last && m_queue.empty())
            return;
    }
}

void CLog::WriteOut(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        pollfd entry{m_fd, POLLOUT, 0};
        const int ready = poll(&entry, 1, kPollSliceMs);
        if (ready < 0 && errno != EINTR)
            return;
        if (ready <= 0) {
            const int64_t deadline = m_nStopDeadline.load();
            if (deadline != 0 && std::chrono::steady_clock::now().time_since_epoch().count() >= deadline)
                return;
            continue;
        }
        const ssize_t written = write(m_fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return;  // the output is gone; nobody is left to tell
        }
        done += static_cast<std::size_t>(written);
    }
}

void CLog::Stop(int milliseconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    m_nStopDeadline = deadline.time_since_epoch().count();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_bStopped)
            return;
        m_bStopping = true;
        m_wake.notify_one();
    }
    if (m_writer.joinable())
        m_writer.join();
    std::lock_guard<std::mutex> guard(m_lock);
    // Without a writer (never started) what queued is written here, within the same bound.
    WriteOut(TakeBatch(Counts::kAll));
    m_bStopped = true;
}

}  // namespace qv
