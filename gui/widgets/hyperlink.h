// A link: its label drawn underlined in the link colour, a hand cursor and the hover colour
// under the mouse, the visited colour once activated. Activation (a click, a double click, Enter)
// sends a button-click command event; when no handler takes it, the link's URL (or, without one,
// its label) opens in the desktop's browser.
//
// The label may be limited to a width, beyond which it ends in an ellipsis. Style bit 0x0001
// (wxST_NO_AUTORESIZE) keeps the control's size when its label, font or width change. The
// focus rectangle is drawn only once the focus came from the keyboard.
//
// GUI thread only, like every window.
#pragma once

#include <wx/control.h>
#include <wx/cursor.h>
#include <wx/font.h>

#include <functional>

class wxHyperLink : public wxControl {
public:
    // Text-format bits (the names of the text layout they stand for).
    static constexpr unsigned kWordBreak = 0x10;
    static constexpr unsigned kEndEllipsis = 0x8000;

    wxHyperLink() = default;
    bool Create(wxWindow* parent, wxWindowID id, const wxString& label,
                const wxString& name = "hyperlink");

    void SetMaxWidth(int width);
    int GetMaxWidth() const { return m_maxWidth; }
    unsigned GetTextFormat() const { return m_textFormat; }
    void SetHoverColour(const wxColour& colour) { m_hoverColour = colour; }
    void SetNormalColour(const wxColour& colour);
    void SetVisitedColour(const wxColour& colour);
    void SetURL(const wxString& url) { m_url = url; }
    wxString GetURL() const { return m_url; }
    bool IsVisited() const { return m_visited; }
    bool IsHovered() const { return m_hover; }
    // What the label is drawn in under the pointer: the font, underlined.
    const wxFont& GetHoverFont() const { return m_hoverFont; }

    void SetLabel(const wxString& label) override;
    bool SetFont(const wxFont& font) override;
    void SetFocusFromKbd() override;
    void Refresh(bool eraseBackground = true, const wxRect* rect = nullptr) override;

    // The label as drawn into `width` pixels: cut with an ellipsis when the format asks for it.
    wxString DisplayedLabel(wxDC& dc, int width) const;
    // Border pixels on each side for a border style.
    static int BorderWidth(long borderStyle);

    // Tests only: replaces the browser launch (wxLaunchDefaultBrowser).
    static void SetOpenerForTesting(std::function<bool(const wxString&)> opener);

protected:
    wxSize DoGetBestSize() const override;
    // A disabled link is drawn in the theme's grey and answers neither pointer nor keys.
    void DoEnable(bool enable) override;

private:
    void activate();
    void resizeToLabel(int width);
    void onMouseDown(wxMouseEvent& event);
    void onKeyDown(wxKeyEvent& event);
    void onEnter(wxMouseEvent& event);
    void onLeave(wxMouseEvent& event);
    void onFocus(wxFocusEvent& event);
    void onKillFocus(wxFocusEvent& event);
    void onPaint(wxPaintEvent& event);
    void onEraseBackground(wxEraseEvent& event);

    wxString m_url;
    bool m_visited = false;
    bool m_hover = false;
    bool m_focused = false;
    bool m_keyboardFocus = false;
    wxCursor m_cursor;
    wxColour m_hoverColour, m_normalColour, m_visitedColour, m_backgroundColour;
    wxFont m_hoverFont;
    int m_maxWidth = 0;
    unsigned m_textFormat = 0;

    wxDECLARE_DYNAMIC_CLASS(wxHyperLink);
    wxDECLARE_EVENT_TABLE();
};
