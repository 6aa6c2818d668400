#include "conf/files/files_panel.h"

#include <wx/artprov.h>
#include <wx/filefn.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "conf/files/check_images.h"
#include "conf/files/size_text.h"
#include "conf/files/tree_roots.h"
#include "conf/startup/elevation.h"
#include "gui/widgets/alert_box.h"
#include "platform/findfile.h"
#include "platform/volumes.h"
#include "service/branding/branding.h"
#include "service/selection/default_exclusions.h"
#include "service/settings/optionssettings.h"

namespace brelloc::conf {

class FilesPanel::PathData : public wxTreeItemData {
public:
    explicit PathData(wxString path) : path(std::move(path)) {}
    wxString path;
    bool listed = false;
};

namespace {

// The "nothing listed yet" child that gives a folder its expander.
const char* const kPlaceholder = "...";

// The tree's icons, from the desktop's theme.
enum TreeIcon {
    kFolderIcon,
    kOpenFolderIcon,
    kDiskIcon,
    kRemovableIcon,
    kOpticalIcon,
    kHomeIcon,
    kShareIcon
};

wxImageList* MakeTreeIcons(wxWindow* window) {
    wxSize size = wxArtProvider::GetSizeHint(wxART_LIST, window);
    if (size.x <= 0 || size.y <= 0) {
        size = window->FromDIP(wxSize(16, 16));  // the theme gives no size for lists
    }
    const std::pair<const char*, wxArtID> icons[] = {
        {"folder", wxART_FOLDER},           {"folder-open", wxART_FOLDER_OPEN},
        {"drive-harddisk", wxART_HARDDISK}, {"drive-removable-media", wxART_REMOVABLE},
        {"media-optical", wxART_CDROM},     {"user-home", wxART_GO_HOME},
        {"folder-remote", wxART_FOLDER},
    };
    auto* images = new wxImageList(size.x, size.y, true, static_cast<int>(std::size(icons)));
    for (const auto& [name, fallback] : icons) {
        wxBitmap bitmap = wxArtProvider::GetBitmap(name, wxART_LIST, size);
        if (!bitmap.IsOk()) {
            bitmap = wxArtProvider::GetBitmap(fallback, wxART_LIST, size);
        }
        if (bitmap.IsOk() && bitmap.GetSize() != size) {
            bitmap =
                wxBitmap(bitmap.ConvertToImage().Rescale(size.x, size.y, wxIMAGE_QUALITY_HIGH));
        }
        images->Add(bitmap.IsOk() ? bitmap : wxBitmap(size));
    }
    return images;
}

int RootIcon(TreeRoot::Kind kind) {
    switch (kind) {
        case TreeRoot::kHome:
            return kHomeIcon;
        case TreeRoot::kComputer:
        case TreeRoot::kFixedDrive:
            return kDiskIcon;
        case TreeRoot::kExternalDrive:
            return kRemovableIcon;
        case TreeRoot::kNetworkShare:
            return kShareIcon;
    }
    return kFolderIcon;
}

// Space and Return toggle the box of the item chosen.
bool IsToggleKey(int code) {
    return code == WXK_SPACE || code == WXK_RETURN || code == WXK_NUMPAD_ENTER;
}

const char* const kForcedText = "An administrator has fixed what is backed up here.";
const char* const kReadOnlyText =
    "Only an administrator can change what is backed up: the selection is shown as it is.";

}  // namespace

FilesPanel::FilesPanel(wxWindow* parent, SelectionSession& session, std::vector<wxString> roots)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "files"),
      m_session(session) {
    SetBackgroundColour(*wxWHITE);
    std::vector<TreeRoot> tops;
    for (const wxString& root : roots) {
        tops.push_back({TreeRoot::kComputer, root, root});
    }
    if (tops.empty()) {
        tops = TreeRoots(platform::readMountTable(), wxGetHomeDir(), StoredShares());
    }
    m_tree = new wxTreeCtrl(this, wxID_ANY, wxDefaultPosition, wxSize(280, -1),
                            wxTR_DEFAULT_STYLE | wxTR_HIDE_ROOT | wxTR_SINGLE);
    m_tree->SetName("foldertree");
    m_tree->AssignStateImageList(MakeCheckImages(m_tree));
    m_tree->AssignImageList(MakeTreeIcons(m_tree));
    const wxTreeItemId top = m_tree->AddRoot("");
    wxTreeItemId shares;
    for (const TreeRoot& root : tops) {
        wxTreeItemId parent = top;
        if (root.kind == TreeRoot::kNetworkShare) {
            if (!shares.IsOk()) {
                shares = m_tree->AppendItem(top, "Network shares", kShareIcon);
            }
            parent = shares;
        }
        if (root.path.empty()) {
            m_tree->AppendItem(parent, root.label, kShareIcon);
        } else {
            const wxTreeItemId item = AddFolder(parent, root.path, root.label);
            m_tree->SetItemImage(item, RootIcon(root.kind), wxTreeItemIcon_Normal);
            m_tree->SetItemImage(item, RootIcon(root.kind), wxTreeItemIcon_Expanded);
            if (root.kind == TreeRoot::kComputer && root.path == "/") {
                m_computer = item;
            }
        }
    }
    if (shares.IsOk()) {
        m_tree->Expand(shares);
    }
    m_list = new FileList(this, [this](const ScanFileRow& file, const wxString& path) {
        return FileStateOf(file, path);
    });
    m_totals = new wxStaticText(this, wxID_ANY, wxEmptyString);
    m_totals->SetLabel(TotalsText());
    m_message = new wxStaticText(this, wxID_ANY, wxEmptyString);
    m_message->SetName("filesmessage");
    // "forcefs": the machine's option; a user's own layer cannot lift it.
    m_forced = OptionsSettings::Section() != nullptr &&
               OptionsSettings::Section()->GetBool("forcefs", false);
    m_unelevated = IsProcessUnelevated();

    auto* panes = new wxBoxSizer(wxHORIZONTAL);
    panes->Add(m_tree, 0, wxEXPAND | wxRIGHT, 6);
    panes->Add(m_list, 1, wxEXPAND);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(new wxStaticText(this, wxID_ANY, "Check the folders and files to back up."), 0,
               wxALL, 8);
    sizer->Add(panes, 1, wxEXPAND | wxLEFT | wxRIGHT, 8);
    sizer->Add(m_totals, 0, wxLEFT | wxRIGHT | wxTOP, 8);
    sizer->Add(m_message, 0, wxALL, 8);
    SetSizer(sizer);

    m_tree->Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent& event) {
        int flags = 0;
        const wxTreeItemId item = m_tree->HitTest(event.GetPosition(), flags);
        if (item.IsOk() && (flags & wxTREE_HITTEST_ONITEMSTATEICON) != 0) {
            ToggleItem(item);
            return;
        }
        event.Skip();
    });
    m_tree->Bind(wxEVT_TREE_KEY_DOWN, [this](wxTreeEvent& event) {
        if (IsToggleKey(event.GetKeyCode()) && m_tree->GetSelection().IsOk()) {
            ToggleItem(m_tree->GetSelection());
            return;
        }
        event.Skip();
    });
    m_tree->Bind(wxEVT_TREE_ITEM_EXPANDING, [this](wxTreeEvent& event) {
        auto* data = static_cast<PathData*>(m_tree->GetItemData(event.GetItem()));
        if (data != nullptr && !data->listed) {
            m_session.Schedule(ScanRequest(data->path, false));
        }
    });
    m_tree->Bind(wxEVT_TREE_SEL_CHANGED, [this](wxTreeEvent& event) {
        const wxString path = PathOf(event.GetItem());
        if (!path.empty()) {
            m_session.Schedule(ScanRequest(path, false));
        }
    });
    m_list->Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent& event) {
        int flags = 0;
        const long row = m_list->HitTest(event.GetPosition(), flags);
        if (row >= 0 && (flags & wxLIST_HITTEST_ONITEMICON) != 0) {
            ToggleFile(row);
            return;
        }
        event.Skip();
    });
    m_list->Bind(wxEVT_LIST_KEY_DOWN, [this](wxListEvent& event) {
        if (IsToggleKey(event.GetKeyCode()) && event.GetIndex() >= 0) {
            ToggleFile(event.GetIndex());
        }
    });
    m_list->Bind(wxEVT_LIST_COL_CLICK, [this](wxListEvent& event) { SortBy(event.GetColumn()); });
    m_listener = m_session.Listen([this](const SelectionResult& result) { OnResult(result); });
    if (!m_session.Loaded()) {
        Tell("Reading the selection...");
    }
}

