/*
 * Keeps the record of file changes up to date by moving the monitor to a fresh log, parsing the
 * logs it leaves behind and deleting them. Body runs an update at each poll interval or when
 * RequestUpdate asks for one; both go through UpdateFor, which calls RotateAndParse and decides
 * what its result means. When changes may have been lost, RunRecovery rebuilds file states at
 * once, or a persistent setting leaves that to a later successful update. One process-wide
 * semaphore keeps updates from overlapping. Requests carry rising ticket numbers, so a caller can
 * tell its own answer from the end of an earlier update.
 */
#include "service/changes/filter_handler.h"

#include <wx/log.h>

#include "platform/errors.h"
#include "platform/event.h"
#include "platform/file.h"
#include "platform/filemove.h"
#include "platform/findfile.h"
#include "platform/handle.h"
#include "platform/thread.h"
#include "platform/wait.h"
#include "service/changes/change_log_parser.h"
#include "service/changes/change_settings.h"
#include "service/changes/file_state_recovery.h"
#include "service/changes/filter_driver_client.h"
#include "service/db/database.h"
#include "service/db/sqlite_manifest.h"
#include "service/log/servicelog.h"
#include "service/selection/default_exclusions.h"

namespace {

constexpr std::int32_t kCancelled = -9;
// Counts failures in a row, since a successful update sets the count back to 0. From the tenth on,
// recovery is scheduled instead of run at every poll.
constexpr int kFailuresBeforeScheduling = 10;
// Counted in updates, not time: with the default poll of 10 seconds and no requests, 360 updates
// take about an hour.
constexpr int kExclusionRebuildEvery = 360;
constexpr std::int64_t kMaxUnparsedLogs = 0x9600000;  // 150 MiB
// How far past the current log's index to look for leftovers, so that a gap in the numbering does
// not hide them. With the current log at 2, indexes 0 to 11 are checked.
constexpr int kSweepBeyond = 9;

std::atomic<FilterHandler*> g_instance{nullptr};
std::atomic<platform::DWORD> g_pollInterval{10000};
// Stored by Body after the halves of an older answer are put in order, so it can be compared
// directly with numbers such as 0x10004.
std::atomic<std::int64_t> g_driverVersion{0};
// Only changed inside updates, which never overlap.
int g_updateCount = 0;
int g_failureCount = 0;

// Created signalled, so the first caller gets it. The handle is shared by the whole process and is
// not closed here.
platform::HANDLE SemaphoreEvent() {
    // An auto-reset event is a binary semaphore that belongs to no thread: a wait takes it,
    // SetEvent gives it back.
    static platform::HANDLE event = platform::CreateEventW(nullptr, FALSE, TRUE, nullptr);
    return event;
}

std::string BaseLogName() {
    return DataFilePath("filter_raw.log").string();
}

// Index 0 is the bare name and index 3 gives "filter_raw.log.3"; IsLogName accepts exactly this
// shape.
std::string LogName(int index) {
    return index == 0 ? BaseLogName() : BaseLogName() + "." + std::to_string(index);
}

// `size` is written only when the file exists, so callers set their own starting value.
bool Exists(const std::string& path, std::int64_t* size = nullptr) {
    platform::WIN32_FILE_ATTRIBUTE_DATA data{};
    const wxString name = wxString::FromUTF8(path);
    if (!platform::GetFileAttributesExW(name.wc_str(), platform::GetFileExInfoStandard, &data))
        return false;
    if (size != nullptr)
        *size = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                          data.nFileSizeLow);
    return true;
}

// Whether `path` is one of our log names: the monitor is told only those, and a returned path
// is parsed and deleted only when it is one.
bool IsLogName(const std::string& path) {
    const std::string base = BaseLogName();
    if (path == base)
        return true;
    // At least one character must follow the dot. "filter_raw.log.12" passes, while
    // "filter_raw.log." and "filter_raw.log.old" do not, nor does the same name in another folder.
    if (path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 ||
        path[base.size()] != '.')
        return false;
    for (std::size_t i = base.size() + 1; i < path.size(); ++i) {
        if (path[i] < '0' || path[i] > '9')
            return false;
    }
    return true;
}

}  // namespace

// Never waits; false means that another update holds the semaphore.
bool FilterUpdateSemaphore::TryAcquire() {
    return platform::WaitForSingleObject(SemaphoreEvent(), 0) == platform::WAIT_OBJECT_0;
}

