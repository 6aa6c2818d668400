/*
 * Edits the proxy settings in place: each control writes its value to the caller's ProxyOptions as
 * the user changes it, and Enable() then works out which controls can be used and what explanation
 * is shown. OK therefore copies nothing; it stays open while the options report a problem, and
 * otherwise calls the accept callback and closes. Cancel and closing the window revert the options
 * instead. Whether configuration scripts can run may have to be found out on a worker, whose
 * answer is handed back to the GUI thread and refreshes the same display.
 */
#include "conf/options/proxy_dialog.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/radiobox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/strconv.h>
#include <wx/textctrl.h>

#include <optional>
#include <string>

#include "conf/options/options_model.h"
#include "conf/options/pipe_listener.h"
#include "gui/address/address.h"
#include "platform/proxyscript.h"
#include "platform/winhttp.h"
#include "service/branding/branding.h"

namespace brelloc::conf {

namespace {

constexpr int kDialogGap = 6;
constexpr int kTypes = 5;      // the types the dialog offers; a stored other type is kept
constexpr int kAuthTypes = 3;  // the same of the sign-ins

// The window name lets the field be looked up by FindWindowByName. The width is fixed at 320 and
// the height is the toolkit's default.
wxTextCtrl* Field(wxWindow* parent, const char* name, const wxString& value, long style = 0) {
    return new wxTextCtrl(parent, wxID_ANY, value, wxDefaultPosition, wxSize(320, -1), style,
                          wxDefaultValidator, name);
}

}  // namespace

// `proxy` is edited directly and must outlive the dialog. `accept` may be empty and runs on OK
// only.
ProxyDialog::ProxyDialog(wxWindow* parent, ProxyOptions& proxy, std::function<void()> accept)
    : wxDialog(parent, wxID_ANY, "Proxy settings", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE, "proxydialog"),
      m_proxy(proxy),
      m_accept(std::move(accept)) {
    // An answer already known is used at once. Otherwise the check runs on the worker, so that
    // opening the dialog does not wait for it.
    if (const std::optional<bool> known = platform::proxyScriptHelperKnown()) {
        m_scripts = *known ? Scripts::Run : Scripts::CannotRun;
    } else {
        m_worker.Post([this] {
            const bool run = platform::proxyScriptHelperAvailable();
            // Controls may be touched on the GUI thread only. The queued call runs from the event
            // loop, so the controls made further down in this constructor exist by then.
            CallAfter([this, run] {
                m_scripts = run ? Scripts::Run : Scripts::CannotRun;
                ShowScripts();
                Enable();
            });
        });
    }
    // The order matters: a button's index is stored as the connection type and compared with the
    // ProxyOptions values, so a label moved here would change what a choice means.
    const wxString types[kTypes] = {"Connect directly", "Use this proxy server",
                                    "Use the system's proxy settings",
                                    "Detect the proxy automatically (finds none on this computer)",
                                    "Use a configuration script"};
    type = new wxRadioBox(this, wxID_ANY, "Connection", wxDefaultPosition, wxDefaultSize, kTypes,
                          types, 1, wxRA_SPECIFY_COLS, wxDefaultValidator, "type");
    address = Field(this, "address", proxy.proxy.Get());
    address->SetHint("proxy.example.com:3128");
    script = Field(this, "script", proxy.pacUrl.Get());
    script->SetHint("https://example.com/proxy.pac");
    authType = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0,
                            wxDefaultValidator, "authtype");
    authType->Append("None");
    authType->Append("Kerberos, as this computer");
    authType->Append("This user name and password");
    // A stored 5, say, selects entry 0, "None", while the options still hold 5: selecting from
    // code sends no choice event, so nothing is written back.
    const int storedAuth = proxy.authType.Get();
    // A kind this dialog does not offer shows as none and is kept unless one is chosen.
    authType->SetSelection(storedAuth >= 0 && storedAuth < kAuthTypes ? storedAuth : 0);
    user = Field(this, "user", proxy.user.Get());
    domain = Field(this, "domain", proxy.domain.Get());
    // The box starts empty even when a password is stored or typed before; only the hint tells
    // which case it is.
    password = Field(this, "password", wxEmptyString, wxTE_PASSWORD);
    password->SetHint(proxy.PasswordEdited() ? "(typed, not yet saved)" : "(unchanged)");
    problem = new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                               "problem");
    problem->SetForegroundColour(wxColour(176, 0, 0));

    auto* grid = new wxFlexGridSizer(2, kDialogGap, kDialogGap * 2);
    const auto add = [this, grid](const wxString& label, wxWindow* control) {
        grid->Add(new wxStaticText(this, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL);
        grid->Add(control, 0, wxEXPAND);
    };
    add("Proxy server", address);
    add("Configuration script", script);
    add("Sign-in", authType);
    add("User", user);
    add("Domain", domain);
    add("Password", password);

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(type, wxSizerFlags().Expand().Border(wxALL, kDialogGap * 2));
    sizer->Add(grid, wxSizerFlags().Border(wxLEFT | wxRIGHT, kDialogGap * 2));
    sizer->Add(problem, wxSizerFlags().Border(wxALL, kDialogGap * 2));
    importButton = new wxButton(this, wxID_ANY, "Use my computer's proxy settings",
                                wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "import");
    // Index 1 puts the button between the connection types and the grid, which were added before
    // it.
    sizer->Insert(1, importButton,
                  wxSizerFlags().Border(wxLEFT | wxRIGHT | wxBOTTOM, kDialogGap * 2));
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    // Without an address in the branding there is no Help button. The address is copied into the
    // handler, which outlives this constructor; the page's part is read at the click and appended.
    const wxString helpAddress = Branding::GetText(21140);
    if (!helpAddress.empty()) {
        help = new wxButton(this, wxID_HELP, "Help", wxDefaultPosition, wxDefaultSize, 0,
                            wxDefaultValidator, "help");
        buttons->Add(help);
        help->Bind(wxEVT_BUTTON, [helpAddress](wxCommandEvent&) {
            gui::OpenAddress(helpAddress + Branding::GetText(21153));
        });
    }
    buttons->AddStretchSpacer();
    ok = new wxButton(this, wxID_OK);
    cancel = new wxButton(this, wxID_CANCEL);
    buttons->Add(ok, 0, wxRIGHT, kDialogGap);
    buttons->Add(cancel);
    sizer->Add(buttons, wxSizerFlags().Expand().Border(wxALL, kDialogGap * 2));
    // Called before the sizer is set, so it changes the label without fitting; the fit on the next
    // line then measures the final text.
    ShowScripts();
    SetSizerAndFit(sizer);

    // With a stored type of 7, for instance, the first button is selected but the options keep 7
    // until the user picks a type.
    const int stored = proxy.type.Get();
    if (stored >= 0 && stored < kTypes) {
        type->SetSelection(stored);
    } else {
        // A type this dialog does not offer: none is chosen, and it is kept unless one is.
        type->SetSelection(0);
        problem->SetLabel(
            wxString::Format("The stored connection type (%d) is kept unless you "
                             "choose another.",
                             stored));
    }

    // The handlers are bound only after the controls were filled, so the initial values are not
    // taken for edits by the user.
    type->Bind(wxEVT_RADIOBOX, [this](wxCommandEvent& e) {
        m_proxy.type.Set(e.GetInt());
        Enable();
    });
    // Each field is paired with the tracked value it writes. The pointers lead into the caller's
    // options, and the loop copies them into each handler because the array ends with the
    // constructor.
    const std::pair<wxTextCtrl*, Tracked<wxString>*> texts[] = {{address, &m_proxy.proxy},
                                                                {script, &m_proxy.pacUrl},
                                                                {user, &m_proxy.user},
                                                                {domain, &m_proxy.domain}};
    for (const auto& [field, value] : texts) {
        field->Bind(wxEVT_TEXT, [this, field = field, value = value](wxCommandEvent&) {
            value->Set(field->GetValue());
            Enable();
        });
    }
    authType->Bind(wxEVT_CHOICE, [this](wxCommandEvent& e) {
        m_proxy.authType.Set(e.GetSelection());
        Enable();
    });
    password->Bind(wxEVT_TEXT, [this](wxCommandEvent&) {
        m_proxy.SetPassword(password->GetValue());
        Enable();
    });
    importButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { ImportSystemSettings(); });
    // These handlers do not skip the event, so the toolkit's own handling of OK and Cancel does
    // not close the dialog, and OnOk can keep it open.
    ok->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnOk(); });
    cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnCancel(); });
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { OnCancel(); });
    Enable();
}