FilesPanel::~FilesPanel() {
    m_session.Unlisten(m_listener);
}

wxString FilesPanel::TotalsText() const {
    const SelectionTotals totals = m_session.Totals();
    return wxString::Format("Selected: %s files, %s", CountText(totals.files),
                            SizeText(totals.bytes));
}

wxString FilesPanel::PathOf(const wxTreeItemId& item) const {
    auto* data = item.IsOk() ? static_cast<PathData*>(m_tree->GetItemData(item)) : nullptr;
    return data == nullptr ? wxString() : data->path;
}

wxTreeItemId FilesPanel::AddFolder(const wxTreeItemId& parent, const wxString& path,
                                   const wxString& label) {
    const wxTreeItemId item =
        m_tree->AppendItem(parent, label, kFolderIcon, -1, new PathData(path));
    m_tree->SetItemImage(item, kOpenFolderIcon, wxTreeItemIcon_Expanded);
    m_tree->AppendItem(item, kPlaceholder);
    m_tree->SetItemState(item, StateOf(path));
    return item;
}

bool FilesPanel::CanChange() const {
    return m_session.Loaded() && m_session.Writable() && !m_forced && !m_unelevated;
}

int FilesPanel::FileBox(long row) const {
    const ScanFileRow* file = m_list->Row(row);
    return file == nullptr ? -1 : FileStateOf(*file, m_list->PathOf(row));
}

