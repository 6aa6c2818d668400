#include "stat/app/status_frame.h"

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "gui/widgets/hyperlink.h"
#include "stat/tray/tray_icon.h"

namespace brelloc::stat {

namespace {

constexpr int kWrapWidth = 380;

}  // namespace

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
    activity->Add(m_statusLine, 1, wxALIGN_CENTER_VERTICAL);
    activity->Add(m_progress, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 8);
    column->Add(activity, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 12);
    m_gauge = new wxGauge(panel, wxID_ANY, 100, wxDefaultPosition, wxSize(kWrapWidth, -1));
    column->Add(m_gauge, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 12);

    m_message = new wxStaticText(panel, wxID_ANY, "");
    column->Add(m_message, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 12);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    m_action = new wxButton(panel, kCommandBackup, "Back up now");
    m_restore = new wxButton(panel, kCommandRestore, "Restore files...");
    m_settings = new wxButton(panel, kCommandConfigure, "Settings...");
    buttons->Add(m_action);
    buttons->AddStretchSpacer();
    buttons->Add(m_restore, 0, wxLEFT, 8);
    buttons->Add(m_settings, 0, wxLEFT, 8);
    column->Add(buttons, 0, wxEXPAND | wxALL, 12);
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

    Bind(wxEVT_BUTTON, [this](wxCommandEvent& event) { m_onCommand(event.GetId()); });
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
        if (event.CanVeto()) {
            event.Veto();
            m_onClose();
            return;
        }
        event.Skip();
    });
}

void StatusFrame::AddWebLink(const wxString& label) {
    if (m_webLink != nullptr) {
        return;
    }
    auto* link = new wxHyperLink;
    link->Create(m_message->GetParent(), kCommandWebLink, label, "weblink");
    m_webLink = link;
    // Under the message, before the buttons.
    std::size_t at = 0;
    std::size_t index = 0;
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

void StatusFrame::ShowView(const PanelView& view) {
    bool changed = SetText(m_headline, view.title);
    if (changed) {
        m_headline->Wrap(kWrapWidth);
    }
    changed |= SetText(m_lineOneLabel, view.lineOneLabel);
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
    const bool running = view.percent >= 0;
    if (m_gauge->IsShown() != running || m_statusLine->IsShown() != running) {
        m_gauge->Show(running);
        m_statusLine->Show(running);
        m_progress->Show(running);
        changed = true;
    }
    if (running && m_gauge->GetValue() != view.percent) {
        m_gauge->SetValue(view.percent);
    }
    if (m_action->GetLabel() != view.actionLabel) {
        m_action->SetLabel(view.actionLabel);
        changed = true;
    }
    m_action->Enable(view.actionEnabled);
    changed |= m_message->Show(!view.message.empty());
    m_shown = view;
    if (changed) {
        GetSizer()->Fit(this);
        Layout();
    } else if (figures) {
        // A fit asks the display server for the window's screen: new figures only grow the
        // window when they need more room.
        const wxSize needed = GetSizer()->GetMinSize();
        const wxSize room = GetClientSize();
        if (needed.x > room.x || needed.y > room.y) {
            GetSizer()->Fit(this);
        }
        Layout();
    }
}

}  // namespace brelloc::stat
