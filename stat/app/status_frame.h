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

class wxActivityIndicator;
class wxBoxSizer;
class wxButton;
class wxGauge;
class wxPanel;
class wxStaticBitmap;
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
    // Minimising hides the window (while the program has an icon in the panel to bring it
    // back, or a second start does).
    void SetHideOnMinimise(bool hide) { m_hideOnMinimise = hide; }
    // Called when the desktop's colours or display changed, after the window's own icons were
    // drawn again (the tray's follow).
    void SetOnIconsChanged(std::function<void()> changed) { m_onIconsChanged = std::move(changed); }
    void RefreshIcons();
    // The link to the account's web site under the message (kCommandWebLink); made once.
    void AddWebLink(const wxString& label);
    wxWindow* WebLink() const { return m_webLink; }

    wxWindow* DetailLink() const { return m_detailLink; }
    wxWindow* HelpButton() const { return m_helpButton; }
    wxWindow* HelpTopicLink() const { return m_helpTopicLink; }
    wxWindow* ResultHelpLink() const { return m_resultHelpLink; }
    wxStaticText* NoticeLine() const { return m_notice; }
    wxStaticText* LineOneLabel() const { return m_lineOneLabel; }
    wxButton* ActionButton() const { return m_action; }
    wxButton* RestoreButton() const { return m_restore; }
    wxButton* SettingsButton() const { return m_settings; }
    wxStaticBitmap* Logo() const { return m_logo; }
    wxStaticBitmap* BarPicture() const { return m_barPicture; }
    wxStaticBitmap* SeedingPicture() const { return m_seedingPicture; }
    wxGauge* Gauge() const { return m_gauge; }
    wxActivityIndicator* Throbber() const { return m_throbber; }
    wxStaticText* StatusLine() const { return m_statusLine; }

private:
    // Sets `label`'s text; true when it changed.
    static bool SetText(wxStaticText* label, const wxString& text);
    // Shows or hides `window`; true when that changed.
    static bool ShowIf(wxWindow* window, bool shown);
    // `picture` showing the brand's image `id` in place of `shownId` (hidden for 0 or an
    // image the brand lacks); true when the layout may have changed.
    static bool ShowPicture(wxStaticBitmap* picture, int id, int shownId);
    // A link of the window's own, sending `command`.
    wxWindow* MakeLink(wxWindow* parent, int command, const wxString& label);

    std::function<void(int)> m_onCommand;
    std::function<void()> m_onClose;
    std::function<void()> m_onIconsChanged;
    bool m_hideOnMinimise = true;
    PanelView m_shown;
    wxStaticText* m_headline = nullptr;
    wxStaticText* m_lineOneLabel = nullptr;
    wxStaticText* m_lineOneDetail = nullptr;
    wxStaticText* m_lineTwoLabel = nullptr;
    wxStaticText* m_lineTwoDetail = nullptr;
    wxStaticText* m_statusLine = nullptr;
    wxStaticText* m_progress = nullptr;
    wxGauge* m_gauge = nullptr;
    wxActivityIndicator* m_throbber = nullptr;
    wxStaticText* m_message = nullptr;
    wxWindow* m_detailLink = nullptr;
    wxStaticText* m_notice = nullptr;
    wxWindow* m_helpButton = nullptr;
    wxWindow* m_helpTopicLink = nullptr;
    wxWindow* m_resultHelpLink = nullptr;
    wxBoxSizer* m_column = nullptr;
    wxWindow* m_webLink = nullptr;
    wxButton* m_action = nullptr;
    wxButton* m_restore = nullptr;
    wxButton* m_settings = nullptr;
    wxStaticBitmap* m_logo = nullptr;
    wxString m_logoFile;  // the reseller's logo file shown, empty for the brand's
    wxStaticBitmap* m_barPicture = nullptr;
    wxStaticBitmap* m_seedingPicture = nullptr;
    wxPanel* m_bannerPanel = nullptr;
    wxStaticText* m_bannerFirst = nullptr;
    wxStaticText* m_bannerSecond = nullptr;
    wxButton* m_bannerButton = nullptr;
    BannerTexts m_banner;
};

}  // namespace brelloc::stat
