// What the first backup covers, before the final page.
#pragma once

#include <cstdint>

#include "conf/wizard/config_wizard.h"

class wxButton;
class wxStaticText;

namespace brelloc::conf {

class SummaryPage : public WizardPagePanel {
public:
    explicit SummaryPage(ConfigWizard* wizard);

    void Entered() override;

    void SetQuota(std::uint64_t quota, std::uint64_t used);

private:
    wxStaticText* m_quota;
    wxStaticText* m_sets;
    wxStaticText* m_encryption;
    wxButton* m_change;
    std::uint64_t m_quotaBytes = 0;
    std::uint64_t m_used = 0;
};

}  // namespace brelloc::conf
