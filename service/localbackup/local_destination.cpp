/*
 * Gives the backup store its disk: files and folders below one root, reached by relative paths
 * and, component by component, through open folder handles rather than names. Paths go through
 * Parent() and Folder() to Walk(), which refuses whatever lies on another device than the root;
 * the last folder reached is kept so that siblings need no new walk. New files share a pass:
 * Settle() puts off their flushes, CloseTogether() makes them durable with one flush of the file
 * system, and NextPass() must come before files that belong to a later one are created. Failures
 * are told by a null, false or invalid result, with the reason in the last error. At the end a
 * root is sent either here or to the opener registered for network shares.
 */
#include "service/localbackup/local_destination.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/acl.h"
#include "platform/admingroup.h"
#include "platform/anchoredfolder.h"
#include "platform/errors.h"
#include "platform/volumes.h"

namespace localbackup {

namespace {

// Splits a relative path into its components; false (ERROR_INVALID_NAME) for an empty, "." or
// ".." component. "" is the root: no components.
bool splitPath(const std::string& path, std::vector<std::string>* parts) {
    parts->clear();
    if (path.empty())
        return true;
    std::size_t at = 0;
    while (true) {
        const std::size_t end = path.find('/', at);
        std::string part = path.substr(at, end == std::string::npos ? end : end - at);
        // An empty part catches doubled, leading and trailing slashes alike: "a//b" yields "a",
        // then an empty part between positions 2 and 2, and is refused; "a/" fails on the empty
        // rest after its slash.
        if (part.empty() || part == "." || part == "..") {
            platform::SetLastError(platform::ERROR_INVALID_NAME);
            return false;
        }
        parts->push_back(std::move(part));
        if (end == std::string::npos)
            return true;
        at = end + 1;
    }
}

EntryKind kindOf(platform::TargetFolder::Entry entry) {
    switch (entry) {
        case platform::TargetFolder::Entry::file:
            return EntryKind::file;
        case platform::TargetFolder::Entry::folder:
            return EntryKind::folder;
        case platform::TargetFolder::Entry::missing:
            return EntryKind::missing;
        case platform::TargetFolder::Entry::other:
            break;
    }
    return EntryKind::other;
}

// A file with a position of its own, passed to each read and write. Files made by CreateNew() also
// share the pass that was current then; the first of them to settle stays open as its anchor, the
// descriptor through which the whole file system can be flushed.
class LocalFile : public DestinationFile {
public:
    LocalFile(int fd, bool owners, std::shared_ptr<LocalDestination::Pass> pass = nullptr)
        : m_fd(fd), m_owners(owners), m_pass(std::move(pass)) {}
    ~LocalFile() override { Closed(false); }

