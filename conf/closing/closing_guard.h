// Closing the main window with unsaved changes in a tab asks first: save them, discard them, or
// keep the window open. A tab's save entry points are reached through `UnsavedChanges`; the
// window owns a `ClosingGuard`, which takes the window's close events.
//
// A save may finish later (a request the service must answer, work still queued for the
// selection's worker): the window then stays open until every tab says it is saved, and closes
// by itself; what fails, or is still unsaved after kSaveWaitMs, is shown and the window stays
// open. A close that cannot be vetoed (the program ends: SIGTERM, the installer) asks nothing.
//
// Threads: GUI thread only.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <wx/string.h>
#include <wx/timer.h>

class wxCloseEvent;
class wxTopLevelWindow;

namespace brelloc::conf {

class UnsavedChanges {
public:
    enum class Saving { Done, Failed, Waiting };

    virtual ~UnsavedChanges() = default;
    // The tab's name as the question lists it.
    virtual wxString Tab() const = 0;
    virtual bool HasChanges() const = 0;
    // Starts saving what changed.
    virtual void Save() = 0;
    // Where the save started last stands; `failure` names what was not saved.
    virtual Saving Saved(wxString& failure) const = 0;
    // Every control back to what is stored; nothing that waits is saved any more.
    virtual void Discard() = 0;
};

class ClosingGuard {
public:
    static constexpr int kSaveWaitMs = 30000;
    static constexpr int kSaveTickMs = 100;

    explicit ClosingGuard(wxTopLevelWindow& window);
    ~ClosingGuard();
    ClosingGuard(const ClosingGuard&) = delete;
    ClosingGuard& operator=(const ClosingGuard&) = delete;

    void Add(std::unique_ptr<UnsavedChanges> tab);
    // Runs once, when a close goes through (after any question), before the window goes;
    // `byUser` is false when the program ends (the close could not be refused).
    void SetOnClose(std::function<void(bool byUser)> onClose) { m_onClose = std::move(onClose); }
    // Runs before a save by the Save button or the answer "Yes"; false keeps the window open
    // and saves nothing (the user turned back at a question).
    void SetBeforeSave(std::function<bool()> proceed) { m_beforeSave = std::move(proceed); }
    // Runs once such a save has kept every change, before the window closes.
    void SetOnSaved(std::function<void()> saved) { m_onSaved = std::move(saved); }
    // The tabs that hold unsaved changes, in the order they were added.
    std::vector<wxString> ChangedTabs() const;
    // The window's Save button: what changed is saved without a question, and the window closes
    // once every tab says so (as after the answer "Yes"); at once when nothing changed.
    void SaveAndClose();
    // Saves were started and the window waits for them to end.
    bool Saving() const { return m_wait.IsRunning(); }

private:
    std::vector<UnsavedChanges*> Changed() const;
    void StartSaving(std::vector<UnsavedChanges*> changed);
    void OnClose(wxCloseEvent& event);
    void OnWaitTick();
    // Ends a save that failed or took too long: the window stays open and says why.
    void ReportUnsaved(const std::vector<wxString>& failures);
    void GoesThrough(wxCloseEvent& event);

    wxTopLevelWindow& m_window;
    std::vector<std::unique_ptr<UnsavedChanges>> m_tabs;
    std::vector<UnsavedChanges*> m_saving;
    wxTimer m_wait;
    int m_waited = 0;
    bool m_closing = false;  // decided: the next close goes through without a question
    std::function<void(bool)> m_onClose;
    std::function<bool()> m_beforeSave;
    std::function<void()> m_onSaved;
    bool m_closed = false;
};

// The question's text: the brand's question, then the tabs `changed`, one a line.
wxString UnsavedChangesQuestion(const std::vector<wxString>& changed);

}  // namespace brelloc::conf
