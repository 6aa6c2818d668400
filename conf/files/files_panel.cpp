/*
 * Shows the folders and files of the machine with check boxes and turns clicks on them into
 * changes of what is backed up. Folder and file clicks, listings and sorts are scheduled as
 * requests on the shared SelectionSession, whose answers come back to OnResult, which updates
 * tree, list, totals and message. Until a click is answered, m_pending holds the clicked state and
 * is laid over what the session reports, so boxes change at once. The tree is filled one folder at
 * a time, as listings arrive for items that are opened or selected. Network shares take another
 * way: they are stored or forgotten through m_send, and their part of the tree is then built anew.
 */
#include "conf/files/files_panel.h"

#include <algorithm>
#include <functional>

#include <wx/filefn.h>
#include <wx/hyperlink.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "conf/controls/wrap_label.h"
#include "conf/files/brand_text.h"
#include "conf/files/check_images.h"
#include "conf/files/folder_looks.h"
#include "conf/files/size_text.h"
#include "conf/files/tree_roots.h"
#include "conf/options/option_conversions.h"
#include "conf/options/pipe_listener.h"
#include "conf/options/share_check_dialog.h"
#include "conf/shellitems/item_look.h"
#include "conf/startup/elevation.h"
#include "gui/address/address.h"
#include "gui/widgets/alert_box.h"
#include "platform/findfile.h"
#include "platform/volumes.h"
#include "service/branding/branding.h"
#include "service/pipe/credential_messages.h"
#include "service/pipe/pipe_message.h"
#include "service/selection/default_exclusions.h"
#include "service/settings/cachesettings.h"
#include "service/settings/optionssettings.h"
#include "service/settings/storedshares.h"

