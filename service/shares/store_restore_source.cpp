#include "service/shares/store_restore_source.h"

#include <wx/log.h>

#include "service/localbackup/local_backup.h"
#include "veltan/exception.h"

namespace shares {

namespace {

using localbackup::kNanoseconds;

// The stored copy as a stream: reads go straight to the destination's file.
class StoredFileStream : public Veltan::Stream {
public:
    explicit StoredFileStream(std::unique_ptr<localbackup::DestinationFile> file)
        : m_file(std::move(file)) {}
    ~StoredFileStream() override {
        if (m_file) {
            m_file->Close();
        }
    }
    bool supportsRead() override { return true; }
    std::size_t read(void* buffer, std::size_t length) override {
        std::size_t n = 0;
        if (!m_file || !m_file->Read(buffer, length, &n)) {
            VELTAN_THROW_EXCEPTION_FROM_LAST_ERROR_API("ReadFile");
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
};

}  // namespace

StoreRestoreSource::StoreRestoreSource(std::unique_ptr<LocalBackup> controller)
    : m_controller(std::move(controller)) {}

StoreRestoreSource::~StoreRestoreSource() = default;

std::shared_ptr<StoreRestoreSource> StoreRestoreSource::ForRestore() {
    try {
        auto controller = std::make_unique<LocalBackup>(false);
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
    // while the entry carries the stored size with its padding.
    if (!brelloc::restore::PlainSizeFitsVersion(entry, static_cast<std::int64_t>(facts.size)) ||
        facts.mtimeNs / kNanoseconds != entry.mtime) {
        file->Close();
        return nullptr;
    }
    return std::make_shared<StoredFileStream>(std::move(file));
}

}  // namespace shares
