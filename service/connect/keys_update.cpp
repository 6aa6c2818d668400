// Escrowed encryption keys and the download of announced client updates.
#include <wx/log.h>

#include <cctype>
#include <set>

#include "platform/filemove.h"
#include "platform/filesystem.h"
#include "service/branding/branding.h"
#include "service/connect/account_text.h"
#include "service/connect/qvl.h"
#include "service/helpers/tempfolders.h"
#include "service/results/errorcodes.h"
#include "service/results/translate.h"
#include "service/settings/cancellablethread.h"
#include "service/settings/rootsettings.h"
#include "veltan/fibersynchronization.h"
#include "veltan/http/client.h"
#include "veltan/http/http.h"
#include "veltan/streams/file.h"
#include "veltan/streams/hash.h"
#include "veltan/streams/transfer.h"

using Veltan::URI;
namespace HTTP = Veltan::HTTP;

namespace {

// Two digits per byte, high half first, so byte 0x0a gives "0a". The loop variable is unsigned
// because a negative char would index outside kDigits.
std::string LowerHex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += kDigits[c >> 4];
        text += kDigits[c & 15];
    }
    return text;
}

// Server texts become part of a file name only when they cannot leave the folder.
bool IsPlainName(const std::string& text) {
    // Dots and slashes fail here, so "../x" is refused. An empty text passes, which is why the
    // caller tests the digest for emptiness separately. The bytes are taken as unsigned because
    // std::isalnum is undefined for negative values.
    for (unsigned char c : text) {
        if (!std::isalnum(c) && c != '-' && c != '_')
            return false;
    }
    return true;
}

// The extension of the URL's last path segment: after its last ".", empty without one.
std::string UrlExtension(const URI& uri) {
    // "client.tar.gz" gives "gz"; "client" and "client." both give an empty string.
    if (uri.path.segments.empty())
        return std::string();
    const std::string& last = uri.path.segments.back();
    std::size_t dot = last.rfind('.');
    return dot == std::string::npos ? std::string() : last.substr(dot + 1);
}

// Reading through the hash stream feeds the digest, so the loop body has nothing to do and the
// bytes are dropped. An open or read failure leaves as an exception, which the caller must catch.
std::string FileMd5(const std::string& path) {
    auto file = std::make_shared<Veltan::FileStream>(path, Veltan::FileStream::READ,
                                                     Veltan::FileStream::OPEN_EXISTING);
    Veltan::_HashStream<0> hash(file);
    char buffer[65536];
    while (hash.read(buffer, sizeof buffer) > 0) {
    }
    return LowerHex(hash.hash());
}

// One mutex for the process, created on first use.
Veltan::FiberMutex& DownloadMutex() {
    static Veltan::FiberMutex mutex;
    return mutex;
}

}  // namespace

// Fetches the escrowed keys into id -> (description, key bytes) and, with merge, folds ids that
// share the same bytes into one entry. The map is cleared first, so an error or a cancellation
// returns with it empty.
int QVL::GetEncryptionKeys(EscrowedKeyMap& keys, bool merge, std::int64_t) {
    keys.clear();
    Cobrin::QVL::EncryptionKeys answer;
    try {
        answer = Cobrin::QVL::getEncryptionKeys(m_requestBroker, GetQVLBaseURI(), CodeName(),
                                                ProgramVersionText());
    } catch (...) {
        return TranslateCurrentException("Cobrin::QVL::getEncryptionKeys");
    }
    // A stop asked for during the request is noticed here, before the answer reaches the caller's
    // map.
    if (ThreadStopRequested())
        return EC_CANCELLED;
    for (const auto& [id, entry] : answer) {
        keys[FromUtf8(id)] = {FromUtf8(entry.first), entry.second};
    }
    // Fewer than two entries cannot hold a duplicate, so the branding text is not looked up.
    if (!merge || keys.size() < 2)
        return 0;

    std::vector<std::string> languages;
    for (const wxString& language : m_uiLanguages)
        languages.push_back(ToUtf8(language));
    const wxString separator = Branding::GetText(20027, languages);
    const wxString self = RootSettings::GetMachineId();
    std::map<std::string, std::vector<wxString>> byKey;  // ids in id order
    for (const auto& [id, entry] : keys)
        byKey[entry.second].push_back(id);
    // The loop walks byKey and not keys, so erasing from keys below does not disturb the
    // iteration.
    for (const auto& [bytes, ids] : byKey) {
        if (ids.size() < 2)
            continue;
        wxString description;
        // Descriptions are joined before anything is erased, since they are read from the entries
        // about to go. With aa "laptop" and bb "desk" sharing a key and "/" as separator, the
        // result is "laptop/desk".
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (i)
                description += separator;
            description += keys[ids[i]].first;
        }
        // The first id wins unless this machine's own id is in the group. For aa and bb, a machine
        // bb keeps bb, and a machine dd keeps aa.
        wxString survivor = ids.front();
        for (const wxString& id : ids) {
            if (id == self)
                survivor = id;
        }
        for (const wxString& id : ids) {
            if (id != survivor)
                keys.erase(id);
        }
        keys[survivor].first = description;
    }
    return 0;
}

