#include "conf/app/welcome_panel.h"

#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include <algorithm>

#include "conf/app/help_address.h"
#include "conf/app/splash.h"
#include "conf/controls/layout_sizers.h"
#include "conf/controls/wrap_label.h"
#include "gui/address/address.h"
#include "gui/widgets/hyperlink.h"
#include "gui/widgets/skinfonts.h"
#include "service/branding/branding.h"
#include "service/settings/brandeddefaults.h"
#include "service/settings/cachesettings.h"

namespace brelloc::conf {

namespace {

constexpr int kTopicWidth = 200;
constexpr int kHelpGap = 6;
constexpr int kHelpLinkId = 105;
// The brand's base point size when it names none that can be read (its sizes go as low as
// the base less two).
constexpr int kDefaultPoints = 10;
constexpr int kSmallestBase = 8;
const wxColour kGrey(70, 70, 70);
const wxColour kRule(193, 193, 193);

constexpr std::uint32_t kTopicTexts[] = {20158, 20160, 20162};
constexpr std::uint32_t kDescriptionTexts[] = {20159, 20161, 20163};

// `font` in the brand's face, of normal weight, not underlined.
wxFont InBrandFace(wxFont font) {
    const wxString face = Branding::GetText(15000);
    if (!face.empty()) {
        font.SetFaceName(face);
    }
    font.SetWeight(wxFONTWEIGHT_NORMAL);
    font.SetUnderlined(false);
    return font;
}

// The brand's face at the base size plus `delta` points.
wxFont BrandFont(int delta) {
    int base = Branding::GetDword(6005);
    if (base < kSmallestBase) {
        base = kDefaultPoints;
    }
    InitSkinFonts();
    wxFont font = InBrandFace(GetSkinFont(0));
    font.SetPointSize(base + delta);
    return font;
}

wxString Product(const wxString& product) {
    return product.empty() ? wxString("Backup") : product;
}

}  // namespace

WelcomePanel::WelcomePanel(wxWindow* parent, const wxString& product)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL,
              "welcome"),
      m_product(Product(product)) {
    SetBackgroundColour(*wxWHITE);
    const wxColour titleColour = BrandColour(4010, wxColour(20, 64, 120));

    m_logo =
        new wxStaticBitmap(this, wxID_ANY, wxBitmap(), wxDefaultPosition, wxDefaultSize, 0, "logo");
    RefreshLogo();
    wxString title = Branding::FormatString(20143, {m_product});
    auto* titleText =
        new wxStaticText(this, wxID_ANY, title.empty() ? "Welcome to " + m_product : title,
                         wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE, "title");
    titleText->SetFont(BrandFont(5));
    titleText->SetForegroundColour(titleColour);
    auto* subtitle = new wxStaticText(this, wxID_ANY, Branding::FormatString(20145, {m_product}),
                                      wxDefaultPosition, wxDefaultSize, 0, "subtitle");
    subtitle->SetFont(BrandFont(-1));
    subtitle->SetForegroundColour(kGrey);

    auto* heading = new wxBoxSizer(wxVERTICAL);
    // The title and the subtitle wrap to whatever width the header gets: nothing of them is cut
    // in a narrow window.
    heading->AddSpacer(14);
    heading->Add(new wxWrappingSizer(titleText, 0, 4), 0, wxEXPAND);
    heading->AddSpacer(4);
    heading->Add(new wxWrappingSizer(subtitle, 0, 4), 0, wxEXPAND | wxRIGHT, 10);
    heading->AddSpacer(4);
    auto* logoColumn = new wxBoxSizer(wxVERTICAL);
    logoColumn->Add(m_logo, 1, wxALIGN_CENTER_HORIZONTAL);
    auto* header = new wxBoxSizer(wxHORIZONTAL);
    header->Add(logoColumn, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 10);
    header->Add(heading, 1, wxEXPAND | wxLEFT, 10);

    auto* rule =
        new wxPanel(this, wxID_ANY, wxDefaultPosition, wxSize(-1, 1), wxTAB_TRAVERSAL, "rule");
    rule->SetBackgroundColour(kRule);

    // The topics, the help and the version in a column of their own.
    m_links =
        new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "links");
    m_links->SetBackgroundColour(*wxWHITE);
    auto* links = new wxBoxSizer(wxVERTICAL);
    for (int i = 0; i < kTopics; ++i) {
        const int id = kFirstTopic + i;
        wxString text = Branding::FormatString(kTopicTexts[i], {m_product});
        auto* topic = new wxHyperLink;
        topic->Create(m_links, id, text.empty() ? wxString::Format("Topic %d", i + 1) : text,
                      wxString::Format("topic%d", id));
        topic->SetFont(BrandFont(0));
        topic->SetMaxWidth(kTopicWidth);
        topic->SetLabel(WrapTextToWidth(topic, topic->GetLabel(), kTopicWidth));
        // A topic only shows its description here; nothing opens.
        topic->Bind(wxEVT_BUTTON, [this, id](wxCommandEvent&) { SelectTopic(id); });
        // Under the pointer another topic is underlined; the chosen one stays as it is.
        topic->Bind(wxEVT_ENTER_WINDOW, [this, id](wxMouseEvent& event) {
            if (id != m_selected) {
                event.Skip();
            }
        });
        m_topics[i] = topic;
        links->AddSpacer(10);
        links->Add(topic, 0, wxEXPAND | wxLEFT, 10);
    }
    links->AddStretchSpacer(2);
    int helpLine = 0;
    if (HelpAvailable()) {
        auto* helpText = new wxStaticText(m_links, wxID_ANY, Branding::GetText(20157),
                                          wxDefaultPosition, wxDefaultSize, 0, "helptext");
        helpText->SetFont(BrandFont(-1));
        helpText->SetForegroundColour(kGrey);
        m_help = new wxHyperLink;
        const wxString label = Branding::GetText(20232);
        m_help->Create(m_links, kHelpLinkId, label.empty() ? wxString("Help") : label,
                       "skxHyperLink");
        m_help->SetFont(InBrandFace(m_help->GetFont()));
        m_help->Bind(wxEVT_BUTTON, [](wxCommandEvent&) {
            const wxString address = HelpAddress(TabId::Welcome, -1);
            if (!address.empty() && !gui::OpenAddress(address)) {
                wxLogWarning("The help page could not be opened.");
            }
        });
        // The link follows the help text's last line. The column makes room for both on one
        // line, the text counted as wide as a topic at most: a longer one wraps, and the link
        // goes after its last line or, when that is full, under it.
        auto* row = new wxWrappingSizer(helpText, 0, kHelpGap);
        row->AddWindow(m_help);
        links->Add(row, 0, wxEXPAND | wxLEFT, 10);
        links->AddSpacer(7);
        // (A window joins a line only with a pixel to spare.)
        helpLine = 10 + std::min(helpText->GetBestSize().x, kTopicWidth) + kHelpGap +
                   m_help->GetBestSize().x + 1;
    }
    const wxString version = Branding::FormatString(1033, {FormatVersionNumber()});
    m_version =
        new wxStaticText(m_links, wxID_ANY, version.empty() ? FormatVersionNumber() : version,
                         wxDefaultPosition, wxDefaultSize, 0, "version");
    m_version->SetFont(BrandFont(-2));
    m_version->SetForegroundColour(kGrey);
    links->Add(m_version, 0, wxEXPAND | wxLEFT | wxBOTTOM, 10);
    m_links->SetSizerAndFit(links);

    m_description = new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                     wxDefaultSize, 0, "description");
    m_description->SetFont(BrandFont(-1));
    m_description->SetForegroundColour(kGrey);
    // Wrapped here alone, to the width beside the links: the window system must find nothing
    // left to wrap.
    m_descriptionRow = new wxWrappingSizer(m_description, 0, 4);
    auto* bottom = new wxBoxSizer(wxHORIZONTAL);
    bottom->Add(m_links, 0, wxEXPAND | wxRIGHT, 10);
    bottom->Add(m_descriptionRow, 1, wxEXPAND | wxTOP | wxLEFT | wxRIGHT, 10);

    // The logo above the links, as wide as they are.
    const int column = std::max({m_links->GetMinSize().x, m_logo->GetBestSize().x, helpLine});
    m_links->SetMinSize(wxSize(column, m_links->GetMinSize().y));
    logoColumn->SetMinSize(wxSize(column, -1));

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(header, 0, wxEXPAND | wxLEFT, 10);
    sizer->Add(rule, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);
    sizer->Add(bottom, 1, wxEXPAND | wxTOP | wxLEFT | wxRIGHT, 10);
    SetSizerAndFit(sizer);
    SelectTopic(kFirstTopic);
}

