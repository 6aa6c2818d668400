#include "service/restore/vss_staging.h"

#include <ctime>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <wx/log.h>

#include "platform/anchoredfolder.h"
#include "platform/errors.h"
#include "platform/findfile.h"
#include "platform/locations.h"
#include "platform/targetfolder.h"
#include "service/db/database.h"
#include "service/db/vss_restore_database.h"
#include "service/restore/inflate.h"
#include "service/settings/optionssettings.h"

namespace brelloc::restore {

namespace fs = std::filesystem;

namespace {

std::string Prefix() {
    return platform::productCodeName() + "restore_";
}

// Inflates `from` into `to`; false (with `to` partly written) on any damage.
bool Inflate(const fs::path& from, const fs::path& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    return in && out && restore::Inflate(in, out);
}

}  // namespace

wxString CheckStagingDirectory(const fs::path& folder) {
    const fs::path root = DataFilePath("vssrestore");
    const std::string name = folder.filename().string();
    if (folder.parent_path() != root || name.rfind(Prefix(), 0) != 0) {
        return "is not a staging folder of the service: " + folder.string();
    }
    for (const fs::path& step : {root, folder}) {
        platform::PathFacts facts;
        if (!platform::factsOf(step.string(), &facts)) {
            return "does not exist: " + step.string();
        }
        if (facts.link || !facts.folder || facts.owner != 0 || (facts.mode & 077) != 0) {
            return "is not a private folder of the service: " + step.string();
        }
    }
    return {};
}

VssRestoreHelper::~VssRestoreHelper() {
    CloseConfigDb();
}

void VssRestoreHelper::CloseConfigDb() {
    try {
        m_setFolders.Finalize();
    } catch (const wxSQLite3Exception&) {
    }
    CloseQuietly(m_config);
}

void VssRestoreHelper::Reset() {
    m_backupTime = 0;
}

bool VssRestoreHelper::SetStagingDirectory(const wxString& text) {
    const fs::path folder(text.utf8_string());
    platform::PathFacts facts;
    if (!platform::factsOf(folder.string(), &facts) || !facts.folder) {
        wxLogError("Staging directory does not exist: %s", text);
        return false;
    }
    if (wxString why = CheckStagingDirectory(folder); !why.empty()) {
        wxLogError("Staging directory refused: %s", why);
        return false;
    }
    platform::PathFacts vss, conf, map;
    if (!platform::factsOf((folder / "VSS").string(), &vss) || !vss.folder ||
        !platform::factsOf((folder / "conf.dat").string(), &conf) || conf.folder || conf.link ||
        !platform::factsOf((folder / "simple.map").string(), &map) || map.folder || map.link) {
        wxLogError("Staging directory does not contain VSS metadata: %s", text);
        return false;
    }
    CloseConfigDb();
    Reset();
    std::ifstream time(folder / "backuptime");
    std::int64_t value = 0;
    if (time >> value) {
        m_backupTime = value;
    }
    m_folder = text;
    return true;
}

bool VssRestoreHelper::OpenConfigDb() {
    if (m_config.IsOpen()) {
        return true;
    }
    const fs::path folder(m_folder.utf8_string());
    const fs::path conf = folder / "conf.dat";
    const fs::path decomp = folder / "conf.dat.decomp";
    platform::PathFacts facts;
    if (!platform::factsOf(decomp.string(), &facts)) {
        if (!platform::factsOf(conf.string(), &facts)) {
            wxLogError("VssRestoreHelper: conf.dat not present in staging directory");
            return false;
        }
        // Decompressed under a temporary name: a damaged file never takes the final name.
        const fs::path temporary = folder / "conf.dat.decomp.tmp";
        std::error_code ignored;
        if (!Inflate(conf, temporary)) {
            fs::remove(temporary, ignored);
            wxLogError("VssRestoreHelper: invalid restored config db: %s",
                       "conf.dat cannot be decompressed");
            return false;
        }
        fs::rename(temporary, decomp, ignored);
        if (ignored) {
            wxLogError("VssRestoreHelper: invalid restored config db: %s", ignored.message());
            return false;
        }
    }
    try {
        m_config.Open(wxString::FromUTF8(decomp.string()), wxEmptyString, WXSQLITE_OPEN_READONLY);
    } catch (const wxSQLite3Exception& e) {
        CloseQuietly(m_config);
        wxLogError("VssRestoreHelper: invalid restored config db: %s", e.GetMessage());
        return false;
    }
    try {
        m_setFolders = m_config.PrepareStatement(
            "SELECT fsitems.folder FROM fsitems WHERE fsitems.set_id = ?");
    } catch (const wxSQLite3Exception& e) {
        CloseQuietly(m_config);
        wxLogError("VssRestoreHelper: invalid restored config db: %s", e.GetMessage());
        return false;
    }
    return true;
}

bool VssRestoreHelper::GetSetFolders(std::int64_t setId, std::set<wxString>& folders) {
    if (!OpenConfigDb()) {
        return false;
    }
    try {
        m_setFolders.Reset();
        m_setFolders.Bind(1, wxLongLong(setId));
        wxSQLite3ResultSet rs = m_setFolders.ExecuteQuery();
        while (rs.NextRow()) {
            folders.insert(rs.GetString(0));
        }
        return true;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("VssRestoreHelper: failed to enumerate fsitems in set %lld: %s",
                   static_cast<long long>(setId), e.GetMessage());
        return false;
    }
}

bool DeleteStagingDirectory(const fs::path& folder) {
    platform::AnchoredFolder parent = platform::AnchoredFolder::open(folder.parent_path().string());
    std::string failed;
    bool failedIsFolder = false;
    if (!parent.valid() ||
        !parent.removeTree(folder.filename().string(), &failed, &failedIsFolder)) {
        wxLogError("Failed to delete contents of temporary staging directory: %d",
                   platform::GetLastError());
        return false;
    }
    return true;
}

void CleanupRestoreStagingDirectories(std::int64_t now) {
    const std::int64_t expiry =
        static_cast<std::int64_t>(OptionsSettings::GetVssTempStagingExpiryDays()) * 86400;
    const fs::path root = DataFilePath("vssrestore");
    std::vector<fs::path> folders;
    platform::listFolder(root.string(),
                         [&](std::string_view name, const platform::WIN32_FILE_ATTRIBUTE_DATA&) {
                             if (name.rfind(Prefix(), 0) == 0) {
                                 folders.push_back(root / std::string(name));
                             }
                             return true;
                         });
    for (const fs::path& folder : folders) {
        // Checked again here: a folder may have been swapped for a link since it was listed.
        platform::PathFacts facts;
        if (!platform::factsOf(folder.string(), &facts) || facts.link || !facts.folder) {
            continue;
        }
        if (now - facts.mtime > expiry) {
            DeleteStagingDirectory(folder);
        }
    }
    VssRestoreDatabase db;
    db.RemoveDeletedRestoreInfo();
}

}  // namespace brelloc::restore
