// Client updates announced by the account service. The table keeps one record per announced
// version; a version is downloaded once at a time, and a downloaded package is offered to the
// status program only when its detached signature verifies against the update key shipped
// with the product. The install command is fixed (the package manager on the downloaded
// path); a command template sent by the server is logged and not used.
//
// The download is plugged in with SetDownloader (the service's: update_download.h); a host
// without one starts no download ("not supported by this host").
//
// Installing (an administrator's request) copies the downloaded package into the service's
// private update folder, verifies the copy's signature again (the copy is what gets installed)
// and hands its path to the install starter (the service's: update_install.h, a unit of its
// own that outlives the service's stop by the package's scripts).
//
// Threads: every function may be called from any thread; download threads are joined by
// Shutdown and the destructor. Nothing throws except std::bad_alloc.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "veltan/thread.h"

namespace brelloc::app {

struct UpdateVersion {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    wxString text;     // "a.b.c.d"
    wxString digest;   // as the server sent it
    wxString address;  // where to download it
    wxString command;  // the server's template; not run
    int kind = 0;      // 0, 1 (required): with a backup's answer; 2: optional, on request
    wxString downloadedPath;
    bool downloading = false;
};

// "%hu.%hu.%hu.%hu" of high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF.
wxString FormatUpdateVersion(std::uint32_t low, std::uint32_t high);

// True when `signature` (raw bytes of the package's ".sig" file) is a valid signature of the
// package at `package` by the PEM public key at `publicKey` (SHA-256; Ed25519 keys sign the
// bytes themselves). Logs why not.
bool VerifyUpdateSignature(const std::filesystem::path& package,
                           const std::filesystem::path& signature,
                           const std::filesystem::path& publicKey);

class UpdateVersionTable {
public:
    // Downloads one version: the local package path (its signature beside it as
    // "<path>.sig"), empty on failure.
    using Downloader = std::function<wxString(const UpdateVersion& version, bool automatic)>;
    // Sends the update message (id 21 or 117) to every client.
    using Notifier = std::function<void(const UpdateVersion& version, const wxString& command,
                                        bool required, bool manual)>;

    // Starts installing the verified package at `package`; false when it could not be started.
    using InstallStarter = std::function<bool(const std::filesystem::path& package)>;

    // `publicKey`: the shipped update key.
    UpdateVersionTable(std::filesystem::path publicKey, Notifier notifier);
    ~UpdateVersionTable();

    void SetDownloader(Downloader downloader);
    // `folder`: where packages are copied to be installed (made root's own, mode 0700).
    void SetInstaller(std::filesystem::path folder, InstallStarter starter);

    // Adds a record unless the version is known; true when added.
    bool RegisterUpdateVersion(std::uint32_t low, std::uint32_t high, const wxString& digest,
                               const wxString& address, const wxString& command, int kind);
    // Starts the download of a known version (kinds 0 and 1 are started by the backup job at
    // registration). False for an unknown version and without a downloader; a version already
    // downloading is not started twice.
    bool StartUpdate(std::uint32_t low, std::uint32_t high);
    // Installs a downloaded version: 0 once the installation started, else one of the pipe's
    // kUpdateNot... results, or kNotSupported without an install starter.
    // Runs on the calling thread (copies the package).
    std::uint32_t InstallUpdate(std::uint32_t low, std::uint32_t high);
    // A copy of a record, for tests and listings.
    bool Find(std::uint32_t low, std::uint32_t high, UpdateVersion* out);
    // Waits for the running downloads.
    void Shutdown();

private:
    void Download(std::uint64_t key);
    // The package's signature ("<package>.sig") against the shipped key.
    bool Verified(const std::filesystem::path& package) const;

    std::filesystem::path m_publicKey;
    Notifier m_notifier;
    Downloader m_downloader;
    std::filesystem::path m_installFolder;
    InstallStarter m_installStarter;
    std::mutex m_installLock;  // one installation at a time: they share the folder
    std::mutex m_lock;
    std::map<std::uint64_t, UpdateVersion> m_versions;
    std::map<std::uint64_t, Veltan::Thread::ptr> m_threads;
};

}  // namespace brelloc::app
