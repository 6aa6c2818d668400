// The model of conf.dat (service/db/configuration_schema.h holds the file and its schema): the
// backup sets with their folders and rules, the exclusions, the file-system selection, the
// network rules and the external drives, loaded and saved whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <wx/string.h>
#include <wx/wxsqlite3.h>

#include "service/db/configuration_schema.h"
#include "service/helpers/networkrules.h"

class BackupSet;
class BackupFilesystem;
struct BackupFilesystemEntry;

// A removable drive that the selection refers to.
class ExternalDrive {
public:
    enum : std::uint32_t {
        kInUse = 0x1,
        kCarried = 0x2,
        kHasId = 0x4,
        kMoved = 0x8,
        kAttached = 0x10,
        kLetterTaken = 0x20
    };
    virtual ~ExternalDrive() = default;
    virtual void Reset();
    // The drive's mount point (or share root), kept whole.
    void SetDriveLetter(const wxString& letter);
    void SetUniqueId(const wxString& id);
    wxString GetDriveLetter() const { return driveLetter; }
    wxString GetCurrentDriveLetter() const { return currentDriveLetter; }
    wxString GetUniqueId() const { return uniqueId; }

    std::int64_t fileCount = 0;
    std::int64_t totalSize = 0;
    wxString driveLetter;
    wxString currentDriveLetter;
    wxString uniqueId;
    std::uint32_t flags = kInUse;
};

// The backup sets of a store with the exclusion texts.
class BackupSetCollection {
public:
    BackupSetCollection();
    BackupSetCollection(std::vector<BackupSet> sets, std::set<wxString> exclusions);
    ~BackupSetCollection();
    std::vector<BackupSet> sets;
    std::set<wxString> exclusions;
};

class ConfigurationStore {
public:
    // Loads conf.dat (see Load). A busy or failing file throws the wrapper's exception; a file
    // whose base tables are missing is recreated and loaded again; any other failed load
    // leaves the store empty and not Loaded, and such a store never saves.
    explicit ConfigurationStore(bool readOnly = false, bool withoutFileSystem = false);
    virtual ~ConfigurationStore();
    ConfigurationStore(const ConfigurationStore&) = delete;
    ConfigurationStore& operator=(const ConfigurationStore&) = delete;

    // Reads everything; false when the sets could not be read (logged).
    bool Load();
    // Whether the sets were read from the file: saving a store that is not refuses.
    bool Loaded() const { return m_loaded; }

    virtual bool SaveFileSystem(wxSQLite3Database& database);
    virtual bool SaveAll(wxSQLite3Database& database);
    bool Save();
    bool SaveNetworkRules(wxSQLite3Database& database);
    bool SaveSets(wxSQLite3Database& database);

    std::vector<wxString> GetSelectedFolders(
        const std::map<wxString, wxString>* pathMap = nullptr) const;
    static wxString HashFolderList(const std::vector<wxString>& folders);
    BackupSet* FindBackupSet(const wxString& name);
    bool DeleteBackupSet(const wxString& name);
    bool IsAnythingSelectedUnder(const std::vector<wxString>& folders, const wxString& path) const;
    std::map<wxString, std::vector<wxString>> GetVssComponents(bool whenSelected,
                                                               bool whenNotSelected) const;
    bool RemoveVssSets();
    bool IsOnAttachedExternalDrive(const wxString& path) const;

    // External drives and the file-system selection.
    bool LoadExternalDrives(std::map<wxString, std::unique_ptr<ExternalDrive>>& attachedById,
                            wxSQLite3Database* database);
    void LoadFileSystem(const wxString& path, wxString& converted, int& loadFlags) const;
    void AddOfflineFileSystemEntry(const wxString& path, std::uint32_t state);
    void FillExternalDriveTotals();

    std::unique_ptr<BackupSetCollection> sets;
    std::unique_ptr<BackupFilesystem> fileSystem;
    std::vector<NetworkRule> networkRules;
    std::map<wxString, std::unique_ptr<ExternalDrive>> drives;
    bool readOnly = false;
    bool withoutFileSystem = false;
    bool remapped = false;
    std::vector<BackupFilesystemEntry> offlineEntries;
    // The file-system selection's rows a user added (path as in `fileSystem` or
    // `offlineEntries`, their uid): under them only what that user may read is backed up.
    // Rows without an entry are the administrators'.
    std::map<wxString, std::uint32_t> selectionOwners;

private:
    bool LoadFileSystemTable(wxSQLite3Database& db, const std::set<wxString>& shares,
                             std::set<wxString>& removableFolders);
    bool m_loaded = false;
    bool m_tablesMissing = false;
};
