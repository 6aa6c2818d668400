/*
 * Draws a link as a text control and turns clicks and Enter into one activation path. The mouse
 * and key handlers call activate(), which marks the link visited, sends a button event and opens
 * the target only if that event goes unhandled. Pointer, focus and enabled changes update flags
 * and the foreground colour, then request a repaint, and onPaint() draws from that state. Label,
 * font and width changes go through resizeToLabel(), which makes DoGetBestSize() measure again.
 */
#include "gui/widgets/hyperlink.h"

#include <wx/dcclient.h>
#include <wx/settings.h>
#include <wx/utils.h>

#include <climits>

namespace {

// Empty means activate() uses the desktop's browser.
std::function<bool(const wxString&)>& opener() {
    static std::function<bool(const wxString&)> open;
    return open;
}

}  // namespace

wxIMPLEMENT_DYNAMIC_CLASS(wxHyperLink, wxControl);

// The second press of a quick pair arrives as a double click instead of another button-down, so
// both go to onMouseDown() and a double click activates twice.
wxBEGIN_EVENT_TABLE(wxHyperLink, wxControl) EVT_LEFT_DOWN(wxHyperLink::onMouseDown)
    EVT_LEFT_DCLICK(wxHyperLink::onMouseDown) EVT_KEY_DOWN(wxHyperLink::onKeyDown)
        EVT_ENTER_WINDOW(wxHyperLink::onEnter) EVT_LEAVE_WINDOW(wxHyperLink::onLeave)
            EVT_SET_FOCUS(wxHyperLink::onFocus) EVT_KILL_FOCUS(wxHyperLink::onKillFocus)
                EVT_PAINT(wxHyperLink::onPaint) EVT_ERASE_BACKGROUND(wxHyperLink::onEraseBackground)
                    wxEND_EVENT_TABLE()

                        bool wxHyperLink::Create(wxWindow* parent, wxWindowID id,
                                                 const wxString& label, const wxString& name) {
    const bool created =
        wxControl::Create(parent, id, wxDefaultPosition, wxDefaultSize,
                          wxBORDER_NONE | wxTRANSPARENT_WINDOW, wxDefaultValidator, name);
    // The base version only stores the text. Sizing waits for SetFont() below, once the width
    // limit and text format that DoGetBestSize() reads have been reset.
    wxControl::SetLabel(label);
    m_url.clear();
    m_visited = m_hover = m_focused = m_keyboardFocus = false;
    m_cursor = wxCursor(wxCURSOR_HAND);
    m_hoverColour = wxColour("RED");
    m_normalColour = wxColour("BLUE");
    m_visitedColour = wxColour("PURPLE");
    m_maxWidth = 0;
    m_textFormat = 0;
    SetForegroundColour(m_normalColour);
    wxFont font = GetFont();
    font.SetUnderlined(true);
    SetFont(font);
    m_backgroundColour = GetBackgroundColour();
    return created;
}

void wxHyperLink::SetMaxWidth(int width) {
    if (width == m_maxWidth)
        return;
    m_maxWidth = width;
    // Zero or a negative width lifts the limit: -1 means "no maximum" to SetMaxSize() and "use the
    // best width" to resizeToLabel(). With 120, the control asks for a width of 120 even if its
    // label is shorter; a later SetLabel() or SetFont() sizes it to the label again, up to 120.
    const int limit = width > 0 ? width : -1;
    SetMaxSize(wxSize(limit, -1));
    m_textFormat = (m_textFormat & ~kWordBreak) | kEndEllipsis;
    if (!HasFlag(0x0001))
        resizeToLabel(limit);
}

void wxHyperLink::SetNormalColour(const wxColour& colour) {
    m_normalColour = colour;
    if (!m_visited) {
        SetForegroundColour(colour);
        Refresh();
    }
}

void wxHyperLink::SetVisitedColour(const wxColour& colour) {
    m_visitedColour = colour;
    if (m_visited) {
        SetForegroundColour(colour);
        Refresh();
    }
}

void wxHyperLink::resizeToLabel(int width) {
    // DoGetBestSize() caches its result, so without this the automatic size would come from the
    // old label or font. The -1 position values keep the control where it is.
    InvalidateBestSize();
    SetSize(-1, -1, width, -1, wxSIZE_AUTO);
}

// The visited state and the URL survive a new label.
void wxHyperLink::SetLabel(const wxString& label) {
    if (label == GetLabel())
        return;
    wxControl::SetLabel(label);
    if (!HasFlag(0x0001))
        resizeToLabel(-1);
}

bool wxHyperLink::SetFont(const wxFont& font) {
    const bool set = wxControl::SetFont(font);
    // Under the pointer the label is drawn in this font underlined, never in another face or
    // size than the one it was measured and wrapped in.
    m_hoverFont = font;
    m_hoverFont.SetUnderlined(true);
    if (!HasFlag(0x0001))
        resizeToLabel(-1);
    return set;
}

void wxHyperLink::SetFocusFromKbd() {
    // Set before the focus moves, so the repaint from onFocus() already draws the rectangle. Only
    // Create() clears it, so a later focus by mouse shows the rectangle too.
    m_keyboardFocus = true;
    SetFocus();
}

void wxHyperLink::Refresh(bool eraseBackground, const wxRect* rect) {
    // A transparent link does not erase its own background, so the parent repaints the area
    // beneath it; otherwise new text would be drawn over the old.
    if (rect == nullptr && eraseBackground && HasTransparentBackground() && GetParent()) {
        GetParent()->RefreshRect(GetRect());
        return;
    }
    wxControl::Refresh(eraseBackground, rect);
}