namespace brelloc::conf {

// Tells the kinds of tree items apart by which fields are filled: a path for a folder, only a
// share for one not mounted, only a drive for one not attached. The hidden root, the "Network
// shares" heading and the placeholders carry no data at all, so GetItemData can give null. The
// tree owns the object and deletes it with its item.
class FilesPanel::PathData : public wxTreeItemData {
public:
    explicit PathData(wxString path, wxString share = wxString())
        : path(std::move(path)), share(std::move(share)) {}
    wxString path;   // empty: a share not mounted here
    wxString share;  // a share the service keeps a logon for, as stored
    wxString drive;  // an external drive not attached now: its identity
    // True once the children are the real ones or the listing has failed. While it is false,
    // opening the item asks the session for a scan.
    bool listed = false;
};

namespace {

// The "nothing listed yet" child that gives a folder its expander.
const char* const kPlaceholder = "...";

// The tree's icons are the shell items' (ItemLookOf); these two stand for what is not a folder
// on disk here.
int ShareIcon() {
    return ThemeIcon({"folder-remote", "folder"});
}

int RemovableIcon() {
    return ThemeIcon({"drive-removable-media", "drive-harddisk"});
}

// `menu` at the pointer over `window`; the command chosen goes to `run`.
void PopUp(wxWindow* window, std::unique_ptr<wxMenu> menu, const std::function<void(int)>& run) {
    if (menu) {
        menu->Bind(wxEVT_MENU, [&run](wxCommandEvent& chosen) { run(chosen.GetId()); });
        window->PopupMenu(menu.get());
    }
}

// The tab's questions and messages, wrapped to 250 pixels as its boxes show them.
int AskWrapped(wxWindow* parent, const wxString& title, const wxString& message,
               gui::AlertBox::Icon icon,
               gui::AlertBox::Buttons buttons = gui::AlertBox::Buttons::YesNo) {
    return gui::Ask(parent, title, WrapTextToWidth(parent, message, parent->FromDIP(250)), icon,
                    buttons);
}

const char* const kForcedText = "An administrator has fixed what is backed up here.";
const char* const kReadOnlyText =
    "Only an administrator can change what is backed up: the selection is shown as it is.";

}  // namespace

// Given `roots` take the place of the usual tops and also rule out the share link. With an empty
// vector, the tops come from the mount table, the home directory and the stored shares.
FilesPanel::FilesPanel(wxWindow* parent, SelectionSession& session, std::vector<wxString> roots,
                       PipeSender send)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "files"),
      m_session(session),
      m_send(std::move(send)) {
    SetBackgroundColour(*wxWHITE);
    std::vector<TreeRoot> tops;
    for (const wxString& root : roots) {
        tops.push_back({TreeRoot::kComputer, root, root, wxString()});
    }
    if (tops.empty()) {
        tops = TreeRoots(platform::readMountTable(), wxGetHomeDir(), StoredShares());
    }
    // The tree and, where shares are offered, the link that adds one below it.
    auto* left = new wxPanel(this, wxID_ANY);
    left->SetBackgroundColour(*wxWHITE);
    m_tree = new wxTreeCtrl(left, wxID_ANY, wxDefaultPosition, wxSize(280, -1),
                            wxTR_DEFAULT_STYLE | wxTR_HIDE_ROOT | wxTR_SINGLE);
    m_tree->SetName("foldertree");
    // The Assign call hands the list of box images to the tree, which deletes it. The Set call on
    // the next line does not, because the icon list is shared with other users, such as the bitmap
    // beside the share link.
    m_tree->AssignStateImageList(MakeCheckImages(m_tree));
    m_tree->SetImageList(ItemIcons());
    m_tree->AddRoot("");
    AddRoots(tops);
    auto* leftSizer = new wxBoxSizer(wxVERTICAL);
    // This decides the layout for the life of the panel: without the link m_shareLink stays null,
    // the tree stretches with the window, and FitTreeHeight does nothing.
    const bool shareLink = roots.empty() && SharesOffered();
    // With the link, the tree is as high as its folders (FitTreeHeight) and the link follows.
    leftSizer->Add(m_tree, shareLink ? 0 : 1, wxEXPAND);
    if (shareLink) {
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        const wxSize size = ItemIcons()->GetSize();
        row->Add(new wxStaticBitmap(left, wxID_ANY, ItemIcons()->GetBitmap(ShareIcon()),
                                    wxDefaultPosition, size),
                 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 4);
        m_shareLink = new wxHyperlinkCtrl(left, wxID_ANY, BrandText(21402, "Add a network share"),
                                          wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                          wxHL_ALIGN_LEFT | wxNO_BORDER, "sharelink");
        // Not an address: the share dialog.
        m_shareLink->Bind(wxEVT_HYPERLINK, [this](wxHyperlinkEvent&) { AddShare(wxString()); });
        row->Add(m_shareLink, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 6);
        leftSizer->Add(row, 0, wxTOP | wxBOTTOM, 14);
        leftSizer->AddStretchSpacer();
        // The room left for the tree depends on the height of this panel, so each resize fits it
        // again. Skip lets the sizer do its own layout as well.
        left->Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
            event.Skip();
            FitTreeHeight();
        });
        // The refit is put off until the tree is done with its event, since it counts and measures
        // the tree's rows and may resize the tree.
        const auto refit = [this](wxTreeEvent& event) {
            event.Skip();
            CallAfter([this] { FitTreeHeight(); });
        };
        m_tree->Bind(wxEVT_TREE_ITEM_EXPANDED, refit);
        m_tree->Bind(wxEVT_TREE_ITEM_COLLAPSED, refit);
    }
    left->SetSizer(leftSizer);
    // The list gets its box states from this callback, so a click still waiting for its answer
    // shows there too, including a click on a folder above the file.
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
    m_tips = OptionsSettings::GetTooltips();

    auto* panes = new wxBoxSizer(wxHORIZONTAL);
    panes->Add(left, 0, wxEXPAND | wxRIGHT, 6);
    panes->Add(m_list, 1, wxEXPAND);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(new wxStaticText(this, wxID_ANY, "Check the folders and files to back up."), 0,
               wxALL, 8);
    sizer->Add(panes, 1, wxEXPAND | wxLEFT | wxRIGHT, 8);
    sizer->Add(m_totals, 0, wxLEFT | wxRIGHT | wxTOP, 8);
    sizer->Add(m_message, 0, wxALL, 8);
    SetSizer(sizer);

    BindBoxToggles(m_tree, [this](const wxTreeItemId& item) { ToggleItem(item); });
    m_tree->Bind(wxEVT_TREE_ITEM_EXPANDING, [this](wxTreeEvent& event) {
        auto* data = static_cast<PathData*>(m_tree->GetItemData(event.GetItem()));
        // The item opens on its placeholder at once, and the listing replaces that when it
        // arrives. Items without data, such as the shares heading, ask for nothing.
        if (data != nullptr && !data->listed) {
            m_session.Schedule(ScanRequest(data->path, false));
        }
    });
    m_tree->Bind(wxEVT_TREE_SEL_CHANGED, [this](wxTreeEvent& event) {
        const wxString path = PathOf(event.GetItem());
        // Selecting a folder makes the same request as opening it, and the answer brings both its
        // files and its subfolders. The place of a drive that is not attached is not scanned:
        // whatever lies there now is not the drive's content.
        if (!path.empty() && DriveTakenAt(path) == nullptr) {
            m_session.Schedule(ScanRequest(path, false));
        } else if (m_list->Row(0) != nullptr) {
            m_list->Show(wxString(), FileRows());  // nothing here to list
        }
    });
    m_tree->Bind(wxEVT_MOTION, [this](wxMouseEvent& event) {
        event.Skip();
        ShowTipAt(event.GetPosition());
    });
    // The tree asks too when the pointer reaches another item, after the move above: the same
    // answer, or its own would replace it.
    m_tree->Bind(wxEVT_TREE_ITEM_GETTOOLTIP, [this](wxTreeEvent& event) {
        event.SetToolTip(event.GetItem() == m_tipItem ? NodeTooltip(m_tipItem) : wxString());
    });
    m_list->Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent& event) {
        int flags = 0;
        const long row = m_list->HitTest(event.GetPosition(), flags);
        // A click on the icon switches the file's box. Returning without Skip keeps the list from
        // also handling it as an ordinary click on the row.
        if (row >= 0 && (flags & wxLIST_HITTEST_ONITEMICON) != 0) {
            ToggleFile(row);
            return;
        }
        event.Skip();
    });
    m_list->Bind(wxEVT_LIST_KEY_DOWN, [this](wxListEvent& event) {
        if (FileListToggleKeys().Press(event.GetKeyCode()) == ToggleKeys::Action::Toggle &&
            event.GetIndex() >= 0) {
            ToggleFile(event.GetIndex());
            return;
        }
        event.Skip();  // the arrows and the search go on to the list
    });
    m_list->Bind(wxEVT_LIST_COL_CLICK, [this](wxListEvent& event) { SortBy(event.GetColumn()); });
    // Context menus: the item's, or (below the folders) the tree's own.
    m_tree->Bind(wxEVT_TREE_ITEM_MENU, [this](wxTreeEvent& event) {
        const wxTreeItemId item = event.GetItem();
        PopUp(m_tree, TreeMenu(item), [this, item](int id) { TreeCommand(item, id); });
    });
    m_tree->Bind(wxEVT_RIGHT_UP, [this](wxMouseEvent& event) {
        event.Skip();
        int flags = 0;
        // Only the empty area is handled here. A right click on an item comes through
        // wxEVT_TREE_ITEM_MENU, and answering it here too would open a second menu.
        if (!m_tree->HitTest(event.GetPosition(), flags).IsOk()) {
            PopUp(m_tree, TreeMenu(wxTreeItemId()),
                  [this](int id) { TreeCommand(wxTreeItemId(), id); });
        }
    });
    m_list->Bind(wxEVT_LIST_ITEM_RIGHT_CLICK, [this](wxListEvent& event) {
        const long row = event.GetIndex();
        PopUp(m_list, ListMenu(row), [this, row](int id) { ListCommand(row, id); });
    });
    // Registered after the controls exist, because OnResult uses the tree, the list and both text
    // lines.
    m_listener = m_session.Listen([this](const SelectionResult& result) { OnResult(result); });
    // OnResult adds the absent drives when the selection has been loaded. A session loaded before
    // this panel was made is past that point, so they are added here.
    if (m_session.Loaded()) {
        AddAbsentDrives();
    }
    if (!m_session.Loaded()) {
        Tell("Reading the selection...");
    }
}

