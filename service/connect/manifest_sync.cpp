/*
 * Keeps the local manifest database in step with the storage service. SyncManifest opens the
 * current copy, offers its hash as the entity tag and, when the server's differs, hands the stream
 * to Download, which imports into a fresh numbered file under a process-wide lock and switches the
 * current number only after a complete import. Failures inside travel as codes, and the end of
 * SyncManifest decides from the code whether the caller gets an open manifest, an emptied one or
 * none. DownloadInitialManifest uses the same Download without a tag comparison, then refreshes
 * the invalid-version list.
 */
#include "service/connect/manifest_sync.h"

#include <wx/datetime.h>
#include <wx/log.h>
#include <wx/thread.h>

#include <cxxabi.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <typeinfo>

#include "platform/filesystem.h"
#include "platform/profiles.h"
#include "service/connect/veltan_connector.h"
#include "service/db/invalid_files.h"
#include "service/db/invalid_files_listing.h"
#include "service/db/settings_access.h"
#include "service/helpers/profiles.h"
#include "service/helpers/syserror.h"
#include "service/results/errorcodes.h"
#include "service/results/translate.h"
#include "service/settings/optionssettings.h"
#include "service/settings/statesettings.h"
#include "veltan/exception.h"
#include "veltan/http/client.h"
#include "veltan/http/http.h"

namespace fs = std::filesystem;

namespace {

// Held through the whole of Download, not just while a number is picked: RemoveAbandonedManifests
// deletes numbered files other than the current one, so an unlocked second download would delete
// the file the first is still importing into.
std::mutex g_downloadLock;
std::mutex g_passwdLock;
std::string g_passwdFile;

// Import returns false both for damaged text and for a cancelled job; Download asks this
// afterwards to tell the two apart.
bool ThreadAskedToEnd() {
    return GetDatabaseSettings().CurrentThreadAskedToEnd();
}

// The file of manifest number `n` and its journal.
void RemoveManifestFile(int n) {
    const fs::path path = ManifestPath(n);
    // An empty path must stop here, or the name below would shrink to "-journal" in the working
    // directory.
    if (path.empty())
        return;
    // The journal goes first. If the process dies between the two calls, the numbered file is
    // still there for RemoveAbandonedManifests to find, whereas a lone "manifest.dat.5-journal"
    // fails its digits test and would stay.
    platform::DeleteFileA(path.string() + "-journal");
    platform::DeleteFileA(path.string());
}

// A manifest object pinned to a fresh numbered file for one download attempt. The attempt's
// file is removed unless Commit made it the current copy.
class DownloadAttempt {
public:
    explicit DownloadAttempt(ManifestHandle& manifest) : m_manifest(manifest) {}
    // Does nothing after Commit or an earlier Abandon, because both set m_number to -1.
    ~DownloadAttempt() { Abandon(); }

    // False (logged) when no file can be had.
    bool Begin() {
        m_number = FindFreeManifestNumber();
        // The number is dropped before returning so that Abandon has nothing to delete. Abandon
        // then leaves the manifest object alone too, which is why Download resets the handle
        // itself on this path.
        if (m_number >= 1000) {
            wxLogError("No free manifest file name: manifest.dat.1 to manifest.dat.999 exist");
            m_number = -1;
            return false;
        }
        m_manifest->SetManifestNumber(m_number);
        // m_number is kept on this failure, so that Abandon removes whatever was created under it.
        if (!m_manifest->IsOpen()) {
            wxLogError("Unable to create %s", wxString::FromUTF8(ManifestPath(m_number).string()));
            return false;
        }
        return true;
    }

    // The imported file becomes the current copy.
    void Commit() {
        // The state is written before the object is unpinned, so the current number is already the
        // imported file's when the object is set to -1. Clearing m_number last keeps the
        // destructor from deleting the new current copy.
        StateSettings::SetManifestNumber(m_number);
        m_manifest->SetManifestNumber(-1);
        m_number = -1;
    }