    bool Write(const void* data, std::size_t length) override {
        if (!platform::writeFileAt(m_fd, data, length, m_offset))
            return false;
        // The position moves only after a successful write, so after a failure it still stands
        // where the failed piece began.
        m_offset += static_cast<std::int64_t>(length);
        return true;
    }
    bool Read(void* data, std::size_t length, std::size_t* read) override {
        if (!platform::readFileAt(m_fd, data, length, m_offset, read))
            return false;
        m_offset += static_cast<std::int64_t>(*read);
        return true;
    }
    bool Restart() override {
        // Both steps are needed: without the truncation, 4 bytes written over an earlier 10 would
        // leave 6 old ones behind them.
        m_offset = 0;
        return platform::truncateFile(m_fd, 0);
    }
    bool SetMetadata(const FileMetadata& m) override {
        return platform::setFileMetadata(m_fd, m_owners, m.owner, m.group, m.mode, m.atimeNs,
                                         m.mtimeNs);
    }
    bool CopyAttributesFrom(int sourceFd) override {
        return platform::copyFileAttributes(sourceFd, m_fd);
    }
    bool SetAttributes(const platform::FileAttributes& attributes) override {
        return platform::writeFileAttributes(m_fd, attributes);
    }
    // The descriptor is closed whether or not the flush went well; the answer is the flush's
    // alone.
    bool Close() override {
        // Durable before the store renames it into place: after a power cut a copy whose
        // data never reached the disk would otherwise stand there empty with its source's time,
        // which the next run takes for unchanged.
        return Closed(platform::flushFileData(m_fd));
    }
    // Puts off the flush where one pass can cover many files. Of three new files settled in turn,
    // the first stays open as the anchor and the other two are closed and set aside. True then
    // means only that the file waits: its data is not durable until CloseTogether() has made the
    // pass. Without a pass, or on a file system whose sync does not cover file data, the base
    // class settles it.
    bool Settle() override {
        using Together = LocalDestination::Pass::Together;
        if (!m_pass)
            return DestinationFile::Settle();
        // Asked once and remembered in the pass for the files after this one; NextPass() hands the
        // answer on.
        if (m_pass->together == Together::unknown) {
            platform::FileSystemFacts facts;
            m_pass->together = platform::fileSystemOf(m_fd, &facts) && facts.flushesWhole
                                   ? Together::yes
                                   : Together::no;
        }
        if (m_pass->together == Together::no)
            return DestinationFile::Settle();
        if (!m_pass->anchored) {
            m_pass->anchored = m_anchor = true;
            return true;
        }
        // Descriptors are few: a pass may cover thousands of files.
        Closed(true);
        // From here on the file has no descriptor to flush, so CloseTogether() must check Aside()
        // before it tries Close().
        m_aside = true;
        return true;
    }
    // Once a pass over its file system made its data durable.
    bool Closed(bool flushed) {
        platform::closeFile(m_fd);
        m_fd = -1;
        // Only the anchor clears the mark. An anchor closed or destroyed early, say after a failed
        // copy, thus lets the next file that settles take its place; otherwise the pass would have
        // no open descriptor left.
        if (m_anchor)
            m_pass->anchored = false;
        m_anchor = false;
        return flushed;
    }
    int Fd() const { return m_fd; }
    // Closed by Settle() to wait for a pass.
    bool Aside() const { return m_aside; }

private:
    int m_fd;
    bool m_owners;
    std::shared_ptr<LocalDestination::Pass> m_pass;
    // Set while this file is the one its pass is flushed through.
    bool m_anchor = false;
    bool m_aside = false;
    // Shared by Read() and Write(): a read after a write goes on behind the bytes written.
    std::int64_t m_offset = 0;
};

// The mount table's type of the file system on `device`; empty when it is not listed.
std::string fileSystemTypeOf(dev_t device) {
    // Matched by device number, not by path, so it does not matter under which mount point the
    // root was reached.
    for (const platform::MountEntry& mount : platform::readMountTable()) {
        if (mount.major == platform::deviceMajor(device) &&
            mount.minor == platform::deviceMinor(device))
            return mount.fsType;
    }
    return {};
}

}  // namespace

// The smallest difference between two modification times that the file system can store, in
// nanoseconds: 10000000 for exfat is 10 ms, 100 for ntfs is a tenth of a microsecond. Types not
// listed count as exact to the nanosecond. The names must match the mount table's spelling
// exactly.
std::int64_t TimeStepOfFileSystem(const std::string& fsType) {
    static const struct {
        const char* type;
        std::int64_t step;
    } kSteps[] = {
        {"vfat", 2 * kNanoseconds},
        {"msdos", 2 * kNanoseconds},
        {"fat", 2 * kNanoseconds},
        {"exfat", 10000000},
        {"ntfs", 100},
        {"ntfs3", 100},
        {"fuseblk", 100},
        {"cifs", 100},
        {"smb3", 100},
        {"hfsplus", kNanoseconds},
        {"udf", 1000},
        {"iso9660", kNanoseconds},
    };
    for (const auto& row : kSteps) {
        if (fsType == row.type)
            return row.step;
    }
    return 1;
}

std::unique_ptr<LocalDestination> LocalDestination::Open(const std::string& root, bool create) {
    platform::TargetFolder folder = platform::TargetFolder::open(root, create);
    platform::TargetFolder::Facts facts;
    if (!folder.valid() || !folder.facts(".", &facts))
        return nullptr;
    // The device found here is the yardstick for the object's whole life: Walk() compares each
    // folder it opens with it, and StillThere() compares the path with it later.
    const std::string type = fileSystemTypeOf(facts.device);
    return std::unique_ptr<LocalDestination>(
        new LocalDestination(std::move(folder), root, facts.device, platform::keepsUnixOwners(type),
                             TimeStepOfFileSystem(type)));
}

// Opens a folder below the root, making what is missing when asked. It does not touch the kept
// folder, so a caller may hold a pointer to that one meanwhile. An empty path gives an invalid
// folder; callers answer for the root themselves.
platform::TargetFolder LocalDestination::Walk(const std::string& folder, const Making& making,
                                              bool fromCache) {
    std::vector<std::string> parts;
    if (!splitPath(folder, &parts))
        return {};
    std::size_t first = 0;
    const platform::TargetFolder* from = &m_root;
    // Start from the kept folder when it is an ancestor: siblings share most of their way.
    if (fromCache && m_cached.valid() && folder.size() > m_cachedPath.size() &&
        folder.compare(0, m_cachedPath.size(), m_cachedPath) == 0 &&
        folder[m_cachedPath.size()] == '/') {
        // The slashes in the kept path plus one are the components already walked: with "a/b"
        // kept, "a/b/c/d" starts at index 2, which is "c". The test for a slash behind the prefix
        // keeps "a/bc" from starting at "a/b".
        first =
            static_cast<std::size_t>(std::count(m_cachedPath.begin(), m_cachedPath.end(), '/') + 1);
        from = &m_cached;
    }
    gid_t group = 0;
    if (making.shared && m_keepsOwners && !platform::adminGroupId(&group))
        group = 0;  // no such group: root's alone
    // Folders that are there take one lookup, which refuses links and mount points: the whole
    // path, else (to make what is missing) its nearest ancestor that is there. Whatever else
    // stops a lookup is walked by components below, which tells why; so is every folder when
    // those that are there are to be shared too.
    const bool eachFolder = making.existing && making.shared && m_keepsOwners;
    platform::TargetFolder current;
    // Tries the longest path first and drops one component at a time. For "a/b/c/d" with only
    // "a/b" there, two lookups fail, the third succeeds and sets `first` to 2, and the loop below
    // makes "c" and "d". When nothing may be made, the first miss is the answer.
    for (std::size_t have = parts.size(); have > first && !eachFolder; --have) {
        std::string relative;
        for (std::size_t i = first; i < have; ++i)
            relative.append(i == first ? "" : "/").append(parts[i]);
        platform::TargetFolder found = from->within(relative);
        platform::TargetFolder::Facts facts;
        if (found.valid() && found.facts(".", &facts) && facts.device == m_device) {
            if (have == parts.size())
                return found;
            current = std::move(found);
            from = &current;
            first = have;
            break;
        }
        // A folder that opened but lies on another device comes here too; the walk by components
        // then meets it again and reports ERROR_NOT_SAME_DEVICE.
        if (found.valid() || platform::GetLastError() != platform::ERROR_FILE_NOT_FOUND)
            break;
        if (!making.create)
            return {};
    }
    for (std::size_t i = first; i < parts.size(); ++i) {
        // Has to be asked before child(), which makes the folder; afterwards a new folder could
        // not be told from one that was there.
        const bool made = making.create && making.shared && m_keepsOwners &&
                          from->entry(parts[i]) == platform::TargetFolder::Entry::missing;
        platform::TargetFolder next = from->child(parts[i], making.create, making.mode);
        platform::TargetFolder::Facts facts;
        if (!next.valid() || !next.facts(".", &facts))
            return {};
        // Keeps the backup on the disk whose space and identity are reported: a different disk
        // mounted on a folder below the root is refused, not written to.
        if (facts.device != m_device) {
            platform::SetLastError(platform::ERROR_NOT_SAME_DEVICE);
            return {};
        }
        // Folders that were there keep their group and mode unless the caller asked for those to
        // be shared too.
        if ((made || (making.existing && making.shared && m_keepsOwners)) &&
            !next.shareWithGroup(group, making.mode))
            return {};
        // `from` may point at `current`, so the child is opened into `next` and replaces its
        // parent only once nothing needs the parent any more.
        current = std::move(next);
        from = &current;
    }
    return current;
}

// The pointer returned is borrowed, from the root or from the kept folder. Another call with a
// different path replaces the kept folder, so a caller that needs two folders at once must get the
// second from Walk(), as Rename() does.
const platform::TargetFolder* LocalDestination::Folder(const std::string& folder,
                                                       const Making& making) {
    if (folder.empty())
        return &m_root;
    // Folders that were there are looked at again, whatever is kept.
    if (m_cached.valid() && folder == m_cachedPath && !making.existing)
        return &m_cached;
    // With existing folders to be shared, the walk starts at the root; starting at the kept folder
    // would pass over its ancestors.
    platform::TargetFolder found = Walk(folder, making, !making.existing);
    if (!found.valid())
        return nullptr;
    // Replaced only after a successful walk; a failed one leaves the former kept folder in use.
    m_cached = std::move(found);
    m_cachedPath = folder;
    return &m_cached;
}

// Splits "a/b/c" into the open folder "a/b" and the leaf "c"; a path without a slash has the root
// as its parent. The result is borrowed as Folder()'s is.
const platform::TargetFolder* LocalDestination::Parent(const std::string& path, std::string* leaf) {
    const std::size_t slash = path.rfind('/');
    *leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!platform::isSingleComponentName(*leaf))
        return nullptr;
    // "/c" would otherwise have an empty parent path, which Folder() takes for the root.
    if (slash == 0) {
        platform::SetLastError(platform::ERROR_INVALID_NAME);
        return nullptr;
    }
    return Folder(slash == std::string::npos ? std::string() : path.substr(0, slash), Making{});
}