FilesPanel::~FilesPanel() {
    // The session is only referenced and can outlive the panel. Its callback holds `this`, so it
    // has to be taken out before the panel is gone.
    m_session.Unlisten(m_listener);
}

// Serves both the first filling, with all tops, and ReloadShares, with shares only. The heading
// for shares is made when the first share turns up, so a tree without shares has none.
void FilesPanel::AddRoots(const std::vector<TreeRoot>& roots) {
    const wxTreeItemId top = m_tree->GetRootItem();
    for (const TreeRoot& root : roots) {
        wxTreeItemId parent = top;
        if (root.kind == TreeRoot::kNetworkShare) {
            if (!m_shares.IsOk()) {
                m_shares = m_tree->AppendItem(top, "Network shares", ShareIcon());
            }
            parent = m_shares;
        }
        // A share that is not mounted gets no placeholder, and so no expander, and no check box
        // state, as there is no folder here to list or choose.
        if (root.path.empty()) {
            m_tree->AppendItem(parent, root.label, ShareIcon(), -1,
                               new PathData(wxString(), root.share));
        } else {
            const wxTreeItemId item = AddFolder(parent, root.path, root.label);
            static_cast<PathData*>(m_tree->GetItemData(item))->share = root.share;
            // Remembered so that ToggleItem can ask before the whole computer is checked. Without
            // a "/" top of this kind the item stays invalid and that question is never asked.
            if (root.kind == TreeRoot::kComputer && root.path == "/") {
                m_computer = item;
            }
        }
    }
    if (m_shares.IsOk()) {
        // The heading has no PathData, so the expanding handler schedules no scan for it.
        m_tree->Expand(m_shares);
    }
}

// Keeps the share link right under the last row while there is room, and lets the tree scroll when
// there is not. It must run after each change in the number of rows shown, hence the calls after
// expanding, collapsing and reloading shares.
void FilesPanel::FitTreeHeight() {
    if (m_shareLink == nullptr) {
        return;
    }
    // The rows shown: every item whose parents are all expanded (the hidden root's children
    // always are).
    int rows = 0;
    // Goes down only into expanded items. A folder that is open but still waiting for its listing
    // counts two rows, its own and the placeholder's.
    std::function<void(const wxTreeItemId&)> count = [&](const wxTreeItemId& parent) {
        wxTreeItemIdValue cookie;
        for (wxTreeItemId child = m_tree->GetFirstChild(parent, cookie); child.IsOk();
             child = m_tree->GetNextChild(parent, cookie)) {
            ++rows;
            if (m_tree->IsExpanded(child)) {
                count(child);
            }
        }
    };
    count(m_tree->GetRootItem());
    wxRect row;
    wxTreeItemIdValue cookie;
    const wxTreeItemId first = m_tree->GetFirstChild(m_tree->GetRootItem(), cookie);
    // The first item's rectangle gives the height of a row. When it cannot be had, the tree keeps
    // the height it has.
    if (!first.IsOk() || !m_tree->GetBoundingRect(first, row)) {
        return;
    }
    wxWindow* left = m_tree->GetParent();
    const int content = rows * row.height + wxSystemSettings::GetMetric(wxSYS_HSCROLL_Y, m_tree) +
                        m_tree->FromDIP(4);
    // The 28 is the border of the link's row, 14 above and 14 below, and has to follow any change
    // made to it in the constructor.
    const int available = left->GetClientSize().y - (m_shareLink->GetSize().y + 28);
    // With 10 rows of 24 pixels, a scroll bar of 15 and a gap of 4, the content needs 259. If 400
    // are available the tree gets 259, if 200 it gets 200, and if only 10 it still gets one row,
    // 24.
    const int height = std::max(row.height, std::min(content, available));
    // Without this test every size event and every expansion would lay the panel out again, even
    // with nothing changed.
    if (m_tree->GetMinSize().y != height) {
        m_tree->SetMinSize(wxSize(m_tree->GetMinSize().x, height));
        left->Layout();
    }
}

// The settings are tested for null before the option is read. The same answer governs the link and
// the share entries of the tree's menu, so the two appear together.
bool FilesPanel::SharesOffered() const {
    return m_send && OptionsSettings::Section() != nullptr &&
           OptionsSettings::GetNetworkShareSupport();
}

