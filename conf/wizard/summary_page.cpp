#include "conf/wizard/summary_page.h"

#include <wx/hyperlink.h>
#include <wx/image.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include <filesystem>

#include "conf/selection/selection_session.h"
#include "conf/wizard/wizard_page_parts.h"
#include "gui/address/address.h"
#include "gui/format/display_format.h"
#include "service/branding/branding.h"

namespace brelloc::conf {

namespace {

const wxColour kCountGrey(150, 150, 150);
const wxColour kLineColour(188, 190, 192);

// The brand's image `id`; an empty one the size of an icon when the brand has none, so that the
// lines stay aligned.
wxBitmap SummaryIcon(std::uint32_t id) {
    const std::filesystem::path file = Branding::GetImageFile(id);
    std::error_code missing;
    wxImage image;
    if (!file.empty() && std::filesystem::exists(file, missing) &&
        image.LoadFile(wxString::FromUTF8(file.string()))) {
        return wxBitmap(image);
    }
    return wxBitmap(16, 16, 32);
}

wxStaticLine* SummaryLine(wxWindow* parent) {
    auto* line = new wxStaticLine(parent);
    line->SetForegroundColour(kLineColour);
    return line;
}

}  // namespace

SummaryPage::SummaryPage(ConfigWizard* wizard)
    : WizardPagePanel(wizard, WizardPage::Summary,
                      WizardText(PageTitleText(WizardPage::Summary), "Summary")) {
    SetForegroundColour(WizardColour(4080));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* quotaRow = new wxBoxSizer(wxHORIZONTAL);
    m_quotaCaption = PageLabel(this, WizardText(20341, "Your storage:"), "quotacaption");
    quotaRow->Add(m_quotaCaption, 0, wxRIGHT, 6);
    m_quota = PageLabel(this, "123", "quota");
    m_quota->SetFont(m_quota->GetFont().Bold());
    quotaRow->Add(m_quota);
    sizer->Add(quotaRow, 0, wxBOTTOM, 8);
    auto* explain =
        PageLabel(this,
                  WizardFormat(20277, {WizardText(1001, WizardProduct())},
                               wxString::Format("%s backs up these sets first:", WizardProduct())),
                  "explanation");
    explain->Wrap(540);
    sizer->Add(explain, 0, wxEXPAND);
    // More about what is backed up, on the help site where the brand has one.
    const wxString helpSite = WizardText(21140, wxString());
    const wxString helpPage = WizardText(20338, wxString());
    if (!helpSite.empty() && !helpPage.empty()) {
        auto* link = new wxHyperlinkCtrl(
            this, wxID_ANY,
            WizardFormat(20337, {WizardText(20320, wxString())}, "What is backed up?"), wxString(),
            wxDefaultPosition, wxDefaultSize, wxHL_DEFAULT_STYLE, "help");
        SetPageFont(link, -2);
        link->Bind(wxEVT_HYPERLINK, [address = helpSite + helpPage](wxHyperlinkEvent&) {
            gui::OpenAddress(address);
        });
        sizer->Add(link, 0, wxTOP, 3);
    }
    sizer->AddSpacer(14);
    auto* totalRow = new wxBoxSizer(wxHORIZONTAL);
    auto* caption = PageLabel(this, WizardText(20273, "Total:"), "totalcaption");
    SetPageFont(caption, 2);
    totalRow->Add(caption, 0, wxALIGN_BOTTOM);
    m_totalCount = PageLabel(this, wxString(), "totalcount");
    SetPageFont(m_totalCount, 1);
    m_totalCount->SetForegroundColour(kCountGrey);
    totalRow->Add(m_totalCount, 0, wxALIGN_BOTTOM | wxLEFT, 3);
    totalRow->AddStretchSpacer();
    m_totalSize = PageLabel(this, wxString(), "totalsize");
    SetPageFont(m_totalSize, 2);
    totalRow->Add(m_totalSize, 0, wxALIGN_BOTTOM);
    sizer->Add(totalRow, 0, wxEXPAND);
    sizer->Add(SummaryLine(this), 0, wxEXPAND | wxTOP, 3);
    m_sets = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_sets, 0, wxEXPAND);
    sizer->AddSpacer(18);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    m_encryption = PageLabel(this, wxString(), "encryption");
    row->Add(m_encryption, 1, wxALIGN_CENTER_VERTICAL);
    m_change = new wxHyperlinkCtrl(this, 129, WizardText(20275, "Change encryption"), wxString(),
                                   wxDefaultPosition, wxDefaultSize, wxHL_DEFAULT_STYLE,
                                   "changeencryption");
    SetPageFont(m_change, -2);
    row->Add(m_change, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 8);
    sizer->Add(row, 0, wxEXPAND);
    SetSizer(sizer);
    m_change->Bind(wxEVT_HYPERLINK, [this](wxHyperlinkEvent&) { m_wizard->ChangeEncryption(); });
}

