/*
 * Keeps parallel lists of buttons, pages, makers and tab ids, in which one index stands for one
 * tab. Clicks and keys reach OnTabClicked, which lets the owner veto, then SelectTab and Switch;
 * code that calls SelectTab itself skips the question. Switch makes a lazy page if needed, shows
 * it, hides the others and announces the change. Adding a tab pushes its page and maker first and
 * leaves AddButton to complete the lists, so they are of equal length again when it returns.
 */
#include "conf/controls/tabbed_view.h"

#include <wx/dcclient.h>
#include <wx/sizer.h>

#include <cstdlib>

#include "conf/controls/skin_images.h"
#include "conf/controls/skinned_button.h"

namespace brelloc::conf {

wxDEFINE_EVENT(wxEVT_TABVIEW_CHANGING, TabViewChangingEvent);
wxDEFINE_EVENT(wxEVT_TABVIEW_CHANGED, wxCommandEvent);

TabbedView::TabbedView(wxWindow* parent, int border, int minimumTabWidth)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL),
      m_minimumTabWidth(minimumTabWidth) {
    SetBackgroundColour(*wxWHITE);
    auto* main = new wxBoxSizer(wxVERTICAL);
    m_strip = new wxBoxSizer(wxHORIZONTAL);
    // Buttons are inserted before this spacer, which takes the spare width and so keeps them at
    // the left.
    m_strip->AddStretchSpacer(1);
    m_content = new wxBoxSizer(wxVERTICAL);
    main->Add(m_strip, 0, wxEXPAND);
    main->Add(m_content, 1, wxEXPAND | wxALL, border);
    SetSizer(main);
    Bind(wxEVT_CHAR_HOOK, &TabbedView::OnCharHook, this);
    Bind(wxEVT_PAINT, &TabbedView::OnPaint, this);
}

void TabbedView::SetSkinStyle(std::uint32_t style) {
    m_style = style;
    for (SkinnedButton* button : m_buttons) {
        button->SetTabImages(style);
    }
    Layout();
    Refresh();
}

void TabbedView::OnPaint(wxPaintEvent&) {
    // Made even when nothing is drawn: a paint handler without a wxPaintDC can leave the area
    // invalid, and paint events would keep coming.
    wxPaintDC dc(this);
    if (m_style == 0) {
        return;
    }
    const wxSize size = GetClientSize();
    const wxImage strip = SkinImage(m_style - 1);
    if (!strip.IsOk() || size.x <= 0) {
        return;
    }
    dc.DrawBitmap(wxBitmap(strip.Scale(size.x, strip.GetHeight())), 0, 0, true);
    if (m_style == kMainTabs) {
        dc.SetPen(wxPen(wxColour(192, 192, 192)));
        dc.DrawLine(size.x - 1, 0, size.x - 1, strip.GetHeight());
    }
}

void TabbedView::AddPage(int tabId, const wxString& label, wxWindow* page, const wxString& tooltip,
                         int iconId) {
    if (page == nullptr) {
        return;
    }
    if (page->GetParent() != this) {
        page->Reparent(this);
    }
    AddToContent(page);
    m_pages.push_back(page);
    // The empty maker keeps the lists in step, and tells Made that there is nothing to build.
    m_makers.emplace_back();
    AddButton(tabId, label, tooltip, iconId);
}

void TabbedView::AddLazyPage(int tabId, const wxString& label, PageMaker make,
                             const wxString& tooltip) {
    m_pages.push_back(nullptr);
    m_makers.push_back(std::move(make));
    AddButton(tabId, label, tooltip, 0);
}