// Returns the path of a file whose digest matches expectedHash, or an empty string when the
// announcement is unusable or the download fails. The file name carries the digest, so a file kept
// by an earlier call can be found again and reused.
wxString QVL::DownloadClientVersion(const wxString& url, const wxString& expectedHash,
                                    bool automatic) {
    // Held to the end: the cleanup below would otherwise delete the partial file of another call
    // with the same prefix.
    Veltan::FiberMutex::ScopedLock lock(DownloadMutex());
    const std::string marker = automatic ? "-autoupdate-" : "-manualupdate-";
    URI target;
    try {
        target = ToUtf8(url);
    } catch (const std::invalid_argument&) {
        return wxString();
    }
    const std::string digest = ToUtf8(expectedHash);
    const std::string extension = UrlExtension(target);
    // The digest must not be empty, but the extension may be; the name then simply ends in a dot.
    if (digest.empty() || !IsPlainName(digest) || !IsPlainName(extension)) {
        wxLogError("Update announcement with an unusable digest or file type: %s", url);
        return wxString();
    }
    // The service's private folder: nobody else can plant or swap a file there.
    const std::string dir = ToUtf8(GetSystemTempDirectory());
    if (dir.empty()) {
        wxLogError("Unable to create file for update");
        return wxString();
    }
    const std::string prefix = CodeName() + marker;
    const std::string name = prefix + digest + "." + extension;
    // No separator is added, so dir has to end with one.
    const std::string path = dir + name;

    std::vector<platform::FolderEntry> entries;
    if (platform::listFolder(dir, &entries)) {
        for (const auto& entry : entries) {
            // Drops files of other announcements of the same kind, and also a leftover partial
            // file, whose name has the prefix but differs from name. Automatic and manual
            // downloads have different prefixes and leave each other's files alone.
            if (entry.name.rfind(prefix, 0) == 0 && entry.name != name && !entry.isFolder)
                platform::DeleteFileA(dir + entry.name);
        }
    }
    // A file already there is reused only when its content still has the announced digest.
    bool present = false;
    for (const auto& entry : entries)
        present = present || entry.name == name;
    if (present) {
        // A file that cannot be read is treated like one with the wrong digest: it is deleted and
        // downloaded again.
        try {
            if (FileMd5(path) == digest)
                return FromUtf8(path);
        } catch (...) {
        }
        platform::DeleteFileA(path);
    }

    // The bytes arrive under another name, so the final name appears only after the digest has
    // matched.
    const std::string part = path + ".part";
    // CREATE_NEW fails on an existing file, so a remainder of an interrupted download has to go
    // first.
    platform::DeleteFileA(part);
    std::shared_ptr<Veltan::FileStream> file;
    try {
        file = std::make_shared<Veltan::FileStream>(part, Veltan::FileStream::WRITE,
                                                    Veltan::FileStream::CREATE_NEW);
    } catch (...) {
        wxLogError("Unable to create file for update");
        return wxString();
    }
    try {
        HTTP::Request head;
        // A relative URL such as "/updates/client.deb" is completed from the service's base URI;
        // an absolute one keeps its own host.
        head.requestLine.uri = URI::resolveReference(GetQVLBaseURI(), target);
        auto request = m_baseBroker->request(head);
        // The exception goes to the handler below, which removes the partial file, so an error
        // page is never hashed or kept.
        if (request->response().status.status != 200)
            VELTAN_THROW(HTTP::InvalidResponseException(request));
        // Bytes pass through the hash on their way to the file, so the digest is ready without a
        // second read.
        auto hash = std::make_shared<Veltan::_HashStream<0>>(file, false);
        Veltan::transferStream(request->responseStream(), hash);
        // The file is closed and released before it is deleted or renamed.
        file->close();
        file.reset();
        std::string actual = LowerHex(hash->hash());
        // The comparison is exact and the computed digest is lower case, so an announced digest in
        // capitals does not match.
        if (actual != digest) {
            platform::DeleteFileA(part);
            wxLogError("Downloaded file %s does not match hash %s sent by server.",
                       FromUtf8(actual), expectedHash);
            return wxString();
        }
        if (!platform::MoveFileExW(FromUtf8(part).wc_str(), FromUtf8(path).wc_str(),
                                   platform::MOVEFILE_REPLACE_EXISTING)) {
            VELTAN_THROW_EXCEPTION_FROM_LAST_ERROR_API("MoveFileExW");
        }
        return FromUtf8(path);
    } catch (...) {
        // The stream may still be open if the transfer failed, so it is released before the
        // partial file is deleted.
        file.reset();
        platform::DeleteFileA(part);
        wxLogError("Failed to download update file");
        return wxString();
    }
}
