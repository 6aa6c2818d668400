// LocalBackupStore: the folder on the destination that holds the current copy of every file of
// the local backup, below "<directory>/<machine>" as MapToStorePath places it, with its archive
// of older versions beside it (local_backup_archive.h).
//
// The store works only on the configured volume: Attach opens the destination's root (never
// creating it), checks that it is the configured volume when one is set, then makes the store
// folder (root's and the administrators' group's, kStoreFolderMode: every user's files are copied
// there; a store made before gets them too) and, when asked, counts what it holds. A
// disk that went away (StillThere false) or was never attached fails every operation with
// ERROR_NOT_READY, so nothing is ever written to the folder a missing disk leaves behind.
//
// A copy goes to a part file ".<name>.<4 hex>.part" beside its place, with the source's owner,
// group, mode and times set on the open file, and is renamed into place only when whole: a
// replaced copy first moves into the archive, or, when the archive will not take it (too
// large, or failing), the new copy replaces it in one rename, so a stored file is never lost
// before its successor exists. A source that vanishes meanwhile fails the copy and leaves
// nothing behind.
//
// Threads: every operation takes the store's recursive lock for its whole run (a copy
// included); the destination and the archive are used under it only, but for the pass that
// makes held copies durable and puts the new ones in place (PlaceApart), through a twin of
// the destination.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <wx/string.h>

#include "platform/acl.h"
#include "platform/errors.h"
#include "platform/findfile.h"
#include "platform/targetfolder.h"
#include "platform/userids.h"

#include "service/db/history.h"
#include "service/localbackup/destination.h"
#include "service/localbackup/local_backup_archive.h"
#include "service/localbackup/local_backup_paths.h"

// The folders the job's walks start from (absolute byte paths): sources below one are opened
// through it, never through a link below it, and below a row a user added with that user's
// file-system identity (platform::UserFileOpener).
struct LocalBackupRootSet {
    std::set<std::string, std::less<>> folders;
    std::map<std::string, uid_t, std::less<>> owners;  // the rows users added: their uids

    // The owner of the row `path` lies below (or is), if a user added it.
    std::optional<uid_t> OwnerBelow(std::string_view path) const;
};
// Null: none known.
using LocalBackupRoots = std::shared_ptr<const LocalBackupRootSet>;
// The opener of sources below `roots`.
platform::UserFileOpener LocalBackupOpener(const LocalBackupRoots& roots);

// A file to copy, opened for reading through `opener` (or, without one, by its path: never
// through a final link; either way regular files only, a FIFO never waited for) with its
// facts, and what was read of it ahead of the copy: the whole file when it is no larger than the
// read-ahead, else nothing. Made by the store itself or, ahead of it, by the work thread's reader.
class LocalBackupSource {
public:
    LocalBackupSource(std::string readPath, std::size_t readAhead,
                      platform::UserFileOpener* opener = nullptr);
    ~LocalBackupSource();
    LocalBackupSource(const LocalBackupSource&) = delete;
    LocalBackupSource& operator=(const LocalBackupSource&) = delete;

    bool valid() const { return m_fd >= 0; }
    // The open's error when not valid.
    platform::DWORD error() const { return m_error; }
    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }
    const platform::TargetFolder::Facts& facts() const { return m_facts; }
    // Whether `data()` holds the whole file (as its facts gave its size).
    bool whole() const { return m_whole; }
    const std::vector<char>& data() const { return m_data; }
    // Reads the attributes a copy carries over (the access list, users' extended attributes)
    // now, on this thread; without them the copy reads them from the open file.
    void ReadAttributes();
    const std::optional<platform::FileAttributes>& attributes() const { return m_attributes; }

private:
    std::string m_path;
    int m_fd = -1;
    platform::DWORD m_error = 0;
    platform::TargetFolder::Facts m_facts;
    std::vector<char> m_data;
    bool m_whole = false;
    std::optional<platform::FileAttributes> m_attributes;
};

