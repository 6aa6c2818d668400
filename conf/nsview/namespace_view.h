// The namespace folder in the configuration program: a list over the file-manager extension's
// folder of backed-up versions. The columns are the folder's (their headers, alignment and
// widths from GetDetailsOf, the default ones shown), the rows its items in its default order
// (a file's versions newest first); opening a row that is a folder binds to it, Back returns to
// the folder shown before, Up to the folder above. "Restore" queues the selected files,
// folders or versions as one request in the user's name (the service checks it again) and asks
// the service to begin. A right-click on the rows shows the folder's own menu; its command runs
// on the store worker, which waits while the command's questions and dialogs run on the GUI
// thread (the GUI thread never waits on the store), and queues through the same path. A
// double-click runs the menu's default command (open for what browses, else restore), which
// the popup shows bold. An administrator's view lists the backup sets too: the service restores
// the backup's listing of sets for it (the listing names every user's files, so nobody else
// gets it, and their view simply has no sets).
//
// Every folder call (they read the manifest copy) runs on the view's store worker; the GUI
// thread only shows what a round found.
//
// Threads: GUI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <wx/frame.h>
#include <wx/panel.h>

#include "gui/storeworker/store_worker.h"

class wxButton;
class wxFileDialogBase;
class wxListCtrl;
class wxStaticText;

namespace brelloc::pipe {
class PipeMessageBase;
}

namespace brelloc::conf {

struct NamespaceRow {
    std::vector<wxString> texts;  // one per shown column
    bool folder = false;          // opens as a folder
    bool file = false;            // a file or a version of one
    wxString icon;                // the icon theme's name for it
    std::vector<std::uint8_t> item;
};

class NamespaceView : public wxPanel {
public:
    using Sender = std::function<bool(const pipe::PipeMessageBase&)>;
    NamespaceView(wxWindow* parent, Sender send);
    ~NamespaceView() override;

    // The folder that the path text names (a file's path shows its versions); the root for
    // an empty one.
    void OpenAt(const wxString& path);
    void OpenRow(long row);
    void Back();
    void Up();
    // Queues the selected rows' files for `destination` (empty: where they came from).
    void RestoreSelected(const wxString& destination, bool overwrite);
    // The folder's menu for the selected rows: its commands (offset, text) in Menu() once
    // built; shown at the pointer when `popup`.
    void BuildMenu(bool popup);
    // Runs the menu's command `offset` (Shell::NamespaceCommand) on the selected rows.
    void RunMenuCommand(unsigned offset);
    // Runs the menu's default command on the selected rows, as a double-click does.
    void RunDefaultCommand();
    const std::vector<std::pair<unsigned, wxString>>& Menu() const { return m_menu; }
    // The built menu's default command; -1 when it has none.
    int DefaultCommand() const { return m_defaultCommand; }

    bool Idle() const { return m_pending == 0; }
    const std::vector<NamespaceRow>& Rows() const { return m_rows; }
    const std::vector<wxString>& Headers() const { return m_headers; }
    // The shown folder's path text (what OpenAt takes), and its address as shown, with its
    // point in time.
    const wxString& Location() const { return m_location; }
    const wxString& Address() const { return m_address; }
    const wxString& Message() const { return m_message; }
    // The last queued restore's id; -1 before one, or when it was refused.
    std::int64_t RestoreId() const { return m_restoreId; }
    wxListCtrl* List() const { return m_list; }
    // Makes the dialog that names the file "restore to" writes (a save dialog that asks before
    // it names an existing file): the desktop's own unless replaced, as tests replace it with
    // one they can fill.
    using SaveDialogMaker = std::function<std::unique_ptr<wxFileDialogBase>(
        wxWindow* parent, const wxString& folder, const wxString& name, const wxString& types)>;
    void SetSaveDialogMaker(SaveDialogMaker make) { m_makeSaveDialog = std::move(make); }
    // What shows a queued restore's progress: the status program's window unless replaced.
    void SetProgressShower(std::function<void()> show) { m_showProgress = std::move(show); }

    struct Walker;
    struct Asker;
    // One round's find: the folder's list from the root, its shown columns, rows and names.
    struct Listing {
        std::vector<std::uint8_t> place;
        std::vector<wxString> headers;
        std::vector<int> widths;
        std::vector<bool> right;
        std::vector<NamespaceRow> rows;
        wxString location;
        wxString address;
        wxString message;
        // The folder's view was refused to this user, who is told why (the machine
        // administrator user's name as the service gave it).
        bool refused = false;
        wxString mauName;
    };
    // The view was refused (a directory account's backups are its machine administrator
    // user's): it shows nothing, and its own window closes once the box is answered.
    bool Refused() const { return m_refused; }

private:
    // Shows the folder the absolute list `place` reaches, remembering the current one for Back
    // when `remember` is set.
    void Show(std::vector<std::uint8_t> place, bool remember);
    void OnListed(Listing listing);
    void OnRefused(const wxString& message, const wxString& mauName);
    void UpdateButtons();
    void OnRestoreButton();
    void InstallMenuHost();
    void InstallListingHost();
    std::vector<std::vector<std::uint8_t>> SelectedItems() const;

    Sender m_send;
    std::function<void()> m_showProgress;
    SaveDialogMaker m_makeSaveDialog;
    gui::StoreWorker m_worker;
    std::unique_ptr<Walker> m_walker;  // the worker's alone
    std::shared_ptr<Asker> m_asker;
    std::shared_ptr<const void> m_host;
    bool m_listingHost = false;
    std::vector<std::pair<unsigned, wxString>> m_menu;
    int m_defaultCommand = -1;
    int m_pending = 0;

    std::vector<std::uint8_t> m_place;  // the shown folder's list from the root
    std::vector<std::vector<std::uint8_t>> m_back;
    std::vector<NamespaceRow> m_rows;
    std::vector<wxString> m_headers;
    wxString m_location;
    wxString m_address;
    wxString m_message;
    std::int64_t m_restoreId = -1;
    bool m_refused = false;

    wxButton* m_backButton;
    wxButton* m_upButton;
    wxButton* m_restoreButton;
    wxStaticText* m_path;
    wxListCtrl* m_list;
    wxStaticText* m_status;
};

// The view in a window of its own, as "restore previous versions" opens it.
class NamespaceFrame : public wxFrame {
public:
    NamespaceFrame(NamespaceView::Sender send, const wxString& path);
    NamespaceView* View() const { return m_view; }

private:
    NamespaceView* m_view;
};

}  // namespace brelloc::conf
