#include "service/shares/store_restore_source.h"

#include <wx/log.h>

#include <algorithm>

#include "platform/errors.h"
#include "service/localbackup/local_backup.h"
#include "service/localbackup/local_backup_status.h"
#include "veltan/exception.h"

namespace shares {

namespace {

// The stored copy as a stream: reads go straight to the destination's file, and the restore
// status follows them.
class StoredFileStream : public Veltan::Stream {
public:
    StoredFileStream(std::unique_ptr<localbackup::DestinationFile> file, LocalBackupStatus& status,
                     std::uint64_t size)
        : m_file(std::move(file)), m_status(status), m_size(size) {}
    ~StoredFileStream() override {
        if (m_file) {
            m_file->Close();
        }
    }
    bool supportsRead() override { return true; }
    std::size_t read(void* buffer, std::size_t length) override {
        if (!m_started) {
            m_started = true;
            m_status.SetRestoreBytes(0, m_size);
        }
        std::size_t n = 0;
        if (!m_file || !m_file->Read(buffer, length, &n)) {
            const platform::DWORD error = platform::GetLastError();
            m_status.SetRestoreStatus(LOCAL_BACKUP_FILES_FAILED);
            platform::SetLastError(error);
            VELTAN_THROW_EXCEPTION_FROM_LAST_ERROR_API("ReadFile");
        }
        if (n > 0) {
            m_read += n;
            m_status.SetRestoreBytes(m_read, m_size - std::min(m_read, m_size));
        } else if (length > 0) {
            m_status.SetRestoreStatus(LOCAL_BACKUP_IDLE);
        }
        return n;
    }
    using Veltan::Stream::read;
    void close(CloseType) override {
        if (m_file) {
            m_file->Close();
            m_file.reset();
        }
    }

private:
    std::unique_ptr<localbackup::DestinationFile> m_file;
    LocalBackupStatus& m_status;
    const std::uint64_t m_size;
    std::uint64_t m_read = 0;
    bool m_started = false;
};

}  // namespace

StoreRestoreSource::StoreRestoreSource(std::unique_ptr<LocalBackup> controller)
    : m_controller(std::move(controller)) {}

StoreRestoreSource::~StoreRestoreSource() = default;

std::shared_ptr<StoreRestoreSource> StoreRestoreSource::ForRestore(
    brelloc::pipe::ThreadSafePipeMessageQueue* clients) {
    try {
        auto controller = std::make_unique<LocalBackup>(false);
        controller->Status().SetMessageTarget(clients);
        // The disk may have moved or the computer been renamed since the store was made.
        controller->DriveCheck();
        if (!controller->IsEnabled(false, true)) {
            return nullptr;
        }
        if (!controller->Store().Attach()) {
            wxLogError("Could not restore the file from LocalBackup: DRIVE_MISSING");
            controller->Status().SetRestoreStatus(LOCAL_BACKUP_DRIVE_MISSING);
            return nullptr;
        }
        controller->Status().SetRestoreStatus(LOCAL_BACKUP_IDLE);
        return std::shared_ptr<StoreRestoreSource>(new StoreRestoreSource(std::move(controller)));
    } catch (...) {
        wxLogError("caught exception LocalBackup::RestoreCheck()");
        return nullptr;
    }
}

Veltan::Stream::ptr StoreRestoreSource::Open(const RestoreFileEntry& entry) {
    LocalBackupStore& store = m_controller->Store();
    if (!store.StillThere()) {
        wxLogError("Could not restore the file from LocalBackup: DRIVE_MISSING");
        m_controller->Status().SetRestoreStatus(LOCAL_BACKUP_DRIVE_MISSING);
        return nullptr;
    }
    localbackup::EntryFacts facts;
    std::unique_ptr<localbackup::DestinationFile> file =
        store.OpenStoredFile(entry.GetName(), &facts);
    if (!file) {
        return nullptr;
    }
    // Only the very version asked for: the store holds the latest copy of each file, plain,
    // while the entry carries the stored size with its padding, and its time in whole seconds
    // where the copy has the source's at the disk's step (2 s on FAT).
    if (!brelloc::restore::PlainSizeFitsVersion(entry, static_cast<std::int64_t>(facts.size)) ||
        !localbackup::SameVersionTimeAtStep(facts.mtimeNs, entry.mtime, store.StoredTimeStepNs())) {
        file->Close();
        return nullptr;
    }
    return std::make_shared<StoredFileStream>(std::move(file), m_controller->Status(), facts.size);
}

}  // namespace shares
