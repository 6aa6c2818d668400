/*
 * Builds a small question dialog and returns the id of the button that ended it. Ask() puts an
 * AlertBox on the stack and calls its ShowModal(), which either runs the toolkit's modal loop or
 * hands the box to a test's answer function. That function is one static shared by every box, so
 * it stays in force until SetAnswerForTesting() replaces it.
 */
#include "gui/widgets/alert_box.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

namespace brelloc::gui {

namespace {

// Empty until a test sets it; ShowModal() reads empty as "run the modal loop".
AlertBox::Answer& TestAnswer() {
    static AlertBox::Answer answer;
    return answer;
}

wxArtID ArtOf(AlertBox::Icon icon) {
    switch (icon) {
        case AlertBox::Icon::Warning:
            return wxART_WARNING;
        case AlertBox::Icon::Error:
            return wxART_ERROR;
        case AlertBox::Icon::Question:
            return wxART_QUESTION;
        default:
            return wxART_INFORMATION;
    }
}

}  // namespace

AlertBox::AlertBox(wxWindow* parent, const wxString& title, const wxString& message, Icon icon,
                   Buttons buttons)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX),
      m_message(message) {
    SetName("alert");
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticBitmap(this, wxID_ANY,
                                wxArtProvider::GetBitmap(ArtOf(icon), wxART_MESSAGE_BOX)),
             0, wxALL, 12);
    auto* text = new wxStaticText(this, wxID_ANY, message);
    text->SetName("message");
    // Wrap() puts line breaks into the control's label, so Message() returns the separate
    // unwrapped copy. It must come before SetSizerAndFit(), which sizes the box from the wrapped
    // text.
    text->Wrap(FromDIP(300));
    row->Add(text, 1, wxALIGN_CENTER_VERTICAL | wxTOP | wxBOTTOM | wxRIGHT, 12);
    top->Add(row, 1, wxEXPAND);

    auto* sizer = new wxStdDialogButtonSizer;
    switch (buttons) {
        case Buttons::Ok:
            sizer->AddButton(new wxButton(this, wxID_OK));
            break;
        case Buttons::OkCancel:
            sizer->AddButton(new wxButton(this, wxID_OK));
            sizer->AddButton(new wxButton(this, wxID_CANCEL));
            break;
        case Buttons::YesNo:
        case Buttons::YesNoCancel:
            sizer->AddButton(new wxButton(this, wxID_YES));
            sizer->AddButton(new wxButton(this, wxID_NO));
            if (buttons == Buttons::YesNoCancel) {
                sizer->AddButton(new wxButton(this, wxID_CANCEL));
            } else {
                // With no Cancel button, Escape and the close box have to answer something: here
                // they count as No.
                SetEscapeId(wxID_NO);
            }
            SetAffirmativeId(wxID_YES);
            Bind(
                wxEVT_BUTTON, [this](wxCommandEvent& e) { EndModal(e.GetId()); }, wxID_YES);
            // wxDialog ends by itself only for the affirmative and escape ids. In YesNoCancel, No
            // is neither, so without this handler the button would do nothing.
            Bind(
                wxEVT_BUTTON, [this](wxCommandEvent& e) { EndModal(e.GetId()); }, wxID_NO);
            break;
    }
    // Realize() puts the buttons in the platform's order, so it follows the last AddButton().
    sizer->Realize();
    top->Add(sizer, 0, wxALIGN_RIGHT | wxALL, 8);
    SetSizerAndFit(top);
    CentreOnParent();
}

int AlertBox::ShowModal() {
    if (TestAnswer()) {
        Show();
        const int answer = TestAnswer()(*this);
        Hide();
        return answer;
    }
    return wxDialog::ShowModal();
}

void AlertBox::SetAnswerForTesting(Answer answer) {
    TestAnswer() = std::move(answer);
}

int Ask(wxWindow* parent, const wxString& title, const wxString& message, AlertBox::Icon icon,
        AlertBox::Buttons buttons) {
    AlertBox box(parent, title, message, icon, buttons);
    return box.ShowModal();
}

}  // namespace brelloc::gui
