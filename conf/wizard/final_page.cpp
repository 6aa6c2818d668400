#include "conf/wizard/final_page.h"

#include <wx/activityindicator.h>
#include <wx/hyperlink.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include "conf/selection/selection_session.h"
#include "conf/wizard/wizard_page_parts.h"
#include "gui/address/address.h"
#include "gui/format/display_format.h"
#include "service/branding/branding.h"
#include "service/settings/cachesettings.h"
#include "service/settings/optionssettings.h"
#include "service/settings/statesettings.h"

namespace brelloc::conf {

namespace {

constexpr int kFinalWrap = 540;

// A link to the brand's page `page` on its help site; null without either.
wxHyperlinkCtrl* FinalHelpLink(wxWindow* parent, int id, const wxString& label, std::uint32_t page,
                               const char* name) {
    const wxString site = WizardText(21140, wxString());
    const wxString path = WizardText(page, wxString());
    if (site.empty() || path.empty()) {
        return nullptr;
    }
    auto* link = new wxHyperlinkCtrl(parent, id, label, wxString(), wxDefaultPosition,
                                     wxDefaultSize, wxHL_DEFAULT_STYLE, name);
    SetPageFont(link, -2);
    link->Bind(wxEVT_HYPERLINK,
               [address = site + path](wxHyperlinkEvent&) { gui::OpenAddress(address); });
    return link;
}

wxStaticText* Wrapped(wxWindow* parent, const wxString& text, const char* name, int font = 0) {
    auto* label = PageLabel(parent, text, name);
    if (font != 0) {
        SetPageFont(label, font);
    }
    label->Wrap(kFinalWrap);
    return label;
}

}  // namespace

FinalPage::FinalPage(ConfigWizard* wizard)
    : WizardPagePanel(wizard, WizardPage::Final,
                      WizardText(PageTitleText(WizardPage::Final), "Ready")) {
    SetForegroundColour(WizardColour(4080));
    auto* sizer = new wxBoxSizer(wxVERTICAL);

    m_estimateBlock = new wxBoxSizer(wxVERTICAL);
    m_estimate = Wrapped(this, wxString(17, ' '), "estimate", 3);
    m_estimateBlock->Add(m_estimate, 0, wxEXPAND | wxBOTTOM, 6);
    m_estimateBlock->Add(
        Wrapped(this,
                WizardText(20281,
                           "The first backup sends every selected file; later ones only "
                           "what changed."),
                "estimatenote"),
        0, wxEXPAND | wxBOTTOM, 6);
    m_longLink =
        FinalHelpLink(this, wxID_ANY, WizardText(20332, "Why does the first backup take so long?"),
                      20333, "longbackup");
    if (m_longLink != nullptr) {
        m_estimateBlock->Add(m_longLink, 0, wxBOTTOM, 6);
    }
    m_estimateBlock->Add(
        PageLabel(this, WizardText(20340, "You may go on working meanwhile."), "estimatework"), 0,
        wxBOTTOM, 6);
    m_estimateBlock->Add(Wrapped(this,
                                 WizardText(20284,
                                            "The estimate follows the connection's "
                                            "measured upload rate."),
                                 "estimaterate", -1),
                         0, wxEXPAND);
    sizer->Add(m_estimateBlock, 0, wxEXPAND);

    m_slowBlock = new wxBoxSizer(wxVERTICAL);
    m_slowBlock->Add(
        Wrapped(this, WizardText(1199, "Your connection looks slow."), "slowheading", 3), 0,
        wxEXPAND | wxBOTTOM, 6);
    m_slowBlock->Add(Wrapped(this,
                             WizardText(20326,
                                        "At this rate the first backup would take long. "
                                        "Test the connection for a better estimate."),
                             "slowtext"),
                     0, wxEXPAND | wxBOTTOM, 6);
    auto* testRow = new wxBoxSizer(wxHORIZONTAL);
    m_testLink =
        new wxHyperlinkCtrl(this, 100, WizardText(20327, "Test my connection"), wxString(),
                            wxDefaultPosition, wxDefaultSize, wxHL_DEFAULT_STYLE, "bandwidthtest");
    SetPageFont(m_testLink, -2);
    testRow->Add(m_testLink, 0, wxALIGN_CENTER_VERTICAL);
    m_testBusy = new wxActivityIndicator(this, wxID_ANY);
    m_testBusy->Hide();
    testRow->Add(m_testBusy, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 6);
    if (wxHyperlinkCtrl* help =
            FinalHelpLink(this, 101, WizardText(20361, "Help"), 20334, "slowhelp")) {
        testRow->Add(help, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 12);
    }
    m_slowBlock->Add(testRow);
    sizer->Add(m_slowBlock, 0, wxEXPAND);

    m_seedingBlock = new wxBoxSizer(wxVERTICAL);
    m_suggestion = Wrapped(this,
                           WizardText(20374,
                                      "Your first backup would take long: seeding it "
                                      "on a disk you send in is faster."),
                           "seeding");
    m_seedingBlock->Add(m_suggestion, 0, wxEXPAND | wxBOTTOM, 6);
    for (const std::uint32_t id : {20375u, 20376u}) {
        const wxString text = WizardText(id, wxString());
        if (!text.empty()) {
            m_seedingBlock->Add(Wrapped(this, text, "seedingtext"), 0, wxEXPAND | wxBOTTOM, 6);
        }
    }
    const wxString seedingAddress = WizardText(20373, wxString());
    if (!seedingAddress.empty()) {
        auto* link = new wxHyperlinkCtrl(this, wxID_ANY, WizardText(20372, "About seeding by disk"),
                                         wxString(), wxDefaultPosition, wxDefaultSize,
                                         wxHL_DEFAULT_STYLE, "seedinglink");
        link->Bind(wxEVT_HYPERLINK,
                   [seedingAddress](wxHyperlinkEvent&) { gui::OpenAddress(seedingAddress); });
        m_seedingBlock->Add(link);
    }
    sizer->Add(m_seedingBlock, 0, wxEXPAND);

    m_status = PageLabel(this, wxString(), "status");
    sizer->Add(m_status, 0, wxEXPAND | wxTOP, 12);
    sizer->AddStretchSpacer();
    auto* line = new wxStaticLine(this);
    line->SetForegroundColour(wxColour(188, 190, 192));
    sizer->Add(line, 0, wxEXPAND | wxBOTTOM, 6);
    sizer->Add(Wrapped(this,
                       WizardFormat(20285, {WizardProduct()},
                                    wxString::Format("Press Finish to start the first backup; "
                                                     "%s runs it in the background. To look "
                                                     "over the settings first, press "
                                                     "\"Configure first\".",
                                                     WizardProduct())),
                       "footer", -1),
               0, wxEXPAND);
    SetSizer(sizer);
    sizer->Show(m_slowBlock, false, true);
    sizer->Show(m_seedingBlock, false, true);
    m_testLink->Bind(wxEVT_HYPERLINK, [this](wxHyperlinkEvent&) { StartBandwidthTest(); });
}

void FinalPage::Entered() {
    // What the sets page found, once the page is on screen.
    const SetsVerdict& verdict = m_wizard->Verdict();
    wxString warning;
    if (verdict.overQuota) {
        warning = wxString::Format(
            WizardText(20357,
                       "The sets you chose need more storage than your account has: %s "
                       "backs up what fits, and the rest once there is room."),
            WizardProduct());
    } else if (verdict.nothingSelected) {
        warning = WizardText(20368, "Nothing is chosen for backup yet.");
    }
    ShowPageStatus(m_status, warning, !warning.empty(), kFinalWrap);
    UpdateEstimate();
}

void FinalPage::UpdateEstimate() {
    SelectionSession* session = m_wizard->Selection();
    const std::int64_t bytes = session != nullptr && session->Totals().files > 0
                                   ? std::max<std::int64_t>(session->Totals().bytes, 0)
                                   : 0;
    m_wizard->OffThread([this, bytes] {
        EstimateInputs in;
        in.bytes = bytes;
        in.bandwidth = CacheSettings::GetBandwidth();
        in.speedCap = OptionsSettings::GetSpeedCap();
        in.dataSeedMode = StateSettings::GetDataSeedMode() != 0;
        in.seedGigabytes = Branding::GetDword(6023);
        in.seedDays = Branding::GetDword(6024);
        in.slowKilobits = Branding::GetDword(6004);
        in.longDays = Branding::GetDword(6008);
        return std::function<void()>([this, in] { ShowEstimate(in); });
    });
}

void FinalPage::ShowEstimate(const EstimateInputs& in) {
    const FirstBackupEstimate estimate = EstimateFirstBackup(in);
    const auto duration = static_cast<std::uint32_t>(
        std::min<std::int64_t>(estimate.seconds, std::numeric_limits<std::uint32_t>::max()));
    wxSizer* sizer = GetSizer();
    sizer->Show(m_estimateBlock, estimate.block == EstimateBlock::Estimate, true);
    sizer->Show(m_slowBlock, estimate.block == EstimateBlock::SlowConnection, true);
    sizer->Show(m_seedingBlock, estimate.block == EstimateBlock::Seeding, true);
    m_testBusy->Show(m_testing);
    if (estimate.block == EstimateBlock::Seeding) {
        m_suggestion->SetLabel(WizardFormat(
            20374, {gui::FormatDuration(duration), gui::FormatByteSize(in.bytes, true)},
            wxString::Format("Your first backup of %s would take about %s: seeding it on a "
                             "disk you send in is faster.",
                             gui::FormatByteSize(in.bytes, true), gui::FormatDuration(duration))));
        m_suggestion->Wrap(kFinalWrap);
    } else if (estimate.block == EstimateBlock::Estimate) {
        m_estimate->SetLabel(
            WizardFormat(20321, {gui::FormatDuration(duration)},
                         wxString::Format("Your first backup should take about %s.",
                                          gui::FormatDuration(duration))));
        m_estimate->Wrap(kFinalWrap);
        if (m_longLink != nullptr) {
            m_longLink->Show(estimate.longBackup);
        }
    }
    Layout();
}

void FinalPage::StartBandwidthTest() {
    if (m_testing) {
        return;
    }
    m_testing =
        m_wizard->SendToService(pipe::PipeMessage(pipe::PipeMessageId::QM_START_BANDWIDTH_TEST));
    if (!m_testing) {
        ShowPageStatus(m_status, SignInErrorText(kServiceUnreachable), true, kFinalWrap);
    }
}

void FinalPage::OnPipeMessage(const pipe::PipeMessage& message) {
    using Id = pipe::PipeMessageId;
    if (message.id == Id::QM_START_BANDWIDTH_TEST) {
        m_testing = true;
        m_testBusy->Show();
        m_testBusy->Start();
        m_testLink->SetLabel(WizardText(1195, "Testing the connection..."));
        Layout();
    } else if (message.id == Id::QM_FINISH_BANDWIDTH_TEST ||
               (message.id == Id::QM_REQUEST_RESULT &&
                message.value == pipe::toU32(Id::QM_START_BANDWIDTH_TEST) && message.int1 != 0)) {
        EndBandwidthTest();
    }
}

void FinalPage::OnServiceConnection(bool connected) {
    if (!connected && m_testing) {
        EndBandwidthTest();  // its end will not come
    }
}

void FinalPage::EndBandwidthTest() {
    m_testing = false;
    m_testBusy->Stop();
    m_testBusy->Hide();
    m_testLink->SetLabel(WizardText(20327, "Test my connection"));
    Layout();
    UpdateEstimate();  // at the rate just measured
}

void FinalPage::ShowError(const wxString& error) {
    ShowPageStatus(m_status, error, true, kFinalWrap);
}

}  // namespace brelloc::conf
