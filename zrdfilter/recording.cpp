// Change recording: which requests get a record, the logging decision, the pending list with its
// write merging, the writer thread and the shutdown flush.
#include <algorithm>

#include "zrdfilter/driver_state.h"

namespace zrdfilter {

// Turns creates, writes, renames, deletes, size changes and section acquisitions into records, and
// feeds them to a writer loop that puts them in the log. A record is allocated before the request
// goes to the file system below, then completed or freed once the result is known. Names and rules
// are checked on the way down, except for creates, which are checked after completion. Kept
// records join a circular list under listLock, where neighbouring writes merge, and the writer
// drains it through ZRDDumpLogFile. Whoever holds a record must queue it or free it, because it
// counts toward the pending limit or occupies the single spare.
void ZRDRecord::clear() {
    *this = ZRDRecord();
}

// Returns a record the caller owns, or null with the last error set. With a limit of 3 and three
// records outstanding, the fourth request gets the spare marked RECORD_LIMIT, and a fifth gets
// null and ZRD_ERROR_LOST_CHANGES.
ZRDRecord* ZRDAllocateRecord() {
    Driver& d = *g_driver;
    const bool underLimit = d.records.outstanding() < d.limits.maxPendingRecords;
    if (underLimit && d.records.allocate()) {
        auto* record = new (std::nothrow) ZRDRecord;
        if (record != nullptr)
            return record;
        // Gives back the count taken by allocate(), since no record exists that ZRDFreeRecord
        // could later release.
        d.records.free();
        ZRDSetError(ZRD_ERROR_RECORD_MEMORY, STATUS_NO_MEMORY);
        return nullptr;
    }
    // The atomic exchange lets one caller win the spare; it stays taken until ZRDFreeRecord clears
    // the flag.
    if (!d.spareInUse.exchange(true)) {
        d.spare.clear();
        d.spare.type = RECORD_SPARE | (underLimit ? RECORD_NO_MEMORY : RECORD_LIMIT);
        return &d.spare;
    }
    if (!underLimit)
        ZRDSetError(ZRD_ERROR_LOST_CHANGES, STATUS_BUFFER_OVERFLOW);
    else
        ZRDSetError(ZRD_ERROR_RECORD_MEMORY, STATUS_NO_MEMORY);
    return nullptr;
}

// The spare is a member of the driver state, so it is only marked free and must not reach delete.
// It was never counted in records either, which is why that count is left alone.
void ZRDFreeRecord(ZRDRecord* record) {
    if (record == &g_driver->spare) {
        g_driver->spareInUse.store(false);
        return;
    }
    delete record;
    g_driver->records.free();
}

long ZRDPendingRecords() {
    return g_driver ? g_driver->records.outstanding() + (g_driver->spareInUse.load() ? 1 : 0) : 0;
}

void ZRDFailNextRecordAllocations(int count) {
    g_driver->records.failNext(count);
}

// Only the latest error is kept. Code and status change under one lock so that a reader never
// pairs the code of one error with the status of another.
void ZRDSetError(std::uint32_t code, NTSTATUS status) {
    if (g_driver == nullptr)
        return;
    SpinLockGuard lock(g_driver->errorLock);
    g_driver->lastErrorCode = code;
    g_driver->lastErrorStatus = status;
}

// Leaves the loss both as the last error and as a log line. If no record can be had for the line,
// ZRDLogStatusRecord replaces the last error with ZRD_ERROR_NO_RECORD.
void ZRDReportLostChanges(std::uint32_t code, NTSTATUS status) {
    ZRDSetError(code, status);
    ZRDLogStatusRecord(STATUS_KIND_ERROR, code, static_cast<std::uint32_t>(status));
}

// Gives kNothingSinceRotation only when there is no error, no record is outstanding and the log
// has not been opened since rotation. Call it before allocating the record that will carry the
// word, as that record would itself count as pending.
std::uint32_t ZRDStatusWord(std::uint32_t code, NTSTATUS status) {
    if (code == 0 && status == 0 && ZRDPendingRecords() == 0 &&
        !g_driver->openedSinceRotation.load())
        return kNothingSinceRotation;
    return static_cast<std::uint32_t>(status);
}

namespace {

bool isRename(const ZRDRecord& r) {
    return (r.type & RECORD_IRP) && r.major == IRP_MJ_SET_INFORMATION &&
           r.infoClass == FileRenameInformation;
}

// Matches the request class, not its outcome: clearing the delete mark is a "delete" here too,
// told apart by newValue 0.
bool isDelete(const ZRDRecord& r) {
    return (r.type & RECORD_IRP) && r.major == IRP_MJ_SET_INFORMATION &&
           r.infoClass == FileDispositionInformation;
}

bool isWrite(const ZRDRecord& r) {
    return ((r.type & RECORD_IRP) && r.major == IRP_MJ_WRITE) ||
           ((r.type & RECORD_FASTIO) && r.fastIoOperation == FASTIO_WRITE);
}

bool loggingOn(const FilterDevice* device) {
    return (device->flags.load() & DEVICE_LOGGING) != 0;
}

// A missing include table matches nothing. With orContains, a path that lies above a rule counts
// as well, so "/" matches when the rule is "/docs".
bool includeMatches(const ZRDRecord& record, bool orContains) {
    Driver& d = *g_driver;
    SpinLockGuard lock(d.includeLock);
    if (!d.include)
        return false;
    return orContains ? d.include->matchesOrContains(record.volume, record.path)
                      : d.include->matches(record.volume, record.path);
}

// A missing exclude table counts as a match, so without one ZRDShouldLog keeps nothing but status
// records and renames.
bool excludeMatchesOrMissing(const ZRDRecord& record) {
    Driver& d = *g_driver;
    SpinLockGuard lock(d.excludeLock);
    return !d.exclude || d.exclude->matches(record.volume, record.path);
}

// Keeps the log's own writes out of the log; otherwise writing a line would produce a record that
// needs another line.
bool isTheOpenLog(const ZRDRecord& record) {
    Driver& d = *g_driver;
    SpinLockGuard lock(d.logObjectLock);
    if (d.openLogPath.empty())
        return false;
    // volume + path compared in place: "/" as the volume adds nothing in front of the path.
    const std::string_view log = d.openLogPath;
    const std::string_view front = record.volume == "/" ? std::string_view() : record.volume;
    // The length test comes first and keeps both substr calls in range: for "/vol" and "/log" the
    // log path must have exactly 8 characters before its halves are compared.
    return log.size() == front.size() + record.path.size() &&
           log.substr(0, front.size()) == front && log.substr(front.size()) == record.path;
}

// The pending list; callers hold listLock.
void append(ZRDRecord* record) {
    // d.head is a sentinel in a circular list: the newest record is head.prev, and an empty list
    // points back at the head, so no null checks are needed.
    Driver& d = *g_driver;
    record->prev = d.head.prev;
    record->next = &d.head;
    d.head.prev->next = record;
    d.head.prev = record;
    ++d.listed;
}

void unlink(ZRDRecord* record) {
    record->prev->next = record->next;
    record->next->prev = record->prev;
    record->prev = record->next = nullptr;
    --g_driver->listed;
}

// Repeated "changed somewhere" records of one file say nothing new: the older one stays, with
// the newer time.
bool sameSection(const ZRDRecord& a, const ZRDRecord& b) {
    return (a.type & RECORD_SECTION) && (b.type & RECORD_SECTION) &&
           a.pageProtection == b.pageProtection && a.volume == b.volume && a.path == b.path;
}

// Merges the list's last record into an earlier one, at most 15 records back; callers hold
// listLock.
void coalesceWrites() {
    Driver& d = *g_driver;
    // Repeats because a merge shortens the list and the grown record may now be last. With 0-4096
    // and 8192-12288 pending, a write of 4096-8192 first joins the second to give 4096-12288, and
    // the next round joins that to the first, giving 0-12288.
    for (;;) {
        ZRDRecord* last = d.head.prev;
        if (last == &d.head)
            return;
        const bool write = isWrite(*last);
        if (!write && !(last->type & RECORD_SECTION))
            return;
        bool merged = false;
        int steps = 0;
        // Records that do not match also use up steps, so unrelated traffic ends the search and
        // the time under listLock stays bounded.
        for (ZRDRecord* candidate = last->prev; candidate != &d.head && steps < 15;
             candidate = candidate->prev, ++steps) {
            if (!write) {
                if (!sameSection(*candidate, *last))
                    continue;
            } else {
                // Writes without a file object never merge. Names are compared along with the
                // pointer because an address can be reused, or its file renamed, between two
                // writes.
                if (!isWrite(*candidate) || candidate->fileObject == nullptr ||
                    candidate->fileObject != last->fileObject || candidate->path != last->path ||
                    candidate->volume != last->volume)
                    continue;
                const std::int64_t p = candidate->offset, pe = p + candidate->length;
                const std::int64_t n = last->offset, ne = n + last->length;
                // Ranges must overlap or touch, since a gap would be logged as written. 0-4096 and
                // 4096-8192 touch and merge; 0-4096 and 5000-6000 do not.
                if (!((p <= n && n <= pe) || (n < p && p <= ne)))
                    continue;
                const std::int64_t start = std::min(p, n);
                const std::int64_t length = std::max(pe, ne) - start;
                // The record's length has 32 bits, so a union too large for it stays as two
                // records instead of being truncated by the cast below.
                if (length >= 0xFFFFFFFFLL)
                    continue;
                candidate->offset = start;
                candidate->length = static_cast<std::uint32_t>(length);
            }
            // The merged change happened as late as its newest part.
            candidate->completionTime = std::max(candidate->completionTime, last->completionTime);
            // The record must leave the list before it is freed, and nobody may use its pointer
            // afterwards: ZRDQueueRecord's caller may have lost the record it just queued.
            unlink(last);
            ZRDFreeRecord(last);
            merged = true;
            break;
        }
        if (!merged)
            return;
    }
}

// Called after listLock is released. Below the threshold no event is set, and the records wait for
// the writer's periodic pass.
void wakeWhenFull() {
    Driver& d = *g_driver;
    if (d.records.outstanding() >= d.limits.wakeWriterAt && KeGetCurrentIrql() <= DISPATCH_LEVEL)
        d.workEvent.set();
}

// Both records of a rename, in one hold of the list lock.
void queuePair(ZRDRecord* first, ZRDRecord* second) {
    {
        // A single hold keeps another thread's record from landing between the old name and the
        // new one. Merging is not attempted, as neither record is a write or a section.
        SpinLockGuard lock(g_driver->listLock);
        append(first);
        if (second != nullptr)
            append(second);
    }
    wakeWhenFull();
}

}  // namespace

// Call it after ZRDGetFileName. On false the record has already been freed and must not be
// touched; on true it still belongs to the caller. The order of the tests matters: a record
// without a name is dropped before any path comparison, and renames pass before the rules are
// asked because their new name is not known yet.
bool ZRDShouldLog(ZRDRecord* record) {
    bool keep = true;
    if (record->type & RECORD_NAME_UNAVAILABLE) {
        keep = false;
    } else if ((record->type & (RECORD_IRP | RECORD_FASTIO | RECORD_SECTION)) &&
               isTheOpenLog(*record)) {
        keep = false;
    } else if ((record->type & RECORD_STATUS) || isRename(*record)) {
        keep = true;
    } else if (!includeMatches(*record, isDelete(*record))) {
        // A deleted folder above a rule takes watched files with it.
        keep = false;
    } else if (excludeMatchesOrMissing(*record)) {
        keep = false;
    }
    if (!keep)
        ZRDFreeRecord(record);
    return keep;
}

// Takes ownership of the record. Set its fields before the call, since the writer or a merge may
// free it as soon as the lock is released.
void ZRDQueueRecord(ZRDRecord* record) {
    {
        SpinLockGuard lock(g_driver->listLock);
        append(record);
        coalesceWrites();
    }
    wakeWhenFull();
}

void ZRDLogStatusRecord(std::uint32_t kind, std::uint32_t code, std::uint32_t status) {
    ZRDRecord* record = ZRDAllocateRecord();
    if (record == nullptr) {
        // Overwrites the error ZRDAllocateRecord has just stored, so the last error shows that a
        // status line was lost and not an ordinary change.
        ZRDSetError(ZRD_ERROR_NO_RECORD, STATUS_NO_MEMORY);
        return;
    }
    // Flags are added with |= here and in the other callers, because a spare record arrives
    // already marked with the reason it was used. Status records skip ZRDShouldLog, so no rule can
    // drop them.
    record->type |= RECORD_STATUS;
    record->startTime = record->completionTime = KeQuerySystemTime();
    record->statusKind = kind;
    record->code = code;
    record->statusWord = status;
    ZRDQueueRecord(record);
}

namespace {

// The record a request gets on its way down, or null.
ZRDRecord* logIrpStart(FilterDevice* device, Irp& irp) {
    FileObject* fo = irp.fileObject;
    bool wanted = false;
    // Sizes are read on the way down, because the file object may show the new ones once the
    // request has completed.
    std::int64_t newValue = 0, oldValue = 0;
    switch (irp.major) {
        case IRP_MJ_CREATE:
            wanted = irp.createDisposition != FILE_OPEN;
            // An open of an existing file still drops what a reused file-object address had cached.
            if (fo != nullptr)
                ZRDRemoveName(fo);
            break;
        case IRP_MJ_WRITE:
            wanted = true;
            break;
        case IRP_MJ_SET_INFORMATION:
            switch (irp.infoClass) {
                case FileRenameInformation:
                    wanted = true;
                    break;
                case FileDispositionInformation:
                    wanted = true;
                    newValue = irp.deleteFile ? 1 : 0;
                    break;
                case FileAllocationInformation:
                    // Only an allocation below the current file size cuts data: with a size of
                    // 10000, 4096 is recorded and 20000 is not. End-of-file changes are recorded
                    // in both directions.
                    wanted = fo != nullptr && irp.newSize < fo->fileSize;
                    newValue = irp.newSize;
                    oldValue = fo != nullptr ? fo->fileSize : 0;
                    break;
                case FileEndOfFileInformation:
                    wanted = !(irp.flags & IRP_PAGING_IO);
                    newValue = irp.newSize;
                    oldValue = fo != nullptr ? fo->fileSize : 0;
                    break;
                case FileValidDataLengthInformation:
                    wanted = true;
                    newValue = irp.newSize;
                    oldValue = fo != nullptr ? fo->validDataLength : 0;
                    break;
                default:
                    break;
            }
            break;
        default:
            break;
    }
    if (!wanted)
        return nullptr;
    ZRDRecord* record = ZRDAllocateRecord();
    if (record == nullptr)
        return nullptr;
    record->type |= RECORD_IRP;
    record->major = irp.major;
    record->minor = irp.minor;
    record->irpFlags = irp.flags;
    record->fileObject = fo;
    record->device = device;
    record->offset = irp.byteOffset;
    record->length = irp.length;
    record->infoClass = irp.infoClass;
    record->newValue = newValue;
    record->oldValue = oldValue;
    record->startTime = KeQuerySystemTime();
    // A create is named and filtered in logIrpCompletion, when the file is open and the result
    // tells whether it was made or replaced.
    if (irp.major == IRP_MJ_CREATE)
        return record;
    // The name is taken before the request runs, so a rename is recorded under its old name.
    // Paging I/O may use only a cached name; without one the record is marked unavailable and
    // dropped.
    ZRDGetFileName(record, device, fo, (irp.flags & IRP_PAGING_IO) ? NAME_CACHE_ONLY : 0,
                   irp.nested);
    return ZRDShouldLog(record) ? record : nullptr;
}

void logRenameCompletion(FilterDevice* device, Irp& irp, ZRDRecord* record) {
    // The cached name is the old one and has to go even if logging was switched off while the
    // request was below.
    if (NT_SUCCESS(irp.ioStatus.status) && irp.fileObject != nullptr)
        ZRDRemoveName(irp.fileObject);
    if (!loggingOn(device) || irp.ioStatus.status != STATUS_SUCCESS) {
        ZRDFreeRecord(record);
        return;
    }
    record->status = irp.ioStatus.status;
    record->information = irp.ioStatus.information;
    record->completionTime = KeQuerySystemTime();
    // A rename is logged as two records: the original with the old name, and this made-up create
    // with the new one. If the new name cannot be had, the old one is logged alone.
    ZRDRecord* created = ZRDAllocateRecord();
    if (created != nullptr) {
        created->type |= RECORD_IRP;
        created->major = IRP_MJ_CREATE;
        created->information = FILE_CREATED;
        created->fileObject = irp.fileObject;
        created->device = device;
        created->startTime = created->completionTime = KeQuerySystemTime();
        ZRDGetFileName(created, device, irp.fileObject, NAME_FRESH, irp.nested);
        if (created->type & RECORD_NAME_UNAVAILABLE) {
            ZRDFreeRecord(created);
            created = nullptr;
        }
    }
    Driver& d = *g_driver;
    bool wanted;
    {
        SpinLockGuard lock(d.includeLock);
        // This is the include check ZRDShouldLog postponed. Either name is enough: moving
        // "/watched" away counts when the rule is "/watched/sub", and so does a file arriving
        // under an included name. The exclude table is not consulted, and a missing include table
        // keeps the pair.
        wanted = !d.include || d.include->matchesOrContains(record->volume, record->path) ||
                 (created != nullptr && d.include->matches(created->volume, created->path));
    }
    if (!wanted) {
        ZRDFreeRecord(record);
        if (created != nullptr)
            ZRDFreeRecord(created);
        return;
    }
    queuePair(record, created);
}

void logIrpCompletion(FilterDevice* device, Irp& irp, ZRDRecord* record) {
    if (isRename(*record)) {
        logRenameCompletion(device, irp, record);
        return;
    }
    const NTSTATUS status = irp.ioStatus.status;
    if (irp.major == IRP_MJ_CREATE && status < 0 && irp.fileObject != nullptr)
        ZRDRemoveName(irp.fileObject);
    // Logging is checked again because it may have been turned off since the record was allocated.
    // Only STATUS_SUCCESS counts, so a create answered with a warning status is dropped even if it
    // reports FILE_CREATED.
    if (!loggingOn(device) || status != STATUS_SUCCESS) {
        ZRDFreeRecord(record);
        return;
    }
    record->status = status;
    record->information = irp.ioStatus.information;
    record->completionTime = KeQuerySystemTime();
    if (irp.major == IRP_MJ_CREATE) {
        // A superseding create replaces the file as an overwrite does.
        const std::uint64_t info = irp.ioStatus.information;
        // A disposition such as FILE_OPEN_IF may simply have opened an existing file, which
        // changes nothing.
        if (info != FILE_CREATED && info != FILE_OVERWRITTEN && info != FILE_SUPERSEDED) {
            ZRDFreeRecord(record);
            return;
        }
        // A fresh lookup replaces whatever is cached for this file object, whose address may have
        // belonged to another file.
        ZRDGetFileName(record, device, irp.fileObject, NAME_FRESH, irp.nested);
        if (!ZRDShouldLog(record))
            return;
    } else if (irp.major == IRP_MJ_WRITE && record->length != irp.ioStatus.information) {
        // Logs what was written, not what was asked for: a 4096-byte request that wrote 512
        // becomes 0x200.
        record->length = static_cast<std::uint32_t>(irp.ioStatus.information);
    }
    ZRDQueueRecord(record);
}

}  // namespace

void ZRDPassThrough(FilterDevice* device, Irp& irp) {
    if (irp.major == IRP_MJ_SHUTDOWN) {
        // The log has to be flushed before the file system below sees the shutdown, as the log may
        // be written through it.
        ZRDFlushOnShutdown();
        device->lower->dispatch(irp);
        return;
    }
    ZRDRecord* record = nullptr;
    if (loggingOn(device) && !irp.nested)
        record = logIrpStart(device, irp);
    device->lower->dispatch(irp);
    if (record != nullptr)
        logIrpCompletion(device, irp, record);
    // A closed file object's address may come back for another file: its name goes with it.
    if (irp.major == IRP_MJ_CLOSE && irp.fileObject != nullptr)
        ZRDRemoveName(irp.fileObject);
}

bool ZRDFastIoWrite(FilterDevice* device, int operation, FileObject* fileObject,
                    const std::int64_t* offset, std::uint32_t length, IoStatusBlock* status,
                    bool nested) {
    ZRDRecord* record = nullptr;
    if (loggingOn(device) && !nested) {
        record = ZRDAllocateRecord();
        if (record != nullptr) {
            record->type |= RECORD_FASTIO;
            record->fastIoOperation = operation;
            record->fileObject = fileObject;
            record->device = device;
            record->offset = offset != nullptr ? *offset : 0;
            // Completing an MDL write transfers no further data of its own; the prepare record
            // already carries the length, so this one gets 0.
            record->length = (operation == FASTIO_MDL_WRITE_COMPLETE ||
                              operation == FASTIO_MDL_WRITE_COMPLETE_COMPRESSED)
                                 ? 0
                                 : length;
            record->startTime = KeQuerySystemTime();
            ZRDGetFileName(record, device, fileObject, 0, nested);
            if (!ZRDShouldLog(record))
                record = nullptr;
        }
    }
    const bool handled = device->lower->fastIoWrite(
        operation, fileObject, offset != nullptr ? *offset : 0, length, status);
    if (record != nullptr) {
        record->completionTime = KeQuerySystemTime();
        record->status = status != nullptr ? status->status : 0;
        ZRDQueueRecord(record);
    }
    return handled;
}

// Returns the record as a context that must be passed to ZRDPostAcquireForSectionSynchronization,
// which queues or frees it. Protection 0x02 misses the mask and gives null, 0x04 hits it. Nested
// calls are not turned away here, but they can only use a name that is already cached.
void* ZRDPreAcquireForSectionSynchronization(FilterDevice* device, FileObject* fileObject,
                                             std::uint32_t syncType, std::uint32_t pageProtection,
                                             bool nested) {
    if (syncType != SyncTypeCreateSection || (pageProtection & (0x04 | 0x08 | 0x40 | 0x80)) == 0 ||
        !loggingOn(device))
        return nullptr;
    ZRDRecord* record = ZRDAllocateRecord();
    if (record == nullptr)
        return nullptr;
    record->type |= RECORD_SECTION;
    record->sectionOperation = SECTION_ACQUIRE;
    record->pageProtection = pageProtection;
    record->fileObject = fileObject;
    record->device = device;
    record->startTime = KeQuerySystemTime();
    ZRDGetFileName(record, device, fileObject, 0, nested);
    return ZRDShouldLog(record) ? record : nullptr;
}

void ZRDPostAcquireForSectionSynchronization(void* context, NTSTATUS status) {
    auto* record = static_cast<ZRDRecord*>(context);
    // Null is the normal context for an acquisition that was not recorded.
    if (record == nullptr)
        return;
    if (status < 0 || !loggingOn(record->device)) {
        ZRDFreeRecord(record);
        return;
    }
    record->status = status;
    record->completionTime = KeQuerySystemTime();
    ZRDQueueRecord(record);
}

void ZRDWakeWriter() {
    if (g_driver != nullptr && KeGetCurrentIrql() <= DISPATCH_LEVEL)
        g_driver->workEvent.set();
}

namespace {
// Forced flushes wait for a pass that began after they asked (an event alone would let a pass
// that had already found the list empty answer for them).
std::mutex g_flushMutex;
std::condition_variable g_flushDone;
// Number of flushes asked for so far; each caller's value is its ticket. Both counters are guarded
// by g_flushMutex.
std::uint64_t g_flushAsked = 0;
// Highest ticket covered by a finished pass.
std::uint64_t g_flushServed = 0;
}  // namespace

// Blocks until a pass that began after the call has ended, or the driver is stopping. It does not
// promise an empty list: a pass whose log write failed also answers, and its remaining records
// stay pending.
void ZRDForcedFlush() {
    Driver& d = *g_driver;
    std::unique_lock lock(g_flushMutex);
    const std::uint64_t ticket = ++g_flushAsked;
    d.doneEvent.clear();
    d.workEvent.set();
    g_flushDone.wait(lock, [&] { return g_flushServed >= ticket || d.stopping.load(); });
}

void ZRDStartWriterWorker() {
    Driver& d = *g_driver;
    while (!d.stopping.load()) {
        d.workEvent.wait(d.limits.writerPeriod);
        if (d.stopping.load())
            break;
        // Cleared before the pass: a flush asked from here on wakes the next one.
        d.workEvent.clear();
        // Read after the event is cleared, so no request is missed. If the pass starts at ticket
        // 5, a flush arriving during it gets 6, sets the event again and is served by the next
        // pass.
        std::uint64_t ticket;
        {
            std::lock_guard lock(g_flushMutex);
            ticket = g_flushAsked;
        }
        for (;;) {
            {
                SpinLockGuard lock(d.listLock);
                if (d.listed == 0)
                    break;
            }
            // Stops on failure instead of retrying at once; what is left waits for the next wake
            // or period.
            if (!NT_SUCCESS(ZRDDumpLogFile()))
                break;
            // Keeps going only while the backlog is still at the wake threshold, since new records
            // may arrive during a dump.
            if (d.records.outstanding() < d.limits.wakeWriterAt)
                break;
        }
        {
            std::lock_guard lock(g_flushMutex);
            g_flushServed = std::max(g_flushServed, ticket);
        }
        g_flushDone.notify_all();
        d.doneEvent.set();
    }
    // Taking the mutex keeps this last notification from falling between a waiter's check of
    // stopping and its sleep, which would leave it blocked with no writer left.
    std::lock_guard lock(g_flushMutex);
    g_flushDone.notify_all();
}

void ZRDFlushOnShutdown() {
    Driver& d = *g_driver;
    FastMutexGuard guard(d.shutdownMutex);
    {
        SpinLockGuard lock(d.openFlagLock);
        d.openFlag = 0;
    }
    // The first flush writes the pending changes, so the error read next includes any failure of
    // that write, and the status word is computed with the backlog drained as far as possible. The
    // second flush writes the shutdown line itself.
    ZRDForcedFlush();
    std::uint32_t code;
    NTSTATUS status;
    {
        SpinLockGuard lock(d.errorLock);
        code = d.lastErrorCode;
        status = d.lastErrorStatus;
    }
    ZRDLogStatusRecord(STATUS_KIND_SHUTDOWN, code, ZRDStatusWord(code, status));
    ZRDForcedFlush();
}

}  // namespace zrdfilter
