/*
 * Keeps the service's progress as names, counters and 27 flags, and moves it through pipe
 * messages. Apply looks a message up in two tables and then in a chain of switch methods, where
 * the first match ends the search, and changes fields or feeds a sample ring. ToStateMessage packs
 * a snapshot into a StatePipeMessage, WritePayload and Parse carry it as bytes, and
 * FromStateMessage loads it at the receiver. Both ends rely on the same order of strings, counters
 * and flag bits. The local backup figures have a mutex of their own; the other fields are changed
 * here without a lock.
 */
#include "service/pipe/service_state.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "service/settings/optionssettings.h"
#include "service/settings/statesettings.h"

namespace brelloc::pipe {

namespace {

// Numbers of strings and counters that FromStateMessage reads. They must match the lists
// ToStateMessage fills.
constexpr std::size_t kStrings = 3;
constexpr std::size_t kCounters = 12;
// One bit for each entry of FlagBits, 0 to 26, which makes 0x07FFFFFF. A flag added there needs
// this mask widened, or the receiver drops it.
constexpr std::uint32_t kFlagMask = (1u << 27) - 1;

// Bits ResetProgress clears: 0, 2 to 16, 20 and 22.
constexpr std::uint32_t kProgressBits = 1u | (((1u << 17) - 1) & ~3u) | 1u << 20 | 1u << 22;

// The comparison is signed because bytes taken back can bring a sum below zero. A sum of -30
// against a bound of 100 stays as it is, and a later 30 brings it to 0; compared unsigned it would
// be a huge number and jump to 100.
void cap(std::uint64_t& value, std::uint64_t bound) {
    if (static_cast<std::int64_t>(value) > static_cast<std::int64_t>(bound)) {
        value = bound;
    }
}

// "/a/b.txt" gives "b.txt", a name without a slash comes back whole, and a path ending in a slash
// gives an empty string.
wxString afterLastSlash(const wxString& path) {
    size_t slash = path.find_last_of('/');
    return slash == wxString::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---- StoredLocalBackupStatus ----

void StoredLocalBackupStatus::SetBackupStatus(std::uint32_t status) {
    std::lock_guard lock(m_mutex);
    m_figures.backupStatus = status;
}
void StoredLocalBackupStatus::SetRestoreStatus(std::uint32_t status) {
    std::lock_guard lock(m_mutex);
    m_figures.restoreStatus = status;
}
// Both figures change under one lock, so a reader of Figures cannot pair a new written count with
// an old pending one. Callers that add the two up depend on this.
void StoredLocalBackupStatus::SetBackupBytes(std::uint64_t written, std::uint64_t pending) {
    std::lock_guard lock(m_mutex);
    m_figures.backupWritten = written;
    m_figures.backupPending = pending;
}
void StoredLocalBackupStatus::SetRestoreBytes(std::uint64_t written, std::uint64_t pending) {
    std::lock_guard lock(m_mutex);
    m_figures.restoreWritten = written;
    m_figures.restorePending = pending;
}
void StoredLocalBackupStatus::SetStoreSpace(std::uint64_t used, std::uint64_t available) {
    std::lock_guard lock(m_mutex);
    m_figures.storeUsed = used;
    m_figures.storeAvailable = available;
}
// Returns a copy taken under the lock, so the caller can work out sums from one consistent moment
// without holding it.
LocalBackupFigures StoredLocalBackupStatus::Figures() const {
    std::lock_guard lock(m_mutex);
    return m_figures;
}

// ---- StatePipeMessage ----

std::unique_ptr<PipeMessageBase> StatePipeMessage::Clone() const {
    auto copy = std::make_unique<StatePipeMessage>();
    for (const wxString& s : strings) {
        copy->strings.push_back(DeepCopy(s));
    }
    copy->counters = counters;
    copy->flags = flags;
    return copy;
}

std::uint64_t StatePipeMessage::PayloadSize() const {
    // The 12 bytes are the string count, the counter count and the flags, at 4 bytes each. The sum
    // must equal what WritePayload writes.
    std::uint64_t size = 12 + 8 * std::uint64_t{counters.size()};
    for (const wxString& s : strings) {
        size += TextFieldSize(s);
    }
    return size;
}

// The layout is both counts, the flags, the counters, the lengths of the strings and then their
// bytes. With the lengths together in front, Parse can check their sum before it reads any text.
void StatePipeMessage::WritePayload(BinaryWriter& writer) const {
    writer.WriteUInt32(static_cast<std::uint32_t>(strings.size()));
    writer.WriteUInt32(static_cast<std::uint32_t>(counters.size()));
    writer.WriteUInt32(flags);
    for (std::uint64_t c : counters) {
        writer.WriteUInt64(c);  // low half first, as the record's (low, high) pairs
    }
    // Each text is converted once and kept, so that the length written now and the bytes written
    // in the last loop come from the same conversion.
    std::vector<std::string> bytes;
    bytes.reserve(strings.size());
    for (const wxString& s : strings) {
        bytes.push_back(PipeTextBytes(s));
        writer.WriteUInt32(static_cast<std::uint32_t>(bytes.back().size()));
    }
    for (const std::string& b : bytes) {
        writer.WriteRaw(b.data(), b.size());
    }
}

std::unique_ptr<StatePipeMessage> StatePipeMessage::Parse(const std::uint8_t* payload,
                                                          std::size_t size) {
    try {
        BinaryReader reader(payload, size);
        std::uint32_t n = reader.ReadUInt32();
        std::uint32_t p = reader.ReadUInt32();
        std::uint32_t flags = reader.ReadUInt32();
        // 64-bit, so that huge counts cannot wrap the bound below the payload size.
        if (std::uint64_t{size} < 12 + 4 * std::uint64_t{n} + 8 * std::uint64_t{p}) {
            // Three strings and 12 counters need at least 12 + 12 + 96 = 120 bytes. The test
            // stands before the allocations below, so a false count cannot ask for more entries
            // than the payload has room for.
            return nullptr;
        }
        auto message = std::make_unique<StatePipeMessage>();
        message->flags = flags;
        message->counters.reserve(p);
        for (std::uint32_t i = 0; i < p; ++i) {
            message->counters.push_back(reader.ReadUInt64());
        }
        std::vector<std::uint32_t> lengths(n);
        // Summed in 64 bits, since a few large 32-bit lengths could wrap to a small total and pass
        // the check below.
        std::uint64_t total = 0;
        for (std::uint32_t& length : lengths) {
            length = reader.ReadUInt32();
            total += length;
        }
        // The strings have to fit in what is left. Bytes beyond the last string are accepted and
        // ignored.
        if (total > reader.Remaining()) {
            return nullptr;
        }
        message->strings.reserve(n);
        for (std::uint32_t length : lengths) {
            message->strings.push_back(reader.ReadString(length));
        }
        return message;
    } catch (const BinaryReader::InputPastEndException&) {
        // Reached when the payload is shorter than the 12 bytes of counts and flags; the later
        // reads are covered by the two size checks.
        return nullptr;
    }
}

// ---- UpdatePipeMessage ----

UpdatePipeMessage::UpdatePipeMessage(std::uint64_t version, const wxString& url, bool required,
                                     PipeMessageId id)
    : PipeMessageBase(PipeMessageType::QM_UPDATE),
      id(id),
      version(version),
      url(url),
      required(required) {}

std::unique_ptr<PipeMessageBase> UpdatePipeMessage::Clone() const {
    return std::make_unique<UpdatePipeMessage>(version, DeepCopy(url), required, id);
}

void UpdatePipeMessage::Dump(std::ostream& out) const {
    PipeMessageBase::Dump(out);
    out << " version=";
    WriteHex(version, out);
    out << " url=\"" << url.utf8_string() << "\" required=" << (required ? 1 : 0);
}

std::uint64_t UpdatePipeMessage::PayloadSize() const {
    // 8 bytes of version and 4 of the required flag, ahead of the text.
    return 12 + TextFieldSize(url);
}

void UpdatePipeMessage::WritePayload(BinaryWriter& writer) const {
    writer.WriteUInt64(version);
    writer.WriteUInt32(required ? 1 : 0);
    writer.WriteLengthText(url);
}

// The id comes from the caller, as the payload does not hold it, and is kept in the message so
// that Clone can pass it on.
std::unique_ptr<UpdatePipeMessage> UpdatePipeMessage::Parse(std::uint32_t id,
                                                            const std::uint8_t* payload,
                                                            std::size_t size) {
    try {
        BinaryReader reader(payload, size);
        std::uint64_t version = reader.ReadUInt64();
        // WritePayload sends 1 or 0, but any nonzero word is read as required.
        bool required = reader.ReadUInt32() != 0;
        wxString url = reader.ReadLengthString();
        return std::make_unique<UpdatePipeMessage>(version, url, required,
                                                   static_cast<PipeMessageId>(id));
    } catch (const BinaryReader::InputPastEndException&) {
        return nullptr;
    }
}

// ---- SampleRing ----

void SampleRing::FreeDeleter::operator()(void* memory) const {
    // The arrays come from calloc, so they must go back through free; the default deleter of
    // unique_ptr would use delete.
    std::free(memory);
}

// Suits plain number types, for which all-zero bytes are the value 0 and no constructor has to
// run. A count of 0 still asks for one element, because calloc may answer a zero size with null,
// which would be taken for lack of memory.
template <typename T>
std::unique_ptr<T, SampleRing::FreeDeleter> SampleRing::zeroed(std::size_t count) {
    // calloc hands over fresh pages without writing them, where a vector's zero fill touched
    // every page.
    void* memory = std::calloc(std::max<std::size_t>(count, 1), sizeof(T));
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return std::unique_ptr<T, FreeDeleter>(static_cast<T*>(memory));
}

SampleRing::SampleRing(std::size_t capacity)
    : m_capacity(capacity),
      m_amounts(zeroed<std::uint64_t>(capacity)),
      m_milliseconds(zeroed<std::uint32_t>(capacity)),
      m_lastTick(std::chrono::steady_clock::now()) {}

// Stores the amount with the milliseconds since the previous push, or since the ring was built or
// last cleared. Once the ring is full the oldest slot is overwritten: with 1024 slots, position
// 1023 is followed by 0. The capacity must be above 0, as the step takes a remainder by it.
void SampleRing::Push(std::uint64_t amount) {
    auto now = std::chrono::steady_clock::now();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_lastTick).count();
    m_amounts.get()[m_position] = amount;
    m_milliseconds.get()[m_position] = static_cast<std::uint32_t>(elapsed);
    m_lastTick = now;
    m_position = (m_position + 1) % m_capacity;
    // Counts on past the capacity; Reset limits it when it needs the number of used slots.
    ++m_count;
}

void SampleRing::Reset() {
    // An unused ring keeps its last tick too, so the time of its first sample still runs from
    // construction or from the last reset that cleared something.
    if (m_count == 0) {
        return;
    }
    // Only the slots pushed since the last reset hold anything; the rest were never touched.
    const std::size_t used = std::min(m_count, m_capacity);
    // Filling starts at slot 0 because each clearing reset puts the position back there. After 10
    // pushes slots 0 to 9 are cleared; after 1500 pushes into 1024 slots the whole ring is.
    std::fill_n(m_amounts.get(), used, 0);
    std::fill_n(m_milliseconds.get(), used, 0);
    m_position = 0;
    m_lastTick = std::chrono::steady_clock::now();
    m_count = 0;
}

// ---- ServiceState ----

ServiceState::ServiceState(std::shared_ptr<const ServiceStateSettings> settings)
    : localStatus(std::make_unique<StoredLocalBackupStatus>()),
      bandwidthTestSamples(65536),
      prepareSamples(1024),
      sendSamples(65536),
      restoreSamples(65536),
      m_settings(std::move(settings)) {}

// An entry's index is its bit in the flag word sent to clients: backingUp is bit 0, restoring bit
// 1 and restoresQueued bit 26. Moving an entry changes the meaning of the word for the other end
// and also breaks kProgressBits, which names its bits by number.
std::array<bool*, 27> ServiceState::FlagBits() {
    return {&backingUp,
            &restoring,
            &scanning,
            &updatingDatabase,
            &deletingHalvex,
            &waitingAck,
            &sendingHashes,
            &preparing,
            &processing,
            &generatingSet,
            &gettingManifest,
            &syncingStates,
            &connectingServer,
            &calculatingSize,
            &autothrottledPrepare,
            &autothrottledSend,
            &recoveringFileStates,
            &bandwidthTestRunning,
            &networkConnected,
            &internetConnected,
            &creatingSnapshotSet,
            &internalRestore,
            &uploadingDataSeed,
            &localBackupPending,
            &localBackupComplete,
            &purgingArchive,
            &restoresQueued};
}

std::uint32_t ServiceState::FlagWord() const {
    std::uint32_t word = 0;
    // FlagBits hands out writable pointers and so is not const. The cast is sound here because
    // this method just reads through them.
    auto bits = const_cast<ServiceState*>(this)->FlagBits();
    for (std::size_t i = 0; i < bits.size(); ++i) {
        // With backingUp and scanning set, bits 0 and 2 give the word 5.
        if (*bits[i]) {
            word |= 1u << i;
        }
    }
    return word;
}

// Writes each of the 27 flags, so a 0 bit clears its flag. To change a few, start from FlagWord,
// as ResetProgress does.
void ServiceState::SetFlagWord(std::uint32_t word) {
    auto bits = FlagBits();
    for (std::size_t i = 0; i < bits.size(); ++i) {
        *bits[i] = (word >> i & 1) != 0;
    }
}

// Without settings the service counts as not configured.
bool ServiceState::Configured() const {
    return m_settings && m_settings->GetConfigured();
}

// While sampling is off the ring's clock stands still as well, so the first sample after it is
// turned on again covers the whole pause.
void ServiceState::Push(SampleRing& ring, std::uint64_t amount) {
    if (sampling) {
        ring.Push(amount);
    }
}

// The start of a test passes true and drops the old samples. The end passes false, which clears
// the figures but leaves the samples of the finished test in the ring.
void ServiceState::ResetBandwidthTest(bool withRing) {
    if (withRing) {
        bandwidthTestSamples.Reset();
        aux[0] = 0;
    }
    bandwidthTestDone = 0;
    bandwidthTestTotal = 0;
    bandwidthTestRunning = false;
}

// Clears what belongs to one backup run or phase. Callers set their own flags and totals
// afterwards, since anything set before the call would be wiped.
void ServiceState::ResetProgress() {
    preparingFile.clear();
    sendingFile.clear();
    prepareSamples.Reset();
    sendSamples.Reset();
    prepareTotal = prepareSize = sendTotal = preparedBytes = sentBytes = 0;
    sendingFileSize = sendingFileSent = scanValue = targetInfoCount = targetInfoValue = 0;
    aux[1] = aux[2] = aux[4] = 0;
    // All ones reads as -1 when signed and stands for a count not yet known. QM_FINISH_SEND_FILE
    // counts down from positive values, so it leaves this one alone.
    filesToSend = ~std::uint64_t{0};
    // The flags for restores, the bandwidth test, the network, the local backup, the archive purge
    // and queued restores lie outside the mask and keep their state.
    SetFlagWord(FlagWord() & ~kProgressBits);
}

// Runs when a restore begins, not when it ends, so the totals and result bits of the last restore
// stay readable in between.
void ServiceState::ResetRestore() {
    restoringFile.clear();
    restoreSamples.Reset();
    restoreTotal = restoredBytes = restoreFileCount = restoreFileInfo = restoreResultBits = 0;
    aux[3] = aux[5] = 0;
    restoring = false;
    internalRestore = false;
}

// Compares the whole text, so these three names are left out when they arrive bare and not at the
// end of a path.
bool ServiceState::IsReportedFileName(const wxString& name) {
    return name != "simple.map" && name != "client.log" && name != "conf.dat";
}

namespace {

using Id = PipeMessageId;

// Messages that only set or clear one flag.
struct FlagMessage {
    PipeMessageId id;
    // A pointer to member, which lets Apply set any listed flag with one statement instead of a
    // case for each.
    bool ServiceState::*flag;
    bool value;
};
// An id listed here is finished in Apply and does not reach the switch methods, so a case for it
// there would have no effect. Apart from purgingArchive, these flags are also cleared by
// ResetProgress, so one whose finish message does not come ends with the next phase.
constexpr FlagMessage kFlagMessages[] = {
    {Id::QM_SEND_HASHES, &ServiceState::sendingHashes, true},
    {Id::QM_FINISH_SEND_HASHES, &ServiceState::sendingHashes, false},
    {Id::QM_DELETING_HALVEX, &ServiceState::deletingHalvex, true},
    {Id::QM_FINISH_DELETING_HALVEX, &ServiceState::deletingHalvex, false},
    {Id::QM_UPDATING_DATABASE, &ServiceState::updatingDatabase, true},
    {Id::QM_FINISH_UPDATING_DATABASE, &ServiceState::updatingDatabase, false},
    {Id::QM_FINISH_PREPARE, &ServiceState::preparing, false},
    {Id::QM_WAIT_ACK, &ServiceState::waitingAck, true},
    {Id::QM_FINISH_WAIT_ACK, &ServiceState::waitingAck, false},
    {Id::QM_BEGIN_AUTOTHROTTLED_PREPARE, &ServiceState::autothrottledPrepare, true},
    {Id::QM_END_AUTOTHROTTLED_PREPARE, &ServiceState::autothrottledPrepare, false},
    {Id::QM_BEGIN_PELK_FACTOR_SEND, &ServiceState::autothrottledSend, true},
    {Id::QM_END_AUTOTHROTTLED_SEND, &ServiceState::autothrottledSend, false},
    {Id::QM_BEGIN_RECOVER_FILESTATES, &ServiceState::recoveringFileStates, true},
    {Id::QM_END_RECOVER_FILESTATES, &ServiceState::recoveringFileStates, false},
    {Id::QM_BEGIN_CREATE_SNAPSHOT_SET, &ServiceState::creatingSnapshotSet, true},
    {Id::QM_END_CREATE_SNAPSHOT_SET, &ServiceState::creatingSnapshotSet, false},
    {Id::QM_UPLOADING_DATASEED_STATUS, &ServiceState::uploadingDataSeed, true},
    {Id::QM_FINISH_UPLOADING_DATASEED_STATUS, &ServiceState::uploadingDataSeed, false},
    {Id::QM_BEGIN_PURGE_ARCHIVE, &ServiceState::purgingArchive, true},
    {Id::QM_FINISH_PURGE_ARCHIVE, &ServiceState::purgingArchive, false},
};

// Phase messages: a fresh progress group, "backing up" only on a configured service, and the
// phase's flag; some carry the value shown with the phase.
struct PhaseMessage {
    PipeMessageId id;
    bool ServiceState::*flag;
    bool carriesValue;
};
// No message ends a phase by itself: the reset made for the next phase, or for the start or finish
// of a backup, clears its flag.
constexpr PhaseMessage kPhaseMessages[] = {
    {Id::QM_SCAN, &ServiceState::scanning, true},
    {Id::QM_GENERATE_SET, &ServiceState::generatingSet, false},
    {Id::QM_CONNECT_SERVER, &ServiceState::connectingServer, false},
    {Id::QM_GET_MANIFEST, &ServiceState::gettingManifest, false},
    {Id::QM_SYNC_STATES, &ServiceState::syncingStates, false},
    {Id::QM_CALCULATE_SIZE, &ServiceState::calculatingSize, true},
};

}  // namespace

void ServiceState::Apply(const PipeMessage& m) {
    for (const FlagMessage& entry : kFlagMessages) {
        if (entry.id == m.id) {
            this->*entry.flag = entry.value;
            return;
        }
    }
    for (const PhaseMessage& entry : kPhaseMessages) {
        if (entry.id == m.id) {
            // Must come first, as it clears backingUp, the phase flags and scanValue, which the
            // next lines set.
            ResetProgress();
            backingUp = Configured();
            this->*entry.flag = true;
            if (entry.carriesValue) {
                scanValue = m.value;
            }
            return;
        }
    }
    // Each method returns true once it has handled the message, and the chain stops there.
    // ApplyOther gets the rest and ignores ids it does not know.
    if (!ApplyBackupProgress(m) && !ApplyRestoreProgress(m) && !ApplyLocalBackup(m)) {
        ApplyOther(m);
    }
}

bool ServiceState::ApplyBackupProgress(const PipeMessage& m) {
    switch (m.id) {
        case Id::QM_START_BACKUP:
            ResetProgress();
            // Set without asking Configured, unlike the phase messages and QM_SCAN_NEEDED.
            backingUp = true;
            localStatus->SetBackupStatus(0);
            return true;
        case Id::QM_FINISH_BACKUP:
            // This also ends "backing up", whose flag is bit 0 of kProgressBits.
            ResetProgress();
            return true;
        case Id::QM_SCAN_NEEDED:
            ResetProgress();
            backingUp = Configured();
            return true;
        case Id::QM_BEGIN_PROCESSING:
            ResetProgress();
            processing = preparing = backingUp = true;
            // The three totals start equal and part later: QM_CHANGE_PREPARE_SIZE moves both
            // prepare figures, QM_CHANGE_PROGRESS_PREPARE_SIZE just prepareTotal, and
            // QM_CHANGE_SEND_SIZE just sendTotal.
            prepareTotal = prepareSize = sendTotal = m.value;
            filesToSend = m.int2;
            return true;
        case Id::QM_PREPARE_FILE:
            preparingFile = m.text;
            return true;
        case Id::QM_FINISH_PREPARE_FILE:
            preparingFile.clear();
            return true;
        case Id::QM_SEND_FILE:
            // For a name that is not reported, the file shown before stays in place with its
            // figures.
            if (IsReportedFileName(m.text)) {
                sendingFile = m.text;
                sendingFileSize = m.value;
                sendingFileSent = 0;
            }
            return true;
        case Id::QM_FINISH_SEND_FILE:
            // Tested as signed so that the unknown count of -1 is not taken for a huge one, and a
            // count of 0 does not wrap.
            if (static_cast<std::int64_t>(filesToSend) > 0) {
                --filesToSend;
            }
            // The finish message may carry a full path while sendingFile holds a bare name:
            // "/a/b.txt" ends "b.txt". The end of some other file leaves the shown one alone.
            if (sendingFile == afterLastSlash(m.text)) {
                sendingFile.clear();
                sendingFileSize = sendingFileSent = 0;
            }
            return true;
        case Id::QM_PREPARE_DATA_PROCESSED:
            preparedBytes += m.value;
            // With 90 of 100 bytes done, 20 more show as 100 and not 110. The sample below still
            // gets the full 20.
            cap(preparedBytes, prepareTotal);
            Push(prepareSamples, m.value);
            return true;
        case Id::QM_SEND_DATA_PROCESSED:
            sentBytes += m.value;
            if (sendingFile == m.text) {
                sendingFileSent += m.value;
            }
            cap(sentBytes, sendTotal);
            // Bytes that come with no time count towards the total but are kept out of the ring,
            // where they would distort the rate.
            if (m.int2 != 0) {
                Push(sendSamples, m.value);
            }
            return true;
        case Id::QM_CHANGE_PREPARE_SIZE:
            prepareSize += m.value;
            prepareTotal += m.value;
            return true;
        case Id::QM_CHANGE_SEND_SIZE:
            sendTotal += m.value;
            return true;
        case Id::QM_CHANGE_PROGRESS_PREPARE_SIZE:
            prepareTotal += m.value;
            return true;
        default:
            return false;
    }
}

bool ServiceState::ApplyRestoreProgress(const PipeMessage& m) {
    switch (m.id) {
        case Id::QM_BEGIN_RESTORE:
            ResetRestore();
            // A nonzero int2 marks an internal restore. It is recorded as such in any case, but
            // shows as restoring when the settings exist and ask for it.
            if (m.int2 != 0) {
                internalRestore = true;
                restoring = m_settings && m_settings->GetShowInternalRestores();
            } else {
                restoring = true;
            }
            return true;
        case Id::QM_FINISH_RESTORE:
            restoring = internalRestore = false;
            return true;
        case Id::QM_RESTORE_SIZE:
            restoreTotal = m.value;
            restoreFileCount = m.int2;
            return true;
        case Id::QM_RESTORE_FILE:
            restoringFile = m.text;
            restoreFileInfo = m.int2;
            return true;
        case Id::QM_FINISH_RESTORE_FILE:
            restoringFile.clear();
            restoreFileInfo = m.int2;
            // Results gather over the files of one restore: a 1 followed by a 4 leaves 5.
            // ResetRestore sets them back to 0.
            restoreResultBits |= m.value;
            return true;
        case Id::QM_RESTORE_DATA_PROCESSED:
            restoredBytes += m.value;
            cap(restoredBytes, restoreTotal);
            if (m.int2 != 0) {
                Push(restoreSamples, m.value);
            }
            return true;
        case Id::QM_CHANGE_RESTORE_SIZE:
            restoreTotal += m.value;
            return true;
        default:
            return false;
    }
}

bool ServiceState::ApplyLocalBackup(const PipeMessage& m) {
    switch (m.id) {
        case Id::QM_LOCAL_BACKUP_STATUS:
            localStatus->SetBackupStatus(static_cast<std::uint32_t>(m.value));
            return true;
        case Id::QM_LOCAL_BACKUP_BYTES_PENDING:
            // Starts a new count: nothing is written yet, and the pending amount is the total that
            // later written messages are measured against.
            localStatus->SetBackupBytes(0, m.value);
            return true;
        case Id::QM_LOCAL_BACKUP_BYTES_WRITTEN: {
            const LocalBackupFigures figures = localStatus->Figures();
            // The message gives the bytes written so far, not an increment, so the total has to be
            // recovered from the stored pair. With 100 pending, a value of 30 stores 30 and 70; a
            // later 100 finds the same total, stores 100 and 0, and turns pending into complete.
            const std::uint64_t total = figures.backupWritten + figures.backupPending;
            localStatus->SetBackupBytes(m.value, total - m.value);
            localBackupPending = total != m.value;
            localBackupComplete = total == m.value;
            localBackupWritten = m.value;
            localBackupTotal = total;
            return true;
        }
        case Id::QM_LOCAL_RESTORE_STATUS:
            localStatus->SetRestoreStatus(static_cast<std::uint32_t>(m.value));
            return true;
        case Id::QM_LOCAL_RESTORE_BYTES_PENDING:
            localStatus->SetRestoreBytes(0, m.value);
            return true;
        case Id::QM_LOCAL_RESTORE_BYTES_WRITTEN: {
            const LocalBackupFigures figures = localStatus->Figures();
            // The same sum as for the backup, but a restore has no flags or counters of its own to
            // update here.
            const std::uint64_t total = figures.restoreWritten + figures.restorePending;
            localStatus->SetRestoreBytes(m.value, total - m.value);
            return true;
        }
        case Id::QM_LOCAL_BACKUP_STORE_USED:
            // Used and available space arrive in separate messages while the setter takes both, so
            // the other figure is read and stored back unchanged.
            localStatus->SetStoreSpace(m.value, localStatus->GetStoreBytesAvailable());
            return true;
        case Id::QM_LOCAL_BACKUP_STORE_AVAILABLE:
            localStatus->SetStoreSpace(localStatus->GetStoreBytesUsed(), m.value);
            return true;
        default:
            return false;
    }
}

void ServiceState::ApplyOther(const PipeMessage& m) {
    switch (m.id) {
        case Id::QM_START_BANDWIDTH_TEST:
            // Has to precede the two lines below, because it zeroes the total and clears the
            // running flag.
            ResetBandwidthTest(true);
            bandwidthTestTotal = m.value;
            bandwidthTestRunning = true;
            break;
        case Id::QM_FINISH_BANDWIDTH_TEST:
            ResetBandwidthTest(false);
            break;
        case Id::QM_BANDWIDTH_TEST_PROGRESS:
            bandwidthTestDone += m.value;
            Push(bandwidthTestSamples, m.value);
            break;
        case Id::QM_NETWORK_STATUS:
            // Exactly 1 means connected, while for the internet any nonzero int2 does.
            networkConnected = m.value == 1;
            internetConnected = m.int2 != 0;
            break;
        case Id::QM_BACKUP_TARGET_INFO:
            targetInfoValue = m.value;
            targetInfoCount = m.int2;
            break;
        default:
            break;
    }
}

// Position is the only label these values have on the wire, so the order must stay the one in
// FromStateMessage. Figures such as scanValue, sendingFileSize and restoreFileCount, and the
// sample rings, are not carried.
std::unique_ptr<StatePipeMessage> ServiceState::ToStateMessage() const {
    auto message = std::make_unique<StatePipeMessage>();
    message->strings = {DeepCopy(preparingFile), DeepCopy(sendingFile), DeepCopy(restoringFile)};
    message->counters = {bandwidthTestTotal, prepareTotal,      prepareSize,     sendTotal,
                         restoreTotal,       bandwidthTestDone, preparedBytes,   sentBytes,
                         restoredBytes,      filesToSend,       targetInfoCount, targetInfoValue};
    message->flags = FlagWord();
    return message;
}

void ServiceState::FromStateMessage(const StatePipeMessage& message) {
    // Old samples do not belong to the loaded figures, so these rings start afresh. The bandwidth
    // test's ring and its aux[0] are left as they are.
    prepareSamples.Reset();
    sendSamples.Reset();
    restoreSamples.Reset();
    std::fill(aux.begin() + 1, aux.end(), 0);
    wxString* texts[kStrings] = {&preparingFile, &sendingFile, &restoringFile};
    // A list shorter than expected empties the remaining fields and extra entries are ignored:
    // with 10 counters, targetInfoCount and targetInfoValue become 0. So a message with other
    // counts still loads without reading past its end.
    for (std::size_t i = 0; i < kStrings; ++i) {
        *texts[i] = i < message.strings.size() ? message.strings[i] : wxString();
    }
    std::uint64_t* counters[kCounters] = {&bandwidthTestTotal, &prepareTotal,    &prepareSize,
                                          &sendTotal,          &restoreTotal,    &bandwidthTestDone,
                                          &preparedBytes,      &sentBytes,       &restoredBytes,
                                          &filesToSend,        &targetInfoCount, &targetInfoValue};
    for (std::size_t i = 0; i < kCounters; ++i) {
        *counters[i] = i < message.counters.size() ? message.counters[i] : 0;
    }
    // Bits 27 and up have no flag here and are dropped.
    SetFlagWord(message.flags & kFlagMask);
}

namespace {

// Passes each question on to the stored settings when it is asked and keeps no value itself.
// ServiceState sees just the interface, so another implementation can be handed to its
// constructor.
class StoredSettings : public ServiceStateSettings {
public:
    bool GetConfigured() const override { return StateSettings::GetConfigured(); }
    bool GetShowInternalRestores() const override {
        return OptionsSettings::GetShowInternalRestores();
    }
};

}  // namespace

std::shared_ptr<const ServiceStateSettings> StoredServiceStateSettings() {
    return std::make_shared<StoredSettings>();
}

}  // namespace brelloc::pipe
