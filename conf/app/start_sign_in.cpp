#include "conf/app/start_sign_in.h"

#include <algorithm>
#include <iterator>

#include "service/branding/branding.h"
#include "service/results/errorcodes.h"

namespace brelloc::conf {

namespace {

constexpr std::int32_t Code(std::uint32_t value) {
    return static_cast<std::int32_t>(value);
}

// The service answered with its stored account, or could not be reached: the network and the
// service's own failures.
constexpr std::int32_t kUnreachable[] = {
    -1,
    -2,
    Code(0xFF000001),
    Code(0xFF000003),
    Code(0xFFFFFF03),
    Code(0xFFFFFF04),
    Code(0x80000002),
    Code(0x80000003),
    Code(0x80000006),
    Code(0x80000007),
    Code(0x80000008),
    Code(0x80000009),
    Code(0x8000000A),
    Code(0x80000016),
};

// Answers that mean "sign in": none stored, a web sign-on to do, refused credentials, no token.
constexpr std::int32_t kWebSignInNeeded = -76;
constexpr std::int32_t kSignInNeeded[] = {Code(0xFF000002), kWebSignInNeeded, 4, -77};

constexpr std::int32_t kNotThisSignIn = -47;
constexpr std::int32_t kNoKey = 18;
constexpr std::int32_t kAccountAttention = -46;
constexpr std::uint32_t kKeyMissing = 0x40000000;
constexpr std::uint32_t kAttentionBit = 0x80000000;
constexpr std::int32_t kDirectoryRefused = 3;

struct AlertKind {
    std::int32_t code;
    int kind;
    std::uint32_t title;    // a template of the product's name where the message has its own
    std::uint32_t message;  // text
} constexpr kAlerts[] = {
    {-80, 5, 21188, 21189},
    {-78, 7, 21302, 21303},
    {-18, 8, 1240, 1241},
};

bool In(const std::int32_t* begin, const std::int32_t* end, std::int32_t code) {
    return std::find(begin, end, code) != end;
}

SignInStep StepAskingTheUser(std::int32_t code, bool directory, bool kept);

// The same step where no sign-in follows it.
SignInStep EndInstead(SignInStep step) {
    switch (step) {
        case SignInStep::SignInAgain:
            return SignInStep::End;
        case SignInStep::AlertThenSignInAgain:
            return SignInStep::AlertThenEnd;
        case SignInStep::ErrorThenSignInAgain:
            return SignInStep::ErrorThenEnd;
        default:
            return step;
    }
}

}  // namespace

std::int32_t AdjustedSignInCode(std::uint32_t code, std::uint32_t encryption) {
    if (code != 0) {
        return static_cast<std::int32_t>(code);
    }
    if (encryption == kKeyMissing) {
        return kNoKey;
    }
    return (encryption & kAttentionBit) != 0 ? kAccountAttention : 0;
}

SignInStep ReactToSignIn(std::int32_t code, bool directory, bool kept, bool automatic) {
    const SignInStep step = StepAskingTheUser(code, directory, kept);
    if (automatic) {
        if (step == SignInStep::SignInAgain) {
            // Only "sign-in needed" says why; the other refusals end unsaid.
            return code == Code(0xFF000002) ? SignInStep::ErrorThenEnd : SignInStep::End;
        }
        return EndInstead(step);
    }
    // A directory account signs in again only through the organisation's web sign-in, which
    // only "web sign-in needed" asks for; its other refusals end once they are told.
    return directory && code != kWebSignInNeeded ? EndInstead(step) : step;
}

int SignInAlertKind(std::int32_t code) {
    for (const AlertKind& alert : kAlerts) {
        if (alert.code == code) {
            return alert.kind;
        }
    }
    return 0;
}

SignInAlert SignInAlertTexts(int kind, std::int32_t code, const wxString& product) {
    for (const AlertKind& alert : kAlerts) {
        if (alert.kind != kind) {
            continue;
        }
        SignInAlert texts{Branding::FormatString(alert.title, {product}),
                          Branding::GetText(alert.message)};
        if (!texts.title.empty() && !texts.message.empty()) {
            return texts;
        }
    }
    wxString message = GetErrorMessage(static_cast<BrellocErrorCode>(code));
    if (message.empty()) {
        message = wxString::Format("The sign-in was refused (error %d).", static_cast<int>(code));
    }
    return {product, message};
}

namespace {

SignInStep StepAskingTheUser(std::int32_t code, bool directory, bool kept) {
    if (code == 0) {
        return SignInStep::SignedIn;
    }
    if (code == kNotThisSignIn) {
        return SignInStep::Ignore;
    }
    if (In(std::begin(kSignInNeeded), std::end(kSignInNeeded), code)) {
        return SignInStep::SignInAgain;
    }
    if (SignInAlertKind(code) != 0) {
        return SignInStep::AlertThenSignInAgain;
    }
    if (code == kDirectoryRefused && directory) {
        return SignInStep::SignInAgain;
    }
    if (kept && In(std::begin(kUnreachable), std::end(kUnreachable), code)) {
        return SignInStep::SignedIn;
    }
    return SignInStep::ErrorThenSignInAgain;
}

}  // namespace

}  // namespace brelloc::conf
