#include "conf/files/files_panel.h"

#include <wx/filefn.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "conf/files/check_images.h"
#include "conf/files/size_text.h"
#include "conf/files/tree_roots.h"
#include "platform/findfile.h"
#include "platform/volumes.h"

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
    const wxTreeItemId top = m_tree->AddRoot("");
    wxTreeItemId shares;
    for (const TreeRoot& root : tops) {
        wxTreeItemId parent = top;
        if (root.kind == TreeRoot::kNetworkShare) {
            if (!shares.IsOk()) {
                shares = m_tree->AppendItem(top, "Network shares");
            }
            parent = shares;
        }
        if (root.path.empty()) {
            m_tree->AppendItem(parent, root.label);
        } else {
            AddFolder(parent, root.path, root.label);
        }
    }
    if (shares.IsOk()) {
        m_tree->Expand(shares);
    }
    m_list = new FileList(this, [this](const wxString& path) { return StateOf(path); });
    m_totals = new wxStaticText(this, wxID_ANY, wxEmptyString);
    m_totals->SetLabel(TotalsText());

    auto* panes = new wxBoxSizer(wxHORIZONTAL);
    panes->Add(m_tree, 0, wxEXPAND | wxRIGHT, 6);
    panes->Add(m_list, 1, wxEXPAND);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(new wxStaticText(this, wxID_ANY, "Check the folders and files to back up."), 0,
               wxALL, 8);
    sizer->Add(panes, 1, wxEXPAND | wxLEFT | wxRIGHT, 8);
    sizer->Add(m_totals, 0, wxALL, 8);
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
        if (event.GetKeyCode() == WXK_SPACE && m_tree->GetSelection().IsOk()) {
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
        if (event.GetKeyCode() == WXK_SPACE && event.GetIndex() >= 0) {
            ToggleFile(event.GetIndex());
        }
    });
    m_list->Bind(wxEVT_LIST_COL_CLICK, [this](wxListEvent& event) { SortBy(event.GetColumn()); });
    m_listener = m_session.Listen([this](const SelectionResult& result) { OnResult(result); });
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
    const wxTreeItemId item = m_tree->AppendItem(parent, label, -1, -1, new PathData(path));
    m_tree->AppendItem(item, kPlaceholder);
    m_tree->SetItemState(item, StateOf(path));
    return item;
}

int FilesPanel::StateOf(const wxString& path) const {
    const std::uint32_t flags = m_session.Checks().GetFlags(path);
    if ((flags & kSelMarked) != 0 || flags == (kSelRecursive | kSelPartial)) {
        return kChecked;
    }
    return (flags & kSelPartial) != 0 ? kPartlyChecked : kUnchecked;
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

void FilesPanel::ToggleItem(const wxTreeItemId& item) {
    const wxString path = PathOf(item);
    if (path.empty()) {
        return;
    }
    const bool checked = StateOf(path) != kChecked;
    m_session.Checks().SetFlags(path, checked ? (kSelMarked | kSelRecursive) : 0);
    RefreshStates(m_tree->GetRootItem());
    m_list->Refresh();
    // Its files are counted whole only once they are in the scan cache.
    if (checked) {
        m_session.Schedule(ScanRequest(path, true));
    }
    m_session.Schedule(FolderCheckedRequest(path, checked));
}

void FilesPanel::ToggleFile(long row) {
    const wxString path = m_list->PathOf(row);
    if (path.empty()) {
        return;
    }
    const bool checked = StateOf(path) != kChecked;
    m_session.Checks().SetFlags(path, checked ? (kSelMarked | kSelRecursive) : 0);
    m_list->RefreshItem(row);
    RefreshStates(m_tree->GetRootItem());
    m_session.Schedule(FolderCheckedRequest(path, checked));
}

void FilesPanel::FillChildren(const wxTreeItemId& item, const std::vector<wxString>& names) {
    auto* data = static_cast<PathData*>(m_tree->GetItemData(item));
    if (data == nullptr || data->listed) {
        return;
    }
    data->listed = true;
    m_tree->DeleteChildren(item);
    for (const wxString& name : names) {
        AddFolder(item, JoinedPath(data->path, name), name);
    }
    if (names.empty()) {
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
    switch (result.kind) {
        case RequestKind::InitializeModel:
            RefreshStates(m_tree->GetRootItem());
            m_list->Refresh();
            return;
        case RequestKind::RefreshFileList:
            if (result.files && result.folder == shown) {
                m_list->Show(result.folder, result.files);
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
    if (result.scan.files + result.scan.folders == 0 || result.scan.folders > 1) {
        return;
    }
    const wxTreeItemId item = FindItem(result.folder);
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
