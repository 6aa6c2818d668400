// The window shown while the program loads its model and connects to the service: the
// product's name on the program's gradient, a line saying what it waits for, and the busy
// animation.
#pragma once

#include <wx/frame.h>

class wxStaticText;

namespace brelloc::conf {

class BusyAnimation;

class SplashScreen : public wxFrame {
public:
    explicit SplashScreen(const wxString& product);
    void SetMessage(const wxString& message);
    wxString Message() const;

private:
    wxStaticText* m_message;
    BusyAnimation* m_busy;
};

}  // namespace brelloc::conf
