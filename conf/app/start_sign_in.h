// The sign-in at the start of a configured machine: what the program does with the service's
// answer to its automatic sign-in (the stored account, no password typed). Pure decisions; the
// application object acts on them.
#pragma once

#include <cstdint>

#include <wx/string.h>

namespace brelloc::conf {

enum class SignInStep {
    Ignore,                // not an answer to this sign-in: keep waiting
    SignedIn,              // the main window may open
    SignInAgain,           // the sign-in dialog
    ErrorThenSignInAgain,  // the result's error first, then the dialog
    AlertThenSignInAgain,  // the code's alert box (SignInAlertKind) first, then the dialog
    AlertThenEnd,          // the code's alert box first, then the end
    End,                   // no sign-in of the user's to ask for: the program ends
    ErrorThenEnd           // the result's error first, then the end
};

// How long the program waits for the service's answer before it opens all the same (the
// service keeps the account signed in: a slow or silent service does not keep the splash).
inline constexpr int kSignInWatchdogMs = 5000;

// A success that still needs the user: the account's key is not there (18), or the account must
// be looked after first (-46).
std::int32_t AdjustedSignInCode(std::uint32_t code, std::uint32_t encryption);

// `directory`: the account signs on through the organisation's directory; `kept`: the sign-in is
// kept ("autologin"), so an unreachable service or network opens the program on the stored one;
// `automatic`: the machine was registered automatically ("activationtype" 2), so a failed
// sign-in ends the program rather than asking the user.
SignInStep ReactToSignIn(std::int32_t code, bool directory, bool kept, bool automatic = false);

// The alert box a refusal gets in place of the error dialog: 5 (the sign-on settings are not
// usable), 7 (the directory's assertion for the session's user could not be made), 8 (another
// machine has this machine's id); 0 for every other code.
int SignInAlertKind(std::int32_t code);

struct SignInAlert {
    wxString title;
    wxString message;
};
// The brand's texts of alert `kind` (the code's own message where the brand has none).
SignInAlert SignInAlertTexts(int kind, std::int32_t code, const wxString& product);

}  // namespace brelloc::conf
