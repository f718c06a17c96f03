// Follows the day files a Soyal 701 Server writes: every 200 ms it reads what was appended to
// today's file, decodes the 100-byte records into metadata blocks, and hands the blocks stamped
// from the start of reading on to a callback, one per pass.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "model/MetadataRecord.h"
#include "service/VoThread.h"
#include "sources/SourceRecordCallback.h"

namespace qv {

class CTCPSessionMgr;

inline constexpr std::size_t kSoyalRecordSize = 100;
inline constexpr std::size_t kSoyalMaxChunk = 1000;
inline constexpr uint32_t kSoyalPassMs = 200;

class CAcSoyalConnector : public CVoThread {
public:
    // `service` receives the log lines and the source status; null in tests that need neither.
    explicit CAcSoyalConnector(CTCPSessionMgr* service);
    // Stops reading; undelivered blocks are dropped.
    ~CAcSoyalConnector() override;

    // Controller thread, while stopped.
    virtual void SetCallback(SourceRecordCallback callback, void* context);
    bool SetFolder(const std::string& folder);
    const std::string& GetFolder() const { return m_strFolder; }
    // Controller thread. Records stamped before this moment are never delivered. Keeps the read
    // position and the pending blocks.
    void StartReading();
    // Controller thread. Returns once the reading thread has stopped.
    void StopReading();

    // The clock the reader reads (dates of day files, the start moment, log stamps). Controller
    // thread, while stopped; tests use it to cross midnight and stamp records around the start.
    void SetClock(std::function<LocalTime()> clock);

    // One record into a block; false when the record makes none (byte 0 is 0).
    static bool DecodeRecord(const uint8_t* record, MetadataRecord& result);
    // The block around a body; no time means the current local time.
    static std::string FormatBlock(const LocalTime* time, int32_t station, const std::string& body);
    // True when the fields form a real calendar date and time of day.
    static bool IsValidRecordTime(const LocalTime& time);
    // The text of a message code; empty for a code without an entry.
    static const char* MessageText(uint8_t code);
    // "%s/%04d%02d%02d.msg"
    static std::string DayFileName(const std::string& folder, const LocalTime& date);

    // Reading thread (or a test with no thread). The two halves of one pass.
    void ReadNewRecords();
    bool DeliverOne();

    // Reading thread or a stopped reader.
    int32_t GetReadPosition() const { return m_nReadPosition; }
    std::size_t GetPendingCount();

protected:
    int32_t ThreadMain() override;

private:
    void LogRecord(const MetadataRecord& record);

    CTCPSessionMgr* m_pService;
    SourceRecordCallback m_pCallback = nullptr;
    void* m_pContext = nullptr;
    std::mutex m_pendingLock;
    std::deque<MetadataRecord> m_pending;
    std::string m_strFolder;
    LocalTime m_startTime{};
    int32_t m_nReadPosition = 0;
    std::string m_strPositionFile;
    std::string m_strRefusedFile;  // the day file last told to be no regular file
    std::function<LocalTime()> m_clock;
};

}  // namespace qv
