/*
 * Builds a fixed-size status window and redraws it from one PanelView at a time. The constructor
 * creates the controls once, and ShowView then sets texts, colours and visibility. The last view
 * drawn stays in m_shown, which the next ShowView and the mouse handlers of the first row read.
 * Button presses leave through m_onCommand as window ids, and a close request that can be refused
 * goes to m_onClose. The window's size comes from its sizers, so code that adds, hides or
 * lengthens something has to fit it again.
 */
#include "stat/app/status_frame.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <utility>

#include <wx/activityindicator.h>
#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "gui/widgets/hyperlink.h"
#include "service/branding/branding.h"
#include "stat/settings/stat_settings.h"
#include "stat/tray/tray_icon.h"
#include "stat/windows/stat_dialogs.h"

namespace brelloc::stat {

namespace {

constexpr int kWrapWidth = 380;
constexpr int kLogoHeight = 40;
const wxColour kLinkBlue(0, 142, 215);
const wxColour kGrey(109, 109, 109);

// The logo of the header from the reseller's logo `file` (empty: the brand's), no taller than
// the header.
wxBitmap HeaderLogo(const wxString& file) {
    // A logo that did not load goes back as it is, so callers have to test IsOk() before they show
    // it. One of 40 pixels or less is not enlarged.
    const wxBitmap logo = LoadSubLogoBitmap(file);
    if (!logo.IsOk() || logo.GetHeight() <= kLogoHeight) {
        return logo;
    }
    wxImage image = logo.ConvertToImage();
    // Multiplying before dividing keeps the proportions in whole numbers: a logo of 300 by 90
    // becomes 300 * 40 / 90 = 133 wide, where dividing first would give 120. The height is above
    // 40 here, so it cannot be zero.
    image.Rescale(image.GetWidth() * kLogoHeight / image.GetHeight(), kLogoHeight,
                  wxIMAGE_QUALITY_HIGH);
    return wxBitmap(image);
}

}  // namespace

// Both callbacks are called without a test for an empty function, unlike m_onIconsChanged, so the
// caller has to pass real ones. The resize border and the maximise box are taken out of the style
// because the size follows the contents.
StatusFrame::StatusFrame(const wxString& title, std::function<void(int)> onCommand,
                         std::function<void()> onClose)
    : wxFrame(nullptr, wxID_ANY, title, wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE & ~(wxRESIZE_BORDER | wxMAXIMIZE_BOX)),
      m_onCommand(std::move(onCommand)),
      m_onClose(std::move(onClose)) {
    SetName("status");
    auto* panel = new wxPanel(this);
    auto* column = new wxBoxSizer(wxVERTICAL);
    m_column = column;

    // The header: the brand's logo, and help where the brand has help pages.
    auto* header = new wxBoxSizer(wxHORIZONTAL);
    // The reseller's logo where it has one (the display follows a new one), else the brand's.
    m_logoFile = SubLogoInUse();
    // m_logoFile has to name the file drawn here, since ShowView loads a logo again only when the
    // view's headerLogo differs from it.
    const wxBitmap logo = HeaderLogo(m_logoFile);
    m_logo = new wxStaticBitmap(panel, wxID_ANY, logo);
    m_logo->Show(logo.IsOk());
    header->Add(m_logo, 0, wxALIGN_CENTER_VERTICAL);
    header->AddStretchSpacer();
    // The same test decides the help button and the topic link under the action button. Without
    // help pages both pointers stay null, and HelpButton() and HelpTopicLink() return them so.
    const bool help = !Branding::GetText(21140).empty();
    if (help) {
        auto* button =
            new wxButton(panel, kCommandHelp, "?", wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
        button->SetToolTip(BrandText(20504, "Help"));
        m_helpButton = button;
        header->Add(button, 0, wxALIGN_CENTER_VERTICAL);
    }
    column->Add(header, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 12);

    m_headline = new wxStaticText(panel, wxID_ANY, "");
    m_headline->SetFont(m_headline->GetFont().Bold().Scaled(1.3f));
    column->Add(m_headline, 0, wxEXPAND | wxALL, 12);

    auto* rows = new wxFlexGridSizer(2, 4, 12);
    rows->AddGrowableCol(1);
    m_lineOneLabel = new wxStaticText(panel, wxID_ANY, "");
    m_lineOneDetail = new wxStaticText(panel, wxID_ANY, "");
    m_lineTwoLabel = new wxStaticText(panel, wxID_ANY, "");
    m_lineTwoDetail = new wxStaticText(panel, wxID_ANY, "");
    rows->Add(m_lineOneLabel);
    rows->Add(m_lineOneDetail, 0, wxEXPAND);
    rows->Add(m_lineTwoLabel);
    rows->Add(m_lineTwoDetail, 0, wxEXPAND);
    column->Add(rows, 0, wxEXPAND | wxLEFT | wxRIGHT, 12);

    auto* activity = new wxBoxSizer(wxHORIZONTAL);
    m_statusLine = new wxStaticText(panel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                    wxST_ELLIPSIZE_MIDDLE);
    m_progress = new wxStaticText(panel, wxID_ANY, "");
    m_progress->SetForegroundColour(kGrey);
    m_throbber = new wxActivityIndicator(panel, wxID_ANY);
    activity->Add(m_statusLine, 1, wxALIGN_CENTER_VERTICAL);
    activity->Add(m_progress, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 8);
    activity->Add(m_throbber, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 5);
    column->Add(activity, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 12);
    m_gauge = new wxGauge(panel, wxID_ANY, 100, wxDefaultPosition, wxSize(kWrapWidth, -1));
    column->Add(m_gauge, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 12);

    m_message = new wxStaticText(panel, wxID_ANY, "");
    m_message->SetForegroundColour(kGrey);
    column->Add(m_message, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 12);
    m_detailLink = MakeLink(panel, kCommandDetailLink, "");
    m_detailLink->Hide();
    column->Add(m_detailLink, 0, wxLEFT | wxRIGHT | wxTOP, 12);
    m_notice = new wxStaticText(panel, wxID_ANY, "");
    m_notice->SetForegroundColour(*wxRED);
    m_notice->Hide();
    column->Add(m_notice, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 12);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    m_action = new wxButton(panel, kCommandBackup, BrandText(20508, "Back up now"));
    m_restore = new wxButton(panel, kCommandRestore, BrandText(1044, "Restore"));
    m_settings = new wxButton(panel, kCommandConfigure, BrandText(20500, "Backup sets"));
    // As wide as its widest label from the start, so that the buttons stay where they are as
    // the label changes with the state.
    static const std::pair<std::uint32_t, const char*> kActionLabels[] = {
        {1886, "Seed a backup"},  {21101, "Stop seeding"}, {21102, "Choose another disk"},
        {20533, "Sign in"},       {20510, "Stop backup"},  {20511, "Stop restore"},
        {21321, "Sign in again"}, {21605, "Stop purge"},   {20508, "Back up now"},
        {1051, "Starting..."},    {1050, "Stopping..."},   {20668, "Stopping..."}};
    // Each label is set on the real button to learn its width in the current font. A label that
    // ShowView may set belongs in the list above, since a wider one missing from it would make the
    // button grow.
    int actionWidth = 0;
    for (const auto& [id, fallback] : kActionLabels) {
        m_action->SetLabel(BrandText(id, fallback));
        actionWidth = std::max(actionWidth, m_action->GetBestSize().GetWidth());
    }
    // The loop leaves its last label on the button, so the starting one is put back before the
    // window is first fitted.
    m_action->SetLabel(BrandText(20508, "Back up now"));
    m_action->SetMinSize(wxSize(actionWidth, -1));
    // The action's help links sit under it.
    auto* actionColumn = new wxBoxSizer(wxVERTICAL);
    actionColumn->Add(m_action);
    if (help) {
        m_helpTopicLink = MakeLink(panel, kCommandHelpTopic, BrandText(20504, "Help"));
        m_helpTopicLink->Hide();
        actionColumn->Add(m_helpTopicLink, 0, wxALIGN_CENTER_HORIZONTAL | wxTOP, 6);
    }
    m_resultHelpLink = MakeLink(panel, kCommandResultHelp, BrandText(20529, "Help"));
    m_resultHelpLink->Hide();
    actionColumn->Add(m_resultHelpLink, 0, wxALIGN_CENTER_HORIZONTAL | wxTOP, 6);
    buttons->Add(actionColumn);
    buttons->AddStretchSpacer();
    buttons->Add(m_restore, 0, wxLEFT, 8);
    buttons->Add(m_settings, 0, wxLEFT, 8);
    // The brand's pictures at the end of the row, shown as the state asks.
    m_barPicture = new wxStaticBitmap(panel, wxID_ANY, wxNullBitmap);
    m_seedingPicture = new wxStaticBitmap(panel, wxID_ANY, wxNullBitmap);
    for (wxStaticBitmap* picture : {m_barPicture, m_seedingPicture}) {
        picture->Hide();
        buttons->Add(picture, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 12);
    }
    column->Add(buttons, 0, wxEXPAND | wxALL, 12);
    // 380 of text plus the border of 12 pixels on either side makes 404.
    column->SetMinSize(wxSize(kWrapWidth + 24, -1));

    // The banner strip: two lines on the left, the button on the right; hidden until wanted.
    m_bannerPanel = new wxPanel(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                wxTAB_TRAVERSAL | wxNO_BORDER, "banner");
    m_bannerPanel->SetBackgroundColour(wxColour(232, 238, 246));
    m_bannerFirst = new wxStaticText(m_bannerPanel, wxID_ANY, "");
    m_bannerFirst->SetFont(m_bannerFirst->GetFont().Bold());
    m_bannerSecond = new wxStaticText(m_bannerPanel, wxID_ANY, "");
    m_bannerButton = new wxButton(m_bannerPanel, kCommandBanner, "");
    auto* bannerLines = new wxBoxSizer(wxVERTICAL);
    bannerLines->Add(m_bannerFirst);
    bannerLines->Add(m_bannerSecond, 0, wxTOP, 2);
    auto* bannerRow = new wxBoxSizer(wxHORIZONTAL);
    bannerRow->Add(bannerLines, 1, wxALIGN_CENTER_VERTICAL | wxALL, 10);
    bannerRow->Add(m_bannerButton, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 10);
    bannerRow->SetMinSize(wxSize(-1, 55));
    m_bannerPanel->SetSizer(bannerRow);
    m_bannerPanel->Hide();
    column->Add(m_bannerPanel, 0, wxEXPAND);

    panel->SetSizer(column);
    auto* whole = new wxBoxSizer(wxVERTICAL);
    whole->Add(panel, 1, wxEXPAND);
    // No size hints: the window shrinks again when a job's rows go.
    SetSizer(whole);
    Fit();

    // Command events travel from a child up to its parents, so this one handler gets the presses
    // of the buttons in the panel and in the banner strip. The window id of a button is the
    // command sent, which is why a new button needs its own id.
    Bind(wxEVT_BUTTON, [this](wxCommandEvent& event) { m_onCommand(event.GetId()); });
    // The first row's label opens the backed-up files while the program is still learning
    // what they are (drawn as a link then).
    m_lineOneLabel->Bind(wxEVT_LEFT_UP, [this](wxMouseEvent& event) {
        if (m_shown.lineOneLink) {
            m_onCommand(kCommandBackedFiles);
        }
        event.Skip();
    });
    // Underline and hand cursor while the pointer is on the link; a row that is no link is left as
    // it is.
    const auto hover = [this](bool inside) {
        if (!m_shown.lineOneLink) {
            return;
        }
        wxFont font = m_lineOneLabel->GetFont();
        font.SetUnderlined(inside);
        m_lineOneLabel->SetFont(font);
        m_lineOneLabel->SetCursor(inside ? wxCursor(wxCURSOR_HAND) : wxNullCursor);
    };
    m_lineOneLabel->Bind(wxEVT_ENTER_WINDOW, [hover](wxMouseEvent& event) {
        hover(true);
        event.Skip();
    });
    m_lineOneLabel->Bind(wxEVT_LEAVE_WINDOW, [hover](wxMouseEvent& event) {
        hover(false);
        event.Skip();
    });
    // Minimised, the window goes from the task bar too: it comes back as it is shown again.
    Bind(wxEVT_ICONIZE, [this](wxIconizeEvent& event) {
        // Hiding waits until the iconize event has been handled, so the window does not disappear
        // in the middle of its own state change. Restoring raises the same event with IsIconized()
        // false and hides nothing.
        if (event.IsIconized() && m_hideOnMinimise) {
            CallAfter([this] { Hide(); });
        }
        event.Skip();
    });
    SetIcons(AppIcons());
    Bind(wxEVT_SYS_COLOUR_CHANGED, [this](wxSysColourChangedEvent& event) {
        RefreshIcons();
        event.Skip();
    });
    Bind(wxEVT_DISPLAY_CHANGED, [this](wxDisplayChangedEvent& event) {
        RefreshIcons();
        event.Skip();
    });
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
        // A close that can be refused is refused here, and the window stays until m_onClose acts.
        // A forced one, such as Close(true), cannot be vetoed; skipping it lets the default
        // handler destroy the window without asking m_onClose.
        if (event.CanVeto()) {
            event.Veto();
            m_onClose();
            return;
        }
        event.Skip();
    });
}

