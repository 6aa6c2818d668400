// The service status record, the state snapshot message that carries it, and the update
// announcement.
//
// The service keeps one ServiceState beside its broadcast queue: the queue applies every generic
// message it hands out (Apply) and gives each new client a snapshot (ToStateMessage). Clients
// load snapshots (FromStateMessage) and apply the live messages that follow.
//
// ServiceState has no lock: its owner serialises every call (the broadcast queue holds its own
// lock around Apply and ToStateMessage). The settings it reads and the local-backup status it
// owns come in through the two small interfaces below, so that the record does not depend on
// the settings store or the local backup. Nothing here throws except std::bad_alloc.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "service/pipe/pipe_message.h"

namespace brelloc::pipe {

// The two settings the record reads when it applies a message.
class ServiceStateSettings {
public:
    virtual ~ServiceStateSettings() = default;
    // State value "configured" (default false).
    virtual bool GetConfigured() const = 0;
    // Options value "showinternalrestores" (default false).
    virtual bool GetShowInternalRestores() const = 0;
};

// The two settings as the service stores them: what the service's record and the records of
// the programs that follow it read, so that both tell a backup alike.
std::shared_ptr<const ServiceStateSettings> StoredServiceStateSettings();

// Local backup and restore status with byte counters.
struct LocalBackupFigures {
    std::uint32_t backupStatus = 0;
    std::uint32_t restoreStatus = 0;
    std::uint64_t backupWritten = 0;
    std::uint64_t backupPending = 0;
    std::uint64_t restoreWritten = 0;
    std::uint64_t restorePending = 0;
    std::uint64_t storeUsed = 0;
    std::uint64_t storeAvailable = 0;
};

// Where the local backup's figures are kept; each implementation guards its copy, and a
// getter reads one consistent copy.
class LocalBackupStatus {
public:
    virtual ~LocalBackupStatus() = default;
    virtual void SetBackupStatus(std::uint32_t status) = 0;
    virtual void SetRestoreStatus(std::uint32_t status) = 0;
    virtual void SetBackupBytes(std::uint64_t written, std::uint64_t pending) = 0;
    virtual void SetRestoreBytes(std::uint64_t written, std::uint64_t pending) = 0;
    virtual void SetStoreSpace(std::uint64_t used, std::uint64_t available) = 0;
    virtual LocalBackupFigures Figures() const = 0;

    std::uint32_t GetBackupStatus() const { return Figures().backupStatus; }
    std::uint32_t GetRestoreStatus() const { return Figures().restoreStatus; }
    std::uint64_t GetBackupBytesWritten() const { return Figures().backupWritten; }
    std::uint64_t GetBackupBytesPending() const { return Figures().backupPending; }
    std::uint64_t GetRestoreBytesWritten() const { return Figures().restoreWritten; }
    std::uint64_t GetRestoreBytesPending() const { return Figures().restorePending; }
    std::uint64_t GetStoreBytesUsed() const { return Figures().storeUsed; }
    std::uint64_t GetStoreBytesAvailable() const { return Figures().storeAvailable; }
};

// The copy a status record owns: it has no message queue, so it only stores what it is told.
class StoredLocalBackupStatus : public LocalBackupStatus {
public:
    void SetBackupStatus(std::uint32_t status) override;
    void SetRestoreStatus(std::uint32_t status) override;
    void SetBackupBytes(std::uint64_t written, std::uint64_t pending) override;
    void SetRestoreBytes(std::uint64_t written, std::uint64_t pending) override;
    void SetStoreSpace(std::uint64_t used, std::uint64_t available) override;
    LocalBackupFigures Figures() const override;

private:
    mutable std::mutex m_mutex;
    LocalBackupFigures m_figures;
};

// Snapshot of a ServiceState (class code 11, id 76).
class StatePipeMessage : public PipeMessageBase {
public:
    StatePipeMessage() : PipeMessageBase(PipeMessageType::QM_STATE) {}

    std::unique_ptr<PipeMessageBase> Clone() const override;
    std::uint32_t MessageId() const override { return toU32(PipeMessageId::QM_CURRENT_STATE); }
    std::uint64_t PayloadSize() const override;
    void WritePayload(BinaryWriter& writer) const override;
    static std::unique_ptr<StatePipeMessage> Parse(const std::uint8_t* payload, std::size_t size);

    std::vector<wxString> strings;
    std::vector<std::uint64_t> counters;
    std::uint32_t flags = 0;
};

// A software update on offer (class code 2, id 21 or 117).
class UpdatePipeMessage : public PipeMessageBase {
public:
    UpdatePipeMessage(std::uint64_t version, const wxString& url, bool required,
                      PipeMessageId id = PipeMessageId::QM_UPDATE);

    std::unique_ptr<PipeMessageBase> Clone() const override;
    void Dump(std::ostream& out) const override;
    std::uint32_t MessageId() const override { return toU32(id); }
    std::uint64_t PayloadSize() const override;
    void WritePayload(BinaryWriter& writer) const override;
    static std::unique_ptr<UpdatePipeMessage> Parse(std::uint32_t id, const std::uint8_t* payload,
                                                    std::size_t size);

