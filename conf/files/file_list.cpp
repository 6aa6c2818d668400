/*
 * Supplies the texts and images a virtual list asks for as it paints, and turns extensions into
 * descriptions read from shared-mime-info's files. Show swaps in a folder and its rows; the
 * toolkit then calls the OnGetItem overrides, which find their file through Row and keep type
 * names and icons in caches that last as long as the list. Sorting happens elsewhere: SortCode
 * gives the code to ask for, MarkSorted records the new direction, and Show with `sorted` set
 * leaves that mark in place.
 */
#include "conf/files/file_list.h"

#include <map>
#include <vector>

#include <wx/arrstr.h>
#include <wx/datetime.h>
#include <wx/file.h>
#include <wx/filefn.h>
#include <wx/imaglist.h>
#include <wx/utils.h>

#include "conf/files/check_images.h"
#include "conf/shellitems/item_look.h"
#include "gui/format/display_format.h"
#include "platform/findfile.h"

namespace brelloc::conf {

// The root "/" and "a.txt" give "/a.txt"; so does an empty folder.
wxString JoinedPath(const wxString& folder, const wxString& name) {
    return folder.EndsWith("/") ? folder + name : folder + "/" + name;
}

namespace {

// The folders shared-mime-info's data is read from, in order of precedence.
std::vector<wxString> MimeFolders() {
    wxString folders;
    if (!wxGetEnv("XDG_DATA_DIRS", &folders) || folders.empty()) {
        folders = "/usr/local/share:/usr/share";
    }
    std::vector<wxString> found;
    // The '\0' turns off wxSplit's escape character, so a backslash in a folder's name stays.
    // Empty entries, as in "/a::/b", are skipped below, or they would name "/mime/".
    for (const wxString& folder : wxSplit(folders, ':', '\0')) {
        if (!folder.empty()) {
            found.push_back(folder + "/mime/");
        }
    }
    return found;
}

// The existence check comes first because wxFile logs an error for a file it cannot open, and a
// data folder without the file is an ordinary case here.
bool ReadText(const wxString& path, wxString& text) {
    wxFile file;
    return wxFileExists(path) && file.Open(path) && file.ReadAll(&text, wxConvUTF8);
}

// The MIME type of an extension (lower case) from shared-mime-info's globs ("50:text/plain:*.txt",
// heaviest first in each file, the first folder's first); empty when none names it. The globs
// are read once, on first use (a small file; the toolkit's own table reads every desktop entry).
wxString MimeTypeOf(const wxString& extension) {
    static const std::map<wxString, wxString> types = [] {
        std::map<wxString, wxString> read;
        for (const wxString& folder : MimeFolders()) {
            wxString text;
            if (!ReadText(folder + "globs2", text)) {
                continue;
            }
            for (const wxString& line : wxSplit(text, '\n', '\0')) {
                // "50:text/plain:*.txt" splits into weight, type and pattern and is kept as "txt"
                // -> "text/plain". Patterns that are not a plain "*." and ending, such as
                // "*.[ch]", cannot be looked up by extension and are left out.
                const wxArrayString fields = wxSplit(line, ':', '\0');
                if (line.StartsWith("#") || fields.size() < 3 || !fields[2].StartsWith("*.") ||
                    fields[2].find_first_of("*?[", 2) != wxString::npos) {
                    continue;
                }
                // emplace keeps the entry already there, which is what lets the heavier glob and
                // the earlier folder win.
                read.emplace(fields[2].Mid(2).Lower(), fields[1]);
            }
        }
        return read;
    }();
    const auto found = types.find(extension.Lower());
    return found == types.end() ? wxString() : found->second;
}

// The description shared-mime-info gives `mime` ("JPEG image"): the untranslated comment of its
// definition in the first data folder that has one; empty when none does.
wxString MimeComment(const wxString& mime) {
    // The type becomes part of a file name ("image/jpeg" reads image/jpeg.xml), so one with ".."
    // could lead out of the data folder.
    if (mime.empty() || mime.Contains("..")) {
        return wxString();
    }
    for (const wxString& folder : MimeFolders()) {
        wxString text;
        if (!ReadText(folder + mime + ".xml", text)) {
            continue;
        }
        // Translated comments carry a language attribute in the tag, so the bare tag matches the
        // untranslated one only.
        const wxString open = "<comment>";
        const std::size_t start = text.find(open);
        const std::size_t end =
            start == wxString::npos ? wxString::npos : text.find("</comment>", start);
        if (end == wxString::npos) {
            continue;
        }
        wxString comment = text.substr(start + open.size(), end - start - open.size());
        comment.Replace("&lt;", "<");
        comment.Replace("&gt;", ">");
        comment.Replace("&quot;", "\"");
        comment.Replace("&apos;", "'");
        // The ampersand goes last: done first, "&amp;lt;" would turn into "&lt;" and then wrongly
        // into "<".
        comment.Replace("&amp;", "&");
        return comment;
    }
    return wxString();
}

}  // namespace

FileList::FileList(wxWindow* parent, StateOf stateOf)
    : wxListCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                 wxLC_REPORT | wxLC_VIRTUAL | wxLC_SINGLE_SEL),
      m_stateOf(std::move(stateOf)) {
    SetName("filelist");
    // The list control owns the images from here on. IconOf appends to this same image list, so
    // replacing it later would leave the indexes in m_icons wrong.
    AssignImageList(MakeCheckImages(this), wxIMAGE_LIST_SMALL);
    // Narrow enough for the main window's width: the folder is the same on every row.
    AppendColumn("Name", wxLIST_FORMAT_LEFT, 160);
    // The columns must be appended in the order of the Column enum: the toolkit passes a column's
    // position, which is compared with those values.
    AppendColumn("Folder", wxLIST_FORMAT_LEFT, 70);
    AppendColumn("Size", wxLIST_FORMAT_RIGHT, 65);
    AppendColumn("Type", wxLIST_FORMAT_LEFT, 120);
    AppendColumn("Modified", wxLIST_FORMAT_LEFT, 115);
    SetItemCount(0);
}