bool LocalDestination::Stat(const std::string& path, EntryFacts* facts) {
    *facts = EntryFacts{};
    platform::TargetFolder::Facts found;
    if (path.empty()) {
        if (!m_root.facts(".", &found))
            return false;
    } else {
        std::string leaf;
        const platform::TargetFolder* folder = Parent(path, &leaf);
        if (folder == nullptr) {
            // Lets the caller tell a missing parent folder from a missing entry in a folder that
            // is there.
            if (platform::GetLastError() == platform::ERROR_FILE_NOT_FOUND)
                platform::SetLastError(platform::ERROR_PATH_NOT_FOUND);
            return false;
        }
        if (!folder->facts(leaf, &found))
            return false;
    }
    facts->kind = kindOf(found.kind);
    facts->size = static_cast<std::uint64_t>(found.size);
    facts->mtimeNs = found.mtimeNs;
    facts->owner = found.owner;
    facts->group = found.group;
    facts->mode = found.mode;
    return true;
}

bool LocalDestination::List(const std::string& folder, std::vector<DestinationEntry>* entries) {
    // Cleared first and filled only after the whole listing succeeded, so a failure leaves no
    // entries, neither old ones nor part of the new.
    entries->clear();
    const platform::TargetFolder* open = Folder(folder, Making{});
    std::vector<platform::TargetFolder::Listed> listed;
    if (open == nullptr || !open->list(&listed))
        return false;
    for (auto& entry : listed)
        entries->push_back({std::move(entry.name), kindOf(entry.kind)});
    return true;
}

