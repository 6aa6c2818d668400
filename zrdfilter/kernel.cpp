/*
 * Provides kernel-style primitives on top of the C++ library and the platform layer. The interrupt
 * level is a per-thread number that the locks and IrqlScope raise and put back, so code can ask
 * which level it runs at. Events, a lookaside counter with forced failures and a clock that can be
 * pinned complete the runtime part. File access reports platform errors as NTSTATUS values through
 * statusFromError.
 */
#include "zrdfilter/kernel.h"

#include <filesystem>

#include "platform/anchoredfolder.h"
#include "platform/append_cut.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/ntstatus.h"

namespace zrdfilter {

using platform::DWORD;

// Reads no state itself, so callers must fetch the last error right after the failing call, before
// another call replaces it.
NTSTATUS statusFromError(platform::DWORD error) {
    switch (error) {
        case 0:
            return STATUS_SUCCESS;
        case platform::ERROR_FILE_NOT_FOUND:
            return STATUS_OBJECT_NAME_NOT_FOUND;
        case platform::ERROR_PATH_NOT_FOUND:
            return STATUS_OBJECT_PATH_NOT_FOUND;
        case platform::ERROR_ACCESS_DENIED:
            return STATUS_ACCESS_DENIED;
        default:
            return platform::ntStatusFromError(error);
    }
}

namespace {
// Per thread: raising one thread's level leaves the others alone, and a new thread starts at
// PASSIVE_LEVEL.
thread_local int t_irql = PASSIVE_LEVEL;
std::atomic<bool> g_fixedTime{false};
std::atomic<std::int64_t> g_time{0};
}  // namespace

int KeGetCurrentIrql() {
    return t_irql;
}

// Scopes must end on the thread that opened them and in reverse order, as each puts back the level
// it found.
IrqlScope::IrqlScope(int level) : m_old(t_irql) {
    t_irql = level;
}

IrqlScope::~IrqlScope() {
    t_irql = m_old;
}

void KSpinLock::acquire(int* oldIrql) {
    // The lock is taken before the level changes, so a thread still waiting keeps its own level.
    m_mutex.lock();
    *oldIrql = t_irql;
    t_irql = DISPATCH_LEVEL;
}

void KSpinLock::release(int oldIrql) {
    t_irql = oldIrql;
    m_mutex.unlock();
}

void FastMutex::acquire() {
    m_mutex.lock();
    // m_old is shared by all users of the mutex, so it is written only while the lock is held.
    // release() must read it before unlocking, or the next owner could overwrite it.
    m_old = t_irql;
    t_irql = APC_LEVEL;
}

void FastMutex::release() {
    t_irql = m_old;
    m_mutex.unlock();
}

// The event stays signalled until clear(), and waiting does not use it up, so one set() can
// release several waiters.
void KEvent::set() {
    std::lock_guard lock(m_mutex);
    m_signalled = true;
    m_changed.notify_all();
}

void KEvent::clear() {
    std::lock_guard lock(m_mutex);
    m_signalled = false;
}

bool KEvent::isSet() {
    std::lock_guard lock(m_mutex);
    return m_signalled;
}

bool KEvent::wait(std::optional<std::chrono::milliseconds> timeout) {
    std::unique_lock lock(m_mutex);
    if (!timeout) {
        m_changed.wait(lock, [&] { return m_signalled; });
        return true;
    }
    // A timeout of zero just polls; false means the time ran out unsignalled.
    return m_changed.wait_for(lock, *timeout, [&] { return m_signalled; });
}

bool LookasideCounter::allocate() {
    int failing = m_failNext.load();
    while (failing > 0) {
        // With m_failNext at 2, two calls fail and the third succeeds. A lost race reloads
        // `failing`, so concurrent callers cannot use up the same failure twice. Failed calls are
        // not counted as outstanding.
        if (m_failNext.compare_exchange_weak(failing, failing - 1))
            return false;
    }
    m_outstanding.fetch_add(1);
    return true;
}

std::int64_t KeQuerySystemTime() {
    if (g_fixedTime.load())
        return g_time.load();
    // 1601-01-01 to 1970-01-01 in 100-ns units.
    constexpr std::int64_t kEpochDelta = 116444736000000000LL;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return kEpochDelta + std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
}

void setSystemTimeForTesting(std::optional<std::int64_t> time) {
    // The time is stored before the flag, so a reader that sees the clock become fixed also sees
    // the new time.
    g_time.store(time.value_or(0));
    g_fixedTime.store(time.has_value());
}

AppendFile::~AppendFile() {
    close();
}

AppendFile::AppendFile(AppendFile&& other) noexcept : m_handle(other.m_handle) {
    other.m_handle = nullptr;
}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    // Without this check, self-assignment would close the handle and then lose it.
    if (this != &other) {
        close();
        m_handle = other.m_handle;
        other.m_handle = nullptr;
    }
    return *this;
}

NTSTATUS AppendFile::open(const std::string& path, AppendFile* file) {
    // Closing first means that a failed open leaves *file closed, not still on its former file.
    file->close();
    if (path.empty())
        return STATUS_INVALID_PARAMETER;
    platform::HANDLE handle = platform::openAppendOnlyFile(path);
    if (handle == nullptr || handle == platform::INVALID_HANDLE_VALUE)
        return statusFromError(platform::GetLastError());
    file->m_handle = handle;
    return STATUS_SUCCESS;
}

NTSTATUS AppendFile::append(std::string_view bytes) {
    platform::LARGE_INTEGER before{};
    const bool sized = platform::GetFileSizeEx(m_handle, &before) != 0;
    bool partial = false;
    NTSTATUS status = STATUS_SUCCESS;
    while (!bytes.empty()) {
        DWORD written = 0;
        // Lengths are 32-bit here, so 3 GiB goes out as three writes of 1 GiB.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!platform::WriteFile(m_handle, bytes.data(), chunk, &written, nullptr)) {
            status = statusFromError(platform::GetLastError());
            break;
        }
        // A write that succeeds with 0 bytes would otherwise repeat forever.
        if (written == 0) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        partial = true;
        bytes.remove_prefix(written);
    }
    // What a failed append wrote ends inside a line, and the next append would finish that
    // line with another one's end: cut it off.
    if (!NT_SUCCESS(status) && partial && sized)
        platform::cutAppendedFile(m_handle, static_cast<std::uint64_t>(before.QuadPart));
    return status;
}

void AppendFile::close() {
    if (m_handle != nullptr) {
        platform::CloseHandle(m_handle);
        m_handle = nullptr;
    }
}

NTSTATUS readWholeFile(const std::string& path, std::size_t maxBytes, std::string* data) {
    const std::filesystem::path full(path);
    if (!full.is_absolute() || !full.has_filename())
        return STATUS_OBJECT_NAME_INVALID;
    platform::AnchoredFolder folder = platform::AnchoredFolder::open(full.parent_path().string());
    if (!folder.valid())
        return statusFromError(platform::GetLastError());
    // One byte more than allowed tells a file that is too large from one that just fits.
    std::optional<std::string> bytes = folder.readFile(full.filename().string(), maxBytes + 1);
    if (!bytes)
        return statusFromError(platform::GetLastError());
    // With maxBytes 10, up to 11 bytes are requested: 10 pass, 11 are refused. *data is left
    // untouched on failure.
    if (bytes->size() > maxBytes)
        return STATUS_FILE_TOO_LARGE;
    *data = std::move(*bytes);
    return STATUS_SUCCESS;
}

}  // namespace zrdfilter
