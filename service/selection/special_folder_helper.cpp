/*
 * Turns selection paths with %token% placeholders into concrete paths of this machine, mapping
 * Windows-style shell folder, registry and environment names to their counterparts on Linux.
 * ExpandPath hands a path to ExpandTokens, which splits it, asks ExpandToken for the values of
 * each token, combines them per user and drops what a user may not claim. Registry and environment
 * values can contain further tokens, so the expanders call back into the same functions, bounded
 * by a per-thread nesting record. Results travel in two parallel arrays, paths and sids, where an
 * empty sid means the value belongs to no particular user. InstallVolumeSelectionHooks makes all
 * this available to the selection code.
 */
#include "service/selection/special_folder_helper.h"

#include <wx/log.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/profiles.h"
#include "platform/registry.h"
#include "service/db/set_contents.h"
#include "service/selection/selection_hooks.h"
#include "service/selection/volume_location.h"
#include "service/settings/logsilence.h"
#include "service/settings/wxregkey.h"
#include "veltan/log.h"

namespace {

using Veltan::Logger;

// Nested expansion deeper than this is cut off: stored values may refer to each other.
constexpr int kMaxDepth = 8;

// Read by resolveVariable after the user's own Environment key, so a user's value hides the
// machine's.
const wchar_t* const kMachineEnvironment =
    L"HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Session Manager\\Environment";

Logger::ptr environmentLog() {
    static Logger::ptr log = Veltan::lookupLogger("brelloc:environment");
    return log;
}

// Guards g_passwdFile, which a test may replace while another thread expands paths.
std::mutex g_passwdLock;
std::string g_passwdFile;

// Reads the accounts on each call and keeps nothing, so two calls during one expansion may see
// different lists. The lock covers just the copy of the file name, not the reading.
std::vector<platform::UserProfile> profiles() {
    std::string file;
    {
        std::lock_guard<std::mutex> guard(g_passwdLock);
        file = g_passwdFile;
    }
    return platform::readUserProfiles(file);
}

// A sid here is the numeric uid in decimal, so uid 1000 is found as "1000". Anything else, such as
// an empty sid or ".DEFAULT", finds no profile.
std::optional<platform::UserProfile> profileOf(const wxString& sid) {
    for (platform::UserProfile& profile : profiles())
        if (wxString::Format("%u", static_cast<unsigned>(profile.uid)) == sid)
            return profile;
    return std::nullopt;
}

// Has to format the uid exactly as profileOf does, or userMayClaim would find no profile and drop
// the user's results.
wxString sidOf(const platform::UserProfile& profile) {
    return wxString::Format("%u", static_cast<unsigned>(profile.uid));
}

// Nesting of the current thread's expansion: depth and the variables being expanded.
struct Nesting {
    int depth = 0;
    // Used as a stack: Deeper pushes a name on entry and pops it on exit.
    std::vector<wxString> active;
};
// Kept per thread, so that expansions running in parallel neither use up each other's depth nor
// see each other's variables as active.
thread_local Nesting t_nesting;

// Marks one level of nesting for as long as the object lives. It does not check the limit itself:
// call allowed() with the same name first, then construct a named local that lasts until the
// nested work is done.
class Deeper {
public:
    explicit Deeper(const wxString& name = wxString()) : m_named(!name.empty()) {
        ++t_nesting.depth;
        if (m_named)
            t_nesting.active.push_back(name);
    }
    ~Deeper() {
        --t_nesting.depth;
        if (m_named)
            t_nesting.active.pop_back();
    }
    // With a limit of 8, depths 0 to 7 may go one deeper. A name already being expanded is refused
    // at any depth, which stops a cycle at its first repeat; without a name only the depth counts.
    static bool allowed(const wxString& name = wxString()) {
        return t_nesting.depth < kMaxDepth &&
               (name.empty() || std::find(t_nesting.active.begin(), t_nesting.active.end(), name) ==
                                    t_nesting.active.end());
    }

private:
    bool m_named;
};

// Compares text only, case included, so callers resolve links and spellings beforehand. The slash
// added to the base keeps siblings apart: with folder "/srv/docs/" the base is "/srv/docs",
// "/srv/docs/x" is under it and "/srv/docs2" is not. The root keeps its single slash, as "//"
// would match nothing ordinary.
bool isAtOrUnder(const wxString& path, const wxString& folder) {
    wxString base = folder;
    while (base.length() > 1 && base.EndsWith("/"))
        base.RemoveLast();
    return path == base || path.StartsWith(base == "/" ? base : base + "/");
}

bool underFolders(const wxString& path, const std::set<wxString>& folders) {
    for (const wxString& folder : folders)
        if (isAtOrUnder(path, folder))
            return true;
    return false;
}

// An expansion made for a user stands only inside that user's home or on what the user owns.
bool userMayClaim(const wxString& sid, const wxString& path) {
    const std::optional<platform::UserProfile> profile = profileOf(sid);
    if (!profile)
        return false;
    // A path that cannot be resolved is refused. Home is resolved in the same way, so both sides
    // of the prefix test have the same form.
    const std::optional<std::string> resolved = platform::resolvedPath(path.utf8_string());
    if (!resolved)
        return false;
    const std::optional<std::string> home = platform::resolvedPath(profile->home);
    // A home of "/" (service accounts) would hold everything: it counts as no home.
    if (home && *home != "/" &&
        isAtOrUnder(wxString::FromUTF8(*resolved), wxString::FromUTF8(*home)))
        return true;
    // Reached when the path lies outside the home, for instance a documents folder on another
    // disk: there the owner of the path itself must be this user.
    const std::optional<uid_t> owner = platform::ownerOf(*resolved);
    return owner && *owner == profile->uid;
}

// Appending to both arrays in one place keeps them the same length; readers pair paths[i] with
// sids[i].
void add(wxArrayString& paths, wxArrayString& sids, const wxString& path, const wxString& sid) {
    paths.Add(path);
    sids.Add(sid);
}

// Registry values: the value as text and whether it is to be expanded; none when unreadable.
std::optional<std::pair<wxString, bool>> readValue(const wxString& key, const wxString& name) {
    wxRegKey reg(key);
    if (!reg.Open(wxRegKey::Read) || !reg.HasValue(name))
        return std::nullopt;
    // Only the two text types are accepted; a numeric or binary value counts as unreadable, which
    // lets callers go on to their next source.
    const wxRegKey::ValueType type = reg.GetValueType(name);
    if (type != wxRegKey::Type_String && type != wxRegKey::Type_Expand_String)
        return std::nullopt;
    wxString value;
    // The value is fetched raw, because percent signs have to be expanded for the right user,
    // which the caller knows and this function does not.
    if (!reg.QueryValue(name, value, true))
        return std::nullopt;
    return std::make_pair(value, type == wxRegKey::Type_Expand_String);
}

// ---- machine folders ----

struct NamedFolder {
    // Must be lower case: lookups lower the requested name and then compare exactly.
    const char* name;
    const char* path;
};

// Machine shell folders with a counterpart here; the other names have none.
const NamedFolder kShellFolders[] = {
    {"common application data", "/var/lib"},
    {"program files", "/opt"},
    {"common program files", "/usr/local"},
    {"windows", "/usr"},
    {"system", "/usr/lib"},
};

// Per-user folders: token or value name -> XDG user-dirs key, or a folder below the home.
struct UserFolder {
    // Each row fills exactly one of xdgKey and belowHome. userFolderOf compares with xdgKey
    // whenever belowHome is null, so a row with both null would compare a string with a null
    // pointer.
    const char* token;
    const char* valueName;
    const char* xdgKey;
    const char* belowHome;
};
const UserFolder kUserFolders[] = {
    {"application data", "AppData", nullptr, ".config"},
    {"local application data", "Local AppData", nullptr, ".local/share"},
    {"temporary internet files", "Cache", nullptr, ".cache"},
    {"desktop", "Desktop", "XDG_DESKTOP_DIR", nullptr},
    {"my documents", "Personal", "XDG_DOCUMENTS_DIR", nullptr},
    {"my music", "My Music", "XDG_MUSIC_DIR", nullptr},
    {"my pictures", "My Pictures", "XDG_PICTURES_DIR", nullptr},
    {"my videos", "My Video", "XDG_VIDEOS_DIR", nullptr},
    {"templates", "Templates", "XDG_TEMPLATES_DIR", nullptr},
    {"downloads", "Downloads", "XDG_DOWNLOAD_DIR", nullptr},
    {"public", "Public", "XDG_PUBLICSHARE_DIR", nullptr},
};

const UserFolder* userFolder(const wxString& name) {
    // The token matches in any case, the value name only as written: "MY MUSIC" and "Personal" are
    // found, "personal" is not.
    const wxString lower = name.Lower();
    for (const UserFolder& folder : kUserFolders)
        if (lower == folder.token || name == folder.valueName)
            return &folder;
    return nullptr;
}

// The folder of `profile`; empty when the user has not got it.
wxString userFolderOf(const UserFolder& folder, const platform::UserProfile& profile) {
    const wxString home = wxString::FromUTF8(profile.home);
    if (folder.belowHome != nullptr)
        return home + "/" + folder.belowHome;
    for (const auto& [key, value] : platform::readUserDirs(profile.home))
        // A folder set to the home itself means the user has none.
        if (key == folder.xdgKey && wxString::FromUTF8(value) != home)
            return wxString::FromUTF8(value);
    return wxString();
}

// ---- the expanders ----

bool expandAllDrives(const wxString& token, wxArrayString& paths, wxArrayString& sids) {
    // Matches in any case, whereas allsids and allprofiles below are accepted in lower case only.
    if (!token.IsSameAs("alldrives", false))
        return false;
    std::set<wxString> drives;
    VolumeLocationHelper::GetMappedDrives(drives);
    for (const wxString& drive : drives)
        add(paths, sids, drive, wxString());
    return true;
}

bool expandAllSids(const wxString& token, wxArrayString& paths, wxArrayString& sids) {
    if (token != "allsids")
        return false;
    // The sids are the values here, so they go into paths, and the sid column stays empty because
    // the list as such belongs to nobody.
    for (const platform::UserProfile& profile : profiles())
        add(paths, sids, sidOf(profile), wxString());
    return true;
}

bool expandAllProfiles(const wxString& token, wxArrayString& paths, wxArrayString& sids) {
    if (token != "allprofiles")
        return false;
    // The homes are added without a sid, so ExpandTokens does not put them through userMayClaim.
    for (const platform::UserProfile& profile : profiles())
        add(paths, sids, wxString::FromUTF8(profile.home), wxString());
    return true;
}

bool expandRegistryToken(const wxString& token, wxArrayString& paths, wxArrayString& sids);

// Reads `key`'s `valueName` (or its subkeys) for `sid` into the output; false when unreadable.
bool readRegistry(const wxString& key, const wxString& valueName, const wxString& sid,
                  wxArrayString& paths, wxArrayString& sids) {
    // The two %all...% names list a key instead of reading a value and yield bare names, not full
    // key paths. The comparison is exact and relies on the caller having lowered valueName.
    if (valueName == "%allkeys%") {
        wxRegKey reg(key);
        if (!reg.Open(wxRegKey::Read))
            return false;
        wxString name;
        long index = 0;
        for (bool more = reg.GetFirstKey(name, index); more; more = reg.GetNextKey(name, index))
            add(paths, sids, name, sid);
        return true;
    }
    if (valueName == "%allvaluenames%") {
        wxRegKey reg(key);
        if (!reg.Open(wxRegKey::Read))
            return false;
        std::string name;
        platform::DWORD type = 0;
        for (platform::DWORD i = 0; platform::RegEnumValue(reg.GetHkey(), i, &name, &type) == 0;
             ++i)
            add(paths, sids, wxString::FromUTF8(name), sid);
        return true;
    }
    std::optional<std::pair<wxString, bool>> value = readValue(key, valueName);
    if (!value)
        return false;
    if (value->second)
        SpecialFolderHelper::ExpandUserEnvironment(value->first, sid);
    // An empty value adds nothing but still counts as readable, so for a machine key it suppresses
    // the fallback.
    if (!value->first.empty())
        add(paths, sids, value->first, sid);
    return true;
}

wxString registryRootName(const wxString& root) {
    const wxString upper = root.Upper();
    if (upper == "HKLM")
        return "HKEY_LOCAL_MACHINE";
    if (upper == "HKCU")
        return "HKEY_CURRENT_USER";
    if (upper == "HKU")
        return "HKEY_USERS";
    if (upper == "HKCR")
        return "HKEY_CLASSES_ROOT";
    // Full root names pass through in upper case, and an unknown root is left for the registry
    // open to reject.
    return upper;
}

bool expandRegistryToken(const wxString& token, wxArrayString& paths, wxArrayString& sids) {
    if (!Deeper::allowed())
        return false;
    const Deeper deeper;
    wxString rest = token, fallback;
    // Splits at the last bar, then at the last backslash: "HKLM\Soft\App\Dir|/opt/app" gives key
    // "HKLM\Soft\App", value "dir" and fallback "/opt/app". A token without a backslash is not a
    // registry token.
    const bool hasFallback = token.Find('|', true) != wxNOT_FOUND;
    if (hasFallback) {
        const int bar = token.Find('|', true);
        fallback = token.Mid(bar + 1);
        rest = token.Left(bar);
    }
    const int slash = rest.Find('\\', true);
    if (slash == wxNOT_FOUND)
        return false;
    wxString keyPath = rest.Left(slash);
    wxString valueName = rest.Mid(slash + 1).Lower();

    // A leading "!" marks a part as final. Percent signs in it are then taken literally, which
    // keeps a name produced by an expansion from being expanded again.
    const bool nestedKey = keyPath.Contains("%") && !keyPath.StartsWith("!");
    const bool nestedValue = !valueName.empty() && !valueName.StartsWith("!") &&
                             valueName.Contains("%") && valueName != "%allkeys%" &&
                             valueName != "%allvaluenames%";
    if (nestedKey || nestedValue) {
        wxArrayString keys, values, ignored;
        if (keyPath.StartsWith("!"))
            keys.Add(keyPath.Mid(1));
        else
            SpecialFolderHelper::ExpandTokens(keyPath, keys, ignored, false);
        if (valueName.StartsWith("!") || !nestedValue)
            values.Add(valueName.StartsWith("!") ? valueName.Mid(1) : valueName);
        else
            SpecialFolderHelper::ExpandTokens(valueName, values, ignored, false);
        // Every key is combined with every value, so two keys and three values make six calls,
        // each with its own copy of the fallback. The values get the "!" mark; the depth check at
        // the top bounds the recursion. The result is true even if no combination yields anything,
        // so ExpandToken tries no further expander.
        for (const wxString& key : keys)
            for (const wxString& value : values)
                expandRegistryToken(
                    key + "\\!" + value + (hasFallback ? "|" + fallback : wxString()), paths, sids);
        return true;
    }
    if (keyPath.StartsWith("!"))
        keyPath = keyPath.Mid(1);
    if (valueName.StartsWith("!"))
        valueName = valueName.Mid(1);

    const wxString lower = keyPath.Lower();
    const int firstSlash = keyPath.Find('\\');
    const wxString root = firstSlash == wxNOT_FOUND ? keyPath : keyPath.Left(firstSlash);
    const wxString below = firstSlash == wxNOT_FOUND ? wxString() : keyPath.Mid(firstSlash + 1);
    // HKCU and HKU paths with something after the root, and HKEY_CURRENT_USER, are read once for
    // each profile. A token that starts with "!" opts out and is read literally under its root, as
    // is HKEY_USERS spelled in full.
    const bool perUser =
        !token.StartsWith("!") &&
        ((lower.length() > 4 && lower.StartsWith("hkcu")) ||
         (lower.length() > 3 && lower.StartsWith("hku")) || lower.StartsWith("hkey_current_user"));
    // The fallback is a path with tokens of its own, and its results keep the sids they were
    // expanded for. Returns false only when there is no fallback, not when it expands to nothing.
    auto useFallback = [&]() {
        if (fallback.empty())
            return false;
        wxArrayString fallbackSids;
        wxArrayString fallbackPaths;
        SpecialFolderHelper::ExpandTokens(fallback, fallbackPaths, fallbackSids, false);
        for (size_t i = 0; i < fallbackPaths.size(); ++i)
            add(paths, sids, fallbackPaths[i], fallbackSids[i]);
        return true;
    };
    if (!perUser) {
        const wxString key = registryRootName(root) + (below.empty() ? "" : "\\" + below);
        return readRegistry(key, valueName, wxString(), paths, sids) || useFallback();
    }
    bool any = false;
    for (const platform::UserProfile& profile : profiles()) {
        const wxString sid = sidOf(profile);
        // Counts entries instead of using the return value, since a readable but empty value adds
        // nothing. One user with a value is enough to skip the fallback for all of them.
        const size_t before = paths.size();
        readRegistry("HKEY_USERS\\" + sid + (below.empty() ? "" : "\\" + below), valueName, sid,
                     paths, sids);
        any = any || paths.size() > before;
    }
    return any || useFallback();
}

bool expandShellFolder(const wxString& token, wxArrayString& paths, wxArrayString& sids) {
    const wxString lower = token.Lower();
    bool known = false;
    for (const NamedFolder& folder : kShellFolders)
        known = known || lower == folder.name;
    bool x86 = false;
    // The "(x86)" variant goes first, so a path found for it precedes the plain one. The recursion
    // ends after one step because the longer name equals neither of these two.
    if (lower == "program files" || lower == "common program files")
        x86 = expandShellFolder(lower + " (x86)", paths, sids);
    if (!known)
        return x86;
    const wxString path = SpecialFolderHelper::GetShellFolderPath(lower);
    if (path.empty())
        return x86;
    add(paths, sids, path, wxString());
    return true;
}

bool expandUserShellFolder(const wxString& token, wxArrayString& paths, wxArrayString& sids) {
    const UserFolder* folder = userFolder(token);
    if (folder == nullptr)
        return false;
    bool any = false;
    for (const platform::UserProfile& profile : profiles()) {
        const wxString path = userFolderOf(*folder, profile);
        // Users without the folder are skipped; if nobody has it the result is false and
        // ExpandToken moves on to the environment.
        if (path.empty())
            continue;
        add(paths, sids, path, sidOf(profile));
        any = true;
    }
    return any;
}

bool isTemporaryName(const wxString& name) {
    return name.IsSameAs("TEMP", false) || name.IsSameAs("TMP", false) ||
           name.IsSameAs("TMPDIR", false);
}

// Puts the percent signs back and treats unchanged text as "no such variable". Because a user's
// lookup falls through to the machine rules, %TEMP% can yield /tmp once for each profile and once
// without a sid; userMayClaim in ExpandTokens later sorts out the per-user copies.
bool expandEnvironmentToken(const wxString& token, wxArrayString& paths, wxArrayString& sids) {
    const wxString text = "%" + token + "%";
    bool any = false;
    for (const platform::UserProfile& profile : profiles()) {
        wxString expanded = text;
        SpecialFolderHelper::ExpandUserEnvironment(expanded, sidOf(profile));
        if (expanded != text) {
            add(paths, sids, expanded, sidOf(profile));
            any = true;
        }
    }
    wxString machine = text;
    SpecialFolderHelper::ExpandUserEnvironment(machine, wxString());
    if (machine != text) {
        add(paths, sids, machine, wxString());
        // The machine keeps temporary files in two places.
        if (isTemporaryName(token) && machine == "/tmp")
            add(paths, sids, "/var/tmp", wxString());
        return true;
    }
    return any;
}

bool expandSystemReserved(const wxString& token, wxArrayString& paths, wxArrayString& sids) {
    if (!token.IsSameAs("system reserved", false))
        return false;
    const wxString volume = VolumeLocationHelper::GetSystemReservedVolume();
    if (volume.empty())
        return false;
    add(paths, sids, volume, wxString());
    return true;
}

// One variable's value for `sid`; none when no rule gives one.
std::optional<wxString> resolveVariable(const wxString& name, const wxString& sid) {
    // Binding the returned pointer to a const reference keeps the temporary alive to the end of
    // the function.
    const Logger::ptr& log = environmentLog();
    // The sid is part of the name, so a user's and the machine's variable of the same name are
    // separate entries, and upper case makes PATH and Path one. A user value "%PATH%:/x" for PATH
    // therefore meets itself on the inner lookup, gets no value and keeps the text %PATH%.
    const wxString nestingName = sid + "\\" + name.Upper();
    if (!Deeper::allowed(nestingName))
        return std::nullopt;
    const Deeper deeper(nestingName);
    if (!sid.empty() && sid != ".DEFAULT") {
        if (auto value = readValue("HKEY_USERS\\" + sid + "\\Environment", name)) {
            if (value->second) {
                VELTAN_LOG_DEBUG(log) << "expanding value: " << value->first.utf8_string()
                                      << " for " << name.utf8_string() << " with sid";
                SpecialFolderHelper::ExpandUserEnvironment(value->first, sid);
            }
            return value->first;
        }
    }
    if (auto value = readValue(kMachineEnvironment, name)) {
        if (value->second) {
            VELTAN_LOG_DEBUG(log) << "expanding value: " << value->first.utf8_string() << " for "
                                  << name.utf8_string() << " with BLANK sid";
            // Expanded without a sid even when the lookup is for a user, so a machine value is
            // never built from that user's variables.
            SpecialFolderHelper::ExpandUserEnvironment(value->first, wxString());
        }
        return value->first;
    }
    // Needs a real user; without one, HOME has a value only if the machine key above supplies it.
    if ((name.IsSameAs("USERPROFILE", false) || name.IsSameAs("HOME", false)) && !sid.empty() &&
        sid != ".DEFAULT") {
        if (std::optional<platform::UserProfile> profile = profileOf(sid))
            return wxString::FromUTF8(profile->home);
        return std::nullopt;
    }
    if (name.IsSameAs("ProgramFiles", false))
        return SpecialFolderHelper::GetShellFolderPath("Program Files");
    if (name.IsSameAs("ProgramFiles (x86)", false)) {
        const wxString path = SpecialFolderHelper::GetShellFolderPath("Program Files (x86)");
        // An empty string would count as a value and erase the token, so a missing folder is
        // turned into "no value", which leaves the token in the text.
        return path.empty() ? std::nullopt : std::optional<wxString>(path);
    }
    if (name.IsSameAs("SystemRoot", false))
        return SpecialFolderHelper::GetShellFolderPath("windows");
    if (name.IsSameAs("SystemDrive", false))
        return wxString();  // paths begin at "/": there is no drive before it
    if (name.IsSameAs("ProgramData", false))
        return SpecialFolderHelper::GetShellFolderPath("Common Application Data");
    if (name.IsSameAs("COMPUTERNAME", false))
        return wxString::FromUTF8(platform::hostName());
    if (isTemporaryName(name))
        return wxString("/tmp");
    return std::nullopt;
}

}  // namespace

