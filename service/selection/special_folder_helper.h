// Stored paths with tokens between percent signs ("%TEMP%", "%my documents%", "%alldrives%",
// registry values such as "%HKCU\Software\x\Folder%"), expanded into every real path they stand
// for: once per user profile where a token is per-user, so that "the user's documents" means
// every user's documents.
//
// On this system a user is an account of the password database with a uid of 1000 or more, and
// its "SID" is the uid in decimal; user folders come from the XDG user directories
// (~/.config/user-dirs.dirs), ~/.config, ~/.local/share and ~/.cache; the temporary folders are
// /tmp and /var/tmp. An expansion made for a user counts only inside that user's home or on a
// path that user owns (links resolved), so one user's settings can neither include nor exclude
// another user's files. Nested expansion (environment values that refer to variables, registry
// tokens whose keys hold tokens) stops at a depth of 8 and never re-enters a variable it is
// expanding.
//
// Nothing is cached: every call reads the registry, the password database and the volume maps
// afresh. Any thread may call these functions at the same time. Nothing throws (std::bad_alloc
// aside); what cannot be expanded expands to nothing.
#pragma once

#include <wx/arrstr.h>
#include <wx/string.h>

#include <set>
#include <string>

class SpecialFolderHelper {
public:
    // Every real path `path` stands for, in order, without duplicates, each as it exists on
    // disk; paths on non-fixed mounts are dropped, and share paths ("//server/share/...") kept
    // only at or below one of `allowedShares` when that is given.
    static wxArrayString ExpandPath(const wxString& path,
                                    const std::set<wxString>* allowedShares = nullptr);
    // Fills `paths` and `sids` in step with every expansion of `path`; always true.
    static bool ExpandTokens(const wxString& path, wxArrayString& paths, wxArrayString& sids,
                             bool unique);
    // The expansions of one token (the text between two percent signs); false when no expander
    // accepts it.
    static bool ExpandToken(const wxString& token, wxArrayString& paths, wxArrayString& sids);
    // The machine folder behind a shell-folder name ("program files", "common application
    // data", "windows", "system"); empty when the name has no folder here or it does not exist.
    static wxString GetShellFolderPath(const wxString& name);
    // One per-user folder ("my documents", "Personal", "local application data", ...) of every
    // user who has it.
    static wxArrayString GetShellFolderForAllUsers(const wxString& name);
    // Replaces the %NAME% variables of `text` with their values for the user `sid` (empty: the
    // machine's); unknown names stay as they are.
    static void ExpandUserEnvironment(wxString& text, const wxString& sid);

    // Tests read the profiles from a file in passwd(5) format; empty restores the system's.
    static void SetPasswdFileForTesting(const std::string& file);
};

// Installs VolumeLocationHelper and SpecialFolderHelper as the selection model's volume and
// folder hooks (selection_hooks.h), and StoredWriterWatchedPaths as its watched paths, keeping
// its other hooks. Start-up calls it before other threads use the selection model.
void InstallVolumeSelectionHooks();
// The paths shadow-copy writers watch, as the set contents' store keeps them (none when it
// cannot be read: logged).
std::set<wxString> StoredWriterWatchedPaths();