wxString FilesPanel::Message() const {
    return m_message->GetLabel();
}

void FilesPanel::Tell(const wxString& message) {
    if (m_message->GetLabel() != message) {
        m_message->SetLabel(message);
        Layout();
    }
}

bool FilesPanel::Refused() {
    if (!m_session.Loaded()) {
        Tell("The selection is still being read: check boxes work once it is shown.");
    } else if (m_forced) {
        Tell(kForcedText);
    } else if (!m_session.Writable() || m_unelevated) {
        Tell(kReadOnlyText);
    }
    return !CanChange();
}

int FilesPanel::Look(int image) const {
    return CanChange() ? image : image + kDisabledCheck;
}

std::optional<bool> FilesPanel::Pending(const wxString& path) const {
    std::optional<bool> state;
    std::size_t depth = 0;
    for (const auto& [clicked, checked] : m_pending) {
        if (IsPathAtOrBelow(path.ToStdWstring(), clicked.ToStdWstring()) &&
            (!state || clicked.length() >= depth)) {
            state = checked;
            depth = clicked.length();
        }
    }
    return state;
}

int FilesPanel::StateOf(const wxString& path) const {
    if (const std::optional<bool> pending = Pending(path)) {
        return Look(*pending ? kChecked : kUnchecked);
    }
    BoxState state = TreeBoxState(m_session.Checks(), path);
    if (const FolderStates* folders = m_session.Folders()) {
        const auto known = folders->find(path);
        if (known != folders->end()) {
            state = known->second;
        }
    }
    switch (state) {
        case BoxState::Checked:
            return Look(kChecked);
        case BoxState::Partly:
            return Look(kPartlyChecked);
        default:
            return Look(kUnchecked);
    }
}