void SpecialFolderHelper::SetPasswdFileForTesting(const std::string& file) {
    std::lock_guard<std::mutex> guard(g_passwdLock);
    g_passwdFile = file;
}

wxArrayString SpecialFolderHelper::ExpandPath(const wxString& path,
                                              const std::set<wxString>* allowedShares) {
    // Held in an optional so that the silence can be conditional and still last until the function
    // returns; with debug logging on, messages stay visible.
    std::optional<ScopedLogSilence> quiet;
    if (!environmentLog()->enabled(Veltan::Log::DEBUG))
        quiet.emplace();
    wxString copy = path;
    // Splitting this nested spelling at its percent signs would give the token "Local " followed
    // by literal text, so it is rewritten to the plain token first.
    copy.Replace("%Local %Application Data%%", "%Local Application Data%");
    wxArrayString paths, sids;
    ExpandTokens(copy, paths, sids, true);
    wxArrayString result;
    for (wxString candidate : paths) {
        const wxString longPath = VolumeLocationHelper::GetLongPath(candidate);
        if (!longPath.empty())
            candidate = longPath;
        // A network path that is not a UNC share is dropped in any case. A share is kept when
        // allowedShares is null, meaning no restriction, or when it lies under one of the listed
        // folders; an empty set therefore drops all shares.
        if (VolumeLocationHelper::IsNetworkPath(candidate)) {
            const bool share = VolumeLocationHelper::IsUNCPath(candidate);
            if (!share || (allowedShares != nullptr && !underFolders(candidate, *allowedShares)))
                continue;
        }
        // Checked again although ExpandTokens already removed duplicates, because GetLongPath can
        // turn two spellings into the same path.
        if (result.Index(candidate) == wxNOT_FOUND)
            result.Add(candidate);
    }
    return result;
}