bool FilterUpdateSemaphore::Acquire(platform::HANDLE cancelEvent) {
    if (cancelEvent == nullptr)
        return platform::WaitForSingleObject(SemaphoreEvent(), platform::INFINITE) ==
               platform::WAIT_OBJECT_0;
    // The cancel event ends a wait that would last; a free semaphore is taken at once.
    const platform::HANDLE handles[2] = {SemaphoreEvent(), cancelEvent};
    // When both are signalled the lower index wins, so a free semaphore is taken even if the
    // cancel event is set. Any other result means that the semaphore was not taken and must not be
    // released.
    return platform::WaitForMultipleObjects(2, handles, FALSE, platform::INFINITE) ==
           platform::WAIT_OBJECT_0;
}

// Call only after a successful acquire; an extra release would let a second update in beside the
// running one.
void FilterUpdateSemaphore::Release() {
    platform::SetEvent(SemaphoreEvent());
}

// Removes a parsed log or at least empties it, so that its changes are not read again. A truncated
// file still exists, so its name remains taken when the next free index is sought.
void DeleteOrTruncateLog(const std::string& path) {
    const wxString name = wxString::FromUTF8(path);
    if (platform::DeleteFileW(name.wc_str()))
        return;
    wxLogWarning("Unable to delete log file: %s; truncating it instead.", name);
    platform::HANDLE file =
        platform::CreateFileW(name.wc_str(), platform::GENERIC_WRITE,
                              platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, nullptr,
                              platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == platform::INVALID_HANDLE_VALUE) {
        wxLogWarning("Unable to truncate log file %s: Could not open the file (%d)", name,
                     platform::GetLastError());
        return;
    }
    // The file was just opened and its position is 0, so the end is set there and the length
    // becomes 0.
    if (!platform::SetEndOfFile(file))
        wxLogWarning("Unable to truncate log file %s: %d", name, platform::GetLastError());
    platform::CloseHandle(file);
}

FilterHandler::FilterHandler() : CancellableThread(wxTHREAD_JOINABLE) {
    // Auto-reset: one wait by Body consumes the request. The other three are manual-reset, so
    // every waiter sees them until they are reset.
    m_updateRequestEvent = platform::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_recoveringEvent = platform::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_updateDoneEvent = platform::CreateEventW(nullptr, TRUE, TRUE, nullptr);
    // Starts signalled because no recovery is running; otherwise WaitForRecovery would block until
    // the first recovery had ended.
    m_recoveryDoneEvent = platform::CreateEventW(nullptr, TRUE, TRUE, nullptr);
    g_instance = this;
}

FilterHandler::~FilterHandler() {
    FilterHandler* self = this;
    // Clears the pointer only if it still names this object, so a handler created later stays
    // registered.
    g_instance.compare_exchange_strong(self, nullptr);
    {
        // A request that was never picked up still holds its manifest reference, which is dropped
        // here.
        std::lock_guard lock(m_manifestLock);
        if (m_requestManifest != nullptr)
            m_requestManifest->Release();
        m_requestManifest = nullptr;
    }
    for (platform::HANDLE h :
         {m_updateRequestEvent, m_recoveringEvent, m_updateDoneEvent, m_recoveryDoneEvent}) {
        if (h != nullptr)
            platform::CloseHandle(h);
    }
}

FilterHandler* FilterHandler::Instance() {
    return g_instance.load();
}

void FilterHandler::SetPollIntervalForTesting(platform::DWORD milliseconds) {
    g_pollInterval = milliseconds;
}

int FilterHandler::UpdateCountForTesting() {
    return g_updateCount;
}

int FilterHandler::FailureCountForTesting() {
    return g_failureCount;
}

void FilterHandler::ResetCountersForTesting() {
    g_updateCount = 0;
    g_failureCount = 0;
}

