// The driver-wide state that the driver's source files share; nothing outside zrdfilter/
// includes this.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zrdfilter/driver.h"
#include "zrdfilter/rules.h"

namespace zrdfilter {

inline constexpr std::uint32_t RECORD_IRP = 0x1;
inline constexpr std::uint32_t RECORD_FASTIO = 0x2;
inline constexpr std::uint32_t RECORD_STATUS = 0x4;
inline constexpr std::uint32_t RECORD_SECTION = 0x8;
inline constexpr std::uint32_t RECORD_NO_MEMORY = 0x10000000;
inline constexpr std::uint32_t RECORD_LIMIT = 0x20000000;
inline constexpr std::uint32_t RECORD_NAME_UNAVAILABLE = 0x40000000;
inline constexpr std::uint32_t RECORD_SPARE = 0x80000000;

inline constexpr std::uint32_t STATUS_KIND_STARTUP = 0;
inline constexpr std::uint32_t STATUS_KIND_SHUTDOWN = 1;
inline constexpr std::uint32_t STATUS_KIND_ERROR = 2;

inline constexpr std::uint8_t SECTION_ACQUIRE = 0xFF;

// One pending change.
struct ZRDRecord {
    ZRDRecord* prev = nullptr;
    ZRDRecord* next = nullptr;
    std::uint32_t type = 0;
    std::int64_t startTime = 0;
    std::int64_t completionTime = 0;
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint32_t irpFlags = 0;
    FileObject* fileObject = nullptr;
    NTSTATUS status = 0;
    std::uint64_t information = 0;
    std::int64_t offset = 0;  // write: byte offset (request) or fast-I/O offset
    std::uint32_t length = 0;
    std::uint32_t infoClass = 0;
    std::int64_t newValue = 0;
    std::int64_t oldValue = 0;
    int fastIoOperation = 0;
    std::uint32_t statusKind = 0;
    std::uint32_t code = 0;
    std::uint32_t statusWord = 0;
    std::uint8_t sectionOperation = 0;
    std::uint32_t pageProtection = 0;
    FilterDevice* device = nullptr;
    std::string volume;
    std::string path;

    void clear();
};

struct FilterDevice {
    std::string name;
    LowerFileSystem* lower = nullptr;
    std::atomic<std::uint32_t> flags{0};
};

inline constexpr std::uint32_t DEVICE_ATTACHED = 0x1;
inline constexpr std::uint32_t DEVICE_LOGGING = 0x2;
inline constexpr std::uint32_t DEVICE_ON_LIST = 0x8;

struct NameEntry {
    NameEntry* next = nullptr;
    FileObject* fileObject = nullptr;
    std::string name;
};

struct NameBucket {
    KSpinLock lock;
    NameEntry* head = nullptr;
    long count = 0;
};

struct Driver {
    DriverLimits limits;
    std::string registryPath;

    // Error words.
    KSpinLock errorLock;
    std::uint32_t lastErrorCode = 0;
    NTSTATUS lastErrorStatus = 0;

    // File names and the log writer's state.
    FastMutex logNameMutex;
    std::string logFileName;
    std::atomic<bool> openedSinceRotation{true};
    std::string includeFileName;
    std::string excludeFileName;
    std::int32_t startType = -1;
    KSpinLock logObjectLock;
    std::string openLogPath;  // the log's absolute path while a pass has it open
    std::string lineBuffer;
    std::vector<ZRDRecord*> heldRecords;  // the records whose lines lineBuffer holds

    // Records and the pending list.
    LookasideCounter records;
    LookasideCounter names;
    ZRDRecord spare;
    std::atomic<bool> spareInUse{false};
    KSpinLock listLock;
    ZRDRecord head;  // sentinel of the pending list
    long listed = 0;

    // Writer thread.
    KEvent workEvent;
    KEvent doneEvent;
    std::atomic<bool> stopping{false};
    std::thread writer;
    FastMutex shutdownMutex;

    // Rules.
    KSpinLock includeLock;
    KSpinLock excludeLock;
    std::unique_ptr<RuleTree> include;
    std::unique_ptr<RuleTree> exclude;

    // Control device.
    KSpinLock openFlagLock;
    int openFlag = 1;

    // Volumes.
    FastMutex volumesMutex;
    std::vector<std::unique_ptr<FilterDevice>> volumes;

    // Name cache.
    std::array<NameBucket, 128> buckets;
};

extern Driver* g_driver;

// Records (recording.cpp).
ZRDRecord* ZRDAllocateRecord();
void ZRDFreeRecord(ZRDRecord* record);
bool ZRDShouldLog(ZRDRecord* record);
void ZRDQueueRecord(ZRDRecord* record);
void ZRDLogStatusRecord(std::uint32_t kind, std::uint32_t code, std::uint32_t status);
void ZRDStartWriterWorker();
// The status word as IOCTL_ZRD_GET_STATUS computes it, read under the error lock.
std::uint32_t ZRDStatusWord(std::uint32_t code, NTSTATUS status);

// The log (logwriter.cpp).
NTSTATUS ZRDDumpLogFile();
NTSTATUS ZRDValidLogFile(const std::string& name);
// One record's line, UTF-16LE with its LF.
std::string ZRDFormatLine(const ZRDRecord& record);
// volume + path as one absolute path.
std::string ZRDJoinPath(const std::string& volume, const std::string& path);

// Names (names.cpp): flags for ZRDGetFileName.
inline constexpr std::uint32_t NAME_CACHE_ONLY = 0x1;
inline constexpr std::uint32_t NAME_FRESH = 0x4;
void ZRDGetFileName(ZRDRecord* record, FilterDevice* device, FileObject* fileObject,
                    std::uint32_t flags, bool nested);
void ZRDRemoveName(FileObject* fileObject);
void ZRDNameDeleteAllNames();

// Loads a rule file and swaps it in on one side; on failure the side keeps its tree.
NTSTATUS ZRDLoadRuleSide(bool include, const std::string& name);

// Paths the driver accepts for its log and rule files: absolute, without "." or ".."
// components or doubled separators, inside the service's data or configuration folder.
bool ZRDAllowedFilePath(const std::string& path);

}  // namespace zrdfilter