bool LocalDestination::MakeFolders(const std::string& folder, unsigned mode) {
    return Folder(folder, Making{true, mode, false, false}) != nullptr;
}

// Unlike MakeFolders(), shares the folders it makes with the administrators' group where the file
// system keeps owners; `existing` extends this to each folder on the way that was already there.
bool LocalDestination::MakeStoreFolders(const std::string& folder, bool existing) {
    return Folder(folder, Making{true, kStoreFolderMode, true, existing}) != nullptr;
}

std::unique_ptr<DestinationFile> LocalDestination::CreateNew(const std::string& path) {
    std::string leaf;
    const platform::TargetFolder* folder = Parent(path, &leaf);
    const int fd = folder ? folder->createFile(leaf) : -1;
    if (fd < 0)
        return nullptr;
    // The file holds its own reference to the pass, so it stays with it when NextPass() starts
    // another.
    return std::make_unique<LocalFile>(fd, m_keepsOwners, m_pass);
}

std::unique_ptr<DestinationFile> LocalDestination::OpenRead(const std::string& path) {
    std::string leaf;
    const platform::TargetFolder* folder = Parent(path, &leaf);
    const int fd = folder ? folder->openForReading(leaf) : -1;
    if (fd < 0)
        return nullptr;
    // Without a pass, as nothing is written: such a file never becomes an anchor.
    return std::make_unique<LocalFile>(fd, m_keepsOwners);
}

