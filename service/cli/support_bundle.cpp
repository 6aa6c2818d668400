/*
 * Gathers logs, databases, crash dumps and machine reports into one zip archive in the folder
 * given as argument. CollectLogCommand loads libzip, reserves an archive name, opens the archive,
 * queues the entries through Bundle and has them written at the close. libzip reads the queued
 * files and text buffers at that close, so the Bundle has to live until then. If opening or
 * closing the archive fails, the reserved file is removed again.
 */
#include "service/cli/support_bundle.h"

#include <zip.h>

#include <wx/log.h>

#include <ctime>
#include <filesystem>
#include <memory>

#include "platform/capture.h"
#include "platform/errors.h"
#include "platform/filesystem.h"
#include "platform/locations.h"
#include "platform/sharedlibrary.h"
#include "platform/userfile.h"
#include "platform/userprocess.h"
#include "service/settings/rootsettings.h"
#include "service/settings/statesettings.h"

namespace brelloc::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kReportLimit{120};

// One list drives both the struct's fields and the binding code in LoadZipLibrary, so a call added
// here gets its pointer and its lookup together.
#define BRELLOC_ZIP_CALLS(X) \
    X(zip_close)             \
    X(zip_discard)           \
    X(zip_file_add)          \
    X(zip_file_set_mtime)    \
    X(zip_open)              \
    X(zip_source_buffer)     \
    X(zip_source_file)       \
    X(zip_source_free)       \
    X(zip_strerror)

struct ZipLibrary {
#define BRELLOC_ZIP_FIELD(name) decltype(&::name) name = nullptr;
    BRELLOC_ZIP_CALLS(BRELLOC_ZIP_FIELD)
#undef BRELLOC_ZIP_FIELD
};

constexpr const char* kZipLibraryName = "libzip.so.4";

// Only the support bundle writes archives, so only it loads libzip: every other command starts
// without it. Null when the library cannot be loaded or lacks a call; never unloaded.
const ZipLibrary* LoadZipLibrary() {
    return platform::loadCallTable<ZipLibrary>(
        kZipLibraryName, [](platform::SharedLibrary* handle, ZipLibrary& lib) {
            // The bind call stands left of `&& whole`, so the lookup goes on after one name is
            // missing and the result is still false.
            bool whole = true;
#define BRELLOC_ZIP_BIND(name) \
    whole = platform::bindSharedLibraryCall(handle, lib.name, #name) && whole;
            BRELLOC_ZIP_CALLS(BRELLOC_ZIP_BIND)
#undef BRELLOC_ZIP_BIND
            return whole;
        });
}
#undef BRELLOC_ZIP_CALLS

std::string Utf8(const wxString& text) {
    return text.utf8_string();
}

// Reserves the archive's name: the first of "<name>.zip", "<name>_1.zip", ... that does not
// exist yet (made empty, 0600). Empty when none can be created.
std::string ReserveArchive(const std::string& base) {
    // Tries at most 100 names, up to "_99". A name already taken moves on to the next; another
    // error, such as a folder that cannot be written, ends the search at once.
    for (int n = 0; n < 100; ++n) {
        const std::string name = n == 0 ? base + ".zip" : base + "_" + std::to_string(n) + ".zip";
        const platform::DWORD result = platform::writeNewFileAs(name, std::nullopt, "");
        if (result == platform::ERROR_SUCCESS) {
            return name;
        }
        if (result != platform::ERROR_FILE_EXISTS) {
            return std::string();
        }
    }
    return std::string();
}

class Bundle {
public:
    Bundle(const ZipLibrary& zip, zip_t* archive) : m_zip(zip), m_archive(archive) {}

    // A file under its own name (or `entry`); a file that cannot be read is left out.
    void AddFile(const std::string& path, std::string entry = std::string()) {
        if (path.empty()) {
            return;
        }
        if (entry.empty()) {
            // The folder is dropped, so two files of the same name share one entry and the later
            // one wins through ZIP_FL_OVERWRITE in Add.
            entry = fs::path(path).filename().string();
        }
        // Checked now because libzip opens the file at the close, where one unreadable file would
        // make the whole archive fail.
        if (!platform::isReadableRegularFile(path)) {
            return;
        }
        zip_source_t* source = m_zip.zip_source_file(m_archive, path.c_str(), 0, -1);
        Add(source, entry);
    }

    void AddText(const std::string& entry, std::string text) {
        // Each string sits in its own allocation because a short one keeps its characters inside
        // the string object: if the vector held strings directly, growing it could move them and
        // leave libzip with a stale pointer. The last argument of the call below, 0, tells libzip
        // not to free the buffer.
        m_texts.push_back(std::make_unique<std::string>(std::move(text)));
        const std::string& kept = *m_texts.back();
        zip_source_t* source = m_zip.zip_source_buffer(m_archive, kept.data(), kept.size(), 0);
        Add(source, entry);
    }

private:
    void Add(zip_source_t* source, const std::string& entry) {
        if (source == nullptr) {
            return;
        }
        // A successful add passes the source to the archive; after a failed one it still belongs
        // to this code and has to be freed here.
        const zip_int64_t index = m_zip.zip_file_add(m_archive, entry.c_str(), source,
                                                     ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            m_zip.zip_source_free(source);
            return;
        }
        m_zip.zip_file_set_mtime(m_archive, static_cast<zip_uint64_t>(index), std::time(nullptr),
                                 0);
    }

    const ZipLibrary& m_zip;
    zip_t* m_archive;
    // Buffers stay alive until the archive is written at its close.
    std::vector<std::unique_ptr<std::string>> m_texts;
};

std::string ManifestPath() {
    std::string path = Utf8(GetDataFilePath(DATA_FILE_MANIFEST));
    const int number = StateSettings::GetManifestNumber();
    // Number 0 means the plain path; number 3, say, gives the same path with ".3" added.
    if (!path.empty() && number != 0) {
        path += "." + std::to_string(number);
    }
    return path;
}

// Regular files of `folder` whose name ends in `suffix` (any, when empty).
std::vector<std::string> FilesIn(const fs::path& folder, const std::string& suffix) {
    std::vector<std::string> files;
    std::error_code ec;
    // Looks at this folder alone, not below it. The error_code forms do not throw: a missing
    // folder gives an empty list, and an error while stepping ends the loop with the files found
    // so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (it->is_regular_file(ec) && name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            files.push_back(it->path().string());
        }
    }
    return files;
}

