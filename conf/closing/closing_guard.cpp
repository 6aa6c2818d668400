/*
 * Decides whether a close of the window goes through, is refused, or waits for saves to end. Close
 * events arrive in OnClose and the Save button in SaveAndClose; both hand the changed tabs to
 * StartSaving, which starts the saves and has OnWaitTick poll them. The running timer is itself
 * the "saving" state that Saving() reports, and m_closing lets the final Close() pass without a
 * second question.
 */
#include "conf/closing/closing_guard.h"

#include <wx/toplevel.h>

#include "conf/closing/save_checks.h"
#include "conf/wizard/alert_box.h"

namespace brelloc::conf {

wxString UnsavedChangesQuestion(const std::vector<wxString>& changed) {
    wxString text = BrandTextOr(1627, "Save your changes before closing?") + "\n";
    for (const wxString& tab : changed) {
        text += "\n- " + tab;
    }
    return text;
}

ClosingGuard::ClosingGuard(wxTopLevelWindow& window) : m_window(window) {
    m_window.Bind(wxEVT_CLOSE_WINDOW, &ClosingGuard::OnClose, this);
    m_wait.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { OnWaitTick(); });
}

ClosingGuard::~ClosingGuard() {
    m_wait.Stop();
    m_window.Unbind(wxEVT_CLOSE_WINDOW, &ClosingGuard::OnClose, this);
}

void ClosingGuard::Add(std::unique_ptr<UnsavedChanges> tab) {
    m_tabs.push_back(std::move(tab));
}

// The pointers are borrowed from m_tabs. They survive a later Add, since a growing vector moves
// the unique_ptrs and not the tabs they own.
std::vector<UnsavedChanges*> ClosingGuard::Changed() const {
    std::vector<UnsavedChanges*> changed;
    for (const auto& tab : m_tabs) {
        if (tab->HasChanges()) {
            changed.push_back(tab.get());
        }
    }
    return changed;
}

std::vector<wxString> ClosingGuard::ChangedTabs() const {
    std::vector<wxString> names;
    for (const UnsavedChanges* tab : Changed()) {
        names.push_back(tab->Tab());
    }
    return names;
}

void ClosingGuard::SaveAndClose() {
    if (Saving()) {
        return;  // closes by itself once saved
    }
    if (m_beforeSave && !m_beforeSave()) {
        return;
    }
    std::vector<UnsavedChanges*> changed = Changed();
    if (changed.empty()) {
        if (m_onSaved) {
            m_onSaved();
        }
        // Comes back through OnClose, which looks at the tabs again and, with nothing changed,
        // lets the close through.
        m_window.Close();
        return;
    }
    StartSaving(std::move(changed));
}

void ClosingGuard::StartSaving(std::vector<UnsavedChanges*> changed) {
    for (UnsavedChanges* tab : changed) {
        tab->Save();
    }
    m_saving = std::move(changed);
    m_waited = 0;
    // The first poll is made directly, so saves that end at once need no timer. It reads m_saving
    // and m_waited, which must be set by now.
    OnWaitTick();
}

void ClosingGuard::OnClose(wxCloseEvent& event) {
    // A close that cannot be refused also ends a wait in progress, so no further tick reports on a
    // window that is going away.
    if (m_closing || !event.CanVeto()) {
        m_wait.Stop();
        GoesThrough(event);
        return;
    }
    if (Saving()) {
        event.Veto();  // closes by itself once saved
        return;
    }
    std::vector<UnsavedChanges*> changed = Changed();
    if (changed.empty()) {
        GoesThrough(event);
        return;
    }
    const int answer =
        Ask(&m_window, BrandTextOr(1628, "Unsaved changes"), UnsavedChangesQuestion(ChangedTabs()),
            AlertBox::Icon::Question, AlertBox::Buttons::YesNoCancel);
    if (answer == wxID_NO) {
        for (UnsavedChanges* tab : changed) {
            tab->Discard();
        }
        m_closing = true;
        GoesThrough(event);
        return;
    }
    // Refused before any save starts: even a save that is done at once closes the window by a
    // later Close(), not by this event.
    event.Veto();
    if (answer == wxID_YES && (!m_beforeSave || m_beforeSave())) {
        StartSaving(std::move(changed));
    }
}

void ClosingGuard::GoesThrough(wxCloseEvent& event) {
    event.Skip();
    // m_closed keeps the callback to one run should a second close event get here.
    if (!m_closed && m_onClose) {
        m_closed = true;
        m_onClose(event.CanVeto());
    }
}

void ClosingGuard::OnWaitTick() {
    std::vector<wxString> failures;
    bool waiting = false;
    for (UnsavedChanges* tab : m_saving) {
        wxString failure;
        switch (tab->Saved(failure)) {
            case UnsavedChanges::Saving::Done:
                break;
            case UnsavedChanges::Saving::Failed:
                failures.push_back(tab->Tab() + (failure.empty() ? "" : ": " + failure));
                break;
            case UnsavedChanges::Saving::Waiting:
                waiting = true;
                break;
        }
    }
    // One failure ends the wait even if other tabs are still busy. With none, 300 polls of 100 ms
    // each bring m_waited to 30000, and the next poll gives up.
    if (waiting && failures.empty() && m_waited < kSaveWaitMs) {
        m_waited += kSaveTickMs;
        if (!m_wait.IsRunning()) {
            m_wait.Start(kSaveTickMs);
        }
        return;
    }
    m_wait.Stop();
    if (waiting || !failures.empty()) {
        if (waiting) {
            // Tabs still busy are listed next to those that failed, so the message names each
            // change that is not known to be saved.
            for (UnsavedChanges* tab : m_saving) {
                wxString ignored;
                if (tab->Saved(ignored) == UnsavedChanges::Saving::Waiting) {
                    failures.push_back(tab->Tab() + ": no answer yet");
                }
            }
        }
        m_saving.clear();
        ReportUnsaved(failures);
        return;
    }
    m_saving.clear();
    if (m_onSaved) {
        m_onSaved();
    }
    m_closing = true;
    // Not from within the close handler that started the save.
    m_window.CallAfter([this] { m_window.Close(); });
}

void ClosingGuard::ReportUnsaved(const std::vector<wxString>& failures) {
    wxString text = "Some changes could not be saved, so the window stays open:\n";
    for (const wxString& failure : failures) {
        text += "\n" + failure;
    }
    Ask(&m_window, "Changes not saved", text, AlertBox::Icon::Error, AlertBox::Buttons::Ok);
}

}  // namespace brelloc::conf