// Drops the heading with everything below it and builds it again, so item ids of shares taken
// before the call are no longer valid and have to be looked up again, as AddShare does with
// FindShare.
void FilesPanel::ReloadShares() {
    if (m_shares.IsOk()) {
        m_tree->Delete(m_shares);
        // AddRoots makes a new heading only when this id is invalid. Left as it was, the new
        // shares would be hung below a deleted item.
        m_shares = wxTreeItemId();
    }
    std::vector<TreeRoot> shares =
        TreeRoots(platform::readMountTable(), wxString(), StoredShares());
    // Only the shares are kept: the other tops are still in the tree and would appear twice.
    shares.erase(
        std::remove_if(shares.begin(), shares.end(),
                       [](const TreeRoot& root) { return root.kind != TreeRoot::kNetworkShare; }),
        shares.end());
    AddRoots(shares);
    RefreshStates(m_tree->GetRootItem());
    FitTreeHeight();
}

wxString FilesPanel::ShareOf(const wxTreeItemId& item) const {
    auto* data = item.IsOk() ? static_cast<PathData*>(m_tree->GetItemData(item)) : nullptr;
    return data == nullptr ? wxString() : data->share;
}

wxTreeItemId FilesPanel::FindShare(const wxString& share) const {
    if (!m_shares.IsOk() || share.empty()) {
        return wxTreeItemId();
    }
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = m_tree->GetFirstChild(m_shares, cookie); child.IsOk();
         child = m_tree->GetNextChild(m_shares, cookie)) {
        // Both sides are normalized and compared without regard to case, so a share stored with
        // other slashes or capitals than those typed is still found.
        if (!ShareOf(child).empty() &&
            NormalizedSharePath(ShareOf(child)).IsSameAs(NormalizedSharePath(share), false)) {
            return child;
        }
    }
    return wxTreeItemId();
}

// An invalid item stands for the empty area and gets at most the entry for adding a share, because
// ShareOf and PathOf are empty for it. When no entry applies the result is null, which PopUp takes
// as no menu.
std::unique_ptr<wxMenu> FilesPanel::TreeMenu(const wxTreeItemId& item) const {
    auto menu = std::make_unique<wxMenu>();
    if (SharesOffered()) {
        menu->Append(kAddShare, BrandText(1739, "Add share"));
        menu->Enable(kAddShare, CanChange());
        if (!ShareOf(item).empty()) {
            // A share not mounted here is reached again with its logon.
            menu->Append(kShareLogon, PathOf(item).empty() ? BrandText(1753, "Reconnect")
                                                           : BrandText(1740, "Connect"));
            menu->Append(kRemoveShare, BrandText(1741, "Remove share"));
            menu->Enable(kShareLogon, CanChange());
            // m_removing has room for one share, so a second removal has to wait until the first
            // one is answered.
            menu->Enable(kRemoveShare, CanChange() && m_removing.empty());
        }
    }
    if (!PathOf(item).empty()) {
        menu->Append(kOpenInFileManager, BrandText(21612, "Show in file manager"));
    }
    if (menu->GetMenuItemCount() == 0) {
        return nullptr;
    }
    return menu;
}

std::unique_ptr<wxMenu> FilesPanel::ListMenu(long row) const {
    if (m_list->Row(row) == nullptr) {
        return nullptr;
    }
    auto menu = std::make_unique<wxMenu>();
    menu->Append(kOpenInFileManager, BrandText(21612, "Show in file manager"));
    return menu;
}

void FilesPanel::TreeCommand(const wxTreeItemId& item, int command) {
    switch (command) {
        case kAddShare:
            AddShare(wxString());
            break;
        case kShareLogon:
            // Connecting and reconnecting use the same dialog as adding, only with the share
            // already filled in.
            AddShare(ShareOf(item));
            break;
        case kRemoveShare:
            RemoveShare(item);
            break;
        case kOpenInFileManager:
            if (!PathOf(item).empty() && !gui::OpenFolder(PathOf(item))) {
                wxLogError("Failed to open the folder %s in the file manager", PathOf(item));
            }
            break;
        default:
            break;
    }
}

void FilesPanel::ListCommand(long row, int command) {
    if (command == kOpenInFileManager && m_list->Row(row) != nullptr &&
        !gui::ShowInFolder(m_list->PathOf(row))) {
        wxLogError("Failed to show the file %s in the file manager", m_list->PathOf(row));
    }
}

// An empty `share` opens the dialog blank for a new one. The dialog stores the share itself, and
// this method only brings the tree up to date afterwards.
void FilesPanel::AddShare(const wxString& share) {
    if (!m_send || Refused()) {
        return;
    }
    ShareCheckDialog dialog(this, m_send);
    // ChangeValue fills the field without raising a text event, unlike SetValue, so the dialog
    // does not take this for typing.
    dialog.share->ChangeValue(share.empty() ? wxString() : NormalizedSharePath(share));
    dialog.ShowModal();
    if (dialog.GetState() != ShareCheckDialog::State::Stored) {
        return;  // nothing kept: nothing changes
    }
    // Read from the dialog rather than from the parameter, since the user may have edited the
    // name.
    const wxString stored = ShareWithBackslashes(dialog.share->GetValue());
    ReloadShares();
    const wxTreeItemId item = FindShare(stored);
    if (item.IsOk()) {
        // Selecting the item raises the selection event, which schedules a listing if the share is
        // mounted here.
        m_tree->SelectItem(item);
        m_tree->EnsureVisible(item);
    }
    Layout();
}

