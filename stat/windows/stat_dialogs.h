// The status program's further windows: the history window (the programs' shared history
// panel in a frame of its own), the about box, the update offer and the data-seeding error
// dialog. The dialogs are modal, on their caller's stack; OK ends them with wxID_OK, anything
// else with wxID_CANCEL.
//
// Threads: the GUI thread.
#pragma once

#include <wx/bitmap.h>

#include <cstdint>
#include <functional>

#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/string.h>

namespace brelloc::pipe {
class PipeMessageBase;
}

namespace brelloc::gui {
class HistoryPanel;
}

namespace brelloc::stat {

class HistoryFrame : public wxFrame {
public:
    // `onClosed` runs as the frame goes.
    // `send` queues a message for the service (the panel's Clear asks it to clear the history).
    HistoryFrame(std::function<void()> onClosed,
                 std::function<bool(const pipe::PipeMessageBase&)> send);

    gui::HistoryPanel* Panel() const { return m_panel; }

private:
    void OnClose(wxCloseEvent& event);

    gui::HistoryPanel* m_panel;
    std::function<void()> m_onClosed;
};

// The about box's optional lines, as the settings have them; an empty one is not shown.
struct AboutLines {
    wxString user;        // the account's user name, when the brand and "displayuser" allow it
    wxString partner;     // the partner's name
    wxString admin;       // the administrator's name
    wxString adminEmail;  // the administrator's address, shown as a mail link when allowed

    // From the settings: the user line needs branding flag 5111 and options "displayuser"
    // (the user name, else the account's name); the mail link needs flag 5111.
    static AboutLines Read();
    // The same from given values (tests).
    static AboutLines From(bool brandAllows, bool displayUser, const wxString& username,
                           const wxString& mauName, const wxString& partner, const wxString& admin,
                           const wxString& adminEmail);
};

// The reseller's logo where the options name one that is there, shrunk to 160 x 32 at most,
// else the brand's (image 3000); invalid when neither can be read.
wxBitmap LoadSubLogoBitmap();
// The logo of the reseller's logo file `file` (SubLogoInUse) as LoadSubLogoBitmap gives it.
wxBitmap LoadSubLogoBitmap(const wxString& file);

class AboutDialog : public wxDialog {
public:
    AboutDialog(wxWindow* parent, const AboutLines& lines);
};

class UpdateDialog : public wxDialog {
public:
    explicit UpdateDialog(wxWindow* parent);
};

// The data-seeding error's title and message: the fixed message for code -50 (no seeding
// target), else the count and size of the files still waiting.
struct SeedingErrorText {
    wxString title;
    wxString message;
};
SeedingErrorText DescribeSeedingError(std::int64_t code, std::int64_t count, std::int64_t size);

class DataSeedingErrorDialog : public wxDialog {
public:
    DataSeedingErrorDialog(wxWindow* parent, std::int64_t code, std::int64_t count,
                           std::int64_t size);
};

}  // namespace brelloc::stat
