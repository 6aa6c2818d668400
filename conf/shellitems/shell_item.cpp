/*
 * Fills an item's fields on demand, each group behind a flag of its own: path, display name with
 * icons, details, type text. A later group calls the earlier ones it builds on, so the getters may
 * be called in any order. Where there is a parent folder it answers by id; without one the name is
 * the path, and the answers come from its text or from the disk.
 */
#include "conf/shellitems/shell_item.h"

#include "gui/icons/file_types.h"
#include "gui/icons/system_image_list.h"
#include "platform/directory.h"
#include "platform/findfile.h"
#include "service/helpers/filetime.h"

namespace brelloc::conf {

namespace {

constexpr int kMostClassIdCuts = 3;

std::uint64_t FileTimeValue(const platform::FILETIME& time) {
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace

wxString PathOfParsingName(const wxString& parsingName) {
    if (!parsingName.StartsWith("::")) {
        return parsingName;
    }
    wxString path = parsingName;
    // With "::{A}\/srv" the first "\" is at 5 and the text from 6 on, "/srv", remains; the loop
    // then stops as no class id leads.
    for (int cut = 0; cut < kMostClassIdCuts && path.StartsWith("::"); ++cut) {
        const int slash = path.Find('\\');
        if (slash == wxNOT_FOUND) {
            return {};
        }
        path = path.Mid(static_cast<std::size_t>(slash) + 1);
    }
    // Reached only by names that had a class id: "/x" left after a cut is refused, while a bare
    // "/x" was returned above.
    if (path.length() < 3 || path.StartsWith("::")) {
        return {};
    }
    return path;
}

wxString DisplayNameFromPath(const wxString& text) {
    const int slash = text.Find('\\', true);
    if (slash == wxNOT_FOUND) {
        return text;
    }
    return wxString::Format("%s (%s)", text.Left(static_cast<std::size_t>(slash)),
                            text.Mid(static_cast<std::size_t>(slash) + 1));
}

wxString LastComponent(const wxString& path) {
    wxString trimmed = path;
    // The length test keeps one "/", so "/" and "//" both end as the root instead of an empty
    // name.
    while (trimmed.length() > 1 && trimmed.EndsWith("/")) {
        trimmed.RemoveLast();
    }
    if (trimmed == "/") {
        return trimmed;
    }
    return trimmed.AfterLast('/');
}

std::optional<ItemDetails> DetailsOfPath(const wxString& path) {
    platform::WIN32_FILE_ATTRIBUTE_DATA data{};
    if (path.empty() || platform::GetFileAttributesExW(
                            path.wc_str(), platform::GetFileExInfoStandard, &data) == 0) {
        return std::nullopt;
    }
    ItemDetails details;
    details.size = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    details.modifiedMs =
        static_cast<std::int64_t>(FileTimeToUnixMs(FileTimeValue(data.ftLastWriteTime)));
    details.attributes = data.dwFileAttributes;
    return details;
}

ShellItem ShellItem::FromPath(const wxString& path) {
    ShellItem item;
    item.m_name = path;
    item.m_path = path;
    // Only the path and icons are settled here; the display flag stays false, and ResolveDisplay
    // later adds the name and keeps an icon found now.
    item.m_pathResolved = true;
    const gui::FileType type = gui::FileTypeOfName(LastComponent(path));
    std::vector<wxString> names = type.iconNames;
    names.push_back("text-x-generic");
    gui::SystemImageList& icons = gui::SystemImageList::Get();
    item.m_icon = icons.IndexOf(names);
    item.m_openIcon = item.m_icon;
    return item;
}

ShellItem::ShellItem(std::shared_ptr<const ShellFolder> parent, wxString id)
    : m_name(std::move(id)), m_parent(std::move(parent)) {}

const wxString& ShellItem::GetPath() {
    if (m_pathResolved) {
        return m_path;
    }
    // Set before asking, so a folder that gives no path is not asked again.
    m_pathResolved = true;
    if (!m_parent) {
        m_path = m_name;
        return m_path;
    }
    if (const auto parsing = m_parent->ParsingName(m_name)) {
        m_path = PathOfParsingName(*parsing);
    }
    if (m_path.empty()) {
        m_notFileSystem = true;
    }
    return m_path;
}

bool ShellItem::NotAFileSystemItem() {
    GetPath();
    return m_notFileSystem;
}

void ShellItem::ResolveDisplay() {
    if (m_displayResolved) {
        return;
    }
    m_displayResolved = true;
    // The branch without a parent reads m_path, so the path must be settled first.
    GetPath();
    gui::SystemImageList& icons = gui::SystemImageList::Get();
    if (m_parent) {
        m_displayName = m_parent->DisplayName(m_name);
        m_icon = icons.IndexOf(m_parent->IconNames(m_name, false));
        m_openIcon = icons.IndexOf(m_parent->IconNames(m_name, true));
        return;
    }
    m_displayName = LastComponent(m_path.empty() ? m_name : m_path);
    // Still -1 for an item built with a null parent, or when FromPath found no icon.
    if (m_icon < 0) {
        m_icon = icons.IndexOf(gui::FileTypeOfName(m_displayName).iconNames);
        m_openIcon = m_icon;
    }
}

const wxString& ShellItem::GetDisplayName() {
    ResolveDisplay();
    return m_displayName;
}

int ShellItem::GetIconIndex() {
    ResolveDisplay();
    return m_icon;
}

int ShellItem::GetOpenIconIndex() {
    ResolveDisplay();
    return m_openIcon;
}

void ShellItem::SetDisplayNameFromPath(const wxString& text) {
    // Resolved first, or the next getter would work out the name and overwrite this text.
    ResolveDisplay();
    m_displayName = DisplayNameFromPath(text);
}

void ShellItem::ResolveDetails() {
    if (m_detailsResolved) {
        return;
    }
    m_detailsResolved = true;
    std::optional<ItemDetails> details =
        m_parent ? m_parent->Details(m_name) : DetailsOfPath(GetPath());
    if (details) {
        m_details = *details;
    }
}

std::int64_t ShellItem::GetSize() {
    ResolveDetails();
    return m_details.size;
}

std::int64_t ShellItem::GetModified() {
    ResolveDetails();
    return m_details.modifiedMs;
}

bool ShellItem::IsCompressed() {
    ResolveDetails();
    return (m_details.attributes & kCompressedAttribute) != 0;
}

const wxString& ShellItem::GetTypeText() {
    if (!m_typeResolved) {
        m_typeResolved = true;
        // When the details cannot be had the attributes stay 0, so the item is typed by its name
        // as a file would be.
        ResolveDetails();
        m_typeText = (m_details.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0
                         ? gui::FolderTypeText()
                         : gui::TypeTextOf(GetPath().empty() ? m_name : GetPath());
    }
    return m_typeText;
}

bool ShellItem::HasSubfolders() const {
    return !m_parent || m_parent->HasSubfolders(m_name);
}

}  // namespace brelloc::conf
