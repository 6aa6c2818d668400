// The last page of the normal path: how long the first backup is expected to take at the
// measured (or capped) upload rate; on a slow connection a bandwidth test instead, and for a
// large selection that would take too long the suggestion to seed by disk. Finish starts the
// first backup, "Configure first" opens the main window instead. The sets page's warnings
// (over the quota, nothing selected) show under the estimate.
#pragma once

#include <cstdint>

#include "conf/wizard/config_wizard.h"

class wxActivityIndicator;
class wxBoxSizer;
class wxHyperlinkCtrl;
class wxStaticText;

namespace brelloc::pipe {
class PipeMessage;
}

namespace brelloc::conf {

struct EstimateInputs;

class FinalPage : public WizardPagePanel {
public:
    explicit FinalPage(ConfigWizard* wizard);
    void Entered() override;
    void ShowError(const wxString& error);

    // The service's messages while the page is current: the bandwidth test's start and end.
    void OnPipeMessage(const pipe::PipeMessage& message);
    void OnServiceConnection(bool connected) override;
    // A bandwidth test asked for and not yet ended.
    bool Testing() const { return m_testing; }

private:
    // Reads the rate and the brand's limits on the worker, then shows the block they call for.
    void UpdateEstimate();
    void ShowEstimate(const EstimateInputs& inputs);
    void StartBandwidthTest();
    void EndBandwidthTest();

    wxBoxSizer* m_estimateBlock;
    wxBoxSizer* m_slowBlock;
    wxBoxSizer* m_seedingBlock;
    wxStaticText* m_estimate;
    wxHyperlinkCtrl* m_longLink = nullptr;
    wxHyperlinkCtrl* m_testLink;
    wxActivityIndicator* m_testBusy;
    wxStaticText* m_suggestion;
    wxStaticText* m_status;
    bool m_testing = false;
};

}  // namespace brelloc::conf
