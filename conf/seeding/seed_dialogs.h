// The two dialogs of seeding by shipped disk outside the wizard.
//
// SeedSelectDialog chooses the seeding disks ("/seedselect" at start-up): it ends with wxID_OK
// once the service took the checked disks, wxID_CANCEL on Cancel, and 0 when the service
// reports a backup started meanwhile (so that a following "/startbackup" sends no second
// start). Nothing checked asks for a disk; a refusal of the service is shown and the dialog
// stays.
//
// SeedPromotionDialog tells how long the first upload would take and points to seeding; it is
// information only. GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <wx/dialog.h>

#include "conf/seeding/seed_disks_panel.h"
#include "conf/seeding/seeding_logic.h"

class wxButton;
class wxStaticText;

namespace brelloc::conf {

class SeedSelectDialog : public wxDialog {
public:
    explicit SeedSelectDialog(SeedDisksPanel::Send send);
    ~SeedSelectDialog() override;

    SeedDisksPanel* Disks() const { return m_disks; }
    wxButton* OkButton() const { return m_ok; }
    wxStaticText* Status() const { return m_status; }
    // OK as a person presses it.
    void Choose();

private:
    SeedDisksPanel* m_disks = nullptr;
    wxButton* m_ok = nullptr;
    wxStaticText* m_status = nullptr;
    std::unique_ptr<PipeListener> m_listener;
};

class SeedPromotionDialog : public wxDialog {
public:
    SeedPromotionDialog(wxWindow* parent, std::uint64_t bytes, std::uint64_t seconds);

    // The first text, as shown.
    wxString Estimate() const;

private:
    wxStaticText* m_estimate = nullptr;
};

// The main window's save: shows SeedPromotionDialog (modal, over `parent`) when `input` makes
// the first upload slow enough (seeding_logic.h's SeedSuggestionSeconds); true when it did.
// Read `input` with ReadSeedSuggestionInput off the GUI thread.
bool SuggestSeedingIfSlow(wxWindow* parent, const SeedSuggestionInput& input);

}  // namespace brelloc::conf
