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

std::string FormatSimpleMap(const ConfigurationStore& store, const SetMembershipMap& membership,
                            VSSHelper* snapshot, const wxString& installLanguage) {
    std::string text = "CATEGORIES\n";
    std::vector<std::int64_t> ids;
    if (store.sets) {
        for (const BackupSet& set : store.sets->sets) {
            if (!set.selected || set.excluded) {
                continue;
            }
            ids.push_back(set.rowId);
            unsigned flags = 1;
            int worst = -1;
            if (snapshot && GetSelectedVssComponents(snapshot->Writers(), set, worst)) {
                flags = worst < 0 ? 7 : 3;
            }
            text += wxString::Format("%lld:%x|", static_cast<long long>(set.rowId), flags)
                        .utf8_string();
            text += SetName(set, installLanguage).utf8_string();
            text += "\n";
        }
    }
    text += "\nFILES\n";

    // Directory, then name, each by UTF-16 code units. A folder's units are made once for all
    // the paths that share its text.
    struct Line {
        const std::u16string* folder;
        std::u16string name;
        const SetMembershipMap::value_type* entry;
    };
    std::unordered_map<const wxString*, std::u16string> folders;
    std::vector<Line> lines;
    lines.reserve(membership.size());
    for (const auto& entry : membership) {
        const wxString& folder = entry.first.folder();
        auto known = folders.try_emplace(&folder);
        if (known.second) {
            known.first->second = ToUtf16Units(folder);
        }
        lines.push_back({&known.first->second, ToUtf16Units(entry.first.name()), &entry});
    }
    std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
        return a.folder != b.folder && *a.folder != *b.folder ? *a.folder < *b.folder
                                                              : a.name < b.name;
    });
    for (const Line& line : lines) {
        wxString path = line.entry->first.GetFullPath();
        // A line feed is written as the mark the storage service's listing uses for one; the
        // lines end with LF alone, so a carriage return is a byte of the name like any other.
        path.Replace("\n", ListingLineFeedMark());
        std::string out = path.utf8_string();
        out += "|";
        bool first = true;
        for (std::uint16_t index : line.entry->second) {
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
        if (out.size() > kLineLimit) {
            wxLogWarning("simple.map cannot list '%s': its line is longer than 64 KiB", path);
            continue;
        }
        text += out;
    }
    return text;
}

bool WriteSimpleMap(const ConfigurationStore& store, const SetMembershipMap& membership,
                    VSSHelper* snapshot) {
    const std::string text =
        FormatSimpleMap(store, membership, snapshot, RootSettings::GetInstallLang());
    if (!platform::writeFileReplacing(GetDataFilePath(5).utf8_string(), text, 0600)) {
        wxLogSysError("Failed to create simple.map");
        return false;
    }
    return true;
}