// Only the negative answer changes the label; while checking, or when scripts can run, the one
// given at creation stands. Once the sizer is set, the dialog is fitted again to the longer text.
void ProxyDialog::ShowScripts() {
    if (m_scripts == Scripts::CannotRun) {
        type->SetString(ProxyOptions::Script,
                        "Use a configuration script (cannot run on this computer)");
        if (GetSizer() != nullptr) {
            Fit();
        }
    }
}

// Does nothing when the type is locked or the system's settings cannot be read; the options then
// stay as they were.
void ProxyDialog::ImportSystemSettings() {
    platform::WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (m_proxy.type.Locked() || !platform::WinHttpGetIEProxyConfigForCurrentUser(&config)) {
        return;
    }
    // Converts one returned string and frees it; null gives an empty value. All three are taken
    // before any is examined, so each is freed whichever type is chosen.
    const auto take = [](char16_t* text) {
        wxString value;
        if (text != nullptr) {
            const std::u16string wide(text);
            // The converter wants the length in bytes: 8 UTF-16 units are passed as 16.
            value = wxString(reinterpret_cast<const char*>(wide.data()), wxMBConvUTF16(),
                             wide.size() * sizeof(char16_t));
            platform::GlobalFree(text);
        }
        return value;
    };
    const wxString bypass = take(config.lpszProxyBypass);
    const wxString list = take(config.lpszProxy);
    const wxString scriptUrl = take(config.lpszAutoConfigUrl);
    // Later checks override earlier ones: a script address wins over automatic detection, which
    // wins over a proxy list, and with none of them the connection is direct. A list "proxy:3128"
    // with bypass "localhost" fills the address as "proxy:3128!localhost", even if detection is
    // then chosen.
    int chosen = ProxyOptions::Direct;
    if (!list.empty()) {
        chosen = ProxyOptions::Manual;
        address->SetValue(bypass.empty() ? list : list + "!" + bypass);
    }
    if (!scriptUrl.empty()) {
        chosen = ProxyOptions::Script;
        script->SetValue(scriptUrl);
    } else if (config.fAutoDetect != 0) {
        chosen = ProxyOptions::AutoDetect;
    }
    // Selecting from code sends no event, so the type is written to the options by hand. The text
    // fields need no such step, as SetValue does send one.
    type->SetSelection(chosen);
    m_proxy.type.Set(chosen);
    Enable();
}