    // Closes the attempt's file (destroying the manifest object) and removes it.
    void Abandon() {
        if (m_number < 0)
            return;
        // The object is released before its files are deleted. m_manifest refers to the caller's
        // handle, so the caller is left with an empty one.
        m_manifest.reset();
        RemoveManifestFile(m_number);
        m_number = -1;
    }

private:
    ManifestHandle& m_manifest;
    int m_number = -1;
};

// Whether the exception in flight is the storage service's own 404 for the manifest (not a
// proxy's answer to a tunnel, nor any other request's).
bool IsStorageNotFound() {
    try {
        // A bare throw re-raises the exception being handled, so this function may be called only
        // from inside a catch block; with none in flight the process would terminate.
        throw;
    } catch (const Veltan::HTTP::InvalidResponseException& e) {
        auto request = e.request();
        if (!request)
            return false;
        const Veltan::HTTP::Request& head = request->request();
        const auto& segments = head.requestLine.uri.path.segments;
        // "/manifest/<container>": a leading slash gives an empty first segment.
        return head.requestLine.method == Veltan::HTTP::GET && segments.size() == 3 &&
               segments[1] == "manifest" && request->response().status.status == 404;
    } catch (...) {
        return false;
    }
}

void SaveOldManifest() {
    const fs::path live = ManifestPath(-1);
    if (live.empty())
        return;
    const wxString target =
        wxString::FromUTF8(live.string()) + "." + wxDateTime::Now().Format("%Y%m%d_%H%M%S");
    wxLogMessage("Saving current manifest to %s.", target);
    // A failed copy is logged and the download goes ahead. The 15-character suffix, with its
    // underscore, does not pass for a manifest number, so the cleanup leaves these copies alone.
    if (!platform::CopyFileA(live.string(), target.utf8_string()))
        LogSystemError("Unable to save off old manifest");
}

// Folder names of the user table by the XDG directory that holds them.
const std::pair<const char*, const char*> kUserDirs[] = {
    {"XDG_DESKTOP_DIR", "Desktop"}, {"XDG_DOCUMENTS_DIR", "Documents"},
    {"XDG_MUSIC_DIR", "Music"},     {"XDG_PICTURES_DIR", "Pictures"},
    {"XDG_VIDEOS_DIR", "Videos"},
};

// The character after the prefix must be a slash: for "/home/ann", "/home/ann/Bureau" is inside
// but "/home/anna" is not. A home of "/" is refused because each absolute path would otherwise
// count as inside it.
bool InsideHome(const std::string& path, const std::string& home) {
    return !home.empty() && home != "/" &&
           (path == home || (path.size() > home.size() && path.compare(0, home.size(), home) == 0 &&
                             path[home.size()] == '/'));
}

// Writes one "USERS" entry, the names joined by "|", and one entry per accepted folder, keyed like
// "ann\Desktop". The key takes the fixed English label, whatever the folder itself is called.
void WriteUserFolders(SqliteManifest& manifest) {
    UserProfileHives::Acquire();
    std::string passwd;
    {
        std::lock_guard lock(g_passwdLock);
        passwd = g_passwdFile;
    }
    // Ordered by name; the first entry of a name is kept. Linux has no machine-wide folders of
    // this kind: "All Users" is listed without folders.
    std::map<std::string, platform::UserProfile> users;
    // Entered first, and emplace never replaces, so an account that happens to have this name
    // cannot give it folders.
    users.emplace("All Users", platform::UserProfile{});
    for (platform::UserProfile& profile : platform::readUserProfiles(passwd))
        users.emplace(profile.name, profile);
    wxString names;
    for (const auto& [name, profile] : users) {
        if (!names.empty())
            names += "|";
        names += wxString::FromUTF8(name);
        if (profile.home.empty())
            continue;
        for (const auto& [variable, folder] : platform::readUserDirs(profile.home)) {
            for (const auto& [known, label] : kUserDirs) {
                if (variable != known || folder.empty())
                    continue;
                // A folder counts only inside the user's home or where the user owns it.
                if (!InsideHome(folder, profile.home) && platform::ownerOf(folder) != profile.uid)
                    continue;
                manifest.SetUserInfo(wxString::FromUTF8(name) + "\\" + label,
                                     wxString::FromUTF8(folder));
            }
        }
    }
    manifest.SetUserInfo("USERS", names);
    UserProfileHives::Release();
}

// The download of `stream` into a fresh file. 0, or the code to return.
int Download(ManifestHandle& manifest, const Veltan::HTTP::HTTPStream::ptr& stream) {
    std::lock_guard lock(g_downloadLock);
    // With kMaxManifestRestarts at 3, the passes run with restarts 0, 1, 2 and 3: four downloads,
    // and a change during the fourth returns EC_CONFLICT.
    for (int restarts = 0;; ++restarts) {
        if (OptionsSettings::GetSaveOldMans())
            SaveOldManifest();
        // Runs before Begin so that the number of a killed attempt is free again: with 1 current
        // and a leftover 2, the 2 is deleted and can be taken anew.
        RemoveAbandonedManifests();
        DownloadAttempt attempt(manifest);
        if (!attempt.Begin()) {
            attempt.Abandon();
            manifest.reset();
            return EC_DATABASE_ERROR;
        }
        bool imported = false;
        try {
            imported = manifest->Import(stream);
        } catch (const Veltan::EntityChangedException&) {
            // This has to happen before the manifest is reopened below. Left to the destructor at
            // the end of the pass, it would release the newly opened object instead.
            attempt.Abandon();
            if (restarts >= kMaxManifestRestarts) {
                wxLogError("manifest kept changing during %d downloads; giving up", restarts + 1);
                return EC_CONFLICT;
            }
            wxLogInfo("manifest changed; restarting download");
            // Abandon emptied the handle, and the next pass's Begin dereferences it.
            manifest.reset(SqliteManifest::Open(nullptr, wxString(), false, false));
            if (!manifest || !manifest->IsOpen()) {
                manifest.reset();
                return EC_DATABASE_ERROR;
            }
            continue;
        } catch (const Veltan::UnexpectedEofException& e) {
            attempt.Abandon();
            wxLogError("manifest: UnexpectedEofException: %s", e.what());
            return EC_BAD_REQUEST;
        } catch (...) {
            int code = TranslateCurrentException("brelloc:manifest:StreamingParse");
            attempt.Abandon();
            // A translation of 0 is replaced, since the caller would take 0 for a completed
            // import.
            return code != 0 ? code : EC_UNEXPECTED_EXCEPTION;
        }
        if (!imported) {
            attempt.Abandon();
            if (ThreadAskedToEnd())
                return EC_CANCELLED;
            wxLogInfo("Unable to parse manifest.");
            return EC_UNEXPECTED_RESPONSE;
        }
        attempt.Commit();
        wxLogInfo("New manifest hash: %s", manifest->GetHash());
        return 0;
    }
}

}  // namespace

