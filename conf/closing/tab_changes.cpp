/*
 * Adapts the options panel and the selection session to the UnsavedChanges interface, so that the
 * closing guard can save, poll or discard either in the same way. Each adapter keeps no state of
 * its own and passes calls on to the object it refers to, which must therefore outlive it.
 */
#include "conf/closing/tab_changes.h"

#include "conf/options/options_model.h"
#include "conf/options/options_panel.h"
#include "conf/selection/selection_session.h"
#include "conf/worker/background_worker.h"

namespace brelloc::conf {

namespace {

class OptionsTabChanges : public UnsavedChanges {
public:
    explicit OptionsTabChanges(OptionsPanel& panel) : m_panel(panel) {}

    wxString Tab() const override { return "Options"; }
    bool HasChanges() const override {
        // Answers still awaited count as a change, so a close in that time asks first instead of
        // dropping them unseen.
        return m_panel.IsModified() || m_panel.Model().AwaitingResults();
    }
    void Save() override { m_panel.Apply(); }
    Saving Saved(wxString& failure) const override {
        // Asked before the failure test: while answers are out, the panel's state does not yet
        // tell how the save ended.
        if (m_panel.Model().AwaitingResults()) {
            return Saving::Waiting;
        }
        // The panel names what failed, the service's answers included.
        if (m_panel.IsModified() || m_panel.StatusText().StartsWith("Not saved")) {
            // Failure is partly recognised by the status text's opening words, so rewording "Not
            // saved" in the panel would make such a failure pass as Done.
            failure = m_panel.StatusText();
            return Saving::Failed;
        }
        return Saving::Done;
    }
    void Discard() override { m_panel.Revert(); }

private:
    OptionsPanel& m_panel;
};

class SelectionTabChanges : public UnsavedChanges {
public:
    explicit SelectionTabChanges(SelectionSession& session) : m_session(session) {}

    wxString Tab() const override { return "Sets and Files"; }
    bool HasChanges() const override { return m_session.HasUnsavedChanges(); }
    void Save() override { m_session.SaveChanges(); }
    Saving Saved(wxString& failure) const override {
        wxString why;
        switch (m_session.LastSave(why)) {
            case SelectionSession::SaveState::Saving:
                return Saving::Waiting;
            case SelectionSession::SaveState::Failed:
                // The guard puts the tab's name in front, so the user reads "Sets and Files: The
                // backup selection was not saved: ...".
                failure = "The backup selection was not saved: " + why + ".";
                return Saving::Failed;
            case SelectionSession::SaveState::Done:
                break;
        }
        return Saving::Done;
    }
    // Nothing was written: what is queued is dropped, a change being applied ends first.
    void Discard() override {
        // The guard calls this on the answer "No", right before it lets the close through. Changes
        // are dropped before the worker is stopped.
        m_session.DiscardChanges();
        m_session.Worker().Stop();
    }

private:
    SelectionSession& m_session;
};

}  // namespace

std::unique_ptr<UnsavedChanges> OptionsChanges(OptionsPanel& panel) {
    return std::make_unique<OptionsTabChanges>(panel);
}

std::unique_ptr<UnsavedChanges> SelectionChanges(SelectionSession& session) {
    return std::make_unique<SelectionTabChanges>(session);
}

}  // namespace brelloc::conf