bool SpecialFolderHelper::ExpandTokens(const wxString& path, wxArrayString& paths,
                                       wxArrayString& sids, bool unique) {
    // Literal pieces and tokens, alternately; "%%" is a literal percent sign.
    std::vector<wxString> pieces(1);
    // Even indexes hold literals and odd ones tokens: "/a/%x%/b" becomes "/a/", "x", "/b". A
    // doubled percent sign inside a token stays in it as one, which is how a nested token is
    // written. An unclosed "%" makes the rest of the path a token.
    for (size_t i = 0; i < path.length(); ++i) {
        if (path[i] == '%') {
            if (i + 1 < path.length() && path[i + 1] == '%') {
                pieces.back() += '%';
                ++i;
            } else {
                pieces.emplace_back();
            }
        } else {
            pieces.back() += path[i];
        }
    }
    if (pieces.size() == 1) {
        add(paths, sids, path, wxString());
        return true;
    }
    // Too deep a nesting yields no paths but still returns true, as every exit of this function
    // does; callers have to look at the arrays.
    if (!Deeper::allowed())
        return true;
    const Deeper deeper;
    std::vector<wxArrayString> tokenPaths, tokenSids;
    std::set<wxString> users;
    for (size_t i = 1; i < pieces.size(); i += 2) {
        wxArrayString p, s;
        // An unknown token leaves empty lists. They are stored all the same, so that index t keeps
        // pointing at the right literal, and they make the combination below come out empty.
        if (ExpandToken(pieces[i], p, s))
            users.insert(s.begin(), s.end());
        tokenPaths.push_back(p);
        tokenSids.push_back(s);
    }
    // One pass for each sid that occurred, the empty one included. A pass combines entries of that
    // user with those of nobody, so one user's folder is never joined with another's: with a
    // per-user token and a machine token, the pass for "1000" uses the entries of 1000 and the
    // machine's.
    for (const wxString& user : users) {
        std::vector<wxString> prefixes{wxString()};
        for (size_t t = 0; t < tokenPaths.size(); ++t) {
            // Each token multiplies the prefixes by its matching values; pieces[2 * t] is the
            // literal just before token t.
            std::vector<wxString> next;
            for (const wxString& prefix : prefixes)
                for (size_t e = 0; e < tokenPaths[t].size(); ++e)
                    if (tokenSids[t][e].empty() || tokenSids[t][e] == user)
                        next.push_back(prefix + pieces[2 * t] + tokenPaths[t][e]);
            prefixes = std::move(next);
        }
        // An odd count means the path ends in a literal piece, possibly empty, still to be
        // appended.
        const bool trailing = pieces.size() % 2 == 1;
        for (wxString result : prefixes) {
            if (trailing)
                result += pieces.back();
            if (!user.empty() && !userMayClaim(user, result))
                continue;
            // Compares the path alone, so the first sid to produce it wins. The set is sorted,
            // which puts the empty sid first.
            if (unique && paths.Index(result) != wxNOT_FOUND)
                continue;
            add(paths, sids, result, user);
        }
    }
    return true;
}

