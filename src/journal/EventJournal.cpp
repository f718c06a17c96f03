// The event journal on SQLite: opening, the writer thread, pruning, replay reads and the check.
// Every SQLite call of the program is in this file.
#include "journal/EventJournal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <iterator>
#include <string>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

constexpr int64_t kDayMs = 24LL * 60 * 60 * 1000;
// The age bound is looked at this often (by the journal's clock), the count bound every batch.
constexpr int64_t kAgePruneEveryMs = 1000;
// One prune pass deletes at most this many records, so a large backlog of old ones is worked
// off in short transactions that never keep the writer from new records for long.
constexpr uint64_t kMaxPrunedPerPass = 50000;
// The writer looks at the bounds at least this often when no record arrives.
constexpr auto kIdleWake = std::chrono::milliseconds(1000);
constexpr int kBusyTimeoutMs = 5000;
// A batch this large came from a burst.
constexpr std::size_t kLargeBatch = 10000;

constexpr const char* kSchema = "CREATE TABLE IF NOT EXISTS events(seq INTEGER PRIMARY KEY, time INTEGER NOT NULL, "
                                "device_id INTEGER NOT NULL, device_name BLOB NOT NULL, block BLOB NOT NULL);"
                                "CREATE TABLE IF NOT EXISTS state(key TEXT PRIMARY KEY, value);"
                                "CREATE TABLE IF NOT EXISTS gaps(first INTEGER PRIMARY KEY, last INTEGER NOT NULL);";
// The steps a journal takes to the layout of this build, each once, counted in user_version. An
// older build still writes such a journal (it names the columns it knows) and reads it.
// 1: each record's class (by name, which never changes) and source code; NULL in records older
// than the step, whose class is read back from their block.
constexpr const char* kSchemaSteps[] = {
    "ALTER TABLE events ADD COLUMN class TEXT; ALTER TABLE events ADD COLUMN code INTEGER;",
};

// SQLite keeps numbers signed; ours never get near the top, and a larger one asked for is clamped.
int64_t ToSql(uint64_t number)
{
    return number > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(number);
}

class CStatement {
public:
    CStatement(sqlite3* db, const char* sql) { m_nResult = sqlite3_prepare_v2(db, sql, -1, &m_pStatement, nullptr); }
    ~CStatement() { sqlite3_finalize(m_pStatement); }
    CStatement(const CStatement&) = delete;
    CStatement& operator=(const CStatement&) = delete;

    bool IsValid() const { return m_nResult == SQLITE_OK && m_pStatement != nullptr; }
    sqlite3_stmt* Get() const { return m_pStatement; }
    void BindInt(int index, int64_t value) { sqlite3_bind_int64(m_pStatement, index, value); }
    // The bytes must stay until the statement is reset.
    void BindBlob(int index, const std::string& bytes)
    {
        sqlite3_bind_blob(m_pStatement, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int Step() { return sqlite3_step(m_pStatement); }
    void Reset()
    {
        sqlite3_reset(m_pStatement);
        sqlite3_clear_bindings(m_pStatement);
    }
    int64_t ColumnInt(int index) const { return sqlite3_column_int64(m_pStatement, index); }
    bool ColumnIsNull(int index) const { return sqlite3_column_type(m_pStatement, index) == SQLITE_NULL; }
    std::string ColumnBlob(int index) const
    {
        const void* data = sqlite3_column_blob(m_pStatement, index);
        const int size = sqlite3_column_bytes(m_pStatement, index);
        return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), static_cast<size_t>(size));
    }

private:
    sqlite3_stmt* m_pStatement = nullptr;
    int m_nResult = SQLITE_ERROR;
};