wxWindow* StatusFrame::MakeLink(wxWindow* parent, int command, const wxString& label) {
    auto* link = new wxHyperLink;
    link->Create(parent, command, label, "link");
    return link;
}

// A null window counts as no change, which lets ShowView pass m_helpTopicLink whether or not it
// was made.
bool StatusFrame::ShowIf(wxWindow* window, bool shown) {
    return window != nullptr && window->Show(shown);
}

void StatusFrame::RefreshIcons() {
    SetIcons(AppIcons());
    if (m_onIconsChanged) {
        m_onIconsChanged();
    }
}

void StatusFrame::AddWebLink(const wxString& label) {
    // A second call keeps the first link and its label, whatever `label` it brings.
    if (m_webLink != nullptr) {
        return;
    }
    auto* link = new wxHyperLink;
    link->Create(m_message->GetParent(), kCommandWebLink, label, "weblink");
    m_webLink = link;
    // Under the message, before the buttons.
    std::size_t at = 0;
    std::size_t index = 0;
    // The index is raised before the comparison, so `at` is the place after the message: the
    // message is the sixth item, `index` is 6 there, and inserting at 6 puts the link before
    // m_detailLink. Items that hold a sizer have no window and do not match.
    for (const wxSizerItem* item : m_column->GetChildren()) {
        ++index;
        if (item->GetWindow() == m_message) {
            at = index;
        }
    }
    m_column->Insert(at, link, 0, wxLEFT | wxRIGHT | wxTOP, 12);
    GetSizer()->Fit(this);
    Layout();
}