// Works from the selection shown and the locks, so it can be called after any change. A locked
// value stays disabled whatever is selected.
void ProxyDialog::Enable() {
    const int shown = type->GetSelection();
    type->Enable(!m_proxy.type.Locked());
    importButton->Enable(!m_proxy.type.Locked());
    address->Enable(shown == ProxyOptions::Manual && !m_proxy.proxy.Locked());
    script->Enable(shown == ProxyOptions::Script && !m_proxy.pacUrl.Locked());
    const bool viaProxy = shown != ProxyOptions::Direct;
    authType->Enable(viaProxy && !m_proxy.authType.Locked());
    // The boxes stay filled when another sign-in is chosen; only this one sends them.
    const bool explicitCredentials =
        viaProxy && authType->GetSelection() == ProxyOptions::UserAndPassword;
    user->Enable(explicitCredentials && !m_proxy.user.Locked());
    domain->Enable(explicitCredentials && !m_proxy.domain.Locked());
    password->Enable(explicitCredentials && !m_proxy.passwordLocked);
    // A problem with the values comes first; the explanations of the chosen type show only when
    // there is none.
    wxString why = m_proxy.Problem();
    if (why.empty() && shown == ProxyOptions::AutoDetect) {
        why =
            "Automatic detection finds no proxy on this computer: it would take its script "
            "from a plain http address, which anyone on the network could answer. "
            "Connections go directly.";
    } else if (why.empty() && shown == ProxyOptions::Script && m_scripts == Scripts::Checking) {
        // Stands until the worker's answer calls Enable() again.
        why = "Finding out whether configuration scripts can run on this computer...";
    } else if (why.empty() && shown == ProxyOptions::Script && m_scripts == Scripts::CannotRun) {
        why =
            "Configuration scripts cannot run on this computer: their helper is missing or "
            "cannot be confined. The choice is kept as it is; connections go directly.";
    }
    // With nothing to say, an untouched type below automatic detection leaves the label alone.
    // This keeps the constructor's note about a stored type not offered here, which the first call
    // would otherwise wipe.
    if (!why.empty() || m_proxy.type.Touched() || shown >= ProxyOptions::AutoDetect) {
        problem->SetLabel(why);
        // Wrapping follows SetLabel because it breaks the current text into lines. The radio box's
        // width is the limit, so a long explanation makes the dialog taller, not wider.
        problem->Wrap(type->GetSize().GetWidth());
        Fit();
    }
    Layout();
}

// The password box is emptied with ChangeValue, which sends no text event; SetValue would reach
// the handler and replace the typed password in the options with an empty one.
void ProxyDialog::OnOk() {
    // OK stays enabled (GTK draws a re-enabled button as disabled until the pointer crosses
    // it): values that cannot be saved keep the dialog open, with the reason shown.
    if (!m_proxy.Problem().empty()) {
        problem->SetLabel(m_proxy.Problem());
        Layout();
        return;
    }
    // The box keeps no copy of the password: the model holds it until the service took it.
    password->ChangeValue(wxEmptyString);
    // Runs while the dialog still exists and the options hold the edits. The callback must not
    // destroy the dialog, which is used again right after.
    if (m_accept) {
        m_accept();
    }
    EndOrHide(*this, wxID_OK);
}

void ProxyDialog::OnCancel() {
    password->ChangeValue(wxEmptyString);
    // The edits went into the options as they were typed, so closing alone would leave them there.
    m_proxy.Revert();
    EndOrHide(*this, wxID_CANCEL);
}

}  // namespace brelloc::conf
