// LocalDestination: a Destination on a mounted local file system, worked inside from the
// descriptor of its root folder (platform::TargetFolder): every component of every path is
// opened without following a link and must lie on the root's own device, new files are
// O_EXCL, renames never replace unless asked (renameat2), and owners, modes and times are set
// on the open file (fchown, fchmod, futimens). Owners are kept where the file system is a local
// disk file system (ext4, xfs, btrfs, f2fs); elsewhere (vfat) only what it can hold is set.
//
// One object per thread at a time (see Destination).
#pragma once

#include <memory>
#include <string>

#include "platform/targetfolder.h"
#include "service/localbackup/destination.h"

namespace localbackup {

// The step of the modification times a mounted file system of type `fsType` (as the mount
// table names it) stores, in nanoseconds; 1 for those that keep nanoseconds.
std::int64_t TimeStepOfFileSystem(const std::string& fsType);

class LocalDestination : public Destination {
public:
    // The folder `root` (absolute, no "." or ".." steps, no link on the way); with `create`
    // missing folders are made (0700 for the last). Null with the last error otherwise.
    static std::unique_ptr<LocalDestination> Open(const std::string& root, bool create);

    std::string Describe() const override { return m_path; }
    bool KeepsOwners() const override { return m_keepsOwners; }
    bool Stat(const std::string& path, EntryFacts* facts) override;
    bool List(const std::string& folder, std::vector<DestinationEntry>* entries) override;
    bool MakeFolders(const std::string& folder, unsigned mode) override;
    bool MakeStoreFolders(const std::string& folder, bool existing) override;
    std::unique_ptr<DestinationFile> CreateNew(const std::string& path) override;
    std::unique_ptr<DestinationFile> OpenRead(const std::string& path) override;
    bool Rename(const std::string& from, const std::string& to, bool replace) override;
    std::vector<platform::DWORD> CloseTogether(
        std::vector<std::unique_ptr<DestinationFile>>& files) override;
    void NextPass() override;
    std::unique_ptr<Destination> Twin() override;
    bool RemoveFile(const std::string& path) override;
    bool RemoveFolder(const std::string& path) override;
    bool FreeSpace(std::uint64_t* available) override;
    bool CompressFolder(const std::string& folder) override;
    std::string VolumeIdentity() const override;
    std::int64_t TimeStepNs() const override { return m_timeStep; }
    bool StillThere() override;

    // What the files written since the last pass share: whether a pass of their file system
    // makes them durable (asked of the first), and whether one of them stays open for it.
    struct Pass {
        enum class Together { unknown, yes, no } together = Together::unknown;
        bool anchored = false;
    };

private:
    LocalDestination(platform::TargetFolder root, std::string path, dev_t device, bool owners,
                     std::int64_t timeStep)
        : m_root(std::move(root)),
          m_path(std::move(path)),
          m_device(device),
          m_keepsOwners(owners),
          m_timeStep(timeStep) {}

    // How a walk treats the folders on its way.
    struct Making {
        bool create = false;
        unsigned mode = 0;
        bool shared = false;    // those it makes get the administrators' group
        bool existing = false;  // those that were there too (when root's)
    };
    // The open folder `folder` (relative; "" the root), made as `making` says. The last folder
    // opened is kept, since a store works through one folder's files in a row.
    const platform::TargetFolder* Folder(const std::string& folder, const Making& making);
    // Opens `folder` component by component (from the kept folder when `fromCache` and it is
    // an ancestor); invalid with the last error.
    platform::TargetFolder Walk(const std::string& folder, const Making& making, bool fromCache);
    // The folder holding `path` and its last component.
    const platform::TargetFolder* Parent(const std::string& path, std::string* leaf);
    void Forget() { m_cachedPath.clear(), m_cached = platform::TargetFolder(); }

    platform::TargetFolder m_root;
    std::string m_path;
    dev_t m_device;
    bool m_keepsOwners;
    std::int64_t m_timeStep;
    std::string m_cachedPath;
    platform::TargetFolder m_cached;
    // The files written since the last NextPass.
    std::shared_ptr<Pass> m_pass = std::make_shared<Pass>();
};

}  // namespace localbackup