    PipeMessageId id;
    std::uint64_t version;
    wxString url;
    bool required;
};

// Transfer samples for rate displays: allocated once, a push never allocates. A slot never
// pushed reads 0. The rings are long (hours of samples) and most of a ring is never reached:
// its memory is taken zeroed from the system and stays untouched, so only the slots pushed
// cost resident memory (filling whole rings cost the service 2.3 MiB).
class SampleRing {
public:
    explicit SampleRing(std::size_t capacity);
    void Push(std::uint64_t amount);
    void Reset();

    std::size_t capacity() const { return m_capacity; }
    std::size_t count() const { return m_count; }
    std::size_t position() const { return m_position; }
    std::uint64_t amountAt(std::size_t index) const { return m_amounts.get()[index]; }
    std::uint32_t millisecondsAt(std::size_t index) const { return m_milliseconds.get()[index]; }

private:
    struct FreeDeleter {
        void operator()(void* memory) const;
    };
    template <typename T>
    static std::unique_ptr<T, FreeDeleter> zeroed(std::size_t count);

    std::size_t m_capacity;
    std::unique_ptr<std::uint64_t, FreeDeleter> m_amounts;
    std::unique_ptr<std::uint32_t, FreeDeleter> m_milliseconds;
    std::size_t m_position = 0;
    std::chrono::steady_clock::time_point m_lastTick;
    std::size_t m_count = 0;
};

class ServiceState {
public:
    // Without settings, both settings read as their defaults (false).
    explicit ServiceState(std::shared_ptr<const ServiceStateSettings> settings = nullptr);

    void Apply(const PipeMessage& message);
    std::unique_ptr<StatePipeMessage> ToStateMessage() const;
    void FromStateMessage(const StatePipeMessage& message);

    void ResetBandwidthTest(bool withRing);
    void ResetProgress();
    void ResetRestore();
    static bool IsReportedFileName(const wxString& name);

    // The flag word of bits 0 to 26.
    std::uint32_t FlagWord() const;
    void SetFlagWord(std::uint32_t word);

    wxString preparingFile;
    wxString sendingFile;
    wxString restoringFile;

    std::uint64_t bandwidthTestTotal = 0;
    std::uint64_t prepareTotal = 0;
    std::uint64_t prepareSize = 0;
    std::uint64_t sendTotal = 0;
    std::uint64_t restoreTotal = 0;
    std::uint64_t bandwidthTestDone = 0;
    std::uint64_t preparedBytes = 0;
    std::uint64_t sentBytes = 0;
    std::uint64_t restoredBytes = 0;
    std::uint64_t filesToSend = ~std::uint64_t{0};
    std::uint64_t targetInfoCount = 0;
    std::uint64_t targetInfoValue = 0;

    // In flag-word bit order.
    bool backingUp = false;
    bool restoring = false;
    bool scanning = false;
    bool updatingDatabase = false;
    bool deletingHalvex = false;
    bool waitingAck = false;
    bool sendingHashes = false;
    bool preparing = false;
    bool processing = false;
    bool generatingSet = false;
    bool gettingManifest = false;
    bool syncingStates = false;
    bool connectingServer = false;
    bool calculatingSize = false;
    bool autothrottledPrepare = false;
    bool autothrottledSend = false;
    bool recoveringFileStates = false;
    bool bandwidthTestRunning = false;
    bool networkConnected = false;
    bool internetConnected = false;
    bool creatingSnapshotSet = false;
    bool internalRestore = false;
    bool uploadingDataSeed = false;
    bool localBackupPending = false;
    bool localBackupComplete = false;
    bool purgingArchive = false;
    // Set by the restores controller from the start of its work on the queue until no request
    // is left in it; no message changes it, so only a snapshot carries it.
    bool restoresQueued = false;

    std::uint64_t sendingFileSize = 0;
    std::uint64_t sendingFileSent = 0;
    std::uint64_t restoreFileCount = 0;
    std::uint64_t restoreFileInfo = 0;
    std::uint64_t scanValue = 0;
    std::uint64_t localBackupWritten = 0;
    std::uint64_t localBackupTotal = 0;
    std::uint64_t restoreResultBits = 0;
    std::array<std::uint32_t, 6> aux{};  // aux1 to aux6
    bool sampling = true;
    std::unique_ptr<LocalBackupStatus> localStatus;

    SampleRing bandwidthTestSamples;
    SampleRing prepareSamples;
    SampleRing sendSamples;
    SampleRing restoreSamples;

private:
    // Each answers whether the message was one of its kind.
    bool ApplyBackupProgress(const PipeMessage& message);
    bool ApplyRestoreProgress(const PipeMessage& message);
    bool ApplyLocalBackup(const PipeMessage& message);
    void ApplyOther(const PipeMessage& message);
    std::array<bool*, 27> FlagBits();
    bool Configured() const;
    void Push(SampleRing& ring, std::uint64_t amount);

    std::shared_ptr<const ServiceStateSettings> m_settings;
};

}  // namespace brelloc::pipe
