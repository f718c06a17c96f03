// The interface of the service's one source: lifecycle hooks, names, settings page, and a small
// command loop (start/stop) on the model's own worker thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "model/MetadataRecord.h"
#include "model/SourceFigures.h"
#include "model/SourceHost.h"
#include "platform/VoThread.h"

class QWidget;  // the settings page lives in the user interface; the core only passes pointers

namespace qv {

class CMetadataModelBase : public CVoThread {
public:
    // Runs Initialize() with this class's own hooks: the model is marked initialised without any
    // source hook running.
    CMetadataModelBase();
    // A derived model releases its own source objects first; this part then runs Uninitialize()
    // with this class's own hooks and ends a command loop that is still running.
    ~CMetadataModelBase() override;

    // Controller thread. OnInitialize() unless already initialised.
    virtual bool Initialize();
    // Controller thread. Stops a started model (waiting), then OnUninitialize().
    virtual bool Uninitialize();
    // Any thread. Queues a start command; with `wait`, blocks until the command loop carried it
    // out and returns whether the model is started. Without a running command loop there is
    // nothing to wait for and it returns at once.
    virtual bool Start(bool wait);
    // Any thread. Queues a stop command; with `wait`, blocks until it was carried out and returns
    // whether the model is stopped.
    virtual bool Stop(bool wait);

    // Any thread. The source type a CONNECT must name.
    virtual std::string GetSourceTypeName() { return {}; }
    // The hooks: called by the operations above or directly by the service, on the caller's thread.
    virtual bool OnInitialize() { return true; }
    virtual bool OnUninitialize() { return true; }
    virtual bool OnStart() { return true; }
    virtual bool OnStop() { return true; }
    virtual bool Connect() { return false; }
    virtual bool Disconnect() { return false; }
    // User-interface thread. A new child page owned by the model, or none.
    virtual QWidget* CreateSettingsPage(QWidget* /*parent*/) { return nullptr; }
    virtual std::string GetApplicationName() { return "Quorvelline Application"; }

    // Any thread. The device part of the QUERYDEVICE reply.
    std::string GetDeviceText() const { return {}; }
    // Settings exchanged with the configuration store; the base has none.
    virtual bool GetSourceSettings(std::string& section, std::vector<SourceSetting>& settings);
    virtual bool ApplySourceSettings(std::vector<SourceSetting> settings);
    // Any thread. How this source kind reads the class of a block stored before records carried
    // one; none reads such blocks as other.
    virtual BlockClassifier GetBlockClassifier() const { return nullptr; }

    // Set once by the service object that owns the model (or by a test's host); where records
    // and log lines go.
    void SetService(ISourceHost* service) { m_pService = service; }
    ISourceHost* GetService() const { return m_pService; }

    bool IsStarted() const { return m_bStarted; }
    bool IsInitialized() const { return m_bInitialized; }

    // Source threads: the reader's or connector's callback (a SourceRecordCallback), registered
    // with the model as a CMetadataModelBase* for `context`. Hands the finished record, as the
    // source built it, to the service; dropped while the model has no service.
    static void ForwardRecord(MetadataRecord& record, void* context);
    // Source threads: many finished records at once (a SourceBatchCallback), handed to the service
    // as one batch.
    static void ForwardRecords(std::vector<MetadataRecord>& records, void* context);

    // Any thread. The source's figures; a model whose source counts them hands them to it.
    CSourceFigures& GetFigures() { return m_figures; }

protected:
    int32_t ThreadMain() override;
    // Ends a running command loop; a derived model calls it first in its destructor.
    void EndCommandLoop();

private:
    void QueueAndWait(int32_t command, bool wait);
    void CarryOut(int32_t command);

    ISourceHost* m_pService = nullptr;
    CSourceFigures m_figures;
    bool m_bInitialized = false;
    std::atomic<bool> m_bStarted{false};
    std::mutex m_commandLock;
    std::condition_variable m_commandDone;
    std::deque<std::pair<int32_t, uint64_t>> m_commands;  // command, ticket
    uint64_t m_nNextTicket = 1;
    uint64_t m_nDoneTicket = 0;
    bool m_bLoopLeft = false;  // the loop has ended; waiters must not wait for it
};

}  // namespace qv