// Works in two steps: the share's folder is unchecked through the session, then the service is
// asked to forget the logon. The tree entry goes only when the service confirms, in the listener
// below.
void FilesPanel::RemoveShare(const wxTreeItemId& item) {
    const wxString share = ShareOf(item);
    if (share.empty() || !m_send || !m_removing.empty() || Refused()) {
        return;
    }
    // The share's folders leave the selection with it.
    const wxString path = PathOf(item);
    if (!path.empty() && StateOf(path) != kUnchecked) {
        Toggle(path, false);
    }
    m_removals = std::make_unique<PipeListener>([this](const pipe::PipeMessage& message) {
        // Other messages can arrive on this listener, so it answers only to a request result that
        // names the share password request, and only while a removal is waiting.
        if (m_removing.empty() || message.id != pipe::PipeMessageId::QM_REQUEST_RESULT ||
            message.value != pipe::toU32(pipe::PipeMessageId::QM_SET_NETWORK_SHARE_PASSWORD)) {
            return;
        }
        const wxString share = m_removing;
        // Cleared before the outcome is looked at, so that after a failure the removal can be
        // tried again. m_removals is left alone here: resetting it would destroy the listener
        // while its own callback is running.
        m_removing.clear();
        if (message.int1 != 0) {
            Tell(wxString::Format("The backup service did not forget the share %s (error %u).",
                                  NormalizedSharePath(share), static_cast<unsigned>(message.int1)));
            return;
        }
        ReloadShares();
        m_tree->Unselect();
        Layout();
    });
    if (!m_send(pipe::SetNetworkSharePasswordPipeMessage::Removal(share, false))) {
        m_removals.reset();
        Tell("The backup service cannot be reached: the share stays.");
        return;
    }
    // From here until the answer arrives, further removals are turned away and their menu entry is
    // disabled.
    m_removing = share;
    Tell(wxString());
}

wxString FilesPanel::TotalsText() const {
    const SelectionTotals totals = m_session.Totals();
    return wxString::Format("Selected: %s files, %s", CountText(totals.files),
                            SizeText(totals.bytes));
}

// Empty for an invalid item and for every item that is not a folder on this machine. Callers rely
// on this to tell folders from headings, unmounted shares and absent drives.
wxString FilesPanel::PathOf(const wxTreeItemId& item) const {
    auto* data = item.IsOk() ? static_cast<PathData*>(m_tree->GetItemData(item)) : nullptr;
    return data == nullptr ? wxString() : data->path;
}

// The placeholder gives the item its expander without the disk being read for subfolders, and the
// real ones are added by FillChildren. The tree takes ownership of the PathData.
wxTreeItemId FilesPanel::AddFolder(const wxTreeItemId& parent, const wxString& path,
                                   const wxString& label) {
    const ItemLook look = ItemLookOf(path, ItemKind::Folder);
    const wxTreeItemId item = m_tree->AppendItem(parent, label, look.icon, -1, new PathData(path));
    m_tree->SetItemImage(item, look.openIcon, wxTreeItemIcon_Expanded);
    m_tree->AppendItem(item, kPlaceholder);
    m_tree->SetItemState(item, StateOf(path));
    ShowMark(item, path);
    return item;
}

// The one rule for whether boxes can be changed. Refused uses it to turn clicks away and Look uses
// it to pick the disabled images, so what is greyed and what is refused agree.
bool FilesPanel::CanChange() const {
    return m_session.Loaded() && m_session.Writable() && !m_forced && !m_unelevated;
}

// Gives -1 for a row that does not exist, otherwise the image number, which includes the disabled
// offset when changes are not allowed.
int FilesPanel::FileBox(long row) const {
    const ScanFileRow* file = m_list->Row(row);
    return file == nullptr ? -1 : FileStateOf(*file, m_list->PathOf(row));
}

wxString FilesPanel::Message() const {
    return m_message->GetLabel();
}

// An empty message clears the line. The layout is redone only when the text differs, because the
// label's size changes with it.
void FilesPanel::Tell(const wxString& message) {
    if (m_message->GetLabel() != message) {
        m_message->SetLabel(message);
        Layout();
    }
}

// Says why as well as whether. The branches cover all conditions of CanChange, so a refusal always
// has its message, and loading comes first because the other answers are not settled before it is
// done. When changes are allowed the message is left untouched.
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

// The disabled images follow the normal ones at a fixed distance. The result can therefore be
// compared with kChecked or kUnchecked only where CanChange holds, which is why the toggling
// methods call Refused first.
int FilesPanel::Look(int image) const {
    return CanChange() ? image : image + kDisabledCheck;
}

// The nearest clicked path at or above `path` decides. With "/home" checked and "/home/a/tmp"
// unchecked, both hold "/home/a/tmp/x", and the longer one, 11 characters against 5, makes it
// unchecked, while "/home/a/b" is held only by "/home" and is checked. No value means that no
// waiting click touches the path.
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

// Asks three sources in turn: a waiting click, which the session does not reflect yet, then the
// folder states the session has worked out, then the checks themselves for folders those states do
// not hold.
BoxState FilesPanel::BoxOf(const wxString& path) const {
    if (const std::optional<bool> pending = Pending(path)) {
        return *pending ? BoxState::Checked : BoxState::Unchecked;
    }
    if (const FolderStates* folders = m_session.Folders()) {
        const auto known = folders->find(path);
        if (known != folders->end()) {
            return known->second;
        }
    }
    return TreeBoxState(m_session.Checks(), path);
}

