// What the set editor accepts from the keyboard, checked before anything is stored: a set's
// name, a size in kilobytes, a list of words, and the rule groups that "and"/"or" make.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <wx/string.h>

#include "service/selection/backup_filesystem.h"

namespace brelloc::conf {

// Why `name` cannot name a set (empty when it can): not blank, at most 100 characters, no
// control characters, and no other set (guid other than `guid`) of that name, letter case
// ignored. `existing` holds (guid, name) of the stored sets.
wxString CheckSetName(const wxString& name, const wxString& guid,
                      const std::vector<std::pair<wxString, wxString>>& existing);

// A size typed in kilobytes as bytes: decimal digits only (blanks around them allowed), and no
// value whose bytes do not fit in 63 bits. Empty when refused.
std::optional<std::int64_t> ParseKilobytes(const wxString& text);

// The words of a rule's text: separated by any character of `separators`, a double-quoted part
// kept whole without its quotes, empty ones dropped. Extensions are separated by ",", ";" and
// blanks (kExtensionSeparators), names by blanks, tabs and line breaks (kNameSeparators).
inline constexpr const char* kExtensionSeparators = ",; \t";
inline constexpr const char* kNameSeparators = " \t\r\n";
std::vector<wxString> SplitRuleWords(const wxString& text, const char* separators);
// The words as a rule's text shows them: one blank between them, a word holding a blank or a
// separator of either kind in double quotes.
wxString JoinRuleWords(const std::vector<wxString>& words);
// An extension as typed, without a leading "*." (a word longer than 2 characters) or "."
// (a word of 2 characters or more): "*.doc" and ".doc" give "doc"; "*." and "." stay.
wxString ExtensionWord(const wxString& word);

// The group of each rule row from its joining word: a row joined by "or" starts a new group, one
// joined by "and" stays in the group before it (the first row's word is ignored).
std::vector<std::int32_t> RuleGroups(const std::vector<bool>& joinedByOr);

// How a set's folder rows (as stored: a folder taken with everything below it, or one left out
// of a folder taken; a row may name a special folder, "%...%") cover the folder `path`: wholly,
// in part (something below it is taken, or left out of it), or not at all.
enum class FolderCover { None, Partly, Whole };
FolderCover CoverOf(const BackupFilesystemEntries& rows, const wxString& path);
// The rows after a click on the box of `path`: checked, the set takes it with everything below
// it; unchecked, nothing of it. Rows at or below it go; a row is added only where the rows
// above do not already give it that state.
BackupFilesystemEntries ToggleFolderRow(BackupFilesystemEntries rows, const wxString& path,
                                        bool checked);

}  // namespace brelloc::conf