void TabbedView::AddButton(int tabId, const wxString& label, const wxString& tooltip, int iconId) {
    auto* button = new SkinnedButton(this, wxID_ANY, label, wxSize(m_minimumTabWidth, 30));
    button->SetName("tab" + std::to_string(tabId));
    button->SetTabRole();
    if (m_style != 0) {
        button->SetTabImages(m_style);
    }
    if (iconId > 0) {
        button->SetLabelAndIcon(label, iconId);
    }
    if (!tooltip.empty()) {
        button->SetToolTip(tooltip);
    }
    button->Bind(wxEVT_BUTTON, [this, tabId](wxCommandEvent&) { OnTabClicked(tabId); });
    // Bound on the button itself because key-down events do not travel up to the parent window.
    button->Bind(wxEVT_KEY_DOWN, &TabbedView::OnTabKey, this);
    // The tabs before the pages in the focus order, as they stand on the screen.
    for (wxWindow* page : m_pages) {
        if (page != nullptr) {
            button->MoveBeforeInTabOrder(page);
            break;
        }
    }
    // The button count is the index just after the last button: with two tabs the new one goes in
    // at 2 and the spacer moves to 3. This must run before the push below.
    m_strip->Insert(m_buttons.size(), button, 0, wxRIGHT | wxTOP, 2);
    m_buttons.push_back(button);
    m_ids.push_back(tabId);
    Layout();
}

void TabbedView::AddToContent(wxWindow* page) {
    // Hidden until Switch shows it; a sizer gives hidden windows no room, so the shown page gets
    // the whole content area.
    page->Hide();
    m_content->Add(page, 1, wxEXPAND);
}

wxWindow* TabbedView::Made(std::size_t index) {
    if (m_pages[index] == nullptr && m_makers[index]) {
        // Taken out first: a page that asks for itself while being made gets null.
        PageMaker make;
        std::swap(make, m_makers[index]);
        // The list is indexed again after this call, so the page lands in its place even if the
        // maker adds tabs of its own.
        wxWindow* page = make(this);
        AddToContent(page);
        m_pages[index] = page;
    }
    return m_pages[index];
}

wxWindow* TabbedView::Page(int tabId) {
    for (std::size_t i = 0; i < m_ids.size(); ++i) {
        if (m_ids[i] == tabId) {
            return Made(i);
        }
    }
    return nullptr;
}

void TabbedView::SelectTab(int tabId, bool force) {
    if (m_pages.empty()) {
        return;
    }
    std::size_t index = 0;
    // Searched from the end, so of two tabs with the same id the last is taken, while Page and
    // Button return the first. An unknown id leaves index at 0.
    for (std::size_t i = m_ids.size(); i-- > 0;) {
        if (m_ids[i] == tabId) {
            index = i;
            break;
        }
    }
    if (static_cast<int>(index) != m_current || force) {
        Switch(index);
    }
}

int TabbedView::GetSelection() const {
    return m_current < 0 ? -1 : m_ids[static_cast<std::size_t>(m_current)];
}

wxWindow* TabbedView::FindShownPage() const {
    for (std::size_t i = m_pages.size(); i-- > 0;) {
        // IsShown tells the page's own state, not its parents', so the page is found even while
        // the view itself is hidden.
        if (m_pages[i] != nullptr && m_pages[i]->IsShown()) {
            return m_pages[i];
        }
    }
    return nullptr;
}

SkinnedButton* TabbedView::Button(int tabId) const {
    for (std::size_t i = 0; i < m_ids.size(); ++i) {
        if (m_ids[i] == tabId) {
            return m_buttons[i];
        }
    }
    return nullptr;
}

void TabbedView::OnTabClicked(int tabId) {
    if (tabId == GetSelection()) {
        return;
    }
    TabViewChangingEvent changing(wxEVT_TABVIEW_CHANGING, tabId);
    changing.oldSelection = GetSelection();
    changing.SetEventObject(this);
    // Handled before the call returns, so the owner's answer can be read at once; without a
    // handler the event stays allowed.
    GetEventHandler()->ProcessEvent(changing);
    if (changing.IsAllowed()) {
        SelectTab(tabId);
    }
}

