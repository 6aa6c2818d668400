#include "conf/controls/tabbed_view.h"

#include <wx/sizer.h>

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
    m_strip->AddStretchSpacer(1);
    m_content = new wxBoxSizer(wxVERTICAL);
    main->Add(m_strip, 0, wxEXPAND);
    main->Add(m_content, 1, wxEXPAND | wxALL, border);
    SetSizer(main);
}

void TabbedView::AddPage(int tabId, const wxString& label, wxWindow* page,
                         const wxString& tooltip) {
    if (page == nullptr) {
        return;
    }
    if (page->GetParent() != this) {
        page->Reparent(this);
    }
    AddToContent(page);
    m_pages.push_back(page);
    m_makers.emplace_back();
    AddButton(tabId, label, tooltip);
}

void TabbedView::AddLazyPage(int tabId, const wxString& label, PageMaker make,
                             const wxString& tooltip) {
    m_pages.push_back(nullptr);
    m_makers.push_back(std::move(make));
    AddButton(tabId, label, tooltip);
}

void TabbedView::AddButton(int tabId, const wxString& label, const wxString& tooltip) {
    auto* button = new SkinnedButton(this, wxID_ANY, label, wxSize(m_minimumTabWidth, 30));
    button->SetName("tab" + std::to_string(tabId));
    if (!tooltip.empty()) {
        button->SetToolTip(tooltip);
    }
    button->Bind(wxEVT_BUTTON, [this, tabId](wxCommandEvent&) { OnTabClicked(tabId); });
    m_strip->Insert(m_buttons.size(), button, 0, wxRIGHT | wxTOP, 2);
    m_buttons.push_back(button);
    m_ids.push_back(tabId);
    Layout();
}

void TabbedView::AddToContent(wxWindow* page) {
    page->Hide();
    m_content->Add(page, 1, wxEXPAND);
}

wxWindow* TabbedView::Made(std::size_t index) {
    if (m_pages[index] == nullptr && m_makers[index]) {
        // Taken out first: a page that asks for itself while being made gets null.
        PageMaker make;
        std::swap(make, m_makers[index]);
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
    GetEventHandler()->ProcessEvent(changing);
    if (changing.IsAllowed()) {
        SelectTab(tabId);
    }
}

void TabbedView::Switch(std::size_t index) {
    Freeze();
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
    wxCommandEvent changed(wxEVT_TABVIEW_CHANGED, m_ids[index]);
    changed.SetEventObject(this);
    GetEventHandler()->ProcessEvent(changed);
}

}  // namespace brelloc::conf
