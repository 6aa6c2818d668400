// What the first backup covers, before the final page: the account's storage, the sets with the
// most files and what the others add, the total of the selection, and the encryption chosen,
// with a link to change it where there is a choice. Writes nothing.
#pragma once

#include <cstdint>

#include "conf/wizard/config_wizard.h"

class wxBoxSizer;
class wxHyperlinkCtrl;
class wxStaticText;

namespace brelloc::conf {

struct SelectionResult;
struct SetSummary;

class SummaryPage : public WizardPagePanel {
public:
    explicit SummaryPage(ConfigWizard* wizard);

    void Entered() override;
    // The account's storage (all bits set: unlimited) and its use, as the sign-in reported.
    void SetQuota(std::uint64_t quota, std::uint64_t used);
    // The selection's answers: the sets' counts rebuild the list.
    void OnSelection(const SelectionResult& result);

private:
    void ShowSets(const SetSummary& summary, std::int64_t files, std::int64_t bytes);
    void AddLine(std::uint32_t image, const wxString& name, std::int64_t files, std::int64_t bytes,
                 bool excluded);

    wxStaticText* m_quotaCaption;
    wxStaticText* m_quota;
    wxBoxSizer* m_sets;
    wxStaticText* m_totalCount;
    wxStaticText* m_totalSize;
    wxStaticText* m_encryption;
    wxHyperlinkCtrl* m_change;
    std::uint64_t m_quotaBytes = 0;
    std::uint64_t m_used = 0;
};

}  // namespace brelloc::conf
