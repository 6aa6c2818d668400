// The Welcome tab's page: the product's logo and name, three topics whose description shows
// beside them when one is chosen (by a click, or Enter on a focused topic), the way to the help
// when the brand has one, and the program's version. Texts, colours and sizes are the brand's.
#pragma once

#include <wx/panel.h>

class wxHyperLink;
class wxStaticBitmap;
class wxStaticText;

namespace brelloc::conf {

class wxWrappingSizer;

class WelcomePanel : public wxPanel {
public:
    static constexpr int kFirstTopic = 101;
    static constexpr int kTopics = 3;

    WelcomePanel(wxWindow* parent, const wxString& product);

    // Shows topic `id`'s description (101 to 103; others are ignored).
    void SelectTopic(int id);
    int SelectedTopic() const { return m_selected; }
    wxHyperLink* Topic(int id) const;
    wxString Description() const;
    // The help link; null when the brand has no help.
    wxHyperLink* HelpLink() const { return m_help; }
    wxString VersionLine() const;
    // The logo again (the reseller's may have arrived since); the main window calls it whenever
    // the tab is shown.
    void RefreshLogo();

private:
    wxString m_product;
    wxStaticBitmap* m_logo = nullptr;
    wxHyperLink* m_topics[kTopics] = {};
    wxStaticText* m_description = nullptr;
    wxWrappingSizer* m_descriptionRow = nullptr;
    wxHyperLink* m_help = nullptr;
    wxStaticText* m_version = nullptr;
    wxPanel* m_links = nullptr;
    int m_selected = 0;
};

}  // namespace brelloc::conf