// Under sudo the archive goes to the user who asked for it, in the folder they named.
void GiveToCommandUser(const std::string& name) {
    const uid_t uid = CommandUser();
    platform::UserIdentity user;
    // Nothing to do when the process already runs as that user. A failed handover is a warning,
    // because the archive itself is complete by then.
    if (uid == platform::effectiveUserId() || !platform::lookupUser(uid, &user)) {
        return;
    }
    if (!platform::giveFileTo(name, user.uid, user.gid)) {
        wxLogWarning("BrellocCLI::collectLog - Could not hand %s to user %lu",
                     wxString::FromUTF8(name), static_cast<unsigned long>(uid));
    }
}

}  // namespace

std::vector<BundleReport> SupportReports() {
    const std::string unit = platform::productCodeName() + "-backup.service";
    return {
        {"uname.txt", {"uname", "-a"}},
        {"lscpu.txt", {"lscpu"}},
        {"lsblk.txt", {"lsblk", "-o", "NAME,SIZE,TYPE,FSTYPE,MOUNTPOINT,LABEL,UUID"}},
        {"findmnt.txt", {"findmnt", "--list"}},
        {"ip.txt", {"ip", "address", "show"}},
        {"iproute.txt", {"ip", "route", "show"}},
        {"ss.txt", {"ss", "-tan"}},
        {"journal.txt", {"journalctl", "--no-pager", "-q", "-n", "5000", "-u", unit}},
    };
}

int CollectLogCommand(const Args& args, CliIo& io) {
    if (args.size() != 3) {
        return 1;
    }
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    // Loaded before the name is reserved, so a missing library leaves no empty file behind.
    const ZipLibrary* zip = LoadZipLibrary();
    if (zip == nullptr) {
        wxLogError("BrellocCLI::collectLog - %s cannot be loaded", kZipLibraryName);
        io.err << "The support archive cannot be written: " << kZipLibraryName
               << " cannot be loaded\n";
        return 1;
    }
    const std::string base =
        (fs::path(args[2]) / (platform::productCodeName() + "support_" + stamp)).string();
    const std::string name = ReserveArchive(base);
    if (name.empty()) {
        wxLogError("BrellocCLI::collectLog - Failed to create file (%s)",
                   wxString::FromUTF8(base + ".zip"));
        io.err << "Failed to create the support archive in " << args[2] << "\n";
        return 1;
    }
    int error = 0;
    // libzip writes a temporary file beside the reservation and renames it over it at the close.
    zip_t* archive = zip->zip_open(name.c_str(), ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        platform::DeleteFileA(name);
        wxLogError("BrellocCLI::collectLog - Failed to create file (%s)", wxString::FromUTF8(name));
        io.err << "Failed to create the support archive in " << args[2] << "\n";
        return 1;
    }
    wxLogMessage("BrellocCLI::collectLog - %s", wxString::FromUTF8(name));
    Bundle bundle(*zip, archive);
    for (const std::string& log : FilesIn(platform::serviceLogDir(), "")) {
        bundle.AddFile(log);
    }
    bundle.AddFile(ManifestPath());
    bundle.AddFile(Utf8(GetDataFilePath(DATA_FILE_CACHE)));
    bundle.AddFile(Utf8(GetDataFilePath(DATA_FILE_SCAN_CACHE)));
    bundle.AddFile(Utf8(GetDataFilePath(DATA_FILE_CHANGES)));
    bundle.AddFile(Utf8(GetConfigFilePath(CONFIG_FILE_CONF)));
    for (const std::string& dump : FilesIn(Utf8(GetDataFilePath(DATA_FILE_FOLDER)), ".dmp")) {
        bundle.AddFile(dump);
    }
    bundle.AddFile("/etc/os-release", "os-release.txt");
    for (const BundleReport& report : SupportReports()) {
        std::string output;
        // The result is not looked at: a program that fails still gets its entry, with whatever
        // output was captured. The limit applies to each program on its own.
        platform::runAndCaptureOutput(report.argv, &output, kReportLimit);
        bundle.AddText(report.entry, std::move(output));
    }
    // After a failed close the archive is still open, so its error text can be read, and
    // zip_discard then has to release it. The reserved file is deleted last.
    if (zip->zip_close(archive) != 0) {
        wxLogError("BrellocCLI::collectLog - Failed to write %s: %s", wxString::FromUTF8(name),
                   zip->zip_strerror(archive));
        zip->zip_discard(archive);
        platform::DeleteFileA(name);
        io.err << "Failed to write the support archive " << name << "\n";
        return 1;
    }
    // Done after the close, because the rename there puts a new file under the name, and a change
    // of owner made earlier would be lost.
    GiveToCommandUser(name);
    io.out << name << "\n";
    return 0;
}

}  // namespace brelloc::cli
