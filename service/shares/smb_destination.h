// Start-up installs OpenWithStoredLogon as the local backup's opener of share destinations
// (localbackup::SetShareDestinationOpener).
//
// SmbDestination: a local backup destination on an SMB share, reached through the platform's
// SMB client with the share's stored logon (NetworkShareCredentials in local-backup mode).
//
// A share keeps no Unix owners and no links: KeepsOwners() is false, SetMetadata sets the
// times only, and every entry is a file or a folder. Names never replace one another unless a
// rename asks for it; the file system's compression is not offered (ERROR_NOT_SUPPORTED).
//
// One object per thread at a time (see Destination).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/smbclient.h"
#include "service/localbackup/destination.h"

namespace shares {

class SmbDestination : public localbackup::Destination {
public:
    // The folder `root` ("//server/share[/folder...]") signed on as `logon`; with `create` its
    // missing folders below the share are made. Null with the last error otherwise (the
    // connection's code when the share refused the logon).
    static std::unique_ptr<SmbDestination> Open(const std::string& root, platform::SmbLogon logon,
                                                bool create);
    // The same with the logon stored for the share that holds `root`: the local backup's
    // share, or with `localBackupMode` false one of the backup sets' shares (a restore's).
    static std::unique_ptr<SmbDestination> OpenWithStoredLogon(const std::string& root, bool create,
                                                               bool localBackupMode = true);

    std::string Describe() const override { return m_root; }
    bool KeepsOwners() const override { return false; }
    bool Stat(const std::string& path, localbackup::EntryFacts* facts) override;
    bool List(const std::string& folder,
              std::vector<localbackup::DestinationEntry>* entries) override;
    bool MakeFolders(const std::string& folder, unsigned mode) override;
    std::unique_ptr<localbackup::DestinationFile> CreateNew(const std::string& path) override;
    std::unique_ptr<localbackup::DestinationFile> OpenRead(const std::string& path) override;
    bool Rename(const std::string& from, const std::string& to, bool replace) override;
    bool RemoveFile(const std::string& path) override;
    bool RemoveFolder(const std::string& path) override;
    bool FreeSpace(std::uint64_t* available) override;
    bool CompressFolder(const std::string& folder) override;
    // "//server/share" of the root.
    std::string VolumeIdentity() const override { return m_share; }
    // The share client sets and reads times in whole seconds.
    std::int64_t TimeStepNs() const override { return localbackup::kNanoseconds; }
    // Whether the root folder can still be reached.
    bool StillThere() override;

private:
    SmbDestination(std::string share, std::unique_ptr<platform::SmbClient> client)
        : m_share(share), m_root(std::move(share)), m_client(std::move(client)) {}

    // The share path of a relative path; empty with ERROR_INVALID_NAME for a bad one.
    std::string Full(const std::string& path) const;

    std::string m_share;  // "//server/share"
    std::string m_root;   // "//server/share[/folder...]" with "/" separators, no trailing "/"
    std::unique_ptr<platform::SmbClient> m_client;
};

}  // namespace shares
