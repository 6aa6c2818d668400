// Users' registry layers and paging files.
//
// Every user's layer (HKEY_USERS\<uid>, a file in the user's home that the registry opens with
// the user's rights and never through a link) is reachable without loading it, so Acquire
// loads and Release unloads nothing: they count, and while any acquisition is outstanding
// Roots() lists "HKEY_USERS\<uid>" -> "S-1-22-1-<uid>" for every user the registry lists
// (platform::registryUsers: a home holding the user's own layer) with uid >= 1000. Acquire and
// Release must be paired on every path.
//
// The paging files are the swap files of /proc/swaps. Any thread.
#pragma once

#include <wx/string.h>

#include <functional>
#include <map>

class UserProfileHives {
public:
    static void Acquire();
    static void Release();
    // A copy of the users' roots; empty while nothing is acquired.
    static std::map<wxString, wxString> Roots();
};

// The text value `valueName` of the key at the full path `keyPath` ("HKLM\...",
// "HKEY_USERS\<uid>\..."), environment references expanded; empty when the key or the value
// is missing.
wxString ReadRegistryString(const wxString& valueName, const wxString& keyPath);
// Sets the text value when the key exists; never creates the key. Failures are ignored.
void WriteRegistryString(const wxString& keyPath, const wxString& valueName, const wxString& text);

// Hands every paging file's path to `exclude` until it returns false. False with the last
// error ERROR_BADKEY (1010) when there is none, or the error of reading the list.
bool AddPagingFilesToFilesystem(const std::function<bool(const wxString&)>& exclude);
