/*
 * Shows folders as a tree that is read from disk one level at a time, beside the files of the
 * selected folder. Each folder starts with a placeholder child; expanding it, or walking to a path
 * through it, swaps that for its real subfolders. Selecting a folder lists its files into m_rows,
 * which sorting then copies. Box states are asked of the owner whenever an item is added or
 * refreshed, so a click only reports the wanted state and then redraws the boxes.
 */
#include "conf/sets/set_folder_panel.h"

#include <algorithm>

#include <wx/artprov.h>
#include <wx/imaglist.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/utils.h>

#include "conf/files/check_images.h"
#include "conf/files/file_list.h"
#include "conf/files/tree_roots.h"
#include "gui/address/address.h"
#include "platform/directory.h"
#include "platform/findfile.h"
#include "platform/volumes.h"
#include "service/branding/branding.h"
#include "service/selection/default_exclusions.h"

namespace brelloc::conf {

namespace {

// Label of the child a folder gets before it is read, so that the tree offers to expand it. That
// item carries no PathData, so PathOf gives an empty path for it.
const char* const kNotListed = "...";

// Joins the two halves into one 64-bit count: high 1 and low 5 give 4294967301. The high half is
// widened before the shift, as shifting a 32-bit value by 32 is undefined.
std::int64_t FileTimeOf(const platform::FILETIME& time) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                     time.dwLowDateTime);
}

