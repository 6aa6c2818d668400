/*
 * Keeps the table of announced updates and takes a version from registration through download to
 * installation. RegisterUpdateVersion adds a record, StartUpdate runs Download on a thread of its
 * own, and a package that verifies gets its path recorded before the notifier is called;
 * InstallUpdate works from that path. m_lock guards the records, threads, downloader and installer
 * settings and is released around downloads, joins, copying and callbacks. m_installLock is held
 * for a whole installation and is taken before m_lock. The public key is read from disk at each
 * check.
 */
#include "service/requests/update_versions.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <wx/log.h>

#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "platform/filesystem.h"
#include "service/pipe/pipe_server.h"

namespace brelloc::app {

namespace {

// The high word goes on top, so low 5 and high 2 give 0x200000005 and no two versions share a key.
std::uint64_t keyOf(std::uint32_t low, std::uint32_t high) {
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

bool readFile(const std::filesystem::path& path, std::vector<unsigned char>* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    // An empty file is a success with no bytes; callers that need content must test for it.
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::filesystem::path SignatureOf(const std::filesystem::path& package) {
    // Appends to the whole name: client-update.deb becomes client-update.deb.sig, the naming the
    // downloader uses too.
    std::filesystem::path signature = package;
    signature += ".sig";
    return signature;
}

// Copies `from` to `to` through a temporary name, so that `to` is either whole or absent.
bool CopyWhole(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::path part = to;
    part += ".part";
    std::error_code error;
    std::filesystem::remove(to, error);
    // copy_file without options fails when its target exists, so a leftover part file would block
    // the copy.
    std::filesystem::remove(part, error);
    // The comma expression renames and then tests the code that rename has set. After a failed
    // copy the rename is skipped and `error` still holds the copy's reason, which is logged before
    // the cleanup overwrites it.
    if (!std::filesystem::copy_file(from, part, error) ||
        (std::filesystem::rename(part, to, error), error)) {
        wxLogError("Cannot copy %s to %s: %s", from.string(), to.string(), error.message());
        std::filesystem::remove(part, error);
        return false;
    }
    return true;
}

}  // namespace

wxString FormatUpdateVersion(std::uint32_t low, std::uint32_t high) {
    // Low 0x00030004 with high 0x00020001 gives 2.1.3.4.
    return wxString::Format("%u.%u.%u.%u", high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF);
}

bool VerifyUpdateSignature(const std::filesystem::path& package,
                           const std::filesystem::path& signature,
                           const std::filesystem::path& publicKey) {
    std::vector<unsigned char> data;
    std::vector<unsigned char> sig;
    std::vector<unsigned char> pem;
    if (!readFile(publicKey, &pem)) {
        wxLogError("No update key at %s: updates cannot be verified.", publicKey.string());
        return false;
    }
    // A package that cannot be read ends here too, with the same message.
    if (!readFile(package, &data) || !readFile(signature, &sig) || sig.empty()) {
        wxLogError("Update package %s has no signature.", package.string());
        return false;
    }
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!key) {
        wxLogError("The update key at %s cannot be read.", publicKey.string());
        return false;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 hashes the message itself, and OpenSSL requires a null digest for it; other key
    // types are checked over SHA-256.
    const bool rawSigner = EVP_PKEY_get_id(key) == EVP_PKEY_ED25519;
    // Only a result of 1 is valid: OpenSSL reports mismatches and errors with 0 or negative
    // values.
    bool ok =
        ctx &&
        EVP_DigestVerifyInit(ctx, nullptr, rawSigner ? nullptr : EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (!ok) {
        wxLogError("Update package %s does not carry a valid signature.", package.string());
    }
    return ok;
}

UpdateVersionTable::UpdateVersionTable(std::filesystem::path publicKey, Notifier notifier)
    : m_publicKey(std::move(publicKey)), m_notifier(std::move(notifier)) {}

UpdateVersionTable::~UpdateVersionTable() {
    // Download threads use `this`, so they must end before the members go.
    Shutdown();
}

void UpdateVersionTable::SetDownloader(Downloader downloader) {
    std::lock_guard lock(m_lock);
    m_downloader = std::move(downloader);
}

void UpdateVersionTable::SetInstaller(std::filesystem::path folder, InstallStarter starter) {
    std::lock_guard lock(m_lock);
    m_installFolder = std::move(folder);
    m_installStarter = std::move(starter);
}

bool UpdateVersionTable::Verified(const std::filesystem::path& package) const {
    return VerifyUpdateSignature(package, SignatureOf(package), m_publicKey);
}

bool UpdateVersionTable::RegisterUpdateVersion(std::uint32_t low, std::uint32_t high,
                                               const wxString& digest, const wxString& address,
                                               const wxString& command, int kind) {
    std::lock_guard lock(m_lock);
    const std::uint64_t key = keyOf(low, high);
    // The first registration wins; a later one with another digest or address changes nothing.
    if (m_versions.count(key)) {
        return false;
    }
    UpdateVersion v;
    v.low = low;
    v.high = high;
    v.text = FormatUpdateVersion(low, high);
    v.digest = digest;
    v.address = address;
    v.command = command;
    v.kind = kind;
    m_versions[key] = v;
    wxLogMessage("New update version is registered : %s %s %s %s %d", v.text, digest, address,
                 command, kind);
    return true;
}

bool UpdateVersionTable::StartUpdate(std::uint32_t low, std::uint32_t high) {
    Veltan::Thread::ptr ended;
    {
        std::lock_guard lock(m_lock);
        const std::uint64_t key = keyOf(low, high);
        auto it = m_versions.find(key);
        if (it == m_versions.end()) {
            wxLogError("Cannot start update unknown version (%s).", FormatUpdateVersion(low, high));
            return false;
        }
        if (it->second.downloading) {
            wxLogMessage("Update version %s is already being downloaded.", it->second.text);
            return true;
        }
        if (!m_downloader) {
            wxLogMessage("Downloading client updates is not supported by this host");
            return false;
        }
        // Set under the same lock as the test above, so two callers cannot both start this
        // version.
        it->second.downloading = true;
        auto t = m_threads.find(key);
        if (t != m_threads.end()) {
            ended = std::move(t->second);  // finished: its record is no longer downloading
            m_threads.erase(t);
        }
        // Download starts by taking m_lock, so it waits until this block ends.
        m_threads[key] =
            std::make_shared<Veltan::Thread>([this, key] { Download(key); }, "update download");
    }
    // Joined outside m_lock: that thread may still be in its notifier, and a notifier that calls
    // Find would otherwise block forever.
    if (ended) {
        ended->join();
    }
    return true;
}

std::uint32_t UpdateVersionTable::InstallUpdate(std::uint32_t low, std::uint32_t high) {
    std::lock_guard installing(m_installLock);
    UpdateVersion version;
    std::filesystem::path folder;
    InstallStarter starter;
    {
        std::lock_guard lock(m_lock);
        auto it = m_versions.find(keyOf(low, high));
        if (it == m_versions.end() || it->second.downloadedPath.empty()) {
            wxLogError("Cannot install update version %s: it was not downloaded.",
                       FormatUpdateVersion(low, high));
            return pipe::kUpdateNotDownloaded;
        }
        // Copied so that m_lock is free while files are copied and checked; m_installLock still
        // keeps other installations out.
        version = it->second;
        folder = m_installFolder;
        starter = m_installStarter;
    }
    if (!starter || folder.empty()) {
        wxLogMessage("Installing client updates is not supported by this host");
        return pipe::kNotSupported;
    }
    // Root's own folder: nobody else can swap the copy between its check and its install.
    if (!platform::ensureOwnedFolder(folder.string(), 0700)) {
        wxLogError("Cannot prepare the update folder %s.", folder.string());
        return pipe::kUpdateNotCopied;
    }
    const std::filesystem::path downloaded(version.downloadedPath.utf8_string());
    const std::filesystem::path package = folder / "client-update.deb";
    if (!CopyWhole(SignatureOf(downloaded), SignatureOf(package)) ||
        !CopyWhole(downloaded, package)) {
        return pipe::kUpdateNotCopied;
    }
    // The check reads the copies, so a download altered since its first check is caught here.
    if (!Verified(package)) {
        std::error_code error;
        std::filesystem::remove(package, error);
        wxLogError("Update version %s is not installed: its package failed verification.",
                   version.text);
        return pipe::kUpdateNotVerified;
    }
    if (!starter(package)) {
        wxLogError("Failed to start the installation of update version %s from %s.", version.text,
                   package.string());
        return pipe::kUpdateNotStarted;
    }
    wxLogMessage("Started the installation of update version %s from %s.", version.text,
                 package.string());
    return 0;
}

bool UpdateVersionTable::Find(std::uint32_t low, std::uint32_t high, UpdateVersion* out) {
    std::lock_guard lock(m_lock);
    auto it = m_versions.find(keyOf(low, high));
    if (it == m_versions.end()) {
        return false;
    }
    *out = it->second;
    return true;
}

void UpdateVersionTable::Shutdown() {
    std::map<std::uint64_t, Veltan::Thread::ptr> threads;
    {
        std::lock_guard lock(m_lock);
        // Moved out before joining: Download needs m_lock to finish, so joining under it would
        // deadlock. The table stays usable afterwards.
        threads.swap(m_threads);
    }
    for (auto& [key, thread] : threads) {
        thread->join();
    }
}

void UpdateVersionTable::Download(std::uint64_t key) {
    UpdateVersion version;
    Downloader downloader;
    {
        std::lock_guard lock(m_lock);
        // Records are never erased, so the key StartUpdate passed is present and operator[] adds
        // nothing.
        version = m_versions[key];
        downloader = m_downloader;
    }
    const bool automatic = version.kind == 0 || version.kind == 1;
    // Taken away since the start (SetDownloader): the download fails.
    const wxString path = downloader ? downloader(version, automatic) : wxString();
    bool ok = !path.empty();
    if (ok) {
        // A converter of its own: the toolkit makes its shared UTF-8 converter on first use,
        // unguarded, and downloads run on threads of their own.
        // A converter of its own: the toolkit makes its shared UTF-8 converter on first use,
        // unguarded, and downloads run on threads of their own.
        ok = Verified(std::filesystem::path(path.utf8_string()));
    }
    {
        std::lock_guard lock(m_lock);
        UpdateVersion& record = m_versions[key];
        record.downloading = false;
        // A failed retry leaves the path of an earlier success in place; InstallUpdate verifies
        // its copy anyway.
        if (ok) {
            record.downloadedPath = path;
        }
    }
    if (!ok) {
        wxLogError("Failed to download version %s.", version.text);
        return;
    }
    if (!version.command.empty()) {
        wxLogMessage("Update version %s: the server's install command is not used (%s)",
                     version.text, version.command);
    }
    // A fixed command: the package manager installs the verified package.
    const wxString command = "/usr/bin/apt-get install -y \"" + path + "\"";
    // Kind 0 gives required and manual as false/false, 1 as true/false, 2 as true/true. `version`
    // was copied before the download, so its downloadedPath is not the new path; the command
    // carries it. m_notifier is read without the lock because only the constructor sets it.
    if (m_notifier) {
        m_notifier(version, command, version.kind != 0, version.kind != 0 && version.kind != 1);
    }
    wxLogMessage("Notified Status App to install update version (%s), command (%s)", version.text,
                 command);
}

}  // namespace brelloc::app