wxThread::ExitCode FilterHandler::Body() {
    platform::setThreadName(platform::GetCurrentThreadId(), "FilterHandler");
    AttachThreadToServiceLog();
    std::int64_t version = FilterDriverClient::GetVersion();
    // An answer with an empty high half is the older form. For example, 0x00040001 becomes
    // 0x00010004, which is the 0x10004 tested below. A version of 0, from a missing device, stays
    // 0.
    if ((version >> 32) <= 0) {
        // The older 4-byte answer: its two halves are swapped.
        const auto low = static_cast<std::uint32_t>(version);
        version = static_cast<std::int32_t>((low << 16) | (low >> 16));
    }
    g_driverVersion = version;
    // Below 0x10004 the case fix is always on; from there on the stored setting decides.
    SetFixFilterCaseActive(version < 0x10004 ? true : ChangeSettings::FixFilterCase());

    // The cancel event comes first because the lowest signalled index is reported, so stopping
    // wins over a pending request.
    const platform::HANDLE handles[2] = {GetCancelEvent(), m_updateRequestEvent};
    for (;;) {
        const platform::DWORD wait =
            platform::WaitForMultipleObjects(2, handles, FALSE, g_pollInterval.load());
        if (wait == platform::WAIT_OBJECT_0 || TestDestroy())
            break;
        if (wait == platform::WAIT_TIMEOUT) {
            // A timed poll does not queue behind a running update; it is skipped and the next
            // interval tries again. Update gets false because the semaphore is already held here.
            if (FilterUpdateSemaphore::TryAcquire()) {
                Update(false, nullptr);
                FilterUpdateSemaphore::Release();
            }
        } else if (wait == platform::WAIT_OBJECT_0 + 1) {
            SqliteManifest* manifest = nullptr;
            std::uint64_t ticket = 0;
            {
                // The manifest and its ticket are taken under one lock so that they belong
                // together. The reference added by RequestUpdate passes to this thread, which
                // releases it after the update.
                std::lock_guard lock(m_manifestLock);
                manifest = m_requestManifest;
                m_requestManifest = nullptr;
                ticket = m_requestTicket;
            }
            UpdateFor(true, manifest, ticket);
            if (manifest != nullptr)
                manifest->Release();
        } else {
            wxLogError("Unrecognized result for filter thread WaitForMultipleObjects: %d",
                       static_cast<int>(wait));
            // A failed wait returns at once, so the loop would spin; pausing on the cancel event
            // slows it down without delaying a stop.
            if (wait == platform::WAIT_FAILED)
                platform::WaitForSingleObject(GetCancelEvent(), g_pollInterval.load());
        }
    }
    return nullptr;
}

std::int32_t FilterHandler::RequestUpdate(SqliteManifest* manifest, platform::HANDLE cancelEvent,
                                          bool* answered) {
    // Held until the answer arrives or the wait ends, so requests are handled one caller at a
    // time.
    std::lock_guard request(m_requestLock);
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(m_manifestLock);
        // A caller that gave up may have left its request unserved; the new one replaces it, and
        // the old reference is released.
        if (m_requestManifest != nullptr)
            m_requestManifest->Release();
        m_requestManifest = manifest;
        if (manifest != nullptr)
            manifest->AddRef();
        ticket = ++m_requestTicket;
    }
    platform::SetEvent(m_updateRequestEvent);
    // Only an update that began after this request answers it: one that was running already
    // (a timed one) rotated the log before changes the caller relies on.
    bool done = false;
    for (;;) {
        // Checked before each wait, because the done event may still be signalled from an earlier
        // update and proves nothing by itself.
        if (m_answered.load() >= ticket) {
            done = true;
            break;
        }
        platform::DWORD wait;
        if (cancelEvent != nullptr) {
            const platform::HANDLE handles[2] = {m_updateDoneEvent, cancelEvent};
            wait = platform::WaitForMultipleObjects(2, handles, FALSE, platform::INFINITE);
        } else {
            wait = platform::WaitForSingleObject(m_updateDoneEvent, platform::INFINITE);
        }
        // Cancelling ends only this wait. The request stays posted and the thread may still carry
        // it out.
        if (wait != platform::WAIT_OBJECT_0)
            break;
        if (m_answered.load() >= ticket) {
            done = true;
            break;
        }
        // Another update's signal: wait for ours. The answer is set before its signal, so a
        // signal that comes between the test above and this reset is seen by the next test.
        platform::ResetEvent(m_updateDoneEvent);
    }
    if (answered != nullptr)
        *answered = done;
    // An unanswered request returns 0, the same as a successful update; only `answered` tells them
    // apart.
    return done ? m_lastResult.load() : 0;
}

bool FilterHandler::Recovering() {
    // Testing the event does not clear it, because it is manual-reset; any number of threads may
    // ask.
    return platform::WaitForSingleObject(m_recoveringEvent, 0) == platform::WAIT_OBJECT_0;
}

bool FilterHandler::WaitForRecovery(platform::HANDLE cancelEvent) {
    if (cancelEvent == nullptr)
        return platform::WaitForSingleObject(m_recoveryDoneEvent, platform::INFINITE) ==
               platform::WAIT_OBJECT_0;
    const platform::HANDLE handles[2] = {m_recoveryDoneEvent, cancelEvent};
    return platform::WaitForMultipleObjects(2, handles, FALSE, platform::INFINITE) ==
           platform::WAIT_OBJECT_0;
}

void FilterHandler::SignalUpdateDone(std::uint64_t ticket) {
    // Tickets start at 1 and updates nobody requested pass 0, so those wake waiters without
    // answering them. The number only rises.
    if (ticket > m_answered.load())
        m_answered = ticket;
    platform::SetEvent(m_updateDoneEvent);
}