bool SpecialFolderHelper::ExpandToken(const wxString& token, wxArrayString& paths,
                                      wxArrayString& sids) {
    using Expander = bool (*)(const wxString&, wxArrayString&, wxArrayString&);
    const wxString lower = token.Lower();
    const bool registry = (lower.length() > 2 && lower.StartsWith("hk")) ||
                          (lower.length() > 3 && lower.StartsWith("!hk"));
    // The first expander that returns true wins, so the order decides between names known to
    // several. The null entry is the registry's place, tried only for tokens that start with "hk"
    // or "!hk".
    const Expander expanders[] = {
        expandAllDrives,   expandAllSids,         expandAllProfiles,      nullptr,
        expandShellFolder, expandUserShellFolder, expandEnvironmentToken, expandSystemReserved};
    for (Expander expander : expanders) {
        // An expander may have added entries before it returned false; clearing keeps them out of
        // the next one's result.
        paths.clear();
        sids.clear();
        if (expander == nullptr ? registry && expandRegistryToken(token, paths, sids)
                                : expander(token, paths, sids))
            return true;
    }
    paths.clear();
    sids.clear();
    return false;
}

// Knows the machine folders only, in any case; a name without a row gives an empty string.
wxString SpecialFolderHelper::GetShellFolderPath(const wxString& name) {
    const wxString lower = name.Lower();
    for (const NamedFolder& folder : kShellFolders)
        if (lower == folder.name)
            return VolumeLocationHelper::GetLongPath(folder.path);
    return wxString();
}

