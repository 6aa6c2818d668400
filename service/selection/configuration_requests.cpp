/*
 * Checks what a user asks to have backed up against what that user may read, and stores the change
 * when nothing speaks against it. The saving functions first collect a reason for refusal as text;
 * if there is one, it is logged and the request ends before a store is loaded. Otherwise a newly
 * loaded store takes the change and is saved within the same call.
 */
#include "service/selection/configuration_requests.h"

#include <wx/log.h>

#include "platform/findfile.h"
#include "service/db/database.h"
#include "service/selection/configuration_store.h"
#include "service/selection/selection_hooks.h"
#include "service/selection/set_definition.h"

namespace {

wxString CheckPaths(uid_t requester, const BackupFilesystemEntries& entries, bool expand) {
    if (requester == 0)
        return {};
    for (const auto& entry : entries) {
        // An entry with neither flag takes a folder out of the selection, so it needs no right to
        // read.
        if (!(entry.flags & (kSelMarked | kSelRecursive)))
            continue;
        std::vector<wxString> paths;
        if (expand)
            paths = KeepUserScopedPaths(ExpandSelectionPath(entry.path, nullptr));
        else
            paths = {entry.path};
        for (const wxString& path : paths) {
            // Component names are not file paths, so they are refused here before the read check
            // could be asked about them.
            if (path.StartsWith("VSS/"))
                return "shadow-copy components are for administrators: " + path;
            if (!platform::userMayRead(requester, path.utf8_string()))
                return "the user may not read " + path;
        }
    }
    return {};
}

template <class Change>
int ChangeStore(uid_t requester, const char* what, Change change) {
    std::unique_ptr<ConfigurationStore> store = LoadStoreOrLog("Unable to load configuration: %s");
    if (!store)
        return kSetDefinitionStoreFailed;
    // A failed change returns the same code as a store that did not load, and the success message
    // is reached only after the save.
    if (!change(*store))
        return kSetDefinitionStoreFailed;
    wxLogMessage("%s stored for user %lu", what, static_cast<unsigned long>(requester));
    return kSetDefinitionDone;
}

}  // namespace

wxString CheckSetsForUser(uid_t requester, const std::vector<BackupSet>& sets) {
    for (const BackupSet& set : sets) {
        for (const BackupFilesystem* tree : {&set.paths, &set.configuredPaths, &set.components}) {
            // Only configuredPaths can hold tokens, so only that tree is expanded before the
            // check; the other two are checked as they stand.
            wxString why = CheckPaths(requester, tree->GetEntries(2), tree == &set.configuredPaths);
            if (!why.empty())
                return "set '" + set.name + "': " + why;
        }
    }
    return {};
}

wxString CheckSelectionForUser(uid_t requester, const BackupFilesystemEntries& entries) {
    return CheckPaths(requester, entries, false);
}

int SaveSetsForUser(uid_t requester, std::vector<BackupSet> sets) {
    wxString why = CheckSetsForUser(requester, sets);
    if (!why.empty()) {
        wxLogError("Backup set change of user %lu refused: %s",
                   static_cast<unsigned long>(requester), why);
        return kSetDefinitionRefused;
    }
    // The sets are moved only here, after the check has read them and the store has loaded.
    return ChangeStore(requester, "Backup sets", [&](ConfigurationStore& store) {
        store.sets->sets = std::move(sets);
        return store.Save();
    });
}

int SaveFileSystemForUser(uid_t requester, const BackupFilesystemEntries& entries) {
    wxString why = CheckSelectionForUser(requester, entries);
    if (!why.empty()) {
        wxLogError("Folder selection of user %lu refused: %s",
                   static_cast<unsigned long>(requester), why);
        return kSetDefinitionRefused;
    }
    return ChangeStore(requester, "Folder selection", [&](ConfigurationStore& store) {
        *store.fileSystem = BackupFilesystem(entries);
        wxSQLite3Database db;
        if (!ConfigurationSchema::OpenDatabase(db, true))
            return false;
        bool ok = store.SaveFileSystem(db);
        CloseQuietly(db);
        return ok;
    });
}