// Rebuilds file states from `blindTime` onward when that moment is known, otherwise all of them.
// The semaphore stays held by the caller throughout.
void FilterHandler::RunRecovery(SqliteManifest* manifest, std::int64_t blindTime,
                                std::int32_t result, bool logCause, std::uint64_t ticket) {
    platform::ResetEvent(m_recoveryDoneEvent);
    platform::SetEvent(m_recoveringEvent);
    // Sent before the work starts, so a requester does not sit through the recovery. The recovery
    // events are already set by then, so that requester finds Recovering() true and can use
    // WaitForRecovery.
    SignalUpdateDone(ticket);
    SqliteManifest* slot = manifest;
    if (GetRecoveryManifest(slot)) {
        if (logCause && blindTime != -1) {
            wxLogError("Filter went blind, performing recovery steps.");
            RecoverFromBlindTimestamp(blindTime, *slot);
        } else {
            if (logCause)
                wxLogError("Filter log rotate failed (0x%08x), performing recovery steps.",
                           static_cast<std::uint32_t>(result));
            RecoverAllFileStates(*slot);
        }
        slot->Release();
    }
    // Reached even when no manifest could be had and no state was rebuilt, so a full scan is due
    // in either case.
    ChangeSettings::SetFullScanDue();
    // Cleared before the done event is set, so a thread woken by WaitForRecovery does not find
    // this recovery still flagged.
    platform::ResetEvent(m_recoveringEvent);
    platform::SetEvent(m_recoveryDoneEvent);
}

std::int32_t FilterHandler::Update(bool takeLock, SqliteManifest* manifest) {
    // Ticket 0 answers no request.
    return UpdateFor(takeLock, manifest, 0);
}

std::int32_t FilterHandler::UpdateFor(bool takeLock, SqliteManifest* manifest,
                                      std::uint64_t ticket) {
    m_lastResult = 0;
    platform::ResetEvent(m_updateDoneEvent);
    FilterUpdateHold hold;
    // With `takeLock` false the caller already holds the semaphore and releases it itself; waiting
    // for it here would block forever.
    if (takeLock && !hold.Acquire(GetCancelEvent())) {
        // Stopping: no update ran, and nobody may take this for one that did.
        m_lastResult = kCancelled;
        // The ticket is still answered, with kCancelled as the result, so that a requester without
        // a cancel event does not wait forever.
        SignalUpdateDone(ticket);
        return kCancelled;
    }
    if (++g_updateCount % kExclusionRebuildEvery == 0) {
        // The tree itself is not needed here, so its reference is dropped at once.
        if (BackupFilesystem* tree = DefaultExclusionHolder().Get(true, false))
            tree->Release();
    }
    std::int64_t blindTime = -1;
    const std::int32_t result = RotateAndParse(blindTime, false);
    m_lastResult = result;
    if (result != 0) {
        ++g_failureCount;
        // If recovery is already scheduled, a further failure is only counted; the next successful
        // update does the work.
        if (!ChangeSettings::RecoverFileStates()) {
            // Without a device the recovery is scheduled at the first failure. Other errors run it
            // at once for failures one to nine and schedule it from the tenth.
            if (result == FilterLogResult::NoDevice ||
                g_failureCount >= kFailuresBeforeScheduling) {
                wxLogWarning("Filter log rotate failed (%08x), scheduling file state recovery",
                             static_cast<std::uint32_t>(result));
                ChangeSettings::SetRecoverFileStates(true);
            } else {
                RunRecovery(manifest, blindTime, result, true, ticket);
            }
        }
    } else {
        if (FixFilterCaseActive() && g_driverVersion.load() >= 0x10004) {
            SetFixFilterCaseActive(false);
            ChangeSettings::ClearFixFilterCase();
        }
        // Carries out a recovery scheduled by an earlier failure, now that the log has been
        // rotated and parsed. A blind time of -1 makes it cover all file states.
        if (ChangeSettings::RecoverFileStates())
            RunRecovery(manifest, -1, 0, false, ticket);
        g_failureCount = 0;
    }
    SignalUpdateDone(ticket);
    return result;
}