// What a folder holds directly: its files' rows, or its subfolders' names (links left out).
void ListOnDisk(const wxString& folder, std::vector<ScanFileRow>* files,
                std::vector<wxString>* folders) {
    platform::listFolder(
        folder.utf8_string(),
        [&](std::string_view utf8, const platform::WIN32_FILE_ATTRIBUTE_DATA& data) {
            const wxString name = wxString::FromUTF8(utf8.data(), utf8.size());
            // FromUTF8 gives an empty string for bytes that are not valid UTF-8, so such entries
            // are skipped. Links are skipped too: a link to a folder higher up would let the tree
            // be opened without end.
            if (name.empty() ||
                (data.dwFileAttributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                return true;
            }
            const bool isFolder = (data.dwFileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
            if (isFolder && folders != nullptr) {
                folders->push_back(name);
            } else if (!isFolder && files != nullptr) {
                ScanFileRow& row = files->emplace_back();
                row.name = name;
                row.extension = ExtensionOfName(name);
                row.size = static_cast<std::int64_t>(
                    (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
                row.mtime = FileTimeOf(data.ftLastWriteTime);
                row.ctime = FileTimeOf(data.ftCreationTime);
                row.attributes = data.dwFileAttributes;
            }
            return true;
        });
}

wxImageList* MakeFolderIcons(wxWindow* window) {
    wxSize size = wxArtProvider::GetSizeHint(wxART_LIST, window);
    if (size.x <= 0 || size.y <= 0) {
        size = window->FromDIP(wxSize(16, 16));
    }
    auto* images = new wxImageList(size.x, size.y, true, 2);
    for (const char* id : {wxART_FOLDER, wxART_FOLDER_OPEN}) {
        const wxBitmap bitmap = wxArtProvider::GetBitmap(id, wxART_LIST, size);
        // A blank stands in for a missing picture so that the indexes hold: 0 is the closed folder
        // and 1 the open one, as AddFolder uses them.
        images->Add(bitmap.IsOk() ? bitmap : wxBitmap(size));
    }
    return images;
}

}  // namespace

std::vector<ScanFileRow> FolderFilesOnDisk(const wxString& folder) {
    std::vector<ScanFileRow> files;
    ListOnDisk(folder, &files, nullptr);
    files.erase(std::remove_if(files.begin(), files.end(),
                               [&](const ScanFileRow& file) {
                                   return IsDefaultExcluded(JoinedPath(folder, file.name));
                               }),
                files.end());
    // The comparison is by character code, so "Zebra" comes before "apple".
    std::sort(files.begin(), files.end(),
              [](const ScanFileRow& a, const ScanFileRow& b) { return a.name < b.name; });
    return files;
}

class SetFolderPanel::PathData : public wxTreeItemData {
public:
    explicit PathData(const wxString& folder) : path(folder) {}
    wxString path;
    // Set once the folder has been read, even if nothing was found, so a folder is read at most
    // once while its item lives.
    bool listed = false;
};

SetFolderPanel::SetFolderPanel(wxWindow* parent, BoxOf boxOf, Clicked clicked, bool readOnly,
                               std::vector<wxString> roots)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER,
              "folderpanel"),
      m_boxOf(std::move(boxOf)),
      m_clicked(std::move(clicked)),
      m_readOnly(readOnly) {
    m_split = new wxSplitterWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                   wxSP_3D | wxSP_LIVE_UPDATE, "splitter");
    m_split->SetMinimumPaneSize(100);
    m_tree = new wxTreeCtrl(m_split, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                            wxTR_DEFAULT_STYLE | wxTR_HIDE_ROOT | wxTR_SINGLE);
    m_tree->SetName("foldertree");
    // The Assign calls hand the image lists over to the tree, which deletes them.
    m_tree->AssignStateImageList(MakeCheckImages(m_tree));
    m_tree->AssignImageList(MakeFolderIcons(m_tree));
    m_files = new FileList(m_split, [](const ScanFileRow&, const wxString&) { return -1; });
    m_split->SplitVertically(m_tree, m_files, 250);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_split, 1, wxEXPAND | wxALL, 2);
    SetSizer(sizer);

    std::vector<TreeRoot> tops;
    for (const wxString& root : roots) {
        tops.push_back({TreeRoot::kComputer, root, root, wxString()});
    }
    if (tops.empty()) {
        tops = TreeRoots(platform::readMountTable(), wxGetHomeDir(), StoredShares());
    }
    const wxTreeItemId top = m_tree->AddRoot("");
    // AddFolder calls m_boxOf for each top folder while the panel is still being constructed, so
    // the owner must have its rows ready before it creates the panel.
    for (const TreeRoot& root : tops) {
        if (!root.path.empty()) {
            AddFolder(top, root.path, root.label);
        }
    }

    // The expanding event comes before the children are shown, so the placeholder is replaced in
    // time.
    m_tree->Bind(wxEVT_TREE_ITEM_EXPANDING,
                 [this](wxTreeEvent& event) { FillChildren(event.GetItem()); });
    m_tree->Bind(wxEVT_TREE_SEL_CHANGED, [this](wxTreeEvent& event) {
        const wxString path = PathOf(event.GetItem());
        // The rows are kept here as well as shown, since SortFiles needs them later. An item
        // without a path gives an empty list.
        m_rows = std::make_shared<const std::vector<ScanFileRow>>(
            path.empty() ? std::vector<ScanFileRow>() : FolderFilesOnDisk(path));
        m_files->Show(path, m_rows);
    });
    m_files->Bind(wxEVT_LIST_COL_CLICK,
                  [this](wxListEvent& event) { SortFiles(event.GetColumn()); });
    m_files->Bind(wxEVT_LIST_ITEM_RIGHT_CLICK, [this](wxListEvent& event) {
        const wxString path = m_files->PathOf(event.GetIndex());
        if (path.empty()) {
            return;
        }
        wxMenu menu;
        menu.Append(wxID_OPEN, Branding::GetText(21612).empty() ? wxString("Show in folder")
                                                                : Branding::GetText(21612));
        // A dismissed menu gives another id than wxID_OPEN, so nothing is opened and no error is
        // logged.
        if (m_files->GetPopupMenuSelectionFromUser(menu) == wxID_OPEN && !gui::ShowInFolder(path)) {
            wxLogError("Failed to show the file in its folder: %s", path);
        }
    });
    BindBoxToggles(m_tree, [this](const wxTreeItemId& item) { ToggleItem(item); });
}

// Empty for an invalid item, the hidden root and the placeholders; callers take that to mean "not
// a folder".
wxString SetFolderPanel::PathOf(const wxTreeItemId& item) const {
    auto* data = item.IsOk() ? static_cast<PathData*>(m_tree->GetItemData(item)) : nullptr;
    return data == nullptr ? wxString() : data->path;
}

wxTreeItemId SetFolderPanel::AddFolder(const wxTreeItemId& parent, const wxString& path,
                                       const wxString& label) {
    const wxTreeItemId item = m_tree->AppendItem(parent, label, 0, -1, new PathData(path));
    m_tree->SetItemImage(item, 1, wxTreeItemIcon_Expanded);
    m_tree->AppendItem(item, kNotListed);
    const int box = m_boxOf(path);
    // The disabled pictures lie kDisabledCheck places after the normal ones.
    m_tree->SetItemState(item, m_readOnly ? box + kDisabledCheck : box);
    return item;
}