// Progress of one copy: bytes written so far and the bytes still to write.
class LocalBackupStoreCallback {
public:
    virtual void OnProgress(std::uint64_t bytesDone, std::uint64_t bytesRemaining) = 0;

protected:
    ~LocalBackupStoreCallback() = default;
};

class LocalBackupStore {
public:
    // `expectedVolume`: the configured volume identity (empty: any). Nothing is opened yet.
    LocalBackupStore(localbackup::StoreLocation location, wxString expectedVolume,
                     HistoryDetailsMap& details, bool scanStore,
                     LocalBackupArchive::Limits limits = LocalBackupArchive::LimitsFromSettings());
    ~LocalBackupStore();

    // See above. False (with the last error) when the drive is missing or another volume is
    // mounted there, or the store folder cannot be made.
    bool Attach();
    void Detach();
    bool IsAttached();
    // Whether the attached destination is still the one opened; detaches when it is not.
    bool StillThere();

    // Copies `readPath` (the live file or its snapshot copy, opened through `opener` when given)
    // as the stored copy of `path`.
    // `size` is the source's size; `unchanged` when the stored copy has the source's
    // modification time (nothing copied). False with the last error (ERROR_DISK_FULL when
    // the disk is full and the archive cannot free enough).
    // With `held`, a copy made is not put in place yet (`*held` then true; it counts as stored):
    // PlaceHeld() puts the held copies in place together, and must come before `path` is
    // stored or deleted again.
    bool StoreFile(const wxString& path, const wxString& readPath, std::uint64_t& size,
                   bool& unchanged, LocalBackupStoreCallback* callback,
                   platform::UserFileOpener* opener = nullptr, bool* held = nullptr);
    // The same from a source opened (and perhaps read) ahead.
    bool StoreFile(const wxString& path, const LocalBackupSource& source, std::uint64_t& size,
                   bool& unchanged, LocalBackupStoreCallback* callback, bool* held = nullptr);

private:
    // What a pass placing apart shares with the store: it places only while the store is
    // attached, and Detach waits for it.
    struct Placing {
        std::mutex lock;
        bool attached = true;
        std::unique_ptr<localbackup::Destination> twin;  // of the store's destination
    };

public:
    // Copies held, taken out of the store together to be made durable apart (TakeHeld).
    class HeldCopies {
    public:
        bool empty() const { return m_copies.empty(); }
        std::size_t size() const { return m_copies.size(); }

    private:
        friend class LocalBackupStore;
        struct Copy {
            wxString path;
            std::string part;
            std::string stored;
            bool replaces = false;
            std::uint64_t replaced = 0;
            std::uint64_t size = 0;
            std::unique_ptr<localbackup::DestinationFile> file;
            bool apart = false;  // placed (or its part removed) by PlaceApart
        };
        std::vector<Copy> m_copies;  // in the order their parts opened
        std::shared_ptr<localbackup::Destination> m_destination;
        std::shared_ptr<Placing> m_placing;
        std::vector<platform::DWORD> m_errors;  // once made durable
        bool m_durable = false;
    };
    // Takes the held copies out; those made from now on wait for a pass of their own.
    HeldCopies TakeHeld();
    // Makes `copies` durable in one pass of the disk, outside the store's lock: on any thread
    // (theirs alone then) while the store goes on copying other paths.
    static void MakeDurable(HeldCopies& copies);
    // MakeDurable, then puts the durable copies that replace no stored copy in place, outside
    // the store's lock too, unless the store was detached since they were taken. Those that
    // replace one go through the archive: PlaceHeld places them, and must follow all the same.
    static void PlaceApart(HeldCopies& copies);
    // Whether PlaceApart put every one of `copies` in place.
    static bool PlacedApart(const HeldCopies& copies);
    // Puts `copies` in place, made durable first (MakeDurable) when they are not yet: one error
    // for each in the order held (0: in place), as StoreFile would have failed. A copy that
    // fails is removed and no longer counts; a disk detached since the copies were taken fails
    // those not placed apart with ERROR_NOT_READY (the next Attach removes their parts).
    std::vector<platform::DWORD> PlaceHeld(HeldCopies copies);
    std::vector<platform::DWORD> PlaceHeld() { return PlaceHeld(TakeHeld()); }
    // Moves the stored copy of a deleted file into the archive (a copy the archive will not
    // take is removed); false when none is stored or it could not go.
    bool DeleteFile(const wxString& path);
    bool IsStored(const wxString& path);
    std::uint64_t GetStoredFileSize(const wxString& path);
    // Modification time (nanoseconds since 1970) of the stored copy; 0 when none.
    std::int64_t GetStoredModificationTime(const wxString& path);
    // The stored copy of `path` opened for reading, with its facts; null when none.
    std::unique_ptr<localbackup::DestinationFile> OpenStoredFile(const wxString& path,
                                                                 localbackup::EntryFacts* facts);
    // The step of the stored copies' modification times (Destination::TimeStepNs); 1 when
    // detached.
    std::int64_t StoredTimeStepNs();
    std::uint64_t GetFreeSpace();
    // Turns on the file system's compression for the store and the archive; false when it
    // offers none.
    bool CompressFolders();