void RemoveAbandonedManifests() {
    const int current = GetDatabaseSettings().GetManifestNumber();
    const fs::path base = ManifestPath(0);
    if (base.empty())
        return;
    // The trailing dot keeps the unnumbered "manifest.dat" itself out of the match.
    const std::string prefix = base.filename().string() + ".";
    std::error_code ec;
    // With the error code given, a folder that cannot be opened yields an empty loop instead of an
    // exception.
    for (const fs::directory_entry& entry : fs::directory_iterator(base.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string digits = name.substr(prefix.size());
        // Passes over journals and dated copies, and bounds the length so that stoi cannot
        // overflow.
        if (digits.size() > 4 || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const int number = std::stoi(digits);
        if (number != current && number > 0 && number < 1000)
            RemoveManifestFile(number);
    }
}

void SetUserFoldersPasswdFileForTesting(const std::string& path) {
    std::lock_guard lock(g_passwdLock);
    g_passwdFile = path;
}

int SyncManifest(ManifestHandle& manifest, Cobrin::HalvexClient& storage, bool* changedOut) {
    bool changed = false;
    if (changedOut)
        *changedOut = false;
    // A separate step, because reset(Open(...)) alone would open the new object while the old one
    // was still held.
    manifest.reset();
    manifest.reset(SqliteManifest::Open(nullptr, wxString(), false, false));
    if (!manifest || !manifest->IsOpen()) {
        wxLogError("Unable to get local manifest.");
        manifest.reset();
        return EC_DATABASE_ERROR;
    }
    wxString localTag = manifest->GetHash();
    if (StateSettings::GetRedownloadManifest()) {
        // Without the local tag the check reports a change even if the hashes agree. The setting
        // is cleared at once, so it forces one download only.
        localTag.clear();
        StateSettings::SetRedownloadManifest(false);
    }

    int code = 0;
    bool notFoundFromStorage = false;
    Veltan::HTTP::HTTPStream::ptr stream;
    try {
        stream = storage.getManifest();
        stream->eTag(Veltan::HTTP::ETag(localTag.utf8_string()));
        changed = stream->checkModified();
        if (changedOut)
            *changedOut = changed;
        if (changed) {
            const wxString serverTag = wxString::FromUTF8(stream->eTag().value);
            wxLogInfo("manifest out of sync.\r\nserver hash: %s\r\nour hash: %s", serverTag,
                      localTag);
            wxLogMessage("Retrieving manifest from servers...");
            code = Download(manifest, stream);
            if (code == EC_CANCELLED || code == EC_UNEXPECTED_RESPONSE || code == EC_BAD_REQUEST) {
                manifest.reset();
                return code;
            }
            // Database errors and conflicts fall through to the common failure branch, which
            // empties the handle. A 404 met inside Download arrives as a code and returns here, so
            // it never reaches the branch that clears the copy.
            if (code != 0 && code != EC_DATABASE_ERROR && code != EC_CONFLICT) {
                // An exception inside the import: the current copy stays open.
                if (!manifest)
                    manifest.reset(SqliteManifest::Open(nullptr, wxString(), false, false));
                return code;
            }
        }
    } catch (...) {
        // Asked while the exception is still in flight, because EC_NOT_FOUND alone does not say
        // who answered.
        notFoundFromStorage = IsStorageNotFound();
        code = TranslateCurrentException(changed ? "manifest-download" : "manifest-check");
    }

    if (code == EC_CANCELLED) {
        manifest.reset();
        return code;
    }
    if (code == EC_NOT_FOUND && notFoundFromStorage) {
        wxLogWarning("Servers replied no manifest, creating one.");
        if (!manifest)
            manifest.reset(SqliteManifest::Open(nullptr, wxString(), false, false));
        if (manifest)
            manifest->Clear();
        // The emptied copy counts as a success, so the user folders are written into it below.
        code = 0;
    }
    if (code != 0) {
        wxLogError("Servers replied %d to retrieve manifest.", code);
        manifest.reset();
        return code;
    }
    if (manifest)
        WriteUserFolders(*manifest);
    return 0;
}

namespace {

// The class name of the calling thread object, for the log lines.
wxString ThreadClassName(wxThread* thread) {
    if (!thread)
        return "unknown thread";
    const char* mangled = typeid(*thread).name();
    int status = 0;
    // __cxa_demangle returns a buffer from malloc, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    wxString name = wxString::FromUTF8(status == 0 && demangled ? demangled.get() : mangled);
    // Only the class's own name: the namespaces say nothing to a reader of the log.
    int colon = name.Find(':', true);
    // The search runs from the end: in "a::B" it finds position 2, and Mid(3) gives "B".
    return colon == wxNOT_FOUND ? name : name.Mid(colon + 1);
}

}  // namespace

void DownloadInitialManifest(wxThread* thread, Veltan::IOManager& ioManager) {
    const wxString name = ThreadClassName(thread);
    VeltanConnector connector(&ioManager, false, false);
    int code = connector.Init(thread, false, nullptr, nullptr, {});
    if (code != 0) {
        wxLogWarning("Failed to initialize connector to download initial manifest in %s: 0x%08x",
                     name, static_cast<unsigned>(code));
        return;
    }
    ManifestHandle manifest(SqliteManifest::Open(nullptr, wxString(), false, false));
    if (!manifest || !manifest->IsOpen()) {
        wxLogWarning("Unable to get local manifest during activation in %s.", name);
        return;
    }
    code = 0;
    try {
        Veltan::HTTP::HTTPStream::ptr stream = connector.GetStorageClient()->getManifest();
        int downloaded = Download(manifest, stream);
        // A parse failure gets its own warning and leaves code at 0, so the general warning below
        // is not logged as well.
        if (downloaded == EC_UNEXPECTED_RESPONSE)
            wxLogWarning("Failed to parse initial manifest in %s", name);
        else
            code = downloaded;
        // Reached whatever code Download returned; only an exception skips the refresh.
        InvalidFilesHelper invalid;
        if (invalid.IsOpen())
            invalid.UpdateInvalidList(InvalidVersionsListing(*connector.GetStorageClient()));
    } catch (...) {
        code = TranslateCurrentException("manifest");
    }
    if (code != 0) {
        wxLogWarning("Failed to retrieve initial manifest from servers in %s: 0x%08x", name,
                     static_cast<unsigned>(code));
    }
}