wxHyperLink* WelcomePanel::Topic(int id) const {
    const int at = id - kFirstTopic;
    return at >= 0 && at < kTopics ? m_topics[at] : nullptr;
}

void WelcomePanel::SelectTopic(int id) {
    const int at = id - kFirstTopic;
    if (at < 0 || at >= kTopics) {
        return;
    }
    const wxColour chosen = BrandColour(4010, wxColour(20, 64, 120));
    const wxColour other = BrandColour(4009, wxColour(31, 95, 168));
    for (int i = 0; i < kTopics; ++i) {
        m_topics[i]->SetNormalColour(i == at ? chosen : other);
        m_topics[i]->SetVisitedColour(i == at ? chosen : other);
        m_topics[i]->SetHoverColour(i == at ? chosen : other);
    }
    if (m_topics[at]->IsHovered()) {
        // Chosen under the pointer: it loses the underline at once.
        wxMouseEvent left(wxEVT_LEAVE_WINDOW);
        left.SetEventObject(m_topics[at]);
        m_topics[at]->GetEventHandler()->ProcessEvent(left);
    }
    m_selected = id;
    const wxString days = wxString::Format("%d", CacheSettings::GetDataRetentionDays());
    m_descriptionRow->SetLabel(Branding::FormatString(kDescriptionTexts[at], {m_product, days}));
    m_links->Layout();
    Layout();
    Refresh();
}

wxString WelcomePanel::Description() const {
    return m_description->GetLabel();
}

wxString WelcomePanel::VersionLine() const {
    return m_version->GetLabel();
}

void WelcomePanel::RefreshLogo() {
    const wxImage logo = ProductLogo();
    m_logo->SetBitmap(logo.IsOk() ? wxBitmap(logo) : wxBitmap());
    Layout();
}

}  // namespace brelloc::conf
