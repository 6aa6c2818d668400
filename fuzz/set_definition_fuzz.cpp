// Backup-set definition files: any bytes either parse or raise the parser's own errors, and a
// parsed set written out again parses again to the same paths and rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/selection/set_definition.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    SetDefinition definition;
    try {
        definition = ParseSetDefinition(text);
    } catch (const SetDefinitionError&) {
        return 0;
    }
    for (const BackupSet& set : definition.sets) {
        if (set.guid.empty())
            continue;  // the writer has no form for a set without identity
        wxString written = set.GetDefinitionText();
        SetDefinition again = ParseSetDefinition(written.utf8_string());
        if (again.sets.size() != 1 || again.sets[0].rules.size() != set.rules.size())
            std::abort();
        for (size_t i = 0; i < set.rules.size(); ++i) {
            const BackupSetRule& a = set.rules[i];
            const BackupSetRule& b = again.sets[0].rules[i];
            bool newGroupA = i > 0 && a.group != set.rules[i - 1].group;
            bool newGroupB = i > 0 && b.group != again.sets[0].rules[i - 1].group;
            if (a.kind != b.kind || a.op != b.op || a.include != b.include ||
                newGroupA != newGroupB)
                std::abort();
        }
        // An empty path (the root) and empty components ("a//b") have no written form of
        // their own; everything else reads back selected the same way. Whether a path has a
        // node of its own (kSelImplicit) is not part of that: an exclusion under nothing
        // selected ("include: /x" then "exclude: /x") leaves a node that means no more than
        // no node, and reads back as none.
        if (set.paths.GetFlags("") != 0)
            continue;
        for (const auto& entry : set.paths.GetEntries(0))
            if (entry.path.find("//", 1) == wxString::npos &&
                (again.sets[0].paths.GetFlags(entry.path) & kSelCompareMask) !=
                    (entry.flags & kSelCompareMask))
                std::abort();
    }
    return 0;
}