int FilesPanel::StateOf(const wxString& path) const {
    switch (BoxOf(path)) {
        case BoxState::Checked:
            return Look(kChecked);
        case BoxState::Partly:
            return Look(kPartlyChecked);
        default:
            return Look(kUnchecked);
    }
}

// A file is never partly checked, so a waiting click on it or on a folder above it settles the
// state, and otherwise the listed row does.
int FilesPanel::FileStateOf(const ScanFileRow& file, const wxString& path) const {
    if (const std::optional<bool> pending = Pending(path)) {
        return Look(*pending ? kChecked : kUnchecked);
    }
    return Look(file.selected != 0 ? kChecked : kUnchecked);
}

void FilesPanel::ShowMark(const wxTreeItemId& item, const wxString& path) {
    const ItemLook look = ItemLookOf(path, ItemKind::Folder);
    const bool marked = (m_session.Checks().GetFlags(path) & kSelRecursive) != 0;
    const int icon = marked ? WithSubfoldersMark(look.icon) : look.icon;
    // The closed and the open icon are always set as a pair, so testing the closed one is enough.
    // RefreshStates comes here for each folder in the tree, and the test spares setting images
    // that are already right.
    if (m_tree->GetItemImage(item) != icon) {
        m_tree->SetItemImage(item, icon);
        m_tree->SetItemImage(item, marked ? WithSubfoldersMark(look.openIcon) : look.openIcon,
                             wxTreeItemIcon_Expanded);
    }
}

wxString FilesPanel::NodeTooltip(const wxTreeItemId& item) const {
    auto* data = item.IsOk() ? static_cast<PathData*>(m_tree->GetItemData(item)) : nullptr;
    if (!m_tips || data == nullptr) {
        return wxString();
    }
    const wxString label = m_tree->GetItemText(item);
    // Tested before the path, because an absent drive has an empty path as well and would
    // otherwise get no tip.
    if (!data->drive.empty()) {
        const AbsentDrive* drive = AbsentDriveOf(data->drive);
        return AbsentDriveTooltip(label, drive != nullptr && drive->backedUp);
    }
    if (data->path.empty()) {
        return wxString();  // a share not mounted here: nothing chosen of it
    }
    if (DriveTakenAt(data->path) != nullptr) {
        return TakenDriveTooltip(label);
    }
    return FolderTooltip(label, BoxOf(data->path),
                         (m_session.Checks().GetFlags(data->path) & kSelRecursive) != 0);
}

// Runs on each move of the pointer and does work only when another item is reached. Code that
// changes what a tip would say resets m_tipItem, so the next move builds the text again even over
// the same item.
void FilesPanel::ShowTipAt(const wxPoint& point) {
    int flags = 0;
    const wxTreeItemId item = m_tree->HitTest(point, flags);
    if (!item.IsOk() || (flags & (wxTREE_HITTEST_ONITEMICON | wxTREE_HITTEST_ONITEMLABEL)) == 0) {
        if (m_tree->GetToolTip() != nullptr) {
            m_tree->UnsetToolTip();
        }
        m_tipItem = wxTreeItemId();
        return;
    }
    if (item == m_tipItem) {
        return;
    }
    // The old tip is taken away first, so an item with no text of its own does not keep showing
    // its neighbour's.
    if (m_tree->GetToolTip() != nullptr) {
        m_tree->UnsetToolTip();
    }
    m_tipItem = item;
    if (const wxString tip = NodeTooltip(item); !tip.empty()) {
        m_tree->SetToolTip(tip);
    }
}

// Brings an item and everything below it in line with the current states. Items without a path or
// drive have nothing to update themselves but are still passed through, so a call on the hidden
// root reaches the whole tree.
void FilesPanel::RefreshStates(const wxTreeItemId& item) {
    const wxString path = PathOf(item);
    auto* data = item.IsOk() ? static_cast<PathData*>(m_tree->GetItemData(item)) : nullptr;
    if (!path.empty()) {
        m_tree->SetItemState(item, StateOf(path));
        ShowMark(item, path);
        // Greyed where a backed-up drive that is not attached is mounted.
        m_tree->SetItemTextColour(item, DriveTakenAt(path) != nullptr
                                            ? wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT)
                                            : wxNullColour);
    } else if (data != nullptr && !data->drive.empty()) {
        const AbsentDrive* drive = AbsentDriveOf(data->drive);
        m_tree->SetItemState(item,
                             Look(drive != nullptr && drive->backedUp ? kChecked : kUnchecked));
    }
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = m_tree->GetFirstChild(item, cookie); child.IsOk();
         child = m_tree->GetNextChild(item, cookie)) {
        RefreshStates(child);
    }
}

// Goes down one level at a time, following the child with the longest path that holds the one
// sought. With the tops "/" and "/home/u", "/home/u/docs" is looked for below "/home/u" only. An
// invalid result means the folder is not in the tree, often because a folder above it has not been
// listed yet.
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

// Can take several rounds. For "/a/b/c" with only "/" listed so far, "/a" is opened first, and
// once its listing arrives OnResult calls this again and "/a/b" is opened, until the folder itself
// is found and m_pendingShow is cleared.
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
        // For "/a/b" this gives "/a", then an empty string that becomes "/". At length 1 the loop
        // ends, so the root is the last folder tried.
        above = above.BeforeLast('/');
        if (above.empty()) {
            above = "/";
        }
        const wxTreeItemId shown = FindItem(above);
        if (shown.IsOk()) {
            // Expanding a closed folder asks for its listing through the expanding event. An open
            // one raises no such event, so the scan is requested directly.
            if (m_tree->IsExpanded(shown)) {
                m_session.Schedule(ScanRequest(above, false));
            } else {
                m_tree->Expand(shown);
            }
            return;
        }
    }
}