bool StatusFrame::SetText(wxStaticText* label, const wxString& text) {
    if (label->GetLabel() == text) {
        return false;
    }
    label->SetLabel(text);
    return true;
}

// The caller passes the id from m_shown as `shownId`, so an unchanged picture is not loaded again.
// An id of 0, a missing file and an image that does not decode all end with an empty bitmap and a
// hidden control.
bool StatusFrame::ShowPicture(wxStaticBitmap* picture, int id, int shownId) {
    if (id == shownId) {
        return false;
    }
    wxBitmap bitmap;
    const auto file =
        id != 0 ? Branding::GetImageFile(static_cast<std::uint32_t>(id)) : std::filesystem::path();
    if (!file.empty()) {
        wxLogNull quiet;  // a picture that does not decode shows none
        wxImage image;
        if (image.LoadFile(wxString::FromUTF8(file.string()))) {
            bitmap = wxBitmap(image);
        }
    }
    picture->SetBitmap(bitmap);
    const bool shown = picture->Show(bitmap.IsOk());
    // Show() reports only a change of visibility. Swapping one visible picture for another leaves
    // it false, yet the size may differ, so a valid bitmap counts as a change as well.
    return shown || bitmap.IsOk();
}

bool StatusFrame::BannerShown() const {
    return m_bannerPanel->IsShown();
}

