// Sizers of the pages: one that keeps a text window wrapped to the width it gets (and may flow
// links or short texts after the text's last line), and one that lays its items on top of each
// other. GUI thread only, like every sizer.
#pragma once

#include <wx/sizer.h>
#include <wx/string.h>

namespace brelloc::conf {

// `text`'s first `limit` lines (all of it when `limit` is 0, or when it has fewer); `rest`
// receives the text after the last line kept when lines were cut, otherwise the text after the
// last line break (the whole text when there is none).
wxString KeepLines(const wxString& text, int limit, wxString* rest);

// The first item is the text window; the label is what it showed at construction, re-wrapped
// to the sizer's width at every layout. Its own item's flags place it: wxEXPAND fills the
// sizer, wxALIGN_RIGHT moves it right, wxALIGN_CENTER_HORIZONTAL centres it while the text
// stands on one line unbroken (in flow mode also when broken). Windows added with AddWindow
// follow the text's last line, base-aligned with it, and wrap to new lines at the left edge.
class wxWrappingSizer : public wxSizer {
public:
    wxWrappingSizer(wxWindow* text, int lineLimit = 0, int gap = 4);

    void SetLabel(const wxString& text);
    wxString GetLabel() const { return m_label; }
    // After a wrapping: the text after the last line kept, or in flow mode the last line.
    wxString GetRest() const { return m_rest; }
    void AddWindow(wxWindow* window);
    bool IsFlowing() const { return m_flow; }

    wxSize CalcMin() override;
    void RepositionChildren(const wxSize& minSize) override;

private:
    wxWindow* TextWindow() const;
    // Wraps the label to `width`, cuts it to the line limit and shows it; true when the
    // window's label changed.
    bool Rewrap(int width, int limit);
    void PlaceText(bool centre);
    void FlowWindows();

    wxString m_label;
    wxString m_rest;
    int m_lineLimit;
    int m_gap;
    bool m_wrapped = false;
    bool m_flow = false;
};

// Every shown item starts at the sizer's position; along the orientation an item with a
// proportion gets that share of the largest proportion of the sizer's length (1 and 2 in
// 300 px: 150 and 300), others their minimum.
class wxOverlappingSizer : public wxSizer {
public:
    explicit wxOverlappingSizer(int orientation) : m_orientation(orientation) {}

    int GetOrientation() const { return m_orientation; }

    wxSize CalcMin() override;
    void RepositionChildren(const wxSize& minSize) override;

private:
    int m_orientation;
    int m_largestProportion = 0;
};

}  // namespace brelloc::conf