int wxHyperLink::BorderWidth(long borderStyle) {
    switch (borderStyle & wxBORDER_MASK) {
        case wxBORDER_SIMPLE:
        case wxBORDER_STATIC:
            return 1;
        case wxBORDER_SUNKEN:
            return 2;
        case wxBORDER_RAISED:
        case wxBORDER_DOUBLE:
            return 3;
        default:
            return 0;
    }
}

// Measures with the font selected in `dc`, so callers set the font first. Until SetMaxWidth() sets
// the ellipsis bit, the full label is returned whatever the width.
wxString wxHyperLink::DisplayedLabel(wxDC& dc, int width) const {
    if (!(m_textFormat & kEndEllipsis) || width <= 0)
        return GetLabel();
    return wxControl::Ellipsize(GetLabel(), dc, wxELLIPSIZE_END, width);
}

wxSize wxHyperLink::DoGetBestSize() const {
    wxClientDC dc(const_cast<wxHyperLink*>(this));
    dc.SetFont(GetFont().IsOk() ? GetFont() : wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT));
    const wxString label = GetLabel();
    // An empty label is measured as "X" to keep the height of a text line, and its width is then
    // set to 0.
    wxSize size = dc.GetTextExtent(label.empty() ? wxString("X") : DisplayedLabel(dc, m_maxWidth));
    if (label.empty())
        size.x = 0;
    if (m_maxWidth > 0 && size.x > m_maxWidth)
        size.x = m_maxWidth;
    // The border comes on top of the limit: a 200 pixel label limited to 120 with a sunken border
    // gives at most 120 + 2 * 2 = 124.
    const int border = 2 * BorderWidth(GetWindowStyleFlag());
    size.x += border;
    size.y += border;
    CacheBestSize(size);
    return size;
}

void wxHyperLink::activate() {
    SetFocus();
    // State and colour change before the event is sent, so a handler already sees IsVisited() as
    // true.
    m_visited = true;
    SetForegroundColour(m_visitedColour);
    Refresh();
    wxCommandEvent click(wxEVT_BUTTON, GetId());
    click.SetEventObject(this);
    // The event also travels up to the parent windows. A handler that calls Skip() leaves it
    // unhandled, and the target opens as well.
    if (GetEventHandler()->ProcessEvent(click))
        return;
    const wxString target = m_url.empty() ? GetLabel() : m_url;
    if (opener())
        opener()(target);
    else
        wxLaunchDefaultBrowser(target);
}

void wxHyperLink::DoEnable(bool enable) {
    wxControl::DoEnable(enable);
    // onEnter() ignores a disabled link, so the hover state is dropped here; after enabling, it
    // returns with the next enter event.
    if (!enable && m_hover) {
        m_hover = false;
        SetCursor(wxNullCursor);
        SetForegroundColour(m_visited ? m_visitedColour : m_normalColour);
    }
    Refresh();
}

// The event is not skipped, so the toolkit's own focus on click does not run; activate() sets the
// focus itself.
void wxHyperLink::onMouseDown(wxMouseEvent&) {
    if (IsEnabled())
        activate();
}

void wxHyperLink::onKeyDown(wxKeyEvent& event) {
    if (IsEnabled() && (event.GetKeyCode() == WXK_RETURN || event.GetKeyCode() == WXK_NUMPAD_ENTER))
        activate();
    else
        event.Skip();
}

void wxHyperLink::onEnter(wxMouseEvent&) {
    if (!IsEnabled())
        return;
    m_hover = true;
    SetCursor(m_cursor);
    SetForegroundColour(m_hoverColour);
    Refresh();
}

void wxHyperLink::onLeave(wxMouseEvent&) {
    m_hover = false;
    SetCursor(wxNullCursor);
    SetForegroundColour(m_visited ? m_visitedColour : m_normalColour);
    Refresh();
}

void wxHyperLink::onFocus(wxFocusEvent&) {
    m_focused = true;
    Refresh();
}

void wxHyperLink::onKillFocus(wxFocusEvent&) {
    m_focused = false;
    Refresh();
}

void wxHyperLink::onPaint(wxPaintEvent&) {
    // A paint handler must create its wxPaintDC even when it draws nothing, so this precedes the
    // IsShown() test.
    wxPaintDC dc(this);
    if (!IsShown())
        return;
    dc.SetFont(m_hover ? m_hoverFont : GetFont());
    dc.SetTextForeground(IsEnabled() ? GetForegroundColour()
                                     : wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT));
    const wxSize client = GetClientSize();
    // Cuts to the actual client width, not m_maxWidth, so a link that a layout made narrower still
    // ends in an ellipsis.
    dc.DrawText(DisplayedLabel(dc, client.x), 0, 0);
    if (m_focused && m_keyboardFocus) {
        wxPen pen(*wxBLACK, 1, wxPENSTYLE_DOT);
        // DrawLine() leaves out its end point; the projecting cap extends the lines to the
        // corners. For a 100 by 20 client area they run along x 0 and 99, y 0 and 19.
        pen.SetCap(wxCAP_PROJECTING);
        dc.SetPen(pen);
        const int w = client.x, h = client.y;
        dc.DrawLine(0, 0, w - 1, 0);
        dc.DrawLine(0, 0, 0, h - 1);
        dc.DrawLine(w - 1, 0, w - 1, h - 1);
        dc.DrawLine(0, h - 1, w - 1, h - 1);
    }
}

void wxHyperLink::onEraseBackground(wxEraseEvent& event) {
    if (!HasTransparentBackground())
        event.Skip();
}

// An empty function restores the browser launch. The parameter's trailing underscore keeps it from
// hiding opener().
void wxHyperLink::SetOpenerForTesting(std::function<bool(const wxString&)> opener_) {
    opener() = std::move(opener_);
}
