// The namespace folder in the configuration program: a list over the file-manager extension's
// folder of backed-up versions. The columns are the folder's (their headers, alignment and
// widths from GetDetailsOf, the default ones shown), the rows its items in its default order
// (a file's versions newest first); opening a row that is a folder binds to it, Back returns to
// the folder shown before, Up to the folder above. "Restore" queues the selected files,
// folders or versions as one request in the user's name (the service checks it again) and asks
// the service to begin. A right-click on the rows shows the folder's own menu; its command runs
// on the store worker, which waits while the command's questions and dialogs run on the GUI
// thread (the GUI thread never waits on the store), and queues through the same path.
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
    const std::vector<std::pair<unsigned, wxString>>& Menu() const { return m_menu; }

    bool Idle() const { return m_pending == 0; }
    const std::vector<NamespaceRow>& Rows() const { return m_rows; }
    const std::vector<wxString>& Headers() const { return m_headers; }
    const wxString& Location() const { return m_location; }
    const wxString& Message() const { return m_message; }
    // The last queued restore's id; -1 before one, or when it was refused.
    std::int64_t RestoreId() const { return m_restoreId; }
    wxListCtrl* List() const { return m_list; }

    struct Walker;
    struct Asker;

private:
    // Shows the folder the absolute list `place` reaches, remembering the current one for Back
    // when `remember` is set.
    void Show(std::vector<std::uint8_t> place, bool remember);
    void OnListed(std::vector<std::uint8_t> place, std::vector<wxString> headers,
                  std::vector<int> widths, std::vector<bool> right, std::vector<NamespaceRow> rows,
                  wxString location, wxString message);
    void UpdateButtons();
    void OnRestoreButton();
    void InstallMenuHost();
    std::vector<std::vector<std::uint8_t>> SelectedItems() const;

    Sender m_send;
    gui::StoreWorker m_worker;
    std::unique_ptr<Walker> m_walker;  // the worker's alone
    std::shared_ptr<Asker> m_asker;
    std::shared_ptr<const void> m_host;
    std::vector<std::pair<unsigned, wxString>> m_menu;
    int m_pending = 0;

    std::vector<std::uint8_t> m_place;  // the shown folder's list from the root
    std::vector<std::vector<std::uint8_t>> m_back;
    std::vector<NamespaceRow> m_rows;
    std::vector<wxString> m_headers;
    wxString m_location;
    wxString m_message;
    std::int64_t m_restoreId = -1;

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
