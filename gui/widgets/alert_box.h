// The programs' own message box for sign-in and set-up questions: an icon, a message and one
// of three button sets. It is a toolkit dialog of ours (not the desktop's message dialog), so
// that it looks the same everywhere and a window test can see and answer it.
//
// GUI thread only.
#pragma once

#include <functional>

#include <wx/dialog.h>

namespace brelloc::gui {

class AlertBox : public wxDialog {
public:
    enum class Buttons { Ok, OkCancel, YesNo, YesNoCancel };
    enum class Icon { Information, Warning, Error, Question };

    AlertBox(wxWindow* parent, const wxString& title, const wxString& message, Icon icon,
             Buttons buttons);

    // wxID_OK, wxID_CANCEL, wxID_YES or wxID_NO.
    int ShowModal() override;

    // Window tests: each box is shown without a modal loop and handed to `answer`, whose result
    // ends it. Null: boxes are modal again.
    using Answer = std::function<int(AlertBox&)>;
    static void SetAnswerForTesting(Answer answer);

    const wxString& Message() const { return m_message; }

private:
    wxString m_message;
};

// Asks a question and returns the button pressed.
int Ask(wxWindow* parent, const wxString& title, const wxString& message,
        AlertBox::Icon icon = AlertBox::Icon::Question,
        AlertBox::Buttons buttons = AlertBox::Buttons::YesNo);

}  // namespace brelloc::gui
