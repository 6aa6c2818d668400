// Include and exclude rules: a tree of path components per volume, read from a rule file
// (zrdfilter/lineformat.h). A rule covers what it names and everything below it.
//
// A tree is built privately by ZRDLoadFilterRules and then only read; readers hold the spin
// lock of the side that publishes it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zrdfilter/kernel.h"

namespace zrdfilter {

class RuleTree {
public:
    // Adds one rule; volume and path are raw names beginning with "/".
    void add(std::string_view volume, std::string_view path);
    // True when a rule names the path or a folder above it.
    bool matches(std::string_view volume, std::string_view path) const;
    // True also when the path is a folder above a rule (its rename or deletion moves or removes
    // watched files).
    bool matchesOrContains(std::string_view volume, std::string_view path) const;

private:
    struct Node {
        bool leaf = false;  // covers its whole subtree
        std::unordered_map<std::string, std::unique_ptr<Node>> children;
    };
    const Node* walk(std::string_view volume, std::string_view path, bool* covered) const;

    std::unordered_map<std::string, std::unique_ptr<Node>> m_volumes;
};

// Reads a rule file into a new tree. A line without its ":", with an empty volume or path, or
// with a broken escape fails the whole file with STATUS_FILE_CORRUPT_ERROR; a volume or path
// not beginning with "/" is skipped; a last line without its LF is not read. A read error fails
// the load: the caller keeps its tree.
NTSTATUS ZRDLoadFilterRules(const std::string& path, std::size_t maxBytes,
                            std::unique_ptr<RuleTree>* tree);
// The same over a rule file's bytes.
NTSTATUS ZRDParseFilterRules(const std::string& bytes, std::unique_ptr<RuleTree>* tree);

}  // namespace zrdfilter
