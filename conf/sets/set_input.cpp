/*
 * Turns typed text and clicks on folder boxes into values a set can store, or into a refusal given
 * back as a text or an empty optional. The text functions each work through their input once and
 * keep nothing between calls. The folder functions share helpers: RowFolders turns a stored row
 * into real paths, AtOrBelow compares them by whole path parts, and TakenWhole lets the nearest
 * row decide. CoverOf compares the rows below a folder with that decision, while ToggleFolderRow
 * first erases those rows and then asks TakenWhole whether a new one is needed.
 */
#include "conf/sets/set_input.h"

#include <algorithm>
#include <limits>

#include "service/selection/selection_hooks.h"

namespace brelloc::conf {

wxString CheckSetName(const wxString& name, const wxString& guid,
                      const std::vector<std::pair<wxString, wxString>>& existing) {
    const wxString trimmed = wxString(name).Trim(true).Trim(false);
    if (trimmed.empty()) {
        return "Please give the set a name.";
    }
    // The length is taken after trimming, so blanks around a name of 100 characters do not count.
    if (trimmed.length() > 100) {
        return "The name is too long (100 characters at most).";
    }
    for (wxUniChar c : trimmed) {
        if (c < 0x20 || c == 0x7f) {
            return "The name holds a character that cannot be shown.";
        }
    }
    for (const auto& [otherGuid, otherName] : existing) {
        // The set's own guid is passed over, so an edit may keep the name or change just its
        // letter case.
        if (otherGuid != guid && otherName.CmpNoCase(trimmed) == 0) {
            return "Another set already has this name.";
        }
    }
    return wxString();
}

std::optional<std::int64_t> ParseKilobytes(const wxString& text) {
    const wxString trimmed = wxString(text).Trim(true).Trim(false);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    // Counted in kilobytes, so the multiplication by 1024 at the end cannot overflow.
    constexpr std::int64_t kMaxKilobytes = std::numeric_limits<std::int64_t>::max() / 1024;
    std::int64_t kilobytes = 0;
    for (wxUniChar c : trimmed) {
        // Signs, decimal points and blanks between digits are refused here, while leading zeros
        // pass: "007" gives 7168.
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const int digit = static_cast<int>(c.GetValue() - '0');
        // The test is rearranged to run before the multiplication, which would otherwise overflow.
        // With 900719925474099 read so far, a digit 1 still passes, as (9007199254740991 - 1) / 10
        // is that same number; a digit 2 gives one less and is refused.
        if (kilobytes > (kMaxKilobytes - digit) / 10) {
            return std::nullopt;
        }
        kilobytes = kilobytes * 10 + digit;
    }
    return kilobytes * 1024;
}

std::vector<wxString> SplitRuleWords(const wxString& text, const char* separators) {
    const wxString separating = wxString::FromAscii(separators);
    std::vector<wxString> words;
    wxString word;
    bool quoted = false;
    // Empty words are dropped here, so separators in a row, or a bare pair of quotes, add nothing.
    const auto flush = [&] {
        if (!word.empty()) {
            words.push_back(word);
        }
        word.clear();
    };
    for (wxUniChar c : text) {
        // A quote switches the state wherever it stands and is not copied: a"b c"d is the single
        // word ab cd. An unclosed quote runs to the end of the text.
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && separating.Find(c) != wxNOT_FOUND) {
            flush();
        } else {
            word += c;
        }
    }
    flush();
    return words;
}

wxString JoinRuleWords(const std::vector<wxString>& words) {
    wxString text;
    for (const wxString& word : words) {
        if (!text.empty()) {
            text += ' ';
        }
        const bool quote = word.empty() || word.find_first_of(",; \t\r\n") != wxString::npos;
        text += quote ? '"' + word + '"' : word;
    }
    return text;
}

wxString ExtensionWord(const wxString& word) {
    // One prefix goes at most: "*.tar.gz" gives "tar.gz", and "..x" gives ".x".
    if (word.length() > 2 && word.StartsWith("*.")) {
        return word.Mid(2);
    }
    if (word.length() >= 2 && word.StartsWith(".")) {
        return word.Mid(1);
    }
    return word;
}

