// The change log: one UTF-16LE line per record, appended by the writer thread's passes.
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "zrdfilter/driver_state.h"
#include "zrdfilter/lineformat.h"

namespace zrdfilter {

std::string ZRDJoinPath(const std::string& volume, const std::string& path) {
    if (volume == "/" || volume.empty())
        return path;
    return volume + path;
}

NTSTATUS ZRDValidLogFile(const std::string& name) {
    if (name.empty())
        return STATUS_INVALID_PARAMETER;
    if (!ZRDAllowedFilePath(name))
        return STATUS_ACCESS_DENIED;
    AppendFile file;
    return AppendFile::open(name, &file);  // creates a missing file; closed at once
}

namespace {

std::string hex8(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

std::string hex64(std::int64_t value) {
    const auto v = static_cast<std::uint64_t>(value);
    return hex8(static_cast<std::uint32_t>(v >> 32)) + "-" + hex8(static_cast<std::uint32_t>(v));
}

const char* fastIoSuffix(int operation) {
    switch (operation) {
        case FASTIO_PREPARE_MDL_WRITE:
            return "prep_mdl_write";
        case FASTIO_MDL_WRITE_COMPLETE:
            return "mdl_write_complete";
        case FASTIO_WRITE_COMPRESSED:
            return "write_compressed";
        case FASTIO_MDL_WRITE_COMPLETE_COMPRESSED:
            return "mdl_write_complete_compressed";
        default:
            return nullptr;
    }
}

// The line's text (UTF-8, names escaped) without its LF.
std::string lineText(const ZRDRecord& r) {
    const std::string time = std::to_string(r.completionTime);
    if (r.type & RECORD_STATUS) {
        static const char* const kinds[] = {"STARTUP", "SHUTDOWN", "ERROR"};
        if (r.statusKind > STATUS_KIND_ERROR)
            return "[=- Unknown Operation -=]";
        return time + "|" + kinds[r.statusKind] + "|ZRD|" + hex8(r.code) + "|" + hex8(r.statusWord);
    }
    // Names are escaped so that none can forge a field or a line: each byte that is "|", LF,
    // CR or "%", or not part of a valid UTF-8 sequence, becomes "%" and two upper-case hex
    // digits ("%7C", "%0A", "%0D", "%25", "%FF"); nothing else changes (zrdfilter/lineformat.h).
    const std::string prefix = time + "|" + escapeName(r.volume) + "|" + escapeName(r.path) + "|";
    if (r.type & RECORD_SECTION)
        return prefix + "SECTION_SYNC|" + hex8(r.pageProtection);
    const std::string range = hex64(r.offset) + "/" + hex8(r.length);
    if (r.type & RECORD_FASTIO) {
        const char* suffix = fastIoSuffix(r.fastIoOperation);
        return prefix + "WRITE|" + range + (suffix != nullptr ? std::string("/") + suffix : "");
    }
    if (!(r.type & RECORD_IRP))
        return "[=- Unknown Operation -=]";
    switch (r.major) {
        case IRP_MJ_CREATE:
            return prefix + "CREATE|";
        case IRP_MJ_WRITE:
            return prefix + "WRITE|" + range;
        case IRP_MJ_SET_INFORMATION:
            switch (r.infoClass) {
                case FileRenameInformation:
                    return prefix + "RENAME|";
                case FileDispositionInformation:
                    return prefix + "DELETE|" + hex8(static_cast<std::uint32_t>(r.newValue));
                case FileAllocationInformation:
                case FileEndOfFileInformation:
                    return prefix + "TRUNCATE|" + hex64(r.oldValue) + "/" + hex64(r.newValue);
                case FileValidDataLengthInformation:
                    return prefix + "SETVALID|" + hex64(r.oldValue) + "/" + hex64(r.newValue);
                default:
                    return time + "|unknown fileinfo|ZRD|" + hex8(r.infoClass) + "|";
            }
        default:
            return "[=- Unknown Operation -=]";
    }
}

}  // namespace

std::string ZRDFormatLine(const ZRDRecord& record) {
    return utf16leBytes(utf16FromUtf8(lineText(record) + "\n"));
}

NTSTATUS ZRDDumpLogFile() {
    Driver& d = *g_driver;
    AppendFile file;
    // Held for the whole pass: a rotation that returned has the old log closed for good, so the
    // service never parses a log that still grows.
    FastMutexGuard guard(d.logNameMutex);
    const std::string path = d.logFileName;
    NTSTATUS status = path.empty() ? STATUS_INVALID_PARAMETER : AppendFile::open(path, &file);
    if (NT_SUCCESS(status))
        d.openedSinceRotation.store(true);
    if (!NT_SUCCESS(status)) {
        ZRDLogStatusRecord(STATUS_KIND_ERROR, ZRD_ERROR_LOG_OPEN,
                           static_cast<std::uint32_t>(status));
        return status;
    }
    {
        SpinLockGuard lock(d.logObjectLock);
        d.openLogPath = path;
    }
    // Whole lines are gathered into the line buffer and appended together, so a pass costs one
    // write per buffer, and a line is never split between two writes. The buffer's records are
    // kept until their lines are written: a failed write loses only the first one's line, as a
    // write of each line alone would, and the others stay pending in their order.
    constexpr std::size_t kBufferBytes = 65534;
    std::string& buffer = d.lineBuffer;
    std::vector<ZRDRecord*>& held = d.heldRecords;
    buffer.clear();
    held.clear();
    // Writes the buffer. On a failure the first held record is freed (its line lost) and the
    // others go back to the head of the pending list, followed by `next` when given.
    auto write = [&](ZRDRecord* next) -> NTSTATUS {
        const NTSTATUS written = file.append(buffer);
        if (NT_SUCCESS(written)) {
            for (ZRDRecord* record : held)
                ZRDFreeRecord(record);
        } else {
            if (next != nullptr)
                held.push_back(next);
            {
                SpinLockGuard lock(d.listLock);
                for (std::size_t i = held.size(); i-- > 1;) {
                    ZRDRecord* record = held[i];
                    record->prev = &d.head;
                    record->next = d.head.next;
                    d.head.next->prev = record;
                    d.head.next = record;
                    ++d.listed;
                }
            }
            ZRDFreeRecord(held.front());
        }
        held.clear();
        buffer.clear();
        return written;
    };
    status = STATUS_SUCCESS;
    for (;;) {
        ZRDRecord* record = nullptr;
        {
            SpinLockGuard lock(d.listLock);
            if (d.head.next != &d.head) {
                record = d.head.next;
                record->prev->next = record->next;
                record->next->prev = record->prev;
                record->prev = record->next = nullptr;
                --d.listed;
            }
        }
        if (record == nullptr)
            break;
        std::string line = ZRDFormatLine(*record);
        if (buffer.size() + line.size() > kBufferBytes && !buffer.empty()) {
            status = write(record);
            if (!NT_SUCCESS(status))
                break;
        }
        buffer += line;
        held.push_back(record);
    }
    if (NT_SUCCESS(status) && !buffer.empty())
        status = write(nullptr);
    if (!NT_SUCCESS(status))
        ZRDSetError(ZRD_ERROR_LOG_FILE, status);
    {
        SpinLockGuard lock(d.logObjectLock);
        d.openLogPath.clear();
    }
    file.close();
    return status;
}

}  // namespace zrdfilter
