/*
 * Answers how components of a writer relate and whether a backup set's shadow-copy entries are met
 * by the writers at hand. GetSelectedVssComponents splits each entry with ParseVssEntry, finds the
 * writers with that id and checks their components. For "*" it relies on IsTopLevel, which in turn
 * uses IsBelow.
 */
#include "service/snapshot/writer_metadata.h"

#include "service/selection/backup_set.h"

bool IsBelow(const WriterRecord& writer, std::size_t parent, std::size_t child) {
    const wxString& p = writer.components[parent].logicalPath;
    const wxString& c = writer.components[child].logicalPath;
    // Equal paths are siblings, so a component is never below itself. An empty parent path is
    // above every non-empty one.
    if (p.length() >= c.length()) {
        return false;
    }
    wxString prefix = p;
    // The closing "/" makes only whole path steps match: "Machines/web" is above
    // "Machines/web/logs" but not above "Machines/website".
    if (!prefix.empty() && !prefix.EndsWith("/")) {
        prefix += "/";
    }
    return c.Lower().StartsWith(prefix.Lower());
}

bool IsTopLevel(const WriterRecord& writer, std::size_t component) {
    // A selectable component counts as top level even below another selectable one.
    if (writer.components[component].selectable) {
        return true;
    }
    for (std::size_t i = 0; i < writer.components.size(); ++i) {
        if (i != component && writer.components[i].selectable && IsBelow(writer, i, component)) {
            return false;
        }
    }
    return true;
}

bool TakesPart(const WriterRecord& writer) {
    for (const WriterComponent& c : writer.components) {
        if (c.selected || c.failed) {
            return true;
        }
    }
    return false;
}

bool ParseVssEntry(const wxString& entry, wxString& writerId, wxString& component) {
    // "VSS/" + 36 characters + "/" + at least one character
    if (!entry.StartsWith("VSS/") || entry.length() < 4 + 36 + 2 || entry[40] != '/') {
        return false;
    }
    writerId = entry.Mid(4, 36);
    // Only the places of the dashes are checked, not that the rest is hexadecimal.
    for (std::size_t i = 0; i < writerId.length(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (writerId[i] == '-')) {
            return false;
        }
    }
    // Records keep their ids in lower case and are compared exactly.
    writerId.MakeLower();
    component = entry.Mid(41);
    return true;
}

bool GetSelectedVssComponents(const WriterSet& writers, const BackupSet& set, int& worst) {
    BackupFilesystemEntries entries = set.components.GetEntries(3);
    if (entries.empty()) {
        return false;
    }
    worst = -1;
    bool result = false;
    for (const BackupFilesystemEntry& entry : entries) {
        wxString writerId, component;
        if (!ParseVssEntry(entry.path, writerId, component)) {
            continue;
        }
        for (const WriterRecord& writer : writers) {
            if (writer.writerId != writerId) {
                continue;
            }
            for (std::size_t i = 0; i < writer.components.size(); ++i) {
                const WriterComponent& c = writer.components[i];
                const bool matches = component == "*" ? IsTopLevel(writer, i) : c.name == component;
                if (matches && !c.added && !c.failed) {
                    // One matching component that was neither added nor failed settles the answer
                    // for the whole set.
                    return false;
                }
            }
            result = true;
            if (worst == -1 || writer.failure < 0) {
                worst = writer.failure;
            }
        }
    }
    return result;
}
