/*
 * Builds the listing text from the store and the membership map and hands it on piece by piece.
 * The set section comes first because it also fills the table of row ids through which the file
 * section turns set indexes into ids. One function does all the formatting; the string and file
 * variants only supply a sink for it. A sink that answers false ends the run at once, and that
 * false is what keeps an incomplete file from being committed.
 */
#include "service/backup/simple_map.h"

#include <wx/log.h>

#include <algorithm>
#include <unordered_map>

#include "platform/findfile.h"
#include "service/selection/backup_set.h"
#include "service/selection/configuration_store.h"
#include "service/settings/rootsettings.h"
#include "service/snapshot/vss_helper.h"

namespace {

constexpr std::size_t kLineLimit = 65536;

// Tries the full language, then the part before the first hyphen, then falls back to the set's own
// name. With names for "de" and "fr-FR", "de-DE" is found by the second lookup and "fr-FR" by the
// first.
wxString SetName(const BackupSet& set, const wxString& language) {
    auto it = set.localizedNames.find(language);
    if (it != set.localizedNames.end()) {
        return it->second;
    }
    it = set.localizedNames.find(language.BeforeFirst('-'));
    if (it != set.localizedNames.end()) {
        return it->second;
    }
    return set.name;
}

}  // namespace

bool FormatSimpleMap(const ConfigurationStore& store, const SetMembershipMap& membership,
                     VSSHelper* snapshot, const wxString& installLanguage,
                     const std::function<bool(std::string_view)>& put) {
    if (!put("CATEGORIES\n")) {
        return false;
    }
    // Membership indexes are read as positions in this table, so they must count only selected,
    // non-excluded sets in store order. Sets 3, 5 (not selected), 6 (excluded) and 7 give {3, 7},
    // and index 1 means row 7.
    std::vector<std::int64_t> ids;
    if (store.sets) {
        for (const BackupSet& set : store.sets->sets) {
            if (!set.selected || set.excluded) {
                continue;
            }
            ids.push_back(set.rowId);
            // A set without selected components keeps 1. With them it gets 3, or 7 if `worst` is
            // still negative after the call.
            unsigned flags = 1;
            int worst = -1;
            if (snapshot && GetSelectedVssComponents(snapshot->Writers(), set, worst)) {
                flags = worst < 0 ? 7 : 3;
            }
            const std::string line =
                wxString::Format("%lld:%x|", static_cast<long long>(set.rowId), flags)
                    .utf8_string() +
                SetName(set, installLanguage).utf8_string() + "\n";
            if (!put(line)) {
                return false;
            }
        }
    }
    if (!put("\nFILES\n")) {
        return false;
    }

    // Directory, then name, each by UTF-16 code units. The folders are put in order once; the
    // names are made only for one folder's files at a time, so that beside the membership the
    // listing holds two pointers per file.
    std::unordered_map<const wxString*, std::size_t> folderRank;
    // Keyed by the address of the folder string, not its text, so the membership must stay
    // unchanged while these pointers are in use.
    for (const auto& entry : membership) {
        folderRank.try_emplace(&entry.first.folder(), 0);
    }
    {
        std::vector<std::pair<std::u16string, const wxString*>> folders;
        folders.reserve(folderRank.size());
        for (const auto& [folder, rank] : folderRank) {
            folders.emplace_back(ToUtf16Units(*folder), folder);
        }
        std::sort(folders.begin(), folders.end());
        // Folders of equal text (distinct strings) share a rank.
        std::size_t rank = 0;
        for (std::size_t i = 0; i < folders.size(); ++i) {
            // Texts "/a", "/a", "/b" get ranks 0, 0, 1. Without the shared rank, the files of one
            // folder would fall into two groups and their names would not be sorted together.
            if (i > 0 && folders[i].first != folders[i - 1].first) {
                ++rank;
            }
            folderRank[folders[i].second] = rank;
        }
    }
    using Entry = SetMembershipMap::value_type;
    std::vector<std::pair<std::size_t, const Entry*>> files;
    files.reserve(membership.size());
    for (const auto& entry : membership) {
        files.emplace_back(folderRank[&entry.first.folder()], &entry);
    }
    folderRank.clear();
    // Only brings the files of a folder together; their order inside it is settled by name below.
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<std::pair<std::u16string, const Entry*>> named;
    std::string out;
    for (std::size_t from = 0; from < files.size();) {
        std::size_t to = from;
        named.clear();
        for (; to < files.size() && files[to].first == files[from].first; ++to) {
            named.emplace_back(ToUtf16Units(files[to].second->first.name()), files[to].second);
        }
        std::sort(named.begin(), named.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        from = to;
        for (const auto& [name, entry] : named) {
            wxString path = entry->first.GetFullPath();
            // A line feed is written as the mark the storage service's listing uses for one; the
            // lines end with LF alone, so a carriage return is a byte of the name like any other.
            path.Replace("\n", ListingLineFeedMark());
            out = path.utf8_string();
            out += "|";
            bool first = true;
            for (std::uint16_t index : entry->second) {
                // An index without a listed set is dropped but the file keeps its line, which may
                // then end right after the bar: "/a/y|".
                if (index >= ids.size()) {
                    continue;
                }
                if (!first) {
                    out += ',';
                }
                out += std::to_string(ids[index]);
                first = false;
            }
            out += "\n";
            // Counts UTF-8 bytes with the bar, ids and line feed included; exactly 65536 still
            // passes. Leaving a line out does not make the whole listing fail.
            if (out.size() > kLineLimit) {
                wxLogWarning("simple.map cannot list '%s': its line is longer than 64 KiB", path);
                continue;
            }
            if (!put(out)) {
                return false;
            }
        }
    }
    return true;
}

std::string FormatSimpleMap(const ConfigurationStore& store, const SetMembershipMap& membership,
                            VSSHelper* snapshot, const wxString& installLanguage) {
    std::string text;
    // This sink never answers false, so the result needs no check.
    FormatSimpleMap(store, membership, snapshot, installLanguage, [&](std::string_view piece) {
        text.append(piece);
        return true;
    });
    return text;
}

bool WriteSimpleMap(const ConfigurationStore& store, const SetMembershipMap& membership,
                    VSSHelper* snapshot) {
    platform::ReplacingFile file(GetDataFilePath(5).utf8_string(), 0600);
    // The commit is reached only when every piece was written, since a failed format ends the
    // condition first.
    if (!FormatSimpleMap(store, membership, snapshot, RootSettings::GetInstallLang(),
                         [&](std::string_view piece) { return file.write(piece); }) ||
        !file.commit()) {
        wxLogSysError("Failed to create simple.map");
        return false;
    }
    return true;
}