int FilesPanel::FileStateOf(const ScanFileRow& file, const wxString& path) const {
    if (const std::optional<bool> pending = Pending(path)) {
        return Look(*pending ? kChecked : kUnchecked);
    }
    return Look(file.selected != 0 ? kChecked : kUnchecked);
}

void FilesPanel::RefreshStates(const wxTreeItemId& item) {
    const wxString path = PathOf(item);
    if (!path.empty()) {
        m_tree->SetItemState(item, StateOf(path));
    }
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = m_tree->GetFirstChild(item, cookie); child.IsOk();
         child = m_tree->GetNextChild(item, cookie)) {
        RefreshStates(child);
    }
}

wxTreeItemId FilesPanel::FindItem(const wxString& path) const {
    wxTreeItemId item = m_tree->GetRootItem();
    while (item.IsOk()) {
        wxTreeItemIdValue cookie;
        wxTreeItemId next;
        for (wxTreeItemId child = m_tree->GetFirstChild(item, cookie); child.IsOk();
             child = m_tree->GetNextChild(item, cookie)) {
            const wxString childPath = PathOf(child);
            if (childPath == path) {
                return child;
            }
            // The deepest top folder that holds the path leads on ("/" holds everything).
            if (!childPath.empty() &&
                IsPathAtOrBelow(path.ToStdWstring(), childPath.ToStdWstring()) &&
                (!next.IsOk() || PathOf(next).length() < childPath.length())) {
                next = child;
            }
        }
        item = next;
    }
    return wxTreeItemId();
}

void FilesPanel::ShowFolder(const wxString& path) {
    const wxTreeItemId item = FindItem(path);
    if (item.IsOk()) {
        m_pendingShow.clear();
        m_tree->SelectItem(item);
        m_tree->EnsureVisible(item);
        return;
    }
    // Open the deepest folder shown on the way; the rest follows as the listings come back.
    m_pendingShow = path;
    wxString above = path;
    while (above.length() > 1) {
        above = above.BeforeLast('/');
        if (above.empty()) {
            above = "/";
        }
        const wxTreeItemId shown = FindItem(above);
        if (shown.IsOk()) {
            if (m_tree->IsExpanded(shown)) {
                m_session.Schedule(ScanRequest(above, false));
            } else {
                m_tree->Expand(shown);
            }
            return;
        }
    }
}

void FilesPanel::Toggle(const wxString& path, bool checked) {
    m_pending[path] = checked;
    RefreshStates(m_tree->GetRootItem());
    m_list->Refresh();
    // Its files are counted whole only once they are in the scan cache.
    if (checked) {
        m_session.Schedule(ScanRequest(path, true));
    }
    m_session.Schedule(FolderCheckedRequest(path, checked));
}

void FilesPanel::ToggleItem(const wxTreeItemId& item) {
    const wxString path = PathOf(item);
    if (path.empty()) {
        return;
    }
    if (Refused()) {
        return;
    }
    Tell(wxString());
    const bool checked = StateOf(path) != kChecked;
    if (checked && item == m_computer) {
        const wxString title = Branding::GetText(1311);
        const wxString question = Branding::GetText(1312);
        if (gui::Ask(this, title.empty() ? wxString("Whole computer") : title,
                     question.empty() ? wxString("Back up every file of this computer, the "
                                                 "system's and every user's?")
                                      : question,
                     gui::AlertBox::Icon::Warning) != wxID_YES) {
            return;
        }
    }
    Toggle(path, checked);
}

void FilesPanel::ToggleFile(long row) {
    const ScanFileRow* file = m_list->Row(row);
    if (file == nullptr) {
        return;
    }
    if (Refused()) {
        return;
    }
    const wxString path = m_list->PathOf(row);
    const bool checked = FileStateOf(*file, path) != kChecked;
    if (checked && file->excluded > 0) {
        Tell(file->name + " is left out by an exclusion set.");
        return;
    }
    if (checked && file->fileType != 0) {
        Tell(file->name + " is left out by the default exclusions.");
        return;
    }
    Tell(wxString());
    Toggle(path, checked);
}