void StatusFrame::ShowBanner(bool shown, const std::optional<BannerTexts>& texts) {
    bool changed = false;
    if (texts) {
        m_banner = *texts;
        m_bannerFirst->SetLabel(texts->firstLine);
        m_bannerSecond->SetLabel(texts->secondLine);
        const int width = kWrapWidth - m_bannerButton->GetBestSize().GetWidth() - 40;
        m_bannerFirst->Wrap(width);
        m_bannerSecond->Wrap(width);
        m_bannerButton->SetLabel(texts->button);
        m_bannerButton->Show(!texts->button.empty());
        changed = true;
    }
    changed |= m_bannerPanel->Show(shown);
    if (changed) {
        m_bannerPanel->Layout();
        GetSizer()->Fit(this);
        Layout();
    }
}

// Two results steer the layout at the end: `changed` asks for a full fit, which may also shrink
// the window, while `figures` covers texts that change often and only lets it grow. Several steps
// compare with m_shown, so it has to keep the previous view until they are done.
void StatusFrame::ShowView(const PanelView& view) {
    bool changed = SetText(m_headline, view.title);
    if (changed) {
        m_headline->Wrap(kWrapWidth);
    }
    if (view.titleAlert != m_shown.titleAlert || m_headline->GetLabel().empty()) {
        m_headline->SetForegroundColour(view.titleAlert ? *wxRED : wxNullColour);
        m_headline->Refresh();
    }
    // The calls on the right of |= have to run each time; with || an earlier change would skip
    // them and leave the control stale.
    changed |= SetText(m_lineOneLabel, view.lineOneLabel);
    if (view.lineOneLink != m_shown.lineOneLink) {
        m_lineOneLabel->SetForegroundColour(view.lineOneLink ? kLinkBlue : wxNullColour);
        // The pointer may still be on the label, and the leave handler ignores a row that is no
        // link, so the underline and the cursor are reset here.
        if (!view.lineOneLink) {
            wxFont font = m_lineOneLabel->GetFont();
            font.SetUnderlined(false);
            m_lineOneLabel->SetFont(font);
            m_lineOneLabel->SetCursor(wxNullCursor);
        }
        m_lineOneLabel->Refresh();
    }
    if (view.lineTwoGrey != m_shown.lineTwoGrey) {
        m_lineTwoDetail->SetForegroundColour(view.lineTwoGrey ? kGrey : wxNullColour);
        m_lineTwoDetail->Refresh();
    }
    changed |= SetText(m_lineTwoLabel, view.lineTwoLabel);
    // The figures change with almost every message of a job.
    bool figures = SetText(m_lineOneDetail, view.lineOneDetail);
    figures |= SetText(m_lineTwoDetail, view.lineTwoDetail);
    figures |= SetText(m_progress, view.progress);
    SetText(m_statusLine, view.statusLine);  // ellipsized in its place
    if (SetText(m_message, view.message)) {
        m_message->Wrap(kWrapWidth);
        changed = true;
    }
    // The activity row with its throbber while a job runs (a purge has no share to show).
    changed |= m_statusLine->Show(view.busy);
    changed |= m_progress->Show(view.busy && !view.progress.empty());
    if (view.busy != m_throbber->IsShown()) {
        m_throbber->Show(view.busy);
        changed = true;
    }
    // Start and Stop are called only when the state differs, so a running animation is not begun
    // again at each progress message.
    if (view.busy && !m_throbber->IsRunning()) {
        m_throbber->Start();
    } else if (!view.busy && m_throbber->IsRunning()) {
        m_throbber->Stop();
    }
    // A negative percentage means there is no share to show: the gauge is hidden and keeps its
    // last value. 0 shows an empty gauge.
    const bool share = view.percent >= 0;
    changed |= m_gauge->Show(share);
    if (share && m_gauge->GetValue() != view.percent) {
        m_gauge->SetValue(view.percent);
    }
    if (m_action->GetLabel() != view.actionLabel) {
        m_action->SetLabel(view.actionLabel);
        changed = true;
    }
    m_action->Enable(view.actionEnabled);
    m_restore->Enable(view.restoreEnabled);
    changed |= m_message->Show(!view.message.empty());
    if (view.linkText != m_shown.linkText) {
        m_detailLink->SetLabel(view.linkText);
        changed = true;
    }
    changed |= ShowIf(m_detailLink, !view.linkText.empty());
    if (SetText(m_notice, view.notice)) {
        m_notice->Wrap(kWrapWidth);
        changed = true;
    }
    changed |= ShowIf(m_notice, !view.notice.empty());
    changed |= ShowIf(m_helpTopicLink, view.busy && view.helpTopicShown);
    changed |= ShowIf(m_resultHelpLink, view.resultHelpShown);
    // Compared with m_logoFile and not with m_shown, because the constructor has already loaded a
    // logo before the first view comes.
    if (view.headerLogo != m_logoFile) {
        m_logoFile = view.headerLogo;
        const wxBitmap logo = HeaderLogo(m_logoFile);
        m_logo->SetBitmap(logo);
        m_logo->Show(logo.IsOk());
        changed = true;
    }
    changed |= ShowPicture(m_barPicture, view.barPicture, m_shown.barPicture);
    changed |= ShowPicture(m_seedingPicture, view.seedingPicture ? kSeedingPicture : 0,
                           m_shown.seedingPicture ? kSeedingPicture : 0);
    m_shown = view;
    if (changed) {
        GetSizer()->Fit(this);
        Layout();
    } else if (figures) {
        // A fit asks the display server for the window's screen: new figures only grow the
        // window when they need more room.
        const wxSize needed = GetSizer()->GetMinSize();
        const wxSize room = GetClientSize();
        // With room for 404 by 300, a need of 404 by 316 fits the window again, while 404 by 290
        // keeps its size and only places the controls.
        if (needed.x > room.x || needed.y > room.y) {
            GetSizer()->Fit(this);
        }
        Layout();
    }
}

}  // namespace brelloc::stat