bool FileExists(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// One writer a file: a second bridge whose settings name the same journal (from another
// application folder) is refused rather than numbering into it. SQLite's own locks are fcntl
// locks, which flock does not touch; the descriptor returned stays open until Close, after
// SQLite's, so closing it never drops theirs. -1 without a lock; `held` when another process has it.
int LockForWriting(const std::string& path, bool& held)
{
    held = false;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        held = errno == EWOULDBLOCK;
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// One connection to the file.
struct CEventJournal::Database {
    sqlite3* db = nullptr;
    std::string strError;

    ~Database() { sqlite3_close_v2(db); }

    bool OpenFile(const std::string& path, int flags)
    {
        if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK)
            return Fault("cannot be opened");
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        return true;
    }
    bool Exec(const char* sql)
    {
        char* message = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK)
            return true;
        strError = message != nullptr ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        return false;
    }
    bool Fault(const char* what)
    {
        strError = std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
        return false;
    }
    // A single whole number from `sql`; `value` untouched when the answer is NULL or empty.
    bool QueryInt(const char* sql, int64_t& value, int64_t bind = 0, bool hasBind = false)
    {
        CStatement statement(db, sql);
        if (!statement.IsValid())
            return Fault("cannot be read");
        if (hasBind)
            statement.BindInt(1, bind);
        const int step = statement.Step();
        if (step == SQLITE_ROW) {
            if (!statement.ColumnIsNull(0))
                value = statement.ColumnInt(0);
            return true;
        }
        return step == SQLITE_DONE || Fault("cannot be read");
    }
    // Each step in one transaction with its count, so a journal is never left between two layouts.
    bool UpgradeSchema()
    {
        int64_t version = 0;
        if (!QueryInt("PRAGMA user_version", version))
            return false;
        for (int64_t step = version; step < static_cast<int64_t>(std::size(kSchemaSteps)); ++step) {
            const std::string sql = std::string("BEGIN IMMEDIATE; ") + kSchemaSteps[step] +
                                    " PRAGMA user_version = " + std::to_string(step + 1) + "; COMMIT;";
            if (!Exec(sql.c_str())) {
                const std::string error = strError;
                Exec("ROLLBACK");
                strError = error;
                return false;
            }
        }
        return true;
    }
};

CEventJournal::CEventJournal(JournalSettings settings, Report report, Clock clock)
    : m_settings(std::move(settings)), m_report(std::move(report)), m_clock(std::move(clock))
{
}

CEventJournal::~CEventJournal()
{
    Close();
}

int64_t CEventJournal::Now() const
{
    if (m_clock)
        return m_clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void CEventJournal::Fail(const std::string& reason)
{
    m_bWorking = false;
    {
        // Whoever waits for a flush learns at once that it will not come.
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_queue.clear();
        m_nQueuedRecords = 0;
        m_nCommittedItems = m_nQueuedItems;
    }
    m_doneWake.notify_all();
    if (!m_bReported.exchange(true) && m_report)
        m_report("the event journal '" + m_settings.strPath + "' " + reason +
                 "; events are streamed live but no longer journalled");
}

bool CEventJournal::Open()
{
    bool held = false;
    m_nLockFd = LockForWriting(m_settings.strPath, held);
    if (held) {
        Fail("is in use by another process");
        return false;
    }
    auto db = std::make_unique<Database>();
    auto readDb = std::make_unique<Database>();
    const bool opened =
        db->OpenFile(m_settings.strPath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    // WAL lets replays read while the writer writes; NORMAL syncs at checkpoints only, which
    // keeps every commit safe against a crash of the program (not of the machine).
    // Checkpoints every 4000 pages (about 16 MiB of log) rather than 1000: fewer syncs under a
    // flood, and the log is reused from the start after each.
    // A page cache of 1 MiB a connection: records are written once and read back in order, so a
    // larger cache would only hold memory.
    if (!opened ||
        !db->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=4000; "
                  "PRAGMA cache_size=-1024;") ||
        !db->Exec(kSchema) || !db->UpgradeSchema()) {
        Fail(db->strError.empty() ? "cannot be opened" : "cannot be used (" + db->strError + ")");
        return false;
    }
    int64_t first = 0;
    int64_t last = 0;
    int64_t positionSequence = 0;
    std::string position;
    {
        CStatement read(db->db, "SELECT value FROM state WHERE key = 'position'");
        if (!read.IsValid() || !db->QueryInt("SELECT MIN(seq) FROM events", first) ||
            !db->QueryInt("SELECT MAX(seq) FROM events", last) ||
            !db->QueryInt("SELECT value FROM state WHERE key = 'position_seq'", positionSequence)) {
            Fail("cannot be read (" + std::string(sqlite3_errmsg(db->db)) + ")");
            return false;
        }
        const int step = read.Step();
        if (step == SQLITE_ROW)
            position = read.ColumnBlob(0);
        else if (step != SQLITE_DONE) {
            Fail("cannot be read (" + std::string(sqlite3_errmsg(db->db)) + ")");
            return false;
        }
        CStatement gaps(db->db, "SELECT first, last FROM gaps ORDER BY first");
        int gapStep = gaps.IsValid() ? SQLITE_ROW : SQLITE_ERROR;
        while (gaps.IsValid() && (gapStep = gaps.Step()) == SQLITE_ROW)
            m_gaps.emplace_back(static_cast<uint64_t>(gaps.ColumnInt(0)), static_cast<uint64_t>(gaps.ColumnInt(1)));
        if (gapStep != SQLITE_DONE) {
            Fail("cannot be read (" + std::string(sqlite3_errmsg(db->db)) + ")");
            return false;
        }
    }
    if (!readDb->OpenFile(m_settings.strPath, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX) ||
        !readDb->Exec("PRAGMA cache_size=-1024;")) {
        Fail("cannot be opened for reading");
        return false;
    }
    m_writeDb = std::move(db);
    m_readDb = std::move(readDb);
    m_nFirst = static_cast<uint64_t>(std::max<int64_t>(first, 0));  // before the writer starts
    m_nLast = static_cast<uint64_t>(std::max<int64_t>(last, 0));
    m_nLastAppended = m_nLast.load();
    m_nWrittenLast = m_nLast.load();
    m_strPosition = position;
    m_nPositionSequence = static_cast<uint64_t>(std::max<int64_t>(positionSequence, 0));
    m_nLastAgePrune = Now() - kAgePruneEveryMs;
    m_nAgeKept = 0;
    m_nAgeDueAt = 0;
    m_bWorking = true;
    m_writer = std::thread(&CEventJournal::WriterMain, this);
    return true;
}

void CEventJournal::Close()
{
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_bStop = true;
    }
    m_queueWake.notify_all();
    if (m_writer.joinable())
        m_writer.join();
    m_bWorking = false;
    std::lock_guard<std::mutex> guard(m_readLock);
    m_readDb.reset();
    m_writeDb.reset();
    if (m_nLockFd >= 0) {
        close(m_nLockFd);
        m_nLockFd = -1;
    }
}

