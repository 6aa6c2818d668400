// The status window: the headline of the service's state, the two detail rows, the activity
// of a running job with its progress, the message, and the buttons (back up now or stop,
// restore, settings). It draws a PanelView and changes a text only when it differs, laying the
// window out again only when something of variable size changed.
//
// Closing it hides it while the program has a tray icon; without one the window is all of the
// program, and closing it ends the program (the application decides, through `onClose`).
//
// Threads: the GUI thread only.
#pragma once

#include <functional>
#include <optional>

#include <wx/frame.h>

#include "stat/banner/banner_strip.h"
#include "stat/panel/status_model.h"

class wxBoxSizer;
class wxButton;
class wxGauge;
class wxPanel;
class wxStaticText;

namespace brelloc::stat {

class StatusFrame : public wxFrame {
public:
    // `onCommand` gets the buttons' TrayCommand ids; `onClose` decides what a close does.
    StatusFrame(const wxString& title, std::function<void(int)> onCommand,
                std::function<void()> onClose);

    void ShowView(const PanelView& view);
    // The banner strip at the foot: shown or hidden, and its texts when they changed.
    void ShowBanner(bool shown, const std::optional<BannerTexts>& texts);
    const BannerTexts& Banner() const { return m_banner; }
    bool BannerShown() const;
    const PanelView& Shown() const { return m_shown; }
    // The link to the account's web site under the message (kCommandWebLink); made once.
    void AddWebLink(const wxString& label);
    wxWindow* WebLink() const { return m_webLink; }

    wxButton* ActionButton() const { return m_action; }
    wxButton* RestoreButton() const { return m_restore; }
    wxButton* SettingsButton() const { return m_settings; }
    wxGauge* Gauge() const { return m_gauge; }

private:
    // Sets `label`'s text; true when it changed.
    static bool SetText(wxStaticText* label, const wxString& text);

    std::function<void(int)> m_onCommand;
    std::function<void()> m_onClose;
    PanelView m_shown;
    wxStaticText* m_headline = nullptr;
    wxStaticText* m_lineOneLabel = nullptr;
    wxStaticText* m_lineOneDetail = nullptr;
    wxStaticText* m_lineTwoLabel = nullptr;
    wxStaticText* m_lineTwoDetail = nullptr;
    wxStaticText* m_statusLine = nullptr;
    wxStaticText* m_progress = nullptr;
    wxGauge* m_gauge = nullptr;
    wxStaticText* m_message = nullptr;
    wxBoxSizer* m_column = nullptr;
    wxWindow* m_webLink = nullptr;
    wxButton* m_action = nullptr;
    wxButton* m_restore = nullptr;
    wxButton* m_settings = nullptr;
    wxPanel* m_bannerPanel = nullptr;
    wxStaticText* m_bannerFirst = nullptr;
    wxStaticText* m_bannerSecond = nullptr;
    wxButton* m_bannerButton = nullptr;
    BannerTexts m_banner;
};

}  // namespace brelloc::stat
