// The change-monitor driver: records successful changes to files into a pending list under
// include and exclude rules, and a writer thread appends one UTF-16LE line per change to the
// log (zrdfilter/lineformat.h). Its requests come from whoever stands in for the kernel: the
// host (zrdfilterd) turns fanotify events into the requests below, tests send them directly.
//
// Life: DriverEntry once, then any thread may send requests, control codes and section
// callbacks; ZRDUnload (the host's exit, tests) stops the writer and frees everything. One
// driver per process. Errors never stop the driver: they become the last error that
// IOCTL_ZRD_GET_STATUS reads, and ERROR lines.
//
// Linux forms: a volume is the mount point of a watched file system ("/", "/home"); paths are
// raw bytes beginning with "/", compared as the file system does (case-sensitive); there are no
// short names, so a name is used as the file system gives it. Log, rule and registry names are
// UTF-8 paths inside the service's data or configuration folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "zrdfilter/control.h"
#include "zrdfilter/kernel.h"

namespace zrdfilter {

// The driver's limits; tests lower them.
struct DriverLimits {
    long maxPendingRecords = 96000;  // records taken and not yet written
    long maxNameEntries = 5000;      // name-cache entries outstanding
    long purgeNamesAbove = 2000;     // the cache is emptied whole before growing past this
    long wakeWriterAt = 1000;        // pending records that wake the writer early
    std::chrono::milliseconds writerPeriod{10000};
    std::size_t maxNameBytes = 4096;  // a volume or a path longer than this cannot be had
    std::size_t maxRuleFileBytes = 64u << 20;
};

// Request major functions, create dispositions and results, information classes.
inline constexpr std::uint8_t IRP_MJ_CREATE = 0x00;
inline constexpr std::uint8_t IRP_MJ_CLOSE = 0x02;
inline constexpr std::uint8_t IRP_MJ_WRITE = 0x04;
inline constexpr std::uint8_t IRP_MJ_SET_INFORMATION = 0x06;
inline constexpr std::uint8_t IRP_MJ_FLUSH_BUFFERS = 0x09;
inline constexpr std::uint8_t IRP_MJ_FILE_SYSTEM_CONTROL = 0x0D;
inline constexpr std::uint8_t IRP_MJ_DEVICE_CONTROL = 0x0E;
inline constexpr std::uint8_t IRP_MJ_SHUTDOWN = 0x10;
inline constexpr std::uint8_t IRP_MJ_CLEANUP = 0x12;

inline constexpr std::uint32_t IRP_PAGING_IO = 0x2;

inline constexpr std::uint32_t FILE_SUPERSEDE = 0;
inline constexpr std::uint32_t FILE_OPEN = 1;
inline constexpr std::uint32_t FILE_CREATE = 2;
inline constexpr std::uint32_t FILE_OPEN_IF = 3;
inline constexpr std::uint32_t FILE_OVERWRITE = 4;
inline constexpr std::uint32_t FILE_OVERWRITE_IF = 5;

inline constexpr std::uint64_t FILE_SUPERSEDED = 0;
inline constexpr std::uint64_t FILE_OPENED = 1;
inline constexpr std::uint64_t FILE_CREATED = 2;
inline constexpr std::uint64_t FILE_OVERWRITTEN = 3;

inline constexpr std::uint32_t FileRenameInformation = 10;
inline constexpr std::uint32_t FileDispositionInformation = 13;
inline constexpr std::uint32_t FileAllocationInformation = 19;
inline constexpr std::uint32_t FileEndOfFileInformation = 20;
inline constexpr std::uint32_t FileValidDataLengthInformation = 39;

// Fast-I/O write operations.
inline constexpr int FASTIO_WRITE = 3;
inline constexpr int FASTIO_MDL_WRITE_COMPLETE = 16;
inline constexpr int FASTIO_WRITE_COMPRESSED = 18;
inline constexpr int FASTIO_PREPARE_MDL_WRITE = 20;
inline constexpr int FASTIO_MDL_WRITE_COMPLETE_COMPRESSED = 21;

// Section synchronisation: the create-section kind, and the writable page protections.
inline constexpr std::uint32_t SyncTypeCreateSection = 1;
inline constexpr std::uint32_t PAGE_READWRITE = 0x04;

// A file object: its identity is its address; the driver reads its sizes (the common header)
// when a request is seen and never keeps it beyond that.
struct FileObject {
    std::int64_t fileSize = 0;
    std::int64_t validDataLength = 0;
    bool volumeOpen = false;
};

struct IoStatusBlock {
    NTSTATUS status = STATUS_SUCCESS;
    std::uint64_t information = 0;
};

// One request as it passes a volume filter device.
struct Irp {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint32_t flags = 0;
    FileObject* fileObject = nullptr;
    // The thread already has a top-level request (a nested operation of a cache, the memory
    // manager or a file system): never recorded.
    bool nested = false;
    std::uint32_t createDisposition = 0;  // create
    std::uint32_t length = 0;             // write
    std::uint32_t key = 0;
    std::int64_t byteOffset = 0;
    std::uint32_t infoClass = 0;  // set information
    bool deleteFile = false;
    std::int64_t newSize = 0;  // new end of file, allocation size or valid data length
    IoStatusBlock ioStatus;    // set by the file system
};

// The file system below a volume filter device; the host and tests provide it.
class LowerFileSystem {
public:
    virtual ~LowerFileSystem() = default;
    // Carries out the request and sets irp.ioStatus.
    virtual void dispatch(Irp& irp) = 0;
    // The file's path within its volume ("/dir/file"); a failure status when it has none.
    virtual NTSTATUS queryName(FileObject* fileObject, std::string* name) = 0;
    // A fast-I/O write of kind `operation`; false when not handled.
    virtual bool fastIoWrite(int operation, FileObject* fileObject, std::int64_t offset,
                             std::uint32_t length, IoStatusBlock* status) {
        (void)operation, (void)fileObject, (void)offset, (void)length, (void)status;
        return false;
    }
};

// A volume filter device: attached to one watched file system.
struct FilterDevice;

// Start-up: reads the service key at `registryPath` (below HKEY_LOCAL_MACHINE: "OEM",
// "LogFile", "FilterFile", "BlacklistFile", "Start"), loads the rules, starts the writer and
// queues the STARTUP line. A failure status leaves no driver.
NTSTATUS DriverEntry(const std::string& registryPath, const DriverLimits& limits = {});
// The same, giving the "OEM" text (the product code name the control device is named after).
NTSTATUS DriverEntry(const std::string& registryPath, const DriverLimits& limits,
                     std::string* oemName);
// Stops the writer (pending lines stay unwritten: flush first) and frees the driver.
void ZRDUnload();
bool ZRDIsLoaded();

// The driver's last error (see ZRDError in control.h).
void ZRDSetError(std::uint32_t code, NTSTATUS status);
// Changes lost (error 7) or dropped for want of a name (error 13): the error for the next status
// request, and an ERROR line in the log itself, so that a rotation coming between the loss and
// that request still hands the service a log that says it is incomplete.
void ZRDReportLostChanges(std::uint32_t code, NTSTATUS status);

// Volumes. Attaching a name already attached gives null; a failure stores error 3.
FilterDevice* ZRDAttachVolume(const std::string& mountPoint, LowerFileSystem* lower);
void ZRDDetachVolume(FilterDevice* device);
const std::string& ZRDVolumeName(const FilterDevice* device);

// Requests on a volume filter device (recorded on their way down, decided at completion), and
// the shutdown request (the shutdown flush, then passed on).
void ZRDPassThrough(FilterDevice* device, Irp& irp);
// Fast-I/O writes: recorded around the lower file system's routine; its answer is returned.
bool ZRDFastIoWrite(FilterDevice* device, int operation, FileObject* fileObject,
                    const std::int64_t* offset, std::uint32_t length, IoStatusBlock* status,
                    bool nested = false);
// Section synchronisation callbacks: the pre-callback gives a context for the post-callback
// (null when nothing is recorded).
void* ZRDPreAcquireForSectionSynchronization(FilterDevice* device, FileObject* fileObject,
                                             std::uint32_t syncType, std::uint32_t pageProtection,
                                             bool nested = false);
void ZRDPostAcquireForSectionSynchronization(void* context, NTSTATUS status);

// The control device: one open handle at a time.
NTSTATUS ZRDCreate();
void ZRDClose();
// Serves one control code; `input` is the input buffer's bytes, `outputLength` the caller's
// output size; the output's bytes go to *output (its size is the information count).
NTSTATUS ZRDDeviceControl(std::uint32_t code, const std::string& input, std::uint32_t outputLength,
                          std::string* output);
// The control device's flush request: wakes the writer without waiting.
void ZRDWakeWriter();
// A writing pass forced and waited for (what rotation and shutdown do).
void ZRDForcedFlush();
void ZRDFlushOnShutdown();

// Tests and the host: records taken and not freed, name-cache entries, the record and name
// allocators' fault injection (the next `count` allocations fail).
long ZRDPendingRecords();
long ZRDNameCacheEntries();
void ZRDFailNextRecordAllocations(int count);
void ZRDFailNextNameAllocations(int count);

}  // namespace zrdfilter
