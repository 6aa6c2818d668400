// One item of the desktop as the program's lists show it: made from a path, or from the folder
// that owns it and its id there. Its path, display name and icons, details (size, last write,
// attributes) and type text are each worked out on first use and then kept; a query that fails
// leaves its field at its initial value (empty, -1, 0) and is not asked again.
//
// An item made from a path finds its icons by its name alone (no disk access), so that a list
// of thousands of files costs only the columns shown.
//
// Threads: GUI thread only (icons); a record is not shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <wx/string.h>

namespace brelloc::conf {

struct ItemDetails {
    std::int64_t size = 0;
    std::int64_t modifiedMs = 0;  // last write, milliseconds since 1970-01-01 UTC
    std::uint32_t attributes = 0;
};

// A folder of the desktop's namespace, answering for its items by their ids.
class ShellFolder {
public:
    virtual ~ShellFolder() = default;
    // The name the item is parsed by: a path, possibly behind class-id components
    // ("::{...}\"); none when the folder cannot say.
    virtual std::optional<wxString> ParsingName(const wxString& id) const = 0;
    virtual wxString DisplayName(const wxString& id) const = 0;
    // The theme's icon names for the item, best first; `open` for an opened folder.
    virtual std::vector<wxString> IconNames(const wxString& id, bool open) const = 0;
    virtual std::optional<ItemDetails> Details(const wxString& id) const = 0;
    virtual bool HasSubfolders(const wxString& id) const = 0;
};

inline constexpr std::uint32_t kCompressedAttribute = 0x800;

class ShellItem {
public:
    static ShellItem FromPath(const wxString& path);
    ShellItem(std::shared_ptr<const ShellFolder> parent, wxString id);

    const wxString& Name() const { return m_name; }
    const wxString& GetPath();
    const wxString& GetDisplayName();
    int GetIconIndex();
    int GetOpenIconIndex();
    std::int64_t GetSize();
    std::int64_t GetModified();
    bool IsCompressed();
    // A folder's type, or the type its name gives (see TypeTextOf).
    const wxString& GetTypeText();
    // True without a folder (a path's item may hold folders); else what the folder says.
    bool HasSubfolders() const;
    // "a\b" shows as "a (b)"; a text without "\" as it is.
    void SetDisplayNameFromPath(const wxString& text);
    // No path could be had: the name stands in for it.
    bool NotAFileSystemItem();

private:
    ShellItem() = default;
    void ResolveDisplay();
    void ResolveDetails();

    wxString m_name;
    std::shared_ptr<const ShellFolder> m_parent;
    wxString m_path;
    bool m_pathResolved = false;
    bool m_notFileSystem = false;
    wxString m_displayName;
    int m_icon = -1;
    int m_openIcon = -1;
    bool m_displayResolved = false;
    ItemDetails m_details;
    bool m_detailsResolved = false;
    wxString m_typeText;
    bool m_typeResolved = false;
};

// The path behind a parsing name: each leading class-id component ("::{...}" up to and with
// its "\") is cut, at most three times; empty when less than 3 characters remain or a class id
// still leads.
wxString PathOfParsingName(const wxString& parsingName);
// "a\b" -> "a (b)" (the part before the last "\", then the part after it).
wxString DisplayNameFromPath(const wxString& text);
// The last component of `path`; "/" for the root.
wxString LastComponent(const wxString& path);
// Size, last write and attributes of `path` (a link itself, not its target); none when it
// cannot be read.
std::optional<ItemDetails> DetailsOfPath(const wxString& path);

}  // namespace brelloc::conf