std::vector<std::int32_t> RuleGroups(const std::vector<bool>& joinedByOr) {
    std::vector<std::int32_t> groups;
    std::int32_t group = 0;
    for (std::size_t i = 0; i < joinedByOr.size(); ++i) {
        if (i > 0 && joinedByOr[i]) {
            ++group;
        }
        groups.push_back(group);
    }
    return groups;
}

namespace {

bool AtOrBelow(const wxString& path, const wxString& folder) {
    // The root already ends in the slash that the test below looks for after the folder, so it is
    // handled apart.
    if (folder == "/" || path == folder) {
        return !folder.empty();
    }
    return path.length() > folder.length() && path.StartsWith(folder) &&
           path[folder.length()] == '/';
}

wxString WithoutTrailingSlash(wxString path) {
    while (path.length() > 1 && path.EndsWith("/")) {
        path.RemoveLast();
    }
    return path;
}

// The folders a row stands for: a special folder's places on this machine, else its own path.
std::vector<wxString> RowFolders(const BackupFilesystemEntry& row) {
    if (!row.path.StartsWith("%")) {
        return {WithoutTrailingSlash(row.path)};
    }
    std::vector<wxString> folders;
    // A special folder may expand to several places or to none; with none, the row matches no path
    // at all.
    for (const wxString& path : KeepUserScopedPaths(ExpandSelectionPath(row.path, nullptr))) {
        folders.push_back(WithoutTrailingSlash(path));
    }
    return folders;
}

bool Takes(const BackupFilesystemEntry& row) {
    return (row.flags & (kSelMarked | kSelRecursive)) != 0;
}

// Whether the rows take `path` with what is below it: the nearest row at or above it decides.
bool TakenWhole(const BackupFilesystemEntries& rows, const wxString& path) {
    // Holds the length of the best match plus one, so 0 means no match yet. Folders that hold the
    // same path differ in length, so the longest is the nearest; of two equal ones the first row
    // wins.
    std::size_t nearest = 0;
    bool taken = false;
    for (const BackupFilesystemEntry& row : rows) {
        for (const wxString& folder : RowFolders(row)) {
            if (AtOrBelow(path, folder) && folder.length() + 1 > nearest) {
                nearest = folder.length() + 1;
                taken = Takes(row);
            }
        }
    }
    return taken;
}

}  // namespace

FolderCover CoverOf(const BackupFilesystemEntries& rows, const wxString& path) {
    const wxString folder = WithoutTrailingSlash(path);
    const bool whole = TakenWhole(rows, folder);
    for (const BackupFilesystemEntry& row : rows) {
        for (const wxString& below : RowFolders(row)) {
            // Something below taken, or left out of it.
            if (below != folder && AtOrBelow(below, folder) && Takes(row) != whole) {
                return FolderCover::Partly;
            }
        }
    }
    return whole ? FolderCover::Whole : FolderCover::None;
}

BackupFilesystemEntries ToggleFolderRow(BackupFilesystemEntries rows, const wxString& path,
                                        bool checked) {
    const wxString folder = WithoutTrailingSlash(path);
    // The rows go before TakenWhole is asked, or an old row for the folder itself would still
    // decide. A special folder's row goes whole when one of its places lies at or below the
    // folder.
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [&](const BackupFilesystemEntry& row) {
                                  const std::vector<wxString> folders = RowFolders(row);
                                  return std::any_of(
                                      folders.begin(), folders.end(),
                                      [&](const wxString& f) { return AtOrBelow(f, folder); });
                              }),
               rows.end());
    // What is left is the state inherited from above. Leaving out "/srv/docs/a" under a taken
    // "/srv/docs" adds a row with flags 0, while taking it adds none.
    if (TakenWhole(rows, folder) != checked) {
        rows.push_back({folder, checked ? (kSelMarked | kSelRecursive) : 0u});
    }
    return rows;
}

}  // namespace brelloc::conf