// Ends the files with one flush for all where possible. The answer has one error per file, in the
// order of `files`, with ERROR_SUCCESS for those that are durable.
std::vector<platform::DWORD> LocalDestination::CloseTogether(
    std::vector<std::unique_ptr<DestinationFile>>& files) {
    std::vector<LocalFile*> local;
    for (auto& file : files) {
        if (auto* own = dynamic_cast<LocalFile*>(file.get()))
            local.push_back(own);
    }
    // Equal sizes also mean that local[i] and files[i] are the same file, which the loops below
    // rely on.
    if (local.size() != files.size())
        return Destination::CloseTogether(files);
    // Those that Settle() flushed and closed already know how it went; the others wait for
    // one pass of the file system instead of a flush of the disk for each. It is only sound
    // where a file system's sync covers its files' data as their own flush does, and it
    // reports a failed write-back of the files opened after the one it goes through.
    std::vector<platform::DWORD> errors(files.size(), platform::ERROR_SUCCESS);
    std::size_t waiting = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!files[i]->Settled(&errors[i]))
            waiting += 1;
    }
    // The pass is flushed through the first file, so the anchor has to lead the list: one set
    // aside has no descriptor, and no pass would be made.
    LocalFile* const first = local.front();
    platform::FileSystemFacts facts;
    bool passed = false;
    // A file set aside fails with the pass: its own flush could no longer tell.
    platform::DWORD passError = platform::ERROR_NOT_READY;
    // A single waiting file gains nothing from a flush of everything; its own flush in Close()
    // does.
    if (waiting >= 2 && first->Fd() >= 0 && platform::fileSystemOf(first->Fd(), &facts) &&
        facts.flushesWhole) {
        // Take an anchor and two files set aside. If this succeeds, all three end without an
        // error. If it fails, the two get the pass's error, while the anchor, still open, is
        // flushed by itself and may yet succeed.
        passed = platform::flushFileSystem(first->Fd());
        if (!passed)
            passError = platform::GetLastError();
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        platform::DWORD settled = platform::ERROR_SUCCESS;
        // Its error was already filled in by the counting loop; `settled` is only a place for the
        // repeated answer.
        if (files[i]->Settled(&settled))
            continue;
        if (passed)
            local[i]->Closed(true);
        else if (local[i]->Aside())
            errors[i] = passError;
        else if (!local[i]->Close())
            errors[i] = platform::GetLastError();
    }
    return errors;
}

void LocalDestination::NextPass() {
    // The files before keep theirs: a pass over them may still be under way elsewhere.
    auto next = std::make_shared<Pass>();
    // The file system is the same, so its answer is carried over. The anchor mark is not: the
    // first file to settle in the new pass must stay open itself.
    next->together = m_pass->together;
    m_pass = std::move(next);
}

std::unique_ptr<Destination> LocalDestination::Twin() {
    // Through the open root, not its name: the name may lead elsewhere by now.
    platform::TargetFolder root = m_root.again();
    if (!root.valid())
        return nullptr;
    // The twin has a root handle of its own and is not given the kept folder, so walks in one do
    // not replace the folder the other is using.
    return std::unique_ptr<LocalDestination>(
        new LocalDestination(std::move(root), m_path, m_device, m_keepsOwners, m_timeStep));
}