wxArrayString SpecialFolderHelper::GetShellFolderForAllUsers(const wxString& name) {
    wxArrayString paths, sids;
    expandUserShellFolder(name, paths, sids);
    wxArrayString result;
    // expandUserShellFolder returns unchecked folders, and this route bypasses ExpandTokens, so
    // the claim check has to be made here.
    for (size_t i = 0; i < paths.size(); ++i)
        if (userMayClaim(sids[i], paths[i]))
            result.Add(paths[i]);
    return result;
}

void SpecialFolderHelper::ExpandUserEnvironment(wxString& text, const wxString& sid) {
    std::optional<ScopedLogSilence> quiet;
    const Logger::ptr& log = environmentLog();
    if (!log->enabled(Veltan::Log::DEBUG))
        quiet.emplace();
    VELTAN_LOG_DEBUG(log) << "ExpandEnvironmentVariables value:" << text.utf8_string()
                          << " sid: " << sid.utf8_string();
    size_t first = text.find('%');
    size_t second = first == wxString::npos ? wxString::npos : text.find('%', first + 1);
    VELTAN_LOG_DEBUG(log) << "firstPercent: " << static_cast<long>(first)
                          << " secondPercent: " << static_cast<long>(second);
    while (second != wxString::npos) {
        const wxString name = text.substr(first + 1, second - first - 1);
        std::optional<wxString> value = resolveVariable(name, sid);
        if (value) {
            text.replace(first, second - first + 1, *value);
            // Scanning resumes at the last character of the inserted value, so percent signs
            // further inside it are not expanded again. With A set to "/opt", "%A%/x" becomes
            // "/opt/x" and the search goes on from index 3.
            const size_t from = value->empty() ? first : first + value->length() - 1;
            first = text.find('%', from);
        } else {
            // The closing sign of an unknown name may open the next one: in "100%_%HOME%" the name
            // "_" has no value, so the search continues at index 5 and finds HOME.
            first = second;
        }
        second = first == wxString::npos ? wxString::npos : text.find('%', first + 1);
    }
}