// Shows the new state at once and leaves the real change to the session. The entry in m_pending
// stays until the answer for the same path arrives in OnResult. `folder` is false for a single
// file, which needs no scan.
void FilesPanel::Toggle(const wxString& path, bool checked, bool folder) {
    m_pending[path] = checked;
    // The tip describes the state of the box, so it has to be built again.
    m_tipItem = wxTreeItemId();
    RefreshStates(m_tree->GetRootItem());
    m_list->Refresh();
    // Its files are counted whole only once they are in the scan cache.
    if (checked && folder) {
        m_session.Schedule(ScanRequest(path, true));
    }
    m_session.Schedule(FolderCheckedRequest(path, checked));
}

// The order of the tests matters: an absent drive has no path and must be caught before the test
// for one, and a folder in the place of a missing drive gets its explanation whether or not
// changes are allowed.
void FilesPanel::ToggleItem(const wxTreeItemId& item) {
    auto* data = item.IsOk() ? static_cast<PathData*>(m_tree->GetItemData(item)) : nullptr;
    if (data != nullptr && !data->drive.empty()) {
        ToggleDrive(item, data->drive);
        return;
    }
    const wxString path = PathOf(item);
    if (path.empty()) {
        return;
    }
    if (const AbsentDrive* drive = DriveTakenAt(path)) {
        wxString message = Branding::FormatString(20598, {drive->mountPoint});
        if (message.empty()) {
            message = wxString::Format(
                "%s is where a backed-up external drive is mounted, and that drive is not "
                "attached now. Its folders can be chosen once it is attached again.",
                drive->mountPoint);
        }
        AskWrapped(this, BrandText(20596, "Drive not available"), message,
                   gui::AlertBox::Icon::Information, gui::AlertBox::Buttons::Ok);
        return;
    }
    if (Refused()) {
        return;
    }
    Tell(wxString());
    // A partly checked folder becomes checked, and only a fully checked one is unchecked.
    // Questions are asked only when checking, so unchecking takes effect directly.
    const bool checked = StateOf(path) != kChecked;
    // The whole computer comes first, so that checking it asks one question and not the one about
    // system folders as well.
    if (checked && item == m_computer) {
        const wxString title = Branding::GetText(1311);
        const wxString question = Branding::GetText(1312);
        if (AskWrapped(this, title.empty() ? wxString("Whole computer") : title,
                       question.empty() ? wxString("Back up every file of this computer, the "
                                                   "system's and every user's?")
                                        : question,
                       gui::AlertBox::Icon::Warning) != wxID_YES) {
            return;
        }
    } else if (checked && IsProtectedSystemPath(path)) {
        const wxString question = Branding::GetText(1310);
        if (AskWrapped(
                this, BrandText(1309, "System folder"),
                question.empty()
                    ? wxString::Format("%s holds files of the operating system or its installed "
                                       "software, which a reinstallation puts back rather than a "
                                       "restore. Back it up all the same?",
                                       path)
                    : question,
                gui::AlertBox::Icon::Warning) != wxID_YES) {
            return;
        }
    }
    Toggle(path, checked);
}

// Finds the backed-up drive whose mount point holds the path, or null. The result points into the
// session's list, so callers use it at once and do not keep it.
const AbsentDrive* FilesPanel::DriveTakenAt(const wxString& path) const {
    for (const AbsentDrive& drive : m_session.AbsentDrives()) {
        if (drive.backedUp && !drive.mountPoint.empty() &&
            IsPathAtOrBelow(path.ToStdWstring(), drive.mountPoint.ToStdWstring())) {
            return &drive;
        }
    }
    return nullptr;
}

const AbsentDrive* FilesPanel::AbsentDriveOf(const wxString& id) const {
    for (const AbsentDrive& drive : m_session.AbsentDrives()) {
        if (drive.id == id) {
            return &drive;
        }
    }
    return nullptr;
}

void FilesPanel::ToggleDrive(const wxTreeItemId& item, const wxString& id) {
    if (Refused()) {
        return;
    }
    const AbsentDrive* drive = AbsentDriveOf(id);
    if (drive == nullptr) {
        return;
    }
    Tell(wxString());
    // Copied before the question is shown, and the drive pointer is not used again once the box
    // has closed.
    const bool backedUp = drive->backedUp;
    // Only stopping the backup needs an answer. Taking the drive up again happens without a
    // question.
    if (backedUp) {
        const wxString days = wxString::Format("%d", CacheSettings::GetDataRetentionDays());
        wxString question = Branding::FormatString(20592, {drive->mountPoint, days});
        if (question.empty()) {
            question = wxString::Format(
                "%s is not attached. Its backup is kept for %s days. Stop backing it up?",
                drive->mountPoint, days);
        }
        if (AskWrapped(this, BrandText(20593, "Drive not attached"), question,
                       gui::AlertBox::Icon::Warning) != wxID_YES) {
            return;
        }
    }
    m_session.SwitchDrive(id, !backedUp);
    RefreshStates(item);
}