bool LocalDestination::Rename(const std::string& from, const std::string& to, bool replace) {
    std::string fromLeaf;
    const platform::TargetFolder* fromFolder = Parent(from, &fromLeaf);
    if (fromFolder == nullptr)
        return false;
    const std::size_t slash = to.rfind('/');
    const std::string toLeaf = slash == std::string::npos ? to : to.substr(slash + 1);
    const std::string toPath = slash == std::string::npos ? std::string() : to.substr(0, slash);
    // Keeps its trailing slash, unlike `toPath`: moving "a/x.part" to "a/x" compares "a/" with "a"
    // plus "/", and so needs no second folder.
    const std::string fromPath = from.substr(0, from.size() - fromLeaf.size());
    if (toPath.empty())
        return fromFolder->moveTo(fromLeaf, m_root, toLeaf, replace);
    if (fromPath == toPath + "/")
        return fromFolder->moveTo(fromLeaf, *fromFolder, toLeaf, replace);
    // Walked into a folder of its own because `fromFolder` may point at the kept one, which
    // Folder() would replace before the move.
    platform::TargetFolder target = Walk(toPath, Making{}, false);
    return target.valid() && fromFolder->moveTo(fromLeaf, target, toLeaf, replace);
}

bool LocalDestination::RemoveFile(const std::string& path) {
    std::string leaf;
    const platform::TargetFolder* folder = Parent(path, &leaf);
    return folder != nullptr && folder->remove(leaf);
}

bool LocalDestination::RemoveFolder(const std::string& path) {
    std::string leaf;
    const platform::TargetFolder* folder = Parent(path, &leaf);
    if (folder == nullptr)
        return false;
    // The kept folder may be the one removed, or below it.
    platform::TargetFolder holder;
    // Parent() often answers with the kept folder itself. It is moved out before the kept one is
    // dropped, so that `folder` still points at an open handle for the removal. Removing "a" goes
    // through the root instead, while "a/b" may still be kept.
    if (folder == &m_cached) {
        holder = std::move(m_cached);
        folder = &holder;
    }
    Forget();
    return folder->removeFolder(leaf);
}

bool LocalDestination::FreeSpace(std::uint64_t* available) {
    return m_root.freeSpace(available);
}

bool LocalDestination::CompressFolder(const std::string& folder) {
    const platform::TargetFolder* open = Folder(folder, Making{});
    return open != nullptr && open->setCompression();
}

std::string LocalDestination::VolumeIdentity() const {
    return platform::volumeIdentity(platform::deviceMajor(m_device),
                                    platform::deviceMinor(m_device));
}

// Looks the path up by name again, since the open root would go on referring to the old disk. Once
// the disk is unmounted, the path leads to the file system beneath, with another device number, or
// nowhere.
bool LocalDestination::StillThere() {
    unsigned majorNumber = 0;
    unsigned minorNumber = 0;
    return platform::deviceOfPath(m_path, &majorNumber, &minorNumber) &&
           majorNumber == platform::deviceMajor(m_device) &&
           minorNumber == platform::deviceMinor(m_device);
}

namespace {

std::mutex& openerLock() {
    static std::mutex lock;
    return lock;
}

// To be touched only with openerLock() held. As statics inside functions, both are ready at their
// first use, even if that comes while other files' globals are being set up.
ShareDestinationOpener& shareOpener() {
    static ShareDestinationOpener opener;
    return opener;
}

}  // namespace

void SetShareDestinationOpener(ShareDestinationOpener opener) {
    std::lock_guard lock(openerLock());
    shareOpener() = std::move(opener);
}

std::unique_ptr<Destination> OpenDestination(const std::string& root, bool create) {
    // A test for the prefix only: "//host/share" goes to the share opener, "/mnt/disk" to the
    // local one.
    if (root.rfind("//", 0) == 0) {
        ShareDestinationOpener opener;
        {
            // Copied under the lock and called outside it, so a slow connection holds up nobody
            // else, and an opener that registers another one does not deadlock.
            std::lock_guard lock(openerLock());
            opener = shareOpener();
        }
        if (!opener) {
            platform::SetLastError(platform::ERROR_NOT_SUPPORTED);
            return nullptr;
        }
        return opener(root, create);
    }
    return LocalDestination::Open(root, create);
}

}  // namespace localbackup
