// The program's own tab control: a row of skinned tab buttons above a content area in which
// exactly one page, the current tab's, is shown. A change the user makes, by mouse or keyboard,
// is announced with wxEVT_TABVIEW_CHANGING (the owner may veto it), and every change with
// wxEVT_TABVIEW_CHANGED; both carry the tab id as the event's id and are processed by the view's
// own handler chain.
//
// Keyboard: the tab buttons come first in the focus order, before the pages; Control+Tab and
// Control+Shift+Tab anywhere in the view go to the next and previous tab, round from the last to
// the first; Control+Page Down and Page Up, and the arrow keys on a focused tab, go to the
// neighbouring tab and stop at the ends (Home and End: the first and last). The tab reached
// takes the keyboard focus. Disabled tabs are passed over. A view inside another's page takes
// the keys first.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <wx/event.h>
#include <wx/panel.h>

class wxKeyEvent;

class wxBoxSizer;

namespace brelloc::conf {

class SkinnedButton;

class TabViewChangingEvent : public wxNotifyEvent {
public:
    TabViewChangingEvent(wxEventType type = wxEVT_NULL, int id = 0) : wxNotifyEvent(type, id) {}
    wxEvent* Clone() const override { return new TabViewChangingEvent(*this); }
    int oldSelection = -1;
};

wxDECLARE_EVENT(wxEVT_TABVIEW_CHANGING, TabViewChangingEvent);
wxDECLARE_EVENT(wxEVT_TABVIEW_CHANGED, wxCommandEvent);

class TabbedView : public wxPanel {
public:
    explicit TabbedView(wxWindow* parent, int border = 5, int minimumTabWidth = 120);

    // A null page adds nothing. `iconId`: the brand's image shown at the label's left (below 1:
    // none).
    void AddPage(int tabId, const wxString& label, wxWindow* page,
                 const wxString& tooltip = wxString(), int iconId = 0);
    // A page made by `make` (the view its parent; never null) when its tab is first selected or
    // Page asks for it: a tab never opened costs only its button.
    using PageMaker = std::function<wxWindow*(wxWindow* parent)>;
    void AddLazyPage(int tabId, const wxString& label, PageMaker make,
                     const wxString& tooltip = wxString());
    // The tab's page, made now if it was still to make; null without such a tab.
    wxWindow* Page(int tabId);
    // Without a tab of that id the first is taken; nothing happens when it is current already
    // unless `force`.
    void SelectTab(int tabId, bool force = false);
    int GetSelection() const;
    wxWindow* FindShownPage() const;
    SkinnedButton* Button(int tabId) const;
    std::size_t Count() const { return m_pages.size(); }

    // As the keyboard does: `delta` tabs on from the current one (round when `wrap`), the
    // owner asked first; the tab reached takes the focus.
    void StepTab(int delta, bool wrap);

    // The brand's look: kMainTabs or kSubTabs, the image of a normal tab (the selected and the
    // hovered tabs' follow it; the strip behind the tabs is the one before it). 0: drawn tabs.
    static constexpr std::uint32_t kMainTabs = 3015;
    static constexpr std::uint32_t kSubTabs = 3019;
    void SetSkinStyle(std::uint32_t style);

private:
    // The user's click: asks the owner first.
    void OnTabClicked(int tabId);
    void OnCharHook(wxKeyEvent& event);
    void OnTabKey(wxKeyEvent& event);
    std::size_t IndexOf(const wxWindow* button) const;
    void Switch(std::size_t index);
    void AddButton(int tabId, const wxString& label, const wxString& tooltip, int iconId);
    void AddToContent(wxWindow* page);
    wxWindow* Made(std::size_t index);

    void OnPaint(wxPaintEvent& event);

    int m_minimumTabWidth;
    std::uint32_t m_style = 0;
    wxBoxSizer* m_strip;
    wxBoxSizer* m_content;
    std::vector<SkinnedButton*> m_buttons;
    std::vector<wxWindow*> m_pages;   // null: still to make
    std::vector<PageMaker> m_makers;  // emptied once its page is made
    std::vector<int> m_ids;
    int m_current = -1;  // index
};

}  // namespace brelloc::conf
