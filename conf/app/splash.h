// The window shown while the program loads its model and connects to the service: on the
// brand's background, the product's logo (the reseller's when one is installed) beside the
// version line, a line saying what it waits for with the busy animation, and the brand's
// closing text under a grey rule.
#pragma once

#include <cstdint>

#include <wx/colour.h>
#include <wx/frame.h>

class wxStaticBitmap;
class wxStaticText;

namespace brelloc::conf {

class Throbber;

class SplashScreen : public wxFrame {
public:
    explicit SplashScreen(const wxString& product);
    // The status line; the brand's texts take "..." after them as they do here.
    void SetMessage(const wxString& message);
    wxString Message() const;
    // The version line and the logo as shown (tests).
    wxString VersionLine() const;
    bool HasLogo() const;

private:
    wxStaticText* m_message;
    wxStaticText* m_version;
    wxStaticBitmap* m_logo;
    Throbber* m_busy;
};

// The logo the program shows: the reseller's (at most 160 x 32, scaled down keeping its shape)
// when one is installed, else the brand's; an empty image when neither can be read.
wxImage ProductLogo();
// The brand's colour `id`, or `otherwise` when the brand has none.
wxColour BrandColour(std::uint32_t id, const wxColour& otherwise);

}  // namespace brelloc::conf
