/*
 * Runs the windowless token exchange through scripted service answers and checks, for each script,
 * the last outcome and the requests that went out. A fake pipe plays the service's end: it writes
 * down each message it takes as a short text and can be told to refuse the next few. The scripts
 * call the exchange's methods directly, in the order the answers would come, so no window, timer
 * or browser takes part.
 */
#include "conf/wizard/network_token.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "conf/wizard/wizard_flow.h"
#include "service/pipe/credential_messages.h"

namespace brelloc::conf {
namespace {

// The service's end of the pipe: what was handed over, and whether it takes the next message.
struct TokenPipe {
    // Holds taken messages only, in order; a refused send leaves no entry, so the expected lists
    // below don't show it.
    std::vector<std::string> sent;
    int refusals = 0;  // the next this many sends are not taken
    // The returned function points back to this pipe, so the pipe must outlive it. Each call makes
    // a new function, yet they share one list and one refusal count.
    NetworkTokenRefresh::Send send() {
        return [this](const pipe::PipeMessageBase& m) {
            if (refusals > 0) {
                --refusals;
                return false;
            }
            if (const auto* r = dynamic_cast<const pipe::RefreshNetworkCredTokenPipeMessage*>(&m)) {
                // For acme and session 7 with both flags set the entry reads
                // "token(acme,7,restore,web)". A flag that is off adds nothing, so a wrong flag
                // changes the text and fails the case.
                sent.push_back("token(" + r->subdomain.utf8_string() + "," +
                               std::to_string(r->sessionId) + (r->forRestore ? ",restore" : "") +
                               (r->webAuth ? ",web" : "") + ")");
            } else if (const auto* p = dynamic_cast<const pipe::PipeMessage*>(&m);
                       p != nullptr && p->id == pipe::PipeMessageId::QM_BEGIN_WEB_SIGN_IN) {
                sent.push_back("address");
            } else {
                // An unexpected message still leaves an entry, so the list differs instead of the
                // message passing unseen.
                sent.push_back("other");
            }
            return true;
        };
    }
};

// Each script plays the answers that lead up to the interesting one and returns the outcome of its
// last call.
TEST(NetworkTokenRefresh, EachAnswerLeadsToItsRequestOrEnd) {
    using S = NetworkTokenRefresh::Step;
    constexpr std::uint32_t kWeb = NetworkCredFlow::kSignOnThroughWebPage;
    // Sent, refused with the web page, the page's address came and is opened.
    const auto upToBrowser = [](NetworkTokenRefresh& r, TokenPipe& p) {
        r.Attempt(p.send());
        EXPECT_EQ(S::Waiting, r.OnResult(kWeb, p.send()).step);
        // The refresh was already answered with kWeb and only the address is awaited now, so a 0
        // here must not be read as a token.
        EXPECT_EQ(S::Ignored, r.OnResult(0, p.send()).step) << "no refresh is out";
        return r.OnWebSignInAddress("https://sso.example/authorize?state=s");
    };
    struct Case {
        const char* name;
        bool restore;
        std::function<NetworkTokenRefresh::Outcome(NetworkTokenRefresh&, TokenPipe&)> script;
        // Step and code describe only the outcome the script returns; earlier outcomes are checked
        // inside the script, while the sent list covers the whole run.
        S step;
        std::uint32_t code;
        std::vector<std::string> sent;
    } cases[] = {
        {"a token at once; the interim answers change nothing",
         false,
         [](NetworkTokenRefresh& r, TokenPipe& p) {
             EXPECT_EQ(S::Waiting, r.Attempt(p.send()).step);
             // Interim codes must leave the wait as it is, or the 0 that follows would be dropped
             // as an answer nobody waits for.
             EXPECT_EQ(S::Ignored, r.OnResult(kSignInPending, p.send()).step);
             EXPECT_EQ(S::Ignored, r.OnResult(kSignInPendingToo, p.send()).step);
             EXPECT_TRUE(r.Waiting());
             return r.OnResult(0, p.send());
         },
         S::Refreshed,
         0,
         {"token(acme,7)"}},
        {"the organisation's page, then its code: asked again with it, once",
         true,
         [&](NetworkTokenRefresh& r, TokenPipe& p) {
             EXPECT_EQ(S::OpenWebPage, upToBrowser(r, p).step);
             EXPECT_EQ("https://sso.example/authorize?state=s", r.Address());
             EXPECT_TRUE(r.Waiting());
             // The first code ends the browser wait and puts a new refresh out, so the second
             // finds no browser sign-in to belong to; the list therefore has a single ",web"
             // entry.
             EXPECT_EQ(S::Waiting, r.OnAuthCode(p.send()).step);
             EXPECT_EQ(S::Ignored, r.OnAuthCode(p.send()).step) << "a second code";
             EXPECT_TRUE(r.Address().empty()) << "the address is not kept";
             return r.OnResult(0, p.send());
         },
         S::Refreshed,
         0,
         {"token(acme,7,restore)", "address", "token(acme,7,restore,web)"}},
        {"a code before the page was opened is another sign-in's",
         false,
         [](NetworkTokenRefresh& r, TokenPipe& p) {
             r.Attempt(p.send());
             // Two wrong moments are tried: while the first refresh is out, and after kWeb while
             // the address is still awaited. Neither code may send a request, so the list stops at
             // "address".
             EXPECT_EQ(S::Ignored, r.OnAuthCode(p.send()).step);
             r.OnResult(kWeb, p.send());
             return r.OnAuthCode(p.send());
         },
         S::Ignored,
         0,
         {"token(acme,7)", "address"}},
        {"set up anew, for a backup token",
         false,
         [](NetworkTokenRefresh& r, TokenPipe& p) {
             r.Attempt(p.send());
             return r.OnResult(0x8000000F, p.send());
         },
         S::SetUpAnew,
         0x8000000F,
         {"token(acme,7)"}},
        {"the same code for a restore token is a failure",
         true,
         [](NetworkTokenRefresh& r, TokenPipe& p) {
             r.Attempt(p.send());
             // The answer is the same as in the case before; only the restore flag given to the
             // constructor differs, and it turns SetUpAnew into Failed.
             return r.OnResult(0x8000000F, p.send());
         },
         S::Failed,
         0x8000000F,
         {"token(acme,7,restore)"}},
        {"a refusal ends the wait; later answers are dropped",
         false,
         [](NetworkTokenRefresh& r, TokenPipe& p) {
             r.Attempt(p.send());
             EXPECT_EQ(S::Failed, r.OnResult(0xFFFFFFB2, p.send()).step);
             EXPECT_FALSE(r.Waiting());
             // A connection lost after the end must not report a second failure.
             EXPECT_EQ(S::Ignored, r.OnConnection(false).step);
             return r.OnResult(0, p.send());
         },
         S::Ignored,
         0,
         {"token(acme,7)"}},
        {"after Cancel nothing counts, not even the page's code",
         false,
         [&](NetworkTokenRefresh& r, TokenPipe& p) {
             upToBrowser(r, p);
             // Stopped during the browser wait, where a code would otherwise send the second
             // refresh; the list staying at two entries shows that it did not.
             r.Stop();
             EXPECT_EQ(S::Ignored, r.OnAuthCode(p.send()).step);
             EXPECT_EQ(S::Ignored, r.OnWebSignInAddress("https://late.example/").step);
             return r.OnResult(0, p.send());
         },
         S::Ignored,
         0,
         {"token(acme,7)", "address"}},
        {"no page to offer",
         false,
         [](NetworkTokenRefresh& r, TokenPipe& p) {
             r.Attempt(p.send());
             r.OnResult(kWeb, p.send());
             // The failure carries kWeb, the refusal that led to the page, because the pipe took
             // both requests and the service was reachable.
             return r.OnWebSignInAddress("");
         },
         S::Failed,
         kWeb,
         {"token(acme,7)", "address"}},
        {"the address request not taken",
         false,
         [](NetworkTokenRefresh& r, TokenPipe& p) {
             r.Attempt(p.send());
             // Set after the first request was taken, so the refusal hits the address request
             // alone.
             p.refusals = 1;
             return r.OnResult(kWeb, p.send());
         },
         S::Failed,
         kServiceUnreachable,
         {"token(acme,7)"}},
        {"the request with the code not taken",
         false,
         [&](NetworkTokenRefresh& r, TokenPipe& p) {
             upToBrowser(r, p);
             // Here the refusal hits the refresh that carries the code, which is why no ",web"
             // entry is expected.
             p.refusals = 1;
             return r.OnAuthCode(p.send());
         },
         S::Failed,
         kServiceUnreachable,
         {"token(acme,7)", "address"}},
        {"the service went away while the browser's sign-in ran",
         false,
         [&](NetworkTokenRefresh& r, TokenPipe& p) {
             upToBrowser(r, p);
             // News that the service is connected must not disturb the wait; only the loss ends
             // it.
             EXPECT_EQ(S::Ignored, r.OnConnection(true).step);
             return r.OnConnection(false);
         },
         S::Failed,
         kServiceUnreachable,
         {"token(acme,7)", "address"}},
        {"taken at the third attempt",
         false,
         [](NetworkTokenRefresh& r, TokenPipe& p) {
             // Attempts 1 and 2 use up the refusals and the third goes out. A fourth call must
             // send nothing, or the list would hold the request twice.
             p.refusals = 2;
             EXPECT_EQ(S::TryAgain, r.Attempt(p.send()).step);
             EXPECT_EQ(S::Ignored, r.OnResult(0, p.send()).step) << "nothing is out yet";
             EXPECT_EQ(S::TryAgain, r.Attempt(p.send()).step);
             EXPECT_FALSE(r.RequestSent());
             const auto out = r.Attempt(p.send());
             EXPECT_TRUE(r.RequestSent());
             EXPECT_EQ(3, r.Attempts());
             EXPECT_EQ(S::Ignored, r.Attempt(p.send()).step) << "sent once";
             return out;
         },
         S::Waiting,
         0,
         {"token(acme,7)"}},
        {"never taken: five attempts, then the failure",
         false,
         [](NetworkTokenRefresh& r, TokenPipe& p) {
             // Far more refusals than kAttempts, so no attempt gets through. With kAttempts at 5
             // the loop makes attempts 1 to 4, and the call after it is the fifth, which gives up.
             p.refusals = 100;
             for (int i = 1; i < NetworkTokenRefresh::kAttempts; ++i) {
                 EXPECT_EQ(S::TryAgain, r.Attempt(p.send()).step) << i;
             }
             const auto out = r.Attempt(p.send());
             EXPECT_EQ(NetworkTokenRefresh::kAttempts, r.Attempts());
             EXPECT_FALSE(r.RequestSent());
             EXPECT_EQ(S::Ignored, r.Attempt(p.send()).step) << "no sixth";
             return out;
         },
         S::Unsent,
         kServiceUnreachable,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TokenPipe pipe;
        NetworkTokenRefresh refresh("acme", 7, c.restore);
        const auto out = c.script(refresh, pipe);
        EXPECT_EQ(c.step, out.step);
        EXPECT_EQ(c.code, out.code);
        // Compares number, order and text of the requests, so an extra or missing one fails even
        // when the outcome is right.
        EXPECT_EQ(c.sent, pipe.sent);
    }
}

}  // namespace
}  // namespace brelloc::conf