void InstallVolumeSelectionHooks() {
    // Starts from the installed hooks, so those not assigned below keep their present functions.
    SelectionHooks hooks = GetSelectionHooks();
    // ExpandPath keeps a per-user path only where its user may claim it, so what it returns
    // belongs to no particular user.
    auto unowned = [](const wxArrayString& paths) {
        std::vector<ExpandedPath> result;
        for (const wxString& path : paths)
            result.push_back({path, std::nullopt});
        return result;
    };
    hooks.expandPath = [unowned](const wxString& path, const FolderSet* shares) {
        // A null share set means "no shares" to the hook's callers but "no restriction" to
        // ExpandPath, so it is replaced by an empty set. Passing null through would let every
        // share in.
        const FolderSet none;
        return unowned(SpecialFolderHelper::ExpandPath(path, shares != nullptr ? shares : &none));
    };
    hooks.shellFolderForAllUsers = [unowned](const wxString& name) {
        return unowned(SpecialFolderHelper::GetShellFolderForAllUsers(name));
    };
    hooks.updateVolumeMaps = [] { VolumeLocationHelper::UpdateVolumeMaps(); };
    hooks.getMappedDrives = [] {
        std::set<wxString> drives;
        VolumeLocationHelper::GetMappedDrives(drives);
        return drives;
    };
    hooks.isVolumeMountPoint = VolumeLocationHelper::IsVolumeMountPoint;
    hooks.getLongPath = VolumeLocationHelper::GetLongPath;
    hooks.getExternalDriveId = VolumeLocationHelper::GetExternalDriveId;
    hooks.isNetworkPath = VolumeLocationHelper::IsNetworkPath;
    hooks.writerWatchedPaths = StoredWriterWatchedPaths;
    SetSelectionHooks(std::move(hooks));
}

std::set<wxString> StoredWriterWatchedPaths() {
    std::set<wxString> watched;
    try {
        SetContents contents;
        contents.GetVssWatchedPaths(watched);
    } catch (const std::exception& e) {
        // A failure is logged and not passed on; the caller gets whatever was inserted before it,
        // possibly nothing.
        wxLogError("Failed to read the watched paths: %s", e.what());
    }
    return watched;
}