    wxString GetPath() const;
    std::vector<PathString> GetFiles();
    std::uint64_t UsedBytes();
    std::uint32_t FileCount();
    LocalBackupArchive* Archive() { return m_archive.get(); }
    std::recursive_mutex& Lock() { return m_lock; }

private:
    std::string StoredPath(const wxString& path) const;
    // The facts of the stored copy of `path`; false when no file is stored for it.
    bool StoredFacts(const wxString& path, localbackup::EntryFacts* facts);
    // Walks the store, counting its files and removing copies a crash left unfinished.
    void Scan(const std::string& folder);
    bool IsLeftOverPart(const std::string& storePath, const std::string& name);
    void RemoveEmptyFolders(std::string folder);
    // Copies the open source into a new part file "<part><4 hex>.part" (`part` gets the name
    // taken), removed again when the copy fails. With `open` the part is left open there,
    // not yet flushed.
    bool Copy(std::string& part, const LocalBackupSource& source, std::uint64_t& size,
              LocalBackupStoreCallback* callback,
              std::unique_ptr<localbackup::DestinationFile>* open = nullptr);
    // Renames a finished part to `stored` through `destination`, removing the part when that
    // fails.
    static bool Rename(localbackup::Destination& destination, const std::string& part,
                       const std::string& stored, bool replace);
    // Puts a finished part in place as the stored copy `stored` of `path` (the copy there, if
    // any, archived first); the part is removed when that fails.
    bool Place(const std::string& part, const std::string& stored, const wxString& path,
               bool replaces);
    // Counts a copy of `size` bytes in the store (`replaced`: the size of the copy it replaces,
    // when `replaces`), or takes it out again.
    void Count(bool replaces, std::uint64_t replaced, std::uint64_t size);
    void Uncount(bool replaces, std::uint64_t replaced, std::uint64_t size);
    // Whether `size` more bytes fit on the disk, the archive freeing space when they do not.
    bool MakeRoomFor(std::uint64_t size);

    const localbackup::StoreLocation m_location;
    const wxString m_expectedVolume;
    HistoryDetailsMap& m_details;
    const bool m_scanStore;
    const LocalBackupArchive::Limits m_limits;
    std::recursive_mutex m_lock;
    // Shared with the held copies a pass makes durable apart.
    std::shared_ptr<localbackup::Destination> m_destination;
    std::shared_ptr<Placing> m_placing;  // while attached
    std::unique_ptr<LocalBackupArchive> m_archive;
    std::uint64_t m_usedBytes = 0;
    std::uint32_t m_fileCount = 0;
    std::vector<PathString> m_files;
    bool m_scanned = false;
    // Free bytes last asked of the disk, less what was written since: asked again only when a
    // file comes near it.
    std::uint64_t m_freeEstimate = 0;
    // Copies made but not yet in place (StoreFile's `held`).
    HeldCopies m_held;
};