// Adds an item for each drive without looking for one already there, so a second call would list
// the drives twice.
void FilesPanel::AddAbsentDrives() {
    const wxTreeItemId top = m_tree->GetRootItem();
    for (const AbsentDrive& drive : m_session.AbsentDrives()) {
        auto* data = new PathData(wxString());
        data->drive = drive.id;
        // A mount point "/media/usb" is shown as "usb (not attached)".
        const wxString label =
            wxString::Format("%s (not attached)", drive.mountPoint.AfterLast('/'));
        // Beside the attached drives, before the shares.
        const wxTreeItemId before =
            m_shares.IsOk() ? m_tree->GetPrevSibling(m_shares) : m_tree->GetLastChild(top);
        // With nothing ahead of the shares, or an empty tree, there is no item to insert after,
        // and the drive goes to the front.
        const wxTreeItemId item =
            before.IsOk() ? m_tree->InsertItem(top, before, label, RemovableIcon(), -1, data)
                          : m_tree->PrependItem(top, label, RemovableIcon(), -1, data);
        m_tree->SetItemState(item, Look(drive.backedUp ? kChecked : kUnchecked));
    }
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
    // Exclusions stand only in the way of checking. A file that is checked can always be
    // unchecked, and a refusal here leaves the box as it was and sends no request.
    if (checked && file->excluded > 0) {
        Tell(file->name + " is left out by an exclusion set.");
        return;
    }
    if (checked && file->fileType != 0) {
        Tell(file->name + " is left out by the default exclusions.");
        return;
    }
    Tell(wxString());
    Toggle(path, checked, false);
}

// Replaces the placeholder with the real subfolders, once for each item: later listings of the
// same folder return at the first test.
void FilesPanel::FillChildren(const wxTreeItemId& item, const std::vector<wxString>& names) {
    auto* data = static_cast<PathData*>(m_tree->GetItemData(item));
    if (data == nullptr || data->listed) {
        return;
    }
    // Set before the item is expanded below, because expanding raises the event whose handler
    // would otherwise schedule another scan.
    data->listed = true;
    m_tree->DeleteChildren(item);
    // A folder the default exclusions take out whole is never backed up: not offered.
    BackupFilesystem* excluded = GetDefaultExclusionFilesystem();
    bool any = false;
    for (const wxString& name : names) {
        const wxString path = JoinedPath(data->path, name);
        const std::uint32_t flags = excluded->GetFlags(path);
        // A folder is left out if kSelMarked is set, or if its flags are exactly kSelRecursive and
        // kSelPartial with no other bit. Any other combination is shown.
        if ((flags & kSelMarked) == 0 && flags != (kSelRecursive | kSelPartial)) {
            AddFolder(item, path, name);
            any = true;
        }
    }
    // Gives back the reference taken above. Every path through the loop comes here.
    excluded->Release();
    // Without subfolders to show, the expander goes too. Otherwise the item is opened, so a folder
    // that was only selected opens as well when its listing arrives.
    if (!any) {
        m_tree->SetItemHasChildren(item, false);
    } else if (!m_tree->IsExpanded(item)) {
        m_tree->Expand(item);
    }
}

bool FilesPanel::SortBy(int column) {
    const int code = m_list->SortCode(column);
    // One sort at a time: clicks on a header are ignored until OnResult clears m_sorting. A
    // negative code means the column cannot be sorted now.
    if (m_sorting || code < 0) {
        return false;
    }
    m_sorting = true;
    m_session.Schedule(SortRequest(m_list->Folder(), column, (code & 1) != 0));
    m_list->MarkSorted(column);
    return true;
}

// Every answer of the session ends here. An answer can be for a folder the user has since left, so
// files are shown only if their folder still matches the one on display or selected.
void FilesPanel::OnResult(const SelectionResult& result) {
    m_totals->SetLabel(TotalsText());
    m_tipItem = wxTreeItemId();  // the next move of the pointer says what changed
    const wxString shown = PathOf(m_tree->GetSelection());
    if (result.folderStates) {
        RefreshStates(m_tree->GetRootItem());
        m_list->Refresh();
    }
    switch (result.kind) {
        case RequestKind::InitializeModel:
            AddAbsentDrives();
            Tell(m_forced                                ? wxString(kForcedText)
                 : m_session.Writable() && !m_unelevated ? wxString()
                                                         : wxString(kReadOnlyText));
            RefreshStates(m_tree->GetRootItem());
            m_list->Refresh();
            return;
        case RequestKind::ToggleTreeNode:
            // Removed whatever the outcome, so after a refused or failed change the box falls back
            // to the state the session reports.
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
            // An answer that keeps the order refreshes the folder already in the list, while any
            // other has to be for the folder selected in the tree.
            if (result.files && result.folder == (result.keepOrder ? m_list->Folder() : shown)) {
                m_list->Show(result.folder, result.files, result.keepOrder);
            }
            return;
        case RequestKind::SortFileList:
            // Cleared even when the sorted folder is no longer the one shown. Otherwise no column
            // could be sorted again.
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
    // A scan that was stopped is not a failure: the folder keeps its placeholder and can be asked
    // for again.
    if (!result.scan.ok && !result.scan.stopped && item.IsOk()) {
        // A folder that cannot be listed has nothing to open.
        if (auto* data = static_cast<PathData*>(m_tree->GetItemData(item))) {
            data->listed = true;
        }
        m_tree->DeleteChildren(item);
        m_tree->SetItemHasChildren(item, false);
        return;
    }
    // Only a scan that counted something and at most one folder goes on to fill the tree and list.
    // One folder with 12 files passes, while five folders, or nothing at all, end here.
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
    // Comes after FillChildren, so the search for the folder to show can find the children just
    // added.
    if (!m_pendingShow.empty()) {
        ShowFolder(m_pendingShow);
    }
}

}  // namespace brelloc::conf