void TabbedView::Switch(std::size_t index) {
    Freeze();
    // Made before the loop, which shows only pages that exist.
    Made(index);
    for (std::size_t i = 0; i < m_pages.size(); ++i) {
        if (m_pages[i] != nullptr) {
            m_pages[i]->Show(i == index);
        }
        m_buttons[i]->SetSelected(i == index);
    }
    m_current = static_cast<int>(index);
    Layout();
    Thaw();
    // Sent last, when the index, the pages and the buttons already agree, so a handler can ask for
    // the new selection. A forced SelectTab announces the current tab again.
    wxCommandEvent changed(wxEVT_TABVIEW_CHANGED, m_ids[index]);
    changed.SetEventObject(this);
    GetEventHandler()->ProcessEvent(changed);
}

std::size_t TabbedView::IndexOf(const wxWindow* button) const {
    for (std::size_t i = 0; i < m_buttons.size(); ++i) {
        if (m_buttons[i] == button) {
            return i;
        }
    }
    return m_buttons.size();
}

// Walks one tab at a time and counts only enabled ones against delta. If the row ends first, the
// last enabled tab reached is taken: with four tabs, the second current and delta 4, the walk
// passes indexes 2 and 3 and lands on 3, or on 2 if 3 is disabled. At most one full round is made,
// so the loop ends even when all tabs are disabled.
void TabbedView::StepTab(int delta, bool wrap) {
    const int count = static_cast<int>(m_buttons.size());
    if (count == 0 || delta == 0) {
        return;
    }
    // Without a current tab the steps count from before the first.
    int index = m_current < 0 ? (delta > 0 ? -1 : count) : m_current;
    int landed = -1;  // the last enabled tab reached
    const int step = delta > 0 ? 1 : -1;
    for (int moved = 0, left = std::abs(delta); left > 0 && moved < count; ++moved) {
        int next = index + step;
        if (next < 0 || next >= count) {
            if (!wrap) {
                break;
            }
            // With three tabs, 3 becomes 0 and -1 becomes 2; adding count first keeps the
            // remainder from being negative.
            next = (next + count) % count;
        }
        index = next;
        if (m_buttons[static_cast<std::size_t>(index)]->IsEnabled()) {
            landed = index;
            --left;
        }
    }
    if (landed < 0) {
        return;
    }
    index = landed;
    // The focus moves before the owner is asked, so after a veto it stays on the tab reached while
    // the old page remains selected.
    m_buttons[static_cast<std::size_t>(index)]->SetFocusFromKbd();
    if (index != m_current) {
        OnTabClicked(m_ids[static_cast<std::size_t>(index)]);
    }
}

// The hook event climbs from the focused window through its parents. A key handled here is not
// skipped, so neither that window nor an outer view gets it, even if no tab could be reached.
void TabbedView::OnCharHook(wxKeyEvent& event) {
    const int modifiers = event.GetModifiers();
    const int key = event.GetKeyCode();
    if (modifiers == wxMOD_CONTROL || modifiers == (wxMOD_CONTROL | wxMOD_SHIFT)) {
        const bool back = (modifiers & wxMOD_SHIFT) != 0;
        if (key == WXK_TAB) {
            StepTab(back ? -1 : 1, true);
            return;
        }
        if (modifiers == wxMOD_CONTROL && (key == WXK_PAGEDOWN || key == WXK_PAGEUP)) {
            StepTab(key == WXK_PAGEDOWN ? 1 : -1, false);
            return;
        }
    }
    event.Skip();
}

void TabbedView::OnTabKey(wxKeyEvent& event) {
    if (event.HasAnyModifiers() ||
        IndexOf(dynamic_cast<wxWindow*>(event.GetEventObject())) == m_buttons.size()) {
        event.Skip();
        return;
    }
    const int count = static_cast<int>(m_buttons.size());
    switch (event.GetKeyCode()) {
        case WXK_LEFT:
        case WXK_UP:
            StepTab(-1, false);
            break;
        case WXK_RIGHT:
        case WXK_DOWN:
            StepTab(1, false);
            break;
        case WXK_HOME:
            // A delta of the whole count is enough to reach either end from any tab, and StepTab
            // stops there.
            StepTab(-count, false);
            break;
        case WXK_END:
            StepTab(count, false);
            break;
        default:
            event.Skip();
    }
}

}  // namespace brelloc::conf
