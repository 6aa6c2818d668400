// The kernel interfaces the driver's code uses, as a small layer of our own over the standard
// library and platform/: statuses, interrupt levels, spin locks and fast mutexes, events, the
// record pool, the system clock, the driver's files (append-only log, rule files read without
// following a link) and its service key in the platform registry.
//
// Interrupt levels are a thread-local value: a spin lock raises the holder to DISPATCH_LEVEL,
// a fast mutex to APC_LEVEL, and tests set a level with IrqlScope to reach the level refusals.
// Nothing here throws except std::bad_alloc. Any thread may call anything.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace zrdfilter {

using NTSTATUS = std::int32_t;

constexpr NTSTATUS ntStatus(std::uint32_t value) {
    return static_cast<NTSTATUS>(value);
}
inline bool NT_SUCCESS(NTSTATUS status) {
    return status >= 0;
}

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = ntStatus(0x80000005);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = ntStatus(0xC0000001);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = ntStatus(0xC000000D);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = ntStatus(0xC0000010);
inline constexpr NTSTATUS STATUS_NO_MEMORY = ntStatus(0xC0000017);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = ntStatus(0xC0000022);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = ntStatus(0xC0000023);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = ntStatus(0xC0000033);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = ntStatus(0xC0000034);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = ntStatus(0xC000003A);
inline constexpr NTSTATUS STATUS_DEVICE_ALREADY_ATTACHED = ntStatus(0xC0000038);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = ntStatus(0xC000009A);
inline constexpr NTSTATUS STATUS_FILE_CORRUPT_ERROR = ntStatus(0xC0000102);
inline constexpr NTSTATUS STATUS_NAME_TOO_LONG = ntStatus(0xC0000106);
inline constexpr NTSTATUS STATUS_INVALID_LEVEL = ntStatus(0xC0000148);
inline constexpr NTSTATUS STATUS_DEVICE_CONFIGURATION_ERROR = ntStatus(0xC0000182);
inline constexpr NTSTATUS STATUS_FILE_TOO_LARGE = ntStatus(0xC0000904);

// The status of a Windows error code from platform/ (a few by name, the rest wrapped).
NTSTATUS statusFromError(platform::DWORD error);

// Interrupt levels.
inline constexpr int PASSIVE_LEVEL = 0;
inline constexpr int APC_LEVEL = 1;
inline constexpr int DISPATCH_LEVEL = 2;

int KeGetCurrentIrql();

// Sets the calling thread's level for its lifetime, then puts the old one back.
class IrqlScope {
public:
    explicit IrqlScope(int level);
    ~IrqlScope();
    IrqlScope(const IrqlScope&) = delete;
    IrqlScope& operator=(const IrqlScope&) = delete;

private:
    int m_old;
};

// A spin lock: a mutex whose holder runs at DISPATCH_LEVEL. Use with SpinLockGuard.
class KSpinLock {
public:
    void acquire(int* oldIrql);
    void release(int oldIrql);

private:
    std::mutex m_mutex;
};

class SpinLockGuard {
public:
    explicit SpinLockGuard(KSpinLock& lock) : m_lock(lock) { m_lock.acquire(&m_old); }
    ~SpinLockGuard() { m_lock.release(m_old); }
    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;

private:
    KSpinLock& m_lock;
    int m_old = PASSIVE_LEVEL;
};

// A fast mutex, held at APC_LEVEL (file and registry calls may be made while holding it).
class FastMutex {
public:
    void acquire();
    void release();

private:
    std::mutex m_mutex;
    int m_old = PASSIVE_LEVEL;
};

class FastMutexGuard {
public:
    explicit FastMutexGuard(FastMutex& mutex) : m_mutex(mutex) { m_mutex.acquire(); }
    ~FastMutexGuard() { m_mutex.release(); }
    FastMutexGuard(const FastMutexGuard&) = delete;
    FastMutexGuard& operator=(const FastMutexGuard&) = delete;

private:
    FastMutex& m_mutex;
};

// A notification event: stays signalled until cleared.
class KEvent {
public:
    void set();
    void clear();
    bool isSet();
    // Waits until signalled; with a time-out, false when it passed first.
    bool wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_signalled = false;
};

// Counts the allocations of one kind of fixed-size entry and lets tests make the next ones fail
// (a lookaside list's "no memory").
class LookasideCounter {
public:
    // True when an entry may be allocated now; false for an injected failure.
    bool allocate();
    void free() { m_outstanding.fetch_sub(1); }
    long outstanding() const { return m_outstanding.load(); }
    void failNext(int count) { m_failNext.store(count); }

private:
    std::atomic<long> m_outstanding{0};
    std::atomic<int> m_failNext{0};
};

// The system time in 100-ns units since 1601-01-01 UTC; tests may fix it.
std::int64_t KeQuerySystemTime();
void setSystemTimeForTesting(std::optional<std::int64_t> time);

// An open append-only log file (FILE_APPEND_DATA, created 0600 when missing, never through a
// link). Moves; closes on destruction.
class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;

    // Open-if for appending; the status of the failure otherwise.
    static NTSTATUS open(const std::string& path, AppendFile* file);
    NTSTATUS append(std::string_view bytes);
    bool isOpen() const { return m_handle != nullptr; }
    void close();

private:
    void* m_handle = nullptr;
};

// The whole regular file `path` (at most `maxBytes`), its last component never followed when
// it is a link; the open or read status on failure.
NTSTATUS readWholeFile(const std::string& path, std::size_t maxBytes, std::string* data);

// The driver's service key: values as UTF-8 text or 32-bit numbers. Statuses from the
// registry's error codes.
NTSTATUS registryReadText(const std::string& keyPath, const std::string& name, std::string* text);
NTSTATUS registryReadNumber(const std::string& keyPath, const std::string& name,
                            std::uint32_t* number);
NTSTATUS registryWriteText(const std::string& keyPath, const std::string& name,
                           const std::string& text);
NTSTATUS registryKeyExists(const std::string& keyPath);

}  // namespace zrdfilter
