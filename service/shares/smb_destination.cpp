/*
 * Maps a local backup destination's relative paths onto an SMB share and runs its operations
 * through one share client. Open parses the root, connects and settles the root folder; after
 * that, a relative path is checked by SplitRelative before it is joined to m_root. Failures come
 * back as false or null and the reason travels through the platform's last error, so a call made
 * between a failure and its report must not disturb it. Files handed out borrow the destination's
 * client and have to be closed while the destination still exists.
 */
#include "service/shares/smb_destination.h"

#include <wx/string.h>

#include "platform/errors.h"
#include "service/shares/network_share_credentials.h"

namespace shares {

namespace {

using localbackup::DestinationEntry;
using localbackup::DestinationFile;
using localbackup::EntryFacts;
using localbackup::EntryKind;
using localbackup::FileMetadata;
using localbackup::kNanoseconds;

// Relative paths: components joined by "/", none empty, "." or ".."; "" is the root.
bool SplitRelative(const std::string& path, std::vector<std::string>* parts) {
    // Checks each piece before storing it, so "home/ann" gives "home" and "ann". After a refusal,
    // parts holds the pieces before the bad one and should not be used.
    parts->clear();
    if (path.empty()) {
        return true;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        std::string part =
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // An empty piece comes from a leading, doubled or trailing slash: "home/" leaves "" after
        // its last cut. A ".." would climb out of the root. A backslash separates folders on an
        // SMB server, so "a\..\b" would otherwise pass as one harmless piece, and a NUL would end
        // the path early wherever it is read as a C string.
        if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string::npos ||
            part.find('\0') != std::string::npos) {
            platform::SetLastError(platform::ERROR_INVALID_NAME);
            return false;
        }
        parts->push_back(std::move(part));
        if (slash == std::string::npos) {
            return true;
        }
        start = slash + 1;
    }
}

class SmbDestinationFile : public DestinationFile {
public:
    SmbDestinationFile(std::unique_ptr<platform::SmbFile> file, platform::SmbClient& client,
                       std::string path)
        : m_file(std::move(file)), m_client(client), m_path(std::move(path)) {}