// Does nothing for the hidden root, which has no PathData, or for a folder already read. Walk
// relies on both, as it calls this at each level.
void SetFolderPanel::FillChildren(const wxTreeItemId& item) {
    auto* data = static_cast<PathData*>(m_tree->GetItemData(item));
    if (data == nullptr || data->listed) {
        return;
    }
    data->listed = true;
    m_tree->DeleteChildren(item);
    std::vector<wxString> names;
    ListOnDisk(data->path, nullptr, &names);
    std::sort(names.begin(), names.end());
    // A folder the default exclusions take out whole is never backed up: not offered.
    BackupFilesystem* excluded = GetDefaultExclusionFilesystem();
    for (const wxString& name : names) {
        const wxString path = JoinedPath(data->path, name);
        const std::uint32_t flags = excluded->GetFlags(path);
        // Left out are folders whose flags hold kSelMarked, or are exactly kSelRecursive with
        // kSelPartial. kSelRecursive alone, or no flags, keeps the folder in the tree.
        if ((flags & kSelMarked) == 0 && flags != (kSelRecursive | kSelPartial)) {
            AddFolder(item, path, name);
        }
    }
    excluded->Release();
    // With the placeholder gone and nothing added, the expander is taken away.
    if (!m_tree->ItemHasChildren(item) || m_tree->GetChildrenCount(item, false) == 0) {
        m_tree->SetItemHasChildren(item, false);
    }
}

// Goes down one level per turn until a child's path equals `path`, or no child holds it. Without
// `open`, the walk ends at the first unread folder, whose only child is the placeholder.
wxTreeItemId SetFolderPanel::Walk(const wxString& path, bool open) {
    wxTreeItemIdValue cookie;
    wxTreeItemId item = m_tree->GetRootItem();
    for (;;) {
        if (open) {
            FillChildren(item);
        }
        // The child that is `path`, or the deepest one that holds it.
        wxTreeItemId next;
        std::size_t nearest = 0;
        for (wxTreeItemId child = m_tree->GetFirstChild(item, cookie); child.IsOk();
             child = m_tree->GetNextChild(item, cookie)) {
            const wxString folder = PathOf(child);
            if (folder == path) {
                return child;
            }
            // The slash keeps "/home/ann" from matching "/home/annex". The longest prefix wins
            // because top folders can nest: for "/home/ann/docs", the tops "/" and "/home" give
            // lengths 1 and 6, so the walk enters "/home". A placeholder's empty path would make
            // the prefix "/", hence the check for an empty folder.
            const wxString prefix = folder.EndsWith("/") ? folder : folder + "/";
            if (!folder.empty() && path.StartsWith(prefix) && prefix.length() > nearest) {
                next = child;
                nearest = prefix.length();
            }
        }
        if (!next.IsOk()) {
            return wxTreeItemId();
        }
        if (open) {
            m_tree->Expand(next);
        }
        item = next;
    }
}

wxTreeItemId SetFolderPanel::FindItem(const wxString& path) {
    return Walk(path, false);
}

bool SetFolderPanel::ShowFolder(const wxString& path) {
    const wxTreeItemId item = Walk(path, true);
    if (!item.IsOk()) {
        return false;
    }
    // Selecting raises the selection event, whose handler fills the file list.
    m_tree->SelectItem(item);
    m_tree->EnsureVisible(item);
    return true;
}

void SetFolderPanel::SortFiles(int column) {
    const int code = m_files->SortCode(column);
    if (code < 0 || !m_rows) {
        return;
    }
    // Sorts a copy, as the shared rows are const; m_rows keeps its name order, and each sort
    // starts from it.
    auto rows = std::make_shared<std::vector<ScanFileRow>>(*m_rows);
    SortFileRows(*rows, code);
    m_files->MarkSorted(column);
    m_files->Show(m_files->Folder(), rows, true);
}

void SetFolderPanel::ToggleItem(const wxTreeItemId& item) {
    const wxString path = PathOf(item);
    if (path.empty() || m_readOnly) {
        return;
    }
    // A box that is partly or not checked asks to be checked; only a fully checked one asks to be
    // cleared. All boxes are then redrawn, since one folder's change can alter those above and
    // below it.
    m_clicked(path, m_boxOf(path) != kChecked);
    RefreshBoxes();
}

void SetFolderPanel::RefreshBoxes() {
    RefreshBoxes(m_tree->GetRootItem());
}

void SetFolderPanel::RefreshBoxes(const wxTreeItemId& item) {
    const wxString path = PathOf(item);
    if (!path.empty()) {
        const int box = m_boxOf(path);
        m_tree->SetItemState(item, m_readOnly ? box + kDisabledCheck : box);
    }
    // The cookie is local to each call, so the recursion does not disturb the parent's place among
    // its children.
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = m_tree->GetFirstChild(item, cookie); child.IsOk();
         child = m_tree->GetNextChild(item, cookie)) {
        RefreshBoxes(child);
    }
}

}  // namespace brelloc::conf