bool CEventJournal::Read(uint64_t after, uint64_t upTo, std::size_t limit, std::vector<JournalEntry>& out)
{
    if (!m_bWorking.load())
        return false;
    if (upTo <= after || limit == 0)
        return true;
    if (const uint64_t read = ++m_nReads, failFrom = m_nFailReadsFrom.load(); failFrom != 0 && read >= failFrom) {
        Fail("cannot be read (a read was made to fail)");
        return false;
    }
    std::string error;
    {
        std::lock_guard<std::mutex> guard(m_readLock);
        if (!m_readDb)
            return false;
        CStatement statement(m_readDb->db, "SELECT seq, time, device_id, device_name, block, class, code FROM events "
                                           "WHERE seq > ? AND seq <= ? ORDER BY seq LIMIT ?");
        if (statement.IsValid()) {
            statement.BindInt(1, ToSql(after));
            statement.BindInt(2, ToSql(upTo));
            statement.BindInt(3, static_cast<int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
            int step = SQLITE_ROW;
            while ((step = statement.Step()) == SQLITE_ROW) {
                JournalEntry entry;
                entry.nSequence = static_cast<uint64_t>(statement.ColumnInt(0));
                entry.nTimeMs = statement.ColumnInt(1);
                entry.nDeviceId = static_cast<int32_t>(statement.ColumnInt(2));
                entry.strDeviceName = statement.ColumnBlob(3);
                entry.strText = statement.ColumnBlob(4);
                if (statement.ColumnIsNull(5)) {
                    if (m_settings.classifyOld != nullptr)
                        m_settings.classifyOld(entry.strText, entry.eClass, entry.nCode);
                } else {
                    entry.eClass = ParseEventClass(statement.ColumnBlob(5)).value_or(EventClass::kOther);
                    entry.nCode = static_cast<int32_t>(statement.ColumnInt(6));
                }
                out.push_back(std::move(entry));
            }
            if (step == SQLITE_DONE)
                return true;
        }
        error = sqlite3_errmsg(m_readDb->db);
    }
    Fail("cannot be read (" + error + ")");
    return false;
}

void CEventJournal::WriterMain()
{
    m_writerThread.Bind();
    std::vector<Item> batch;
    for (;;) {
        bool stop = false;
        {
            std::unique_lock<std::mutex> lock(m_queueLock);
            if (m_queue.empty() && !m_bStop)
                m_queueWake.wait_for(lock, kIdleWake, [&] { return !m_queue.empty() || m_bStop; });
            batch.swap(m_queue);
            m_nQueuedRecords = 0;
            stop = m_bStop;
        }
        if (!m_bWorking.load()) {
            batch.clear();
            if (stop)
                return;
            continue;
        }
        const std::size_t items = batch.size();
        if (!batch.empty() && !WriteBatch(batch))
            return;  // failed and reported; the queue takes nothing more
        for (const Item& item : batch) {
            if (!item.bPosition && !item.bGap)
                m_nWrittenLast = std::max(m_nWrittenLast, item.nSequence);
        }
        batch.clear();
        if (items >= kLargeBatch) {
            // A burst's copies are gone; their memory goes back rather than stay with the process.
            std::vector<Item>().swap(batch);
#ifdef __GLIBC__
            malloc_trim(0);
#endif
        }
        if (items > 0) {
            {
                std::lock_guard<std::mutex> guard(m_queueLock);
                m_nCommittedItems += items;
            }
            m_doneWake.notify_all();
        }
        if (!Prune())
            return;
        if (stop) {
            std::lock_guard<std::mutex> guard(m_queueLock);
            if (m_queue.empty())
                return;
        }
    }
}

bool CEventJournal::WriteBatch(const std::vector<Item>& batch)
{
    QV_CHECK_THREAD(m_writerThread, "CEventJournal::WriteBatch");
    sqlite3* db = m_writeDb->db;
    if (!m_writeDb->Exec("BEGIN")) {
        Fail("cannot be written (" + m_writeDb->strError + ")");
        return false;
    }
    CStatement insert(db, "INSERT OR REPLACE INTO events(seq, time, device_id, device_name, block, class, code) "
                          "VALUES(?, ?, ?, ?, ?, ?, ?)");
    CStatement state(db, "INSERT OR REPLACE INTO state(key, value) VALUES(?, ?)");
    CStatement gap(db, "INSERT OR REPLACE INTO gaps(first, last) VALUES(?, ?)");
    bool ok = insert.IsValid() && state.IsValid() && gap.IsValid();
    const Item* position = nullptr;
    for (const Item& item : batch) {
        if (!ok)
            break;
        if (item.bPosition) {
            position = &item;  // only the last of a batch matters
            continue;
        }
        if (item.bGap) {
            gap.BindInt(1, ToSql(item.nSequence));
            gap.BindInt(2, ToSql(item.nGapLast));
            ok = gap.Step() == SQLITE_DONE;
            gap.Reset();
            continue;
        }
        insert.BindInt(1, ToSql(item.nSequence));
        insert.BindInt(2, item.nTimeMs);
        insert.BindInt(3, item.nDeviceId);
        insert.BindBlob(4, item.strDeviceName);
        insert.BindBlob(5, item.strText);
        sqlite3_bind_text(insert.Get(), 6, EventClassName(item.eClass).data(),
                          static_cast<int>(EventClassName(item.eClass).size()), SQLITE_STATIC);
        insert.BindInt(7, item.nCode);
        ok = insert.Step() == SQLITE_DONE;
        insert.Reset();
    }
    if (ok && position != nullptr) {
        sqlite3_bind_text(state.Get(), 1, "position", -1, SQLITE_STATIC);
        state.BindBlob(2, position->strText);
        ok = state.Step() == SQLITE_DONE;
        state.Reset();
        sqlite3_bind_text(state.Get(), 1, "position_seq", -1, SQLITE_STATIC);
        state.BindInt(2, ToSql(position->nSequence));
        ok = ok && state.Step() == SQLITE_DONE;
        state.Reset();
    }
    if (!ok || !m_writeDb->Exec("COMMIT")) {
        const std::string error = sqlite3_errmsg(db);
        m_writeDb->Exec("ROLLBACK");
        Fail("cannot be written (" + error + ")");
        return false;
    }
    if (position != nullptr) {
        std::lock_guard<std::mutex> guard(m_positionLock);
        m_strPosition = position->strText;
        m_nPositionSequence = position->nSequence;
    }
    return true;
}

uint64_t CEventJournal::CountBoundLocked(uint64_t last) const
{
    // The bound counts records, not numbers: numbers in a gap were never written here.
    uint64_t need = m_settings.nMaxRecords;
    uint64_t from = last + 1;  // the records from here to `last` are kept so far
    for (auto gap = m_gaps.rbegin(); gap != m_gaps.rend() && need > 0; ++gap) {
        if (gap->second >= from)
            continue;
        const uint64_t held = from - 1 - gap->second;
        if (held >= need)
            return from - need;
        need -= held;
        from = gap->first;
    }
    return from > need ? from - need : 0;
}

bool CEventJournal::Prune()
{
    QV_CHECK_THREAD(m_writerThread, "CEventJournal::Prune");
    const uint64_t last = m_nWrittenLast;
    uint64_t keepFrom = 0;  // every record below this goes
    const int64_t now = Now();
    const int64_t maxAgeMs = static_cast<int64_t>(m_settings.nMaxAgeDays) * kDayMs;
    // The answer below stands while the record it kept is the first held and young enough: the
    // records before it are gone, and those after it count only once it has gone.
    bool ageAsked = false;
    if (now - m_nLastAgePrune >= kAgePruneEveryMs && (now >= m_nAgeDueAt || m_nFirst.load() > m_nAgeKept)) {
        m_nLastAgePrune = now;
        ageAsked = true;
        // From the oldest on: old records are the ones about to go, so the scan is as long as the
        // work it finds.
        int64_t youngest = -1;
        int64_t youngestTime = 0;
        if (!m_writeDb->QueryInt("SELECT seq FROM events WHERE time >= ? ORDER BY seq LIMIT 1", youngest,
                                 now - maxAgeMs, true) ||
            (youngest >= 0 &&
             !m_writeDb->QueryInt("SELECT time FROM events WHERE seq = ?", youngestTime, youngest, true))) {
            Fail("cannot be read (" + m_writeDb->strError + ")");
            return false;
        }
        // None young enough: everything up to the last number goes, and nothing is due until a
        // later record is held.
        keepFrom = std::max(keepFrom, youngest < 0 ? last + 1 : static_cast<uint64_t>(youngest));
        m_nAgeKept = youngest < 0 ? last : static_cast<uint64_t>(youngest);
        m_nAgeDueAt = youngest < 0 ? INT64_MAX : youngestTime + maxAgeMs;
    }
    const uint64_t ageKeepFrom = keepFrom;
    {
        std::lock_guard<std::mutex> guard(m_pinLock);
        keepFrom = std::max(keepFrom, CountBoundLocked(last));
        if (m_nFirst == 0 || keepFrom <= m_nFirst)
            return true;
        keepFrom = std::min(keepFrom, m_nFirst + kMaxPrunedPerPass);
        for (const auto& [pin, from] : m_pins)
            keepFrom = std::min(keepFrom, from);
        // A pin or the bound on one pass kept what the age bound let go: asked again next time.
        if (ageAsked && keepFrom < ageKeepFrom)
            m_nAgeDueAt = 0;
        if (keepFrom <= m_nFirst)
            return true;
        // Told before the records go: a replay that asks from now on is told of the gap.
        m_nFirst = keepFrom > last ? 0 : keepFrom;
        // A gap below what is held is part of the gap before it.
        std::erase_if(m_gaps, [&](const auto& range) { return range.second < keepFrom; });
    }
    CStatement removeGaps(m_writeDb->db, "DELETE FROM gaps WHERE last < ?");
    if (removeGaps.IsValid()) {
        removeGaps.BindInt(1, ToSql(keepFrom));
        if (removeGaps.Step() != SQLITE_DONE) {
            Fail("cannot be written (" + std::string(sqlite3_errmsg(m_writeDb->db)) + ")");
            return false;
        }
    }
    CStatement remove(m_writeDb->db, "DELETE FROM events WHERE seq < ?");
    if (!remove.IsValid()) {
        Fail("cannot be written (" + std::string(sqlite3_errmsg(m_writeDb->db)) + ")");
        return false;
    }
    remove.BindInt(1, ToSql(keepFrom));
    if (remove.Step() != SQLITE_DONE) {
        Fail("cannot be written (" + std::string(sqlite3_errmsg(m_writeDb->db)) + ")");
        return false;
    }
    return true;
}

bool CEventJournal::Check(const std::string& path, std::string& problem)
{
    if (!FileExists(path)) {
        const std::string folder = FolderOf(path);
        if (access(folder.c_str(), W_OK | X_OK) == 0)
            return true;
        problem = "the event journal '" + path + "' cannot be created: the folder '" + folder +
                  "' is not writable or does not exist";
        return false;
    }
    Database db;
    if (!db.OpenFile(path, SQLITE_OPEN_READWRITE)) {
        problem = "the event journal '" + path + "' " + db.strError;
        return false;
    }
    CStatement check(db.db, "PRAGMA quick_check");
    std::string answer;
    if (check.IsValid() && check.Step() == SQLITE_ROW)
        answer = check.ColumnBlob(0);
    if (answer != "ok") {
        problem = "the event journal '" + path + "' is damaged: " + (answer.empty() ? sqlite3_errmsg(db.db) : answer);
        return false;
    }
    CStatement events(db.db, "SELECT seq, time, device_id, device_name, block FROM events LIMIT 0");
    if (!events.IsValid()) {
        // A fresh file the bridge has not yet set up is fine; any other database is not ours.
        int64_t tables = 0;
        db.QueryInt("SELECT COUNT(*) FROM sqlite_schema", tables);
        if (tables == 0)
            return true;
        problem = "the event journal '" + path + "' is a database of another kind (" + sqlite3_errmsg(db.db) + ")";
        return false;
    }
    return true;
}

}  // namespace qv