void SummaryPage::Entered() {
    const bool unlimited = m_quotaBytes == ~std::uint64_t{0};
    m_quotaCaption->Show(!unlimited);
    m_quota->Show(!unlimited);
    if (!unlimited) {
        m_quota->SetLabel(gui::FormatByteSize(static_cast<std::int64_t>(m_quotaBytes)));
    }
    m_encryption->SetLabel(KeySourceText(m_wizard->Choice().Current().source));
    m_encryption->Wrap(440);
    m_change->Show(m_wizard->CanChangeEncryption());
    // The account's key was proved, or chosen on a page of its own: nothing to tell here.
    m_encryption->Show(m_wizard->PolicyOutcome().existingKeyHash.empty());
    if (SelectionSession* session = m_wizard->Selection(); session && session->Loaded()) {
        session->Schedule(SetCountRequest());
    }
    Layout();
}

void SummaryPage::SetQuota(std::uint64_t quota, std::uint64_t used) {
    m_quotaBytes = quota;
    m_used = used;
}

void SummaryPage::OnSelection(const SelectionResult& result) {
    SelectionSession* session = m_wizard->Selection();
    if (result.kind != RequestKind::UpdateSetCount || session == nullptr) {
        return;
    }
    std::vector<SummarySet> sets;
    for (const BackupSet& set : session->Sets()) {
        SummarySet line{set.guid, set.name, 0, 0, set.selected, set.excluded};
        for (const auto& [guid, metrics] : result.sets) {
            if (guid == set.guid) {
                line.files = metrics.matching.files;
                line.bytes = metrics.matching.bytes;
            }
        }
        sets.push_back(line);
    }
    const SelectionTotals totals = session->Totals();
    ShowSets(SummarizeSets(std::move(sets)), totals.files, totals.bytes);
}

void SummaryPage::ShowSets(const SetSummary& summary, std::int64_t files, std::int64_t bytes) {
    Freeze();
    m_sets->Clear(true);
    for (const SummarySet& set : summary.lines) {
        AddLine(SetIconImage(set.guid), set.name, set.files, set.bytes, set.excluded);
    }
    AddLine(3034, WizardText(20276, "Other files"), summary.otherFiles, summary.otherBytes, false);
    m_totalCount->SetLabel(
        wxString::Format(" (%lld %s)", static_cast<long long>(files), WizardText(20278, "files")));
    m_totalSize->SetLabel(gui::FormatByteSize(std::max<std::int64_t>(bytes, 0)));
    Layout();
    Thaw();
}

void SummaryPage::AddLine(std::uint32_t image, const wxString& name, std::int64_t files,
                          std::int64_t bytes, bool excluded) {
    const wxColour text = excluded ? *wxRED : GetForegroundColour();
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticBitmap(this, wxID_ANY, SummaryIcon(image)), 0,
             wxALIGN_CENTER_VERTICAL | wxRIGHT, 3);
    // A set's name is shown as it is written, ampersands too.
    auto* label = new wxStaticText(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0,
                                   "setname");
    label->SetLabelText(name);
    label->SetForegroundColour(text);
    row->Add(label, 0, wxALIGN_CENTER_VERTICAL);
    auto* count =
        PageLabel(this, wxString::Format(" (%lld)", static_cast<long long>(files)), "setcount");
    count->SetForegroundColour(excluded ? *wxRED : kCountGrey);
    row->Add(count, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 3);
    row->AddStretchSpacer();
    auto* size = PageLabel(this, gui::FormatByteSize(std::max<std::int64_t>(bytes, 0)), "setsize");
    size->SetForegroundColour(text);
    row->Add(size, 0, wxALIGN_CENTER_VERTICAL);
    m_sets->Add(row, 0, wxEXPAND | wxTOP, 3);
    m_sets->Add(SummaryLine(this), 0, wxEXPAND | wxTOP, 3);
}

}  // namespace brelloc::conf
