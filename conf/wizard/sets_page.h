// The backup sets, when the selection does not fit the account's quota: a live total against
// the quota while the user checks and unchecks sets.
#pragma once

#include <map>
#include <vector>

#include "conf/wizard/config_wizard.h"
#include "conf/wizard/quota_offer.h"

class wxButton;
class wxCheckListBox;
class wxHyperlinkCtrl;
class wxStaticText;

namespace brelloc::conf {

struct SelectionResult;

class SetsPage : public WizardPagePanel {
public:
    explicit SetsPage(ConfigWizard* wizard);

    // The offer (the upgrade link, and the info band's button); nothing without one.
    void OpenOffer();

    void SetAccount(bool forceSets, const QuotaOffer& offer);

    void Entered() override;

    bool LeaveForward() override;

    void OnSelection(const SelectionResult& result);

private:
    void FillRows();

    void Toggled(int row);

    void Schedule(const wxString& guid, bool selected);

    void ShowTotals();

    void GiveVerdict();

    wxStaticText* m_quota;
    wxHyperlinkCtrl* m_upgrade;
    wxStaticText* m_count;
    wxStaticText* m_total;
    wxCheckListBox* m_list;
    wxStaticText* m_encryption;
    wxButton* m_change;
    std::vector<wxString> m_guids;       // by row
    std::map<wxString, bool> m_checked;  // the state last clicked, by guid
    bool m_first = true;
    bool m_forceSets = false;
    QuotaOffer m_offer;
    int m_pending = 0;  // set changes not yet applied by the worker
    bool m_leaving = false;
};

}  // namespace brelloc::conf
