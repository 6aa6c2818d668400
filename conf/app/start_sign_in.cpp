#include "conf/app/start_sign_in.h"

#include <algorithm>
#include <iterator>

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
constexpr std::int32_t kSignInNeeded[] = {Code(0xFF000002), -76, 4, -77};

constexpr std::int32_t kNotThisSignIn = -47;
constexpr std::int32_t kNoKey = 18;
constexpr std::int32_t kAccountAttention = -46;
constexpr std::uint32_t kKeyMissing = 0x40000000;
constexpr std::uint32_t kAttentionBit = 0x80000000;
constexpr std::int32_t kDirectoryRefused = 3;

bool In(const std::int32_t* begin, const std::int32_t* end, std::int32_t code) {
    return std::find(begin, end, code) != end;
}

SignInStep StepAskingTheUser(std::int32_t code, bool directory, bool kept);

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
    if (!automatic) {
        return step;
    }
    if (step == SignInStep::SignInAgain) {
        // Only "sign-in needed" says why; the other refusals end unsaid.
        return code == Code(0xFF000002) ? SignInStep::ErrorThenEnd : SignInStep::End;
    }
    return step == SignInStep::ErrorThenSignInAgain ? SignInStep::ErrorThenEnd : step;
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
