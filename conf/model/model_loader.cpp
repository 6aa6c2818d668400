/*
 * Opens the backup set database for reading and sorts what can go wrong into outcomes the caller
 * can act on. A load checks that the file exists, runs SQLite's quick check over a read-only
 * connection, and only then lets the store open it. A damaged file is reported and left in place;
 * renaming it is a separate call for the caller to make.
 */
#include "conf/model/model_loader.h"

#include <wx/log.h>
#include <wx/wxsqlite3.h>

#include <fstream>

#include "platform/errors.h"
#include "platform/filemove.h"
#include "platform/wide.h"
#include "service/db/configuration_schema.h"
#include "service/selection/configuration_store.h"

namespace brelloc::conf {

namespace {

// SQLite's primary result codes for a damaged file and for one that is no database.
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteNotADatabase = 26;

// Extended SQLite codes keep the primary code in their low byte: 267 & 0xff is 11, so that variant
// counts as corruption too.
bool IsCorruption(int code) {
    const int primary = code & 0xff;
    return primary == kSqliteCorrupt || primary == kSqliteNotADatabase;
}

}  // namespace

ModelLoad LoadModel(const std::filesystem::path& given) {
    ModelLoad out;
    const std::filesystem::path path = given.empty() ? ConfigurationFilePath() : given;
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        // exists() also returns false when the check itself fails, for example on a folder that
        // may not be searched; the error code tells that from a missing file.
        out.outcome = error ? ModelLoad::Outcome::Failed : ModelLoad::Outcome::Missing;
        out.error = wxString::FromUTF8(error.message());
        return out;
    }
    // A read-only look first: the store's own open upgrades the schema, which must not meet a
    // broken file.
    try {
        wxSQLite3Database db;
        db.Open(wxString::FromUTF8(path.string()), wxEmptyString, WXSQLITE_OPEN_READONLY);
        // A sound file gives the single row "ok". Otherwise the rows describe problems, and the
        // first becomes the error text.
        wxSQLite3ResultSet check = db.ExecuteQuery("PRAGMA quick_check");
        const wxString verdict = check.NextRow() ? check.GetAsString(0) : wxString("no answer");
        check.Finalize();
        db.Close();
        if (verdict != "ok") {
            out.outcome = ModelLoad::Outcome::Corrupt;
            out.error = verdict;
            return out;
        }
    } catch (const wxSQLite3Exception& e) {
        // Corruption is decided by SQLite's code. For the rest, a plain open of the file tells a
        // user without read access (Denied) from other trouble such as a locked database (Failed).
        out.outcome = IsCorruption(e.GetErrorCode())  ? ModelLoad::Outcome::Corrupt
                      : std::ifstream(path).is_open() ? ModelLoad::Outcome::Failed
                                                      : ModelLoad::Outcome::Denied;
        out.error = out.outcome == ModelLoad::Outcome::Denied
                        ? wxString("only an administrator may read the backup sets")
                        : e.GetMessage();
        return out;
    }
    // The store is given no path, so another file can be checked above but not loaded. The paths
    // are compared as spelled, without resolving links.
    if (!given.empty() && std::filesystem::absolute(given) != ConfigurationFilePath()) {
        out.outcome = ModelLoad::Outcome::Failed;
        out.error = "the configuration store reads only the live file";
        return out;
    }
    try {
        auto store = std::make_unique<ConfigurationStore>(/*readOnly=*/true);
        if (!store->Loaded()) {
            out.outcome = ModelLoad::Outcome::Failed;
            out.error = "the backup sets could not be read";
            return out;
        }
        out.store = std::move(store);
        out.outcome = ModelLoad::Outcome::Loaded;
    } catch (const wxSQLite3Exception& e) {
        // Denied is not a choice here, because the check above has already read the file.
        out.outcome = IsCorruption(e.GetErrorCode()) ? ModelLoad::Outcome::Corrupt
                                                     : ModelLoad::Outcome::Failed;
        out.error = e.GetMessage();
    }
    return out;
}

std::filesystem::path MoveModelAside(const std::filesystem::path& path) {
    for (int n = 1; n < 1000; ++n) {
        std::filesystem::path aside = path;
        aside += ".corrupt-" + std::to_string(n);
        std::error_code error;
        // A name that cannot be checked is passed over like a taken one. With .corrupt-1 present,
        // n goes on to 2.
        if (std::filesystem::exists(aside, error) || error) {
            continue;
        }
        std::wstring from, to;
        platform::utf8ToWide(path.c_str(), from);
        platform::utf8ToWide(aside.c_str(), to);
        // No replace flag: a name taken meanwhile fails instead of being overwritten.
        if (platform::MoveFileExW(from.c_str(), to.c_str(), 0)) {
            wxLogWarning("Moved the damaged configuration %s aside to %s", path.string(),
                         aside.string());
            return aside;
        }
        // Only a name taken since the check is worth another number; other errors end the search.
        if (platform::GetLastError() != platform::ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    wxLogError("Could not move the damaged configuration %s aside (error %u)", path.string(),
               static_cast<unsigned>(platform::GetLastError()));
    return {};
}

}  // namespace brelloc::conf