    bool Write(const void* data, std::size_t length) override {
        return m_file->write(data, length);
    }
    // Loops because one read from the share may bring less than asked. True with *read below
    // length therefore means the end of the file was reached. After a failure, *read still counts
    // the bytes already placed in the buffer.
    bool Read(void* data, std::size_t length, std::size_t* read) override {
        *read = 0;
        auto* bytes = static_cast<char*>(data);
        while (*read < length) {
            const long long n = m_file->read(bytes + *read, length - *read);
            if (n < 0) {
                return false;
            }
            if (n == 0) {
                break;
            }
            *read += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool Restart() override { return m_file->restart(); }
    // A share keeps no Unix owner or mode bits: the times are what it holds. They are set by
    // name when the file is closed, since a write after them would move them again.
    bool SetMetadata(const FileMetadata& metadata) override {
        // Only remembered here, so true does not mean the server took the times; Close reports
        // that. A second call replaces the first.
        m_times = metadata;
        m_timesSet = true;
        return true;
    }
    // No flush reaches the server: the share client has none, and its write-through open
    // (O_SYNC) goes out without the write-through option. A closed copy is as durable as the
    // server's own settings make it.
    bool Close() override {
        if (!m_file->close()) {
            return false;
        }
        // The division cuts fractions off: 1500000000900000000 ns is sent as 1500000000 s. Without
        // SetMetadata, as for a file opened to read, closing the handle is enough.
        return !m_timesSet || m_client.setTimes(m_path, m_times.atimeNs / kNanoseconds,
                                                m_times.mtimeNs / kNanoseconds);
    }

private:
    std::unique_ptr<platform::SmbFile> m_file;
    // Borrowed from the SmbDestination that made this file; Close still needs it.
    platform::SmbClient& m_client;
    std::string m_path;
    // Meaningful once m_timesSet is true.
    FileMetadata m_times;
    bool m_timesSet = false;
};

}  // namespace

// The new object starts with the share itself as its root, so the folder part can be created and
// checked as an ordinary relative path. For "//server/share/backups/host" that part is
// "backups/host".
std::unique_ptr<SmbDestination> SmbDestination::Open(const std::string& root,
                                                     platform::SmbLogon logon, bool create) {
    platform::SmbPath parts;
    if (!platform::parseSmbPath(root, &parts)) {
        platform::SetLastError(platform::ERROR_BAD_NETPATH);
        return nullptr;
    }
    auto client = std::make_unique<platform::SmbClient>(std::move(logon));
    const std::string share = "//" + parts.server + "/" + parts.share;
    if (const platform::DWORD error = client->connect(share); error != 0) {
        platform::SetLastError(error);
        return nullptr;
    }
    std::unique_ptr<SmbDestination> destination(new SmbDestination(share, std::move(client)));
    if (!parts.rest.empty()) {
        if (create && !destination->MakeFolders(parts.rest, 0700)) {
            return nullptr;
        }
        // Stat also succeeds for a missing entry, so the kind decides. Without create, a missing
        // folder ends as ERROR_DIRECTORY, just like a file in its place.
        EntryFacts facts;
        if (!destination->Stat(parts.rest, &facts)) {
            return nullptr;
        }
        if (facts.kind != EntryKind::folder) {
            platform::SetLastError(platform::ERROR_DIRECTORY);
            return nullptr;
        }
        // Must come last: MakeFolders and Stat build on m_root, and would otherwise look for
        // backups/host inside backups/host.
        destination->m_root = share + "/" + parts.rest;
    }
    return destination;
}

std::unique_ptr<SmbDestination> SmbDestination::OpenWithStoredLogon(const std::string& root,
                                                                    bool create,
                                                                    bool localBackupMode) {
    wxString share, user, password;
    // Having no stored logon is reported as a logon failure before any connection is tried.
    if (!NetworkShareCredentials(localBackupMode)
             .StoredLogon(wxString::FromUTF8(root), &share, &user, &password)) {
        platform::SetLastError(platform::ERROR_LOGON_FAILURE);
        return nullptr;
    }
    return Open(root, {user.utf8_string(), password.utf8_string()}, create);
}

// An empty result can stand for failure because m_root holds at least the server and share.
// SplitRelative is called for its checks and the error it sets; the pieces themselves are dropped.
std::string SmbDestination::Full(const std::string& path) const {
    std::vector<std::string> parts;
    if (!SplitRelative(path, &parts)) {
        return std::string();
    }
    return path.empty() ? m_root : m_root + "/" + path;
}

bool SmbDestination::Stat(const std::string& path, EntryFacts* facts) {
    const std::string full = Full(path);
    if (full.empty()) {
        return false;
    }
    platform::SmbEntry entry;
    if (!m_client->stat(full, &entry)) {
        const platform::DWORD error = platform::GetLastError();
        // A missing entry is an answer, not a failure. Other errors return false, so that a lost
        // connection is not mistaken for an absent file.
        if (error == platform::ERROR_FILE_NOT_FOUND || error == platform::ERROR_PATH_NOT_FOUND) {
            *facts = EntryFacts();
            return true;
        }
        return false;
    }
    *facts = EntryFacts();
    facts->kind = entry.folder ? EntryKind::folder : EntryKind::file;
    facts->size = entry.size;
    facts->mtimeNs = entry.modified * kNanoseconds;
    return true;
}

bool SmbDestination::List(const std::string& folder, std::vector<DestinationEntry>* entries) {
    const std::string full = Full(folder);
    std::vector<platform::SmbEntry> found;
    if (full.empty() || !m_client->list(full, &found)) {
        return false;
    }
    // Cleared only after the listing succeeded; on failure the caller's vector keeps its contents.
    entries->clear();
    for (platform::SmbEntry& entry : found) {
        entries->push_back(
            {std::move(entry.name), entry.folder ? EntryKind::folder : EntryKind::file});
    }
    return true;
}

// Works from the top down, since a parent must exist before its child: "home/ann" makes "home",
// then "home/ann". An empty path has no parts and succeeds at once. Folders made before a failure
// stay on the share.
bool SmbDestination::MakeFolders(const std::string& folder, unsigned) {
    std::vector<std::string> parts;
    if (!SplitRelative(folder, &parts)) {
        return false;
    }
    std::string path;
    for (const std::string& part : parts) {
        path += (path.empty() ? "" : "/") + part;
        if (m_client->createFolder(m_root + "/" + path)) {
            continue;
        }
        // Saved before Stat, which may overwrite the last error.
        const platform::DWORD error = platform::GetLastError();
        EntryFacts facts;
        // An "exists" code is fine when a folder bears the name, which also covers another client
        // creating it at the same moment. A file there is a failure.
        if ((error != platform::ERROR_ALREADY_EXISTS && error != platform::ERROR_FILE_EXISTS) ||
            !Stat(path, &facts) || facts.kind != EntryKind::folder) {
            platform::SetLastError(
                error == platform::ERROR_ALREADY_EXISTS ? platform::ERROR_DIRECTORY : error);
            return false;
        }
    }
    return true;
}

std::unique_ptr<DestinationFile> SmbDestination::CreateNew(const std::string& path) {
    const std::string full = Full(path);
    // The empty path is valid for Full but names the root folder, which cannot be a file.
    if (full.empty() || path.empty()) {
        return nullptr;
    }
    std::unique_ptr<platform::SmbFile> file = m_client->createNew(full);
    if (!file) {
        return nullptr;
    }
    return std::make_unique<SmbDestinationFile>(std::move(file), *m_client, full);
}

std::unique_ptr<DestinationFile> SmbDestination::OpenRead(const std::string& path) {
    const std::string full = Full(path);
    if (full.empty() || path.empty()) {
        return nullptr;
    }
    // Asking first gives a missing file and a folder distinct codes, whatever the client's open
    // would report for them.
    EntryFacts facts;
    if (!Stat(path, &facts)) {
        return nullptr;
    }
    if (facts.kind != EntryKind::file) {
        platform::SetLastError(facts.kind == EntryKind::missing ? platform::ERROR_FILE_NOT_FOUND
                                                                : platform::ERROR_ACCESS_DENIED);
        return nullptr;
    }
    std::unique_ptr<platform::SmbFile> file = m_client->openForRead(full);
    if (!file) {
        return nullptr;
    }
    return std::make_unique<SmbDestinationFile>(std::move(file), *m_client, full);
}

bool SmbDestination::Rename(const std::string& from, const std::string& to, bool replace) {
    const std::string source = Full(from);
    const std::string target = Full(to);
    if (source.empty() || target.empty() || from.empty() || to.empty()) {
        return false;
    }
    EntryFacts facts;
    // A folder is never replaced by a rename. A missing target passes, since Stat then succeeds
    // with kind missing; if Stat itself fails, the rename below goes ahead and reports its own
    // result.
    if (replace && Stat(to, &facts) && facts.kind == EntryKind::folder) {
        platform::SetLastError(platform::ERROR_ACCESS_DENIED);
        return false;
    }
    if (!m_client->rename(source, target, replace)) {
        // Folds the two "exists" codes into one, so callers need to test for ERROR_FILE_EXISTS
        // alone.
        if (platform::GetLastError() == platform::ERROR_ALREADY_EXISTS) {
            platform::SetLastError(platform::ERROR_FILE_EXISTS);
        }
        return false;
    }
    return true;
}

bool SmbDestination::RemoveFile(const std::string& path) {
    const std::string full = Full(path);
    // The test for an empty path keeps the root from being passed to the client; RemoveFolder does
    // the same.
    return !full.empty() && !path.empty() && m_client->removeFile(full);
}

bool SmbDestination::RemoveFolder(const std::string& path) {
    const std::string full = Full(path);
    return !full.empty() && !path.empty() && m_client->removeFolder(full);
}

bool SmbDestination::FreeSpace(std::uint64_t* available) {
    return m_client->freeSpace(m_root, available);
}

bool SmbDestination::StillThere() {
    EntryFacts facts;
    // Stat returns true for a root that has vanished, so its kind has to be checked as well.
    return Stat("", &facts) && facts.kind == EntryKind::folder;
}

bool SmbDestination::CompressFolder(const std::string&) {
    platform::SetLastError(platform::ERROR_NOT_SUPPORTED);
    return false;
}

}  // namespace shares