void FileList::Show(const wxString& folder, FileRows rows, bool sorted) {
    if (!sorted) {
        std::fill(std::begin(m_sorted), std::end(m_sorted), 0);
        RemoveSortIndicator();
    }
    // Folder and rows are set before the count, since the list may ask for any row below the
    // count. Null rows count as an empty list.
    m_folder = folder;
    m_rows = std::move(rows);
    const long count = m_rows ? static_cast<long>(m_rows->size()) : 0;
    if (GetItemCount() != count) {
        SetItemCount(count);
    }
    // Needed even when the count stays the same: a sort, or another folder with as many files,
    // changes what the rows show.
    Refresh();
}

// The pointer leads into the current rows, so it must not be kept past the next Show.
const ScanFileRow* FileList::Row(long row) const {
    if (!m_rows || row < 0 || static_cast<std::size_t>(row) >= m_rows->size()) {
        return nullptr;
    }
    return &(*m_rows)[static_cast<std::size_t>(row)];
}

wxString FileList::PathOf(long row) const {
    const ScanFileRow* file = Row(row);
    return file == nullptr ? wxString() : JoinedPath(m_folder, file->name);
}

int FileList::SortCode(int column) const {
    if (column < kName || column > kModified || GetItemCount() == 0) {
        return -1;
    }
    // Even codes ask for ascending, odd for descending order. For kSize (2) the first click gives
    // 4, the next, once marked up, 5, and the one after that 4 again. Read the code before
    // MarkSorted, which changes the state it comes from.
    return 2 * column + (m_sorted[column] == 1 ? 1 : 0);
}

void FileList::MarkSorted(int column) {
    if (column < kName || column > kModified) {
        return;
    }
    // Read before the fill below wipes it. Only one column is marked at a time, so a column
    // returned to starts ascending again.
    const bool descending = m_sorted[column] == 1;
    std::fill(std::begin(m_sorted), std::end(m_sorted), 0);
    m_sorted[column] = descending ? 2 : 1;
    ShowSortIndicator(column, !descending);
}

wxString FileList::TypeName(const wxString& extension) {
    return TypeOf(extension).name;
}

// Cached under the extension as spelled, so "JPG" and "jpg" get an entry each. The reference stays
// valid as the cache grows, because a std::map does not move its entries.
const FileList::Type& FileList::TypeOf(const wxString& extension) const {
    const auto known = m_types.find(extension);
    if (known != m_types.end()) {
        return known->second;
    }
    Type type;
    const wxString mime = extension.empty() ? wxString() : MimeTypeOf(extension);
    type.name = MimeComment(mime);
    // Reached when the type is unknown or has no description: "xyz" becomes "XYZ file", no
    // extension "File".
    if (type.name.empty()) {
        type.name = extension.empty() ? wxString("File") : extension.Upper() + " file";
    }
    return m_types.emplace(extension, type).first->second;
}

wxString FileList::OnGetItemText(long item, long column) const {
    const ScanFileRow* file = Row(item);
    if (file == nullptr) {
        return wxString();
    }
    switch (column) {
        case kName:
            return file->name;
        case kFolder:
            return m_folder;
        case kSize:
            return gui::FormatKilobytes(file->size);
        case kType:
            return TypeOf(file->extension).name;
        case kModified: {
            if (file->mtime <= 0) {
                return wxString();
            }
            // File times count 100-nanosecond ticks, 10,000,000 to a second: 25,000,000 ticks past
            // kFileTimeOf1970 give 2 seconds. The signed cast lets times before 1970 come out
            // negative.
            const wxDateTime modified(static_cast<time_t>(
                (file->mtime - static_cast<std::int64_t>(platform::kFileTimeOf1970)) / 10000000));
            return modified.Format("%Y-%m-%d %H:%M");
        }
        default:
            return wxString();
    }
}

// The state is asked for at each call and not stored, so a changed check shows once the row is
// repainted.
int FileList::OnGetItemImage(long item) const {
    const ScanFileRow* file = Row(item);
    return file == nullptr ? -1 : m_stateOf(*file, PathOf(item));
}

int FileList::OnGetItemColumnImage(long item, long column) const {
    if (column == kName) {
        return OnGetItemImage(item);
    }
    return column == kType && Row(item) != nullptr ? IconOf(PathOf(item)) : -1;
}

int FileList::IconOf(const wxString& path) const {
    // The list's own images are the check boxes: the shell item's icon is copied beside them,
    // once.
    const int shared = ItemLookOf(path, ItemKind::File).icon;
    if (shared < 0) {
        return -1;
    }
    const auto copied = m_icons.find(shared);
    if (copied != m_icons.end()) {
        return copied->second;
    }
    wxImageList* images = GetImageList(wxIMAGE_LIST_SMALL);
    int own = -1;
    if (images != nullptr) {
        const wxSize size = images->GetSize();
        wxBitmap icon = ItemIcons()->GetBitmap(shared);
        // An image list holds bitmaps of one size, here that of the check boxes, so an icon of
        // another size is scaled first.
        if (icon.IsOk() && icon.GetSize() != size) {
            icon = wxBitmap(icon.ConvertToImage().Rescale(size.x, size.y, wxIMAGE_QUALITY_HIGH));
        }
        own = icon.IsOk() ? images->Add(icon) : -1;
    }
    // A failed copy is remembered too, as -1, so later paints do not try it again.
    return m_icons.emplace(shared, own).first->second;
}

}  // namespace brelloc::conf