std::int32_t FilterHandler::RotateAndParse(std::int64_t& blindTime, bool shutdownSeen) {
    const FilterDriverStatus status = FilterDriverClient::GetStatus();
    if (status.error != 0) {
        // A missing monitor is logged when it goes, not at every poll.
        if (status.error != -2 || g_failureCount == 0)
            wxLogError("Filter error: 0x%08x, 0x%08x", static_cast<std::uint32_t>(status.error),
                       status.status);
        return status.error == -2 ? FilterLogResult::NoDevice : FilterLogResult::DriverError;
    }
    // Nothing to rotate, so no new log is started; leftover logs also wait until something has
    // been logged.
    if (status.status == kFilterStatusNothingLogged)
        return 0;

    int n = 0;
    // Finds the first free name: with filter_raw.log and filter_raw.log.1 present, `n` is 2.
    while (Exists(LogName(n)))
        ++n;
    wxString previous;
    if (!FilterDriverClient::RotateLog(wxString::FromUTF8(LogName(n)), previous)) {
        // One more try under the next number. `n` must name the log the monitor now writes,
        // because everything below leaves index `n` alone.
        ++n;
        if (!FilterDriverClient::RotateLog(wxString::FromUTF8(LogName(n)), previous))
            return FilterLogResult::RotateFailed;
    }
    std::string old = previous.utf8_string();
    if (!old.empty() && !IsLogName(old)) {
        wxLogWarning("Filter returned a log file that is not ours: %s; not touching it", previous);
        old.clear();
    }
    if (old.empty())
        wxLogWarning("Filter did not return an old log file; continuing log parsing");
    blindTime = -1;

    // A backlog too large to parse is dropped and the recovery rebuilds what it held.
    int existing = 0;
    std::int64_t total = 0;
    for (int k = 0; k <= n + kSweepBeyond; ++k) {
        std::int64_t size = 0;
        if (k != n && Exists(LogName(k), &size)) {
            ++existing;
            total += size;
        }
    }
    // A single log is parsed whatever its size; only a pile of them is dropped. Two logs of 80 MiB
    // make 160 MiB, which is over the 150 MiB limit.
    if (existing >= 2 && total > kMaxUnparsedLogs) {
        for (int k = 0; k <= n + kSweepBeyond; ++k) {
            if (k != n)
                platform::DeleteFileW(wxString::FromUTF8(LogName(k)).wc_str());
        }
        return FilterLogResult::LogsTooLarge;
    }

    std::int32_t result = 0;
    if (!old.empty())
        result = ParseFilterLog(old, blindTime, shutdownSeen);
    // After Blind or DriverError the log is removed like a parsed one; any other failure returns
    // before the older logs are touched.
    if (result != 0 && result != FilterLogResult::Blind && result != FilterLogResult::DriverError)
        return result;  // the log stays for a later pass
    if (!old.empty())
        DeleteOrTruncateLog(old);

    int parsedOld = 0;
    bool lastShutdownSeen = false;
    for (int k = 0; k <= n + kSweepBeyond; ++k) {
        const std::string name = LogName(k);
        if (k == n || !Exists(name))
            continue;
        // The returned log was parsed above. If it could only be truncated it still exists, so the
        // parse is skipped and the deletion below tried once more.
        if (name != old) {
            wxLogWarning("Parsing old log file: %s", wxString::FromUTF8(name));
            ++parsedOld;
            std::int64_t localBlind = -1;
            lastShutdownSeen = false;
            const std::int32_t r = ParseFilterLog(name, localBlind, lastShutdownSeen);
            if (r == FilterLogResult::Blind) {
                // Keeps the earliest loss, so recovery reaches back far enough: 500 and then 300
                // gives 300. Since -1 means unset, it has to be tested apart from the comparison.
                if (blindTime == -1 || localBlind < blindTime)
                    blindTime = localBlind;
                // Changes were lost there too: the update must recover.
                if (result == 0)
                    result = r;
            } else if (r != 0) {
                wxLogWarning("Unable to parse log file: %s (%d)", wxString::FromUTF8(name), r);
                // Any failure but a driver report leaves this log's changes unrecorded: the
                // update fails (and recovers), and this log and the later ones stay for the
                // next pass.
                const bool failed = result != 0 && result != FilterLogResult::Blind &&
                                    result != FilterLogResult::DriverError;
                if (r != FilterLogResult::DriverError && !failed)
                    result = r;
            }
        }
        if (result == 0 || result == FilterLogResult::Blind ||
            result == FilterLogResult::DriverError)
            DeleteOrTruncateLog(name);
    }
    // The only log found was a leftover whose parse reported a shutdown, and the monitor returned
    // no old one. A second pass rotates again and gives that fact to the parser for the log
    // returned then. `blindTime` is still -1 here, because a blind leftover would have made
    // `result` nonzero.
    if (lastShutdownSeen && parsedOld == 1 && result == 0 && old.empty())
        return RotateAndParse(blindTime, true);
    return result;
}
