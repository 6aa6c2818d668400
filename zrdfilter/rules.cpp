/*
 * Turns the bytes of a rule file into a tree of path components per volume and answers whether a
 * path is covered. Parsing decodes and checks one line at a time and hands each accepted pair to
 * add, which stores nothing below a leaf. Both queries go through walk, which follows a path down
 * the same components and reports the node it reached and whether it met a leaf.
 */
#include "zrdfilter/rules.h"

#include <vector>

#include "zrdfilter/lineformat.h"

namespace zrdfilter {

namespace {

// The components of a path after its leading "/", a trailing "/" dropped.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    // Needs a non-empty path, which walk checks first. "/" gives no parts and "/a/b/" gives a and
    // b; the parts are views into the caller's text.
    path.remove_prefix(1);
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

}  // namespace

void RuleTree::add(std::string_view volume, std::string_view path) {
    std::unique_ptr<Node>& root = m_volumes[std::string(volume)];
    if (!root)
        root = std::make_unique<Node>();
    if (root->leaf)
        return;
    const std::vector<std::string_view> parts = components(path);
    // The path "/" has no components, so the volume's root itself becomes the leaf.
    if (parts.empty()) {
        root->leaf = true;
        root->children.clear();
        return;
    }
    Node* current = root.get();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::unique_ptr<Node>& child = current->children[std::string(parts[i])];
        if (!child)
            child = std::make_unique<Node>();
        if (child->leaf)
            return;  // already covered
        if (i + 1 == parts.size()) {
            // A wider rule takes over the narrower ones: adding /Users/ann after
            // /Users/ann/Documents makes ann a leaf and drops Documents.
            child->leaf = true;
            child->children.clear();
            return;
        }
        current = child.get();
    }
}

// The node the path leads to (null when it leaves the tree); *covered when a leaf lies on the way
// or at its end.
const RuleTree::Node* RuleTree::walk(std::string_view volume, std::string_view path,
                                     bool* covered) const {
    *covered = false;
    if (volume.empty() || path.empty() || volume[0] != '/' || path[0] != '/')
        return nullptr;
    const auto found = m_volumes.find(std::string(volume));
    if (found == m_volumes.end())
        return nullptr;
    const Node* current = found->second.get();
    for (std::string_view part : components(path)) {
        // Tested before the next part is looked up, because a leaf has no children and the lookup
        // would fail for a path below a rule.
        if (current->leaf) {
            *covered = true;
            return current;
        }
        if (part.empty())
            return nullptr;
        const auto child = current->children.find(std::string(part));
        if (child == current->children.end())
            return nullptr;
        current = child->second.get();
    }
    *covered = current->leaf;
    return current;
}

bool RuleTree::matches(std::string_view volume, std::string_view path) const {
    bool covered = false;
    walk(volume, path, &covered);
    return covered;
}

bool RuleTree::matchesOrContains(std::string_view volume, std::string_view path) const {
    bool covered = false;
    // The node may be an inner one: with the rule /ann/Documents, the path /ann ends on a node
    // that is not a leaf.
    return walk(volume, path, &covered) != nullptr;
}

NTSTATUS ZRDLoadFilterRules(const std::string& path, std::size_t maxBytes,
                            std::unique_ptr<RuleTree>* tree) {
    std::string bytes;
    const NTSTATUS status = readWholeFile(path, maxBytes, &bytes);
    if (!NT_SUCCESS(status))
        return status;
    return ZRDParseFilterRules(bytes, tree);
}

NTSTATUS ZRDParseFilterRules(const std::string& bytes, std::unique_ptr<RuleTree>* tree) {
    std::u16string text;
    text.reserve(bytes.size() / 2);
    // Two bytes make one little-endian unit, so 2F 00 gives "/"; an odd last byte is ignored.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                      static_cast<unsigned char>(bytes[i + 1]) << 8);
    // Filled aside and handed over only after the last line, so a corrupt line leaves the caller's
    // tree as it was.
    auto rules = std::make_unique<RuleTree>();
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(u'\n', start)) != std::u16string::npos;
         start = end + 1) {
        const std::u16string_view line(text.data() + start, end - start);
        const std::size_t colon = line.find(u':');
        if (colon == std::u16string_view::npos || colon == 0 || colon + 1 == line.size())
            return STATUS_FILE_CORRUPT_ERROR;
        const std::optional<std::string> volumeText = utf8FromUtf16(line.substr(0, colon));
        const std::optional<std::string> pathText = utf8FromUtf16(line.substr(colon + 1));
        if (!volumeText || !pathText)
            return STATUS_FILE_CORRUPT_ERROR;
        // Unescaping comes after the split, so an escaped colon in the volume cannot be taken for
        // the separator.
        const std::optional<std::string> volume = unescapeName(*volumeText);
        const std::optional<std::string> rulePath = unescapeName(*pathText);
        if (!volume || !rulePath)
            return STATUS_FILE_CORRUPT_ERROR;
        if ((*volume)[0] != '/' || rulePath->empty() || (*rulePath)[0] != '/')
            continue;
        rules->add(*volume, *rulePath);
    }
    *tree = std::move(rules);
    return STATUS_SUCCESS;
}

}  // namespace zrdfilter