void FilesPanel::FillChildren(const wxTreeItemId& item, const std::vector<wxString>& names) {
    auto* data = static_cast<PathData*>(m_tree->GetItemData(item));
    if (data == nullptr || data->listed) {
        return;
    }
    data->listed = true;
    m_tree->DeleteChildren(item);
    // A folder the default exclusions take out whole is never backed up: not offered.
    BackupFilesystem* excluded = GetDefaultExclusionFilesystem();
    bool any = false;
    for (const wxString& name : names) {
        const wxString path = JoinedPath(data->path, name);
        const std::uint32_t flags = excluded->GetFlags(path);
        if ((flags & kSelMarked) == 0 && flags != (kSelRecursive | kSelPartial)) {
            AddFolder(item, path, name);
            any = true;
        }
    }
    excluded->Release();
    if (!any) {
        m_tree->SetItemHasChildren(item, false);
    } else if (!m_tree->IsExpanded(item)) {
        m_tree->Expand(item);
    }
}

bool FilesPanel::SortBy(int column) {
    const int code = m_list->SortCode(column);
    if (m_sorting || code < 0) {
        return false;
    }
    m_sorting = true;
    m_session.Schedule(SortRequest(m_list->Folder(), column, (code & 1) != 0));
    m_list->MarkSorted(column);
    return true;
}

void FilesPanel::OnResult(const SelectionResult& result) {
    m_totals->SetLabel(TotalsText());
    const wxString shown = PathOf(m_tree->GetSelection());
    if (result.folderStates) {
        RefreshStates(m_tree->GetRootItem());
        m_list->Refresh();
    }
    switch (result.kind) {
        case RequestKind::InitializeModel:
            Tell(m_forced                                ? wxString(kForcedText)
                 : m_session.Writable() && !m_unelevated ? wxString()
                                                         : wxString(kReadOnlyText));
            RefreshStates(m_tree->GetRootItem());
            m_list->Refresh();
            return;
        case RequestKind::ToggleTreeNode:
            m_pending.erase(result.folder);
            switch (result.outcome) {
                case ToggleOutcome::LeftOut:
                    Tell(result.folder.AfterLast('/') +
                         " is left out by an exclusion set or the default exclusions.");
                    break;
                case ToggleOutcome::Locked:
                    Tell(
                        "An administrator locked a backup set that holds files here: they stay "
                        "backed up.");
                    break;
                case ToggleOutcome::Failed:
                    Tell("The change could not be made.");
                    break;
                case ToggleOutcome::Done:
                    break;
            }
            RefreshStates(m_tree->GetRootItem());
            m_list->Refresh();
            return;
        case RequestKind::RefreshFileList:
            if (result.files && result.folder == (result.keepOrder ? m_list->Folder() : shown)) {
                m_list->Show(result.folder, result.files, result.keepOrder);
            }
            return;
        case RequestKind::SortFileList:
            m_sorting = false;
            if (result.files && result.folder == m_list->Folder()) {
                m_list->Show(result.folder, result.files, true);
            }
            return;
        case RequestKind::ScanFolders:
            break;
        default:
            return;
    }
    const wxTreeItemId item = FindItem(result.folder);
    if (!result.scan.ok && !result.scan.stopped && item.IsOk()) {
        // A folder that cannot be listed has nothing to open.
        if (auto* data = static_cast<PathData*>(m_tree->GetItemData(item))) {
            data->listed = true;
        }
        m_tree->DeleteChildren(item);
        m_tree->SetItemHasChildren(item, false);
        return;
    }
    if (result.scan.files + result.scan.folders == 0 || result.scan.folders > 1) {
        return;
    }
    if (item.IsOk()) {
        FillChildren(item, result.scan.subfolders);
        RefreshStates(item);
    }
    if (result.files && result.folder == shown) {
        m_list->Show(result.folder, result.files);
    }
    if (!m_pendingShow.empty()) {
        ShowFolder(m_pendingShow);
    }
}

}  // namespace brelloc::conf
