/*
 * Drives the wizard's decisions with no window and no running service: page order, key choice, the
 * three sign-in flows, quota, summary, estimate and the final apply. Most tests are tables, where
 * a row changes a default input and lists the expected results. The sign-in flows are state
 * machines: a test calls Start, feeds in the service's answers by hand, and compares the returned
 * step and code with the requests a fake pipe recorded. An answer counts only while its request is
 * outstanding, so the order of calls in a script is part of what is tested. Branding texts are
 * process-wide state, so tests that load a bundle unload it at the end.
 */
#include "conf/wizard/wizard_flow.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "service/branding/branding.h"
#include "testing/support/beside_program.h"
#include "testing/support/testing.h"

namespace brelloc::conf {
namespace {

using P = WizardPage;

// The keyless, device-kind and network-credential pages are left out of `built` on purpose; cases
// about them insert them, which also shows that a page has to be built before it can be reached.
PageConditions Personal() {
    PageConditions c;
    c.built = {P::SignIn,  P::Replace, P::Restore, P::ExistingKey, P::Encryption,
               P::Seeding, P::Sets,    P::Summary, P::Final};
    return c;
}

// Both directions are asked of the same conditions, so a row also pins how Back retraces Next.
// With seeding offered, sets in use and the key choice shown, Encryption goes on to Seeding rather
// than Sets, and back to SignIn.
TEST(WizardPages, NextAndPreviousFollowTheConditions) {
    struct Case {
        const char* what;
        P page;
        // A plain function pointer is enough because the row lambdas capture nothing; they may
        // only change the conditions they are given.
        void (*set)(PageConditions&);
        P next;
        P prev;
    } cases[] = {
        {"plain sign-in", P::SignIn, [](PageConditions&) {}, P::Summary, P::None},
        {"machines to replace", P::SignIn, [](PageConditions& c) { c.machineList = true; },
         P::Replace, P::None},
        {"existing key first", P::SignIn, [](PageConditions& c) { c.existingKey = true; },
         P::ExistingKey, P::None},
        {"key choice", P::SignIn, [](PageConditions& c) { c.showEncryption = true; }, P::Encryption,
         P::None},
        {"over quota", P::SignIn, [](PageConditions& c) { c.useSets = true; }, P::Sets, P::None},
        {"seeding before sets", P::Encryption,
         [](PageConditions& c) { c.seedingOffered = c.useSets = c.showEncryption = true; },
         P::Seeding, P::SignIn},
        {"replaced ends on restore", P::Replace, [](PageConditions& c) { c.replaced = true; },
         P::Restore, P::SignIn},
        {"sign-in ignores replaced", P::SignIn, [](PageConditions& c) { c.replaced = true; },
         P::Summary, P::None},
        {"new key goes to the choice", P::ExistingKey,
         [](PageConditions& c) { c.existingKey = c.newKey = true; }, P::Encryption, P::SignIn},
        {"old key to summary", P::ExistingKey, [](PageConditions& c) { c.existingKey = true; },
         P::Summary, P::SignIn},
        {"summary back to key choice", P::Summary,
         [](PageConditions& c) { c.showEncryption = true; }, P::Final, P::Encryption},
        {"summary back over the old key", P::Summary,
         [](PageConditions& c) { c.existingKey = true; }, P::Final, P::ExistingKey},
        {"final after sets", P::Final, [](PageConditions& c) { c.useSets = true; }, P::None,
         P::Sets},
        {"final after summary", P::Final, [](PageConditions&) {}, P::None, P::Summary},
        {"seeding ends", P::Seeding, [](PageConditions&) {}, P::None, P::SignIn},
        {"an unbuilt page is none", P::SignIn,
         [](PageConditions& c) {
             // The machine list makes Replace the next page, but that page is not built. The
             // answer is None, not the page after it, so a missing page ends the walk instead of
             // being skipped silently.
             c.machineList = true;
             c.built.erase(P::Replace);
         },
         P::None, P::None},
        {"keyless summary without choices has no back", P::Summary,
         [](PageConditions& c) {
             // With activation type 4 and no choice page in between, Summary has no way back: the
             // keyless sign-in page is built, yet Back does not return to it.
             c.activationType = 4;
             c.built.insert(P::KeylessSignIn);
         },
         P::Final, P::None},
        {"keyless device choice", P::KeylessSignIn,
         [](PageConditions& c) {
             // Going on to DeviceKind takes both the `chooseKind` condition and the page itself in
             // `built`, so the row sets both.
             c.activationType = 4;
             c.chooseKind = true;
             c.built.insert({P::KeylessSignIn, P::DeviceKind});
         },
         P::DeviceKind, P::None},
    };
    for (const Case& c : cases) {
        // Rebuilt for each row, because `set` only adds to the conditions and a flag left over
        // from an earlier row would change the route.
        PageConditions conditions = Personal();
        c.set(conditions);
        EXPECT_EQ(c.next, NextPage(c.page, conditions)) << c.what;
        EXPECT_EQ(c.prev, PrevPage(c.page, conditions)) << c.what;
    }
}

// Checks the texts of the bundle at BRAND_BUNDLE through the same lookup the pages use, from page
// to text id to title. A page mapped to the wrong id would show up here as another page's title.
TEST(WizardPages, TheShippedBrandTitlesEachPageForWhatItIs) {
    // Fatal on failure: without the bundle's texts each title below would mismatch and hide the
    // real cause.
    ASSERT_TRUE(Branding::LoadFrom(BRAND_BUNDLE));
    const std::pair<WizardPage, const char*> titles[] = {
        {WizardPage::SignIn, "Sign in"},
        {WizardPage::KeylessSignIn, "Sign in"},
        {WizardPage::Replace, "Replace a computer"},
        {WizardPage::ExistingKey, "Your personal key"},
        {WizardPage::Encryption, "Encryption key"},
        {WizardPage::Sets, "Choose what to back up"},
        {WizardPage::Summary, "Summary"},
        {WizardPage::Final, "Ready to back up"},
        {WizardPage::Restore, "Restore"},
    };
    for (const auto& [page, title] : titles) {
        // The page's number is printed because two rows share the title "Sign in", and the title
        // alone would not tell which one failed.
        EXPECT_EQ(title, Branding::GetText(PageTitleText(page))) << static_cast<int>(page);
    }
    // The loaded brand is global, so it is dropped here to keep later tests from reading its
    // texts.
    Branding::Unload();
}

// OpeningPage combines the activation type, the built pages and its boolean argument, and None
// means there is no page to open on. The same conditions object is changed step by step, so each
// expectation builds on the lines before it.
TEST(WizardPages, OpeningPageByActivationType) {
    PageConditions c = Personal();
    EXPECT_EQ(P::SignIn, OpeningPage(c, false));
    c.activationType = 4;  // keyless without its pages (branding): the wizard does not run
    EXPECT_EQ(P::None, OpeningPage(c, false));
    c.activationType = 1;
    // The page is now built for both type 1 checks, so the boolean alone separates None from
    // NetworkCred.
    c.built.insert(P::NetworkCred);
    EXPECT_EQ(P::None, OpeningPage(c, false));
    EXPECT_EQ(P::NetworkCred, OpeningPage(c, true));
    // Type 2 gives None even with the flag set and NetworkCred still built, so neither of them is
    // enough without the matching type.
    c.activationType = 2;
    EXPECT_EQ(P::None, OpeningPage(c, true));
}

// Result 0 is a successful sign-in with no delivered keys, no escrowed keys and no earlier key
// hash set here; the cases add just what they are about.
pipe::LoginResultPipeMessage Login(std::uint32_t result = 0) {
    pipe::LoginResultPipeMessage login;
    login.result = result;
    return login;
}

// Stands in for the random key maker: 0 reports success, and the fixed 32 bytes let a row compare
// the chosen key exactly.
std::uint32_t Random(std::string& key) {
    key.assign(32, 'r');
    return 0;
}

// The failing maker leaves the key untouched and returns the code that the policy passes on when
// no other source remains.
std::uint32_t NoRandom(std::string&) {
    return kNoRandomKey;
}

// ApplyKeyPolicy narrows the policy's sources to those this sign-in can really supply, then picks
// a first choice from what is left. If nothing is left, it reports why: a missing URL key, a
// failed random key or no allowed source each have their own code.
TEST(KeyPolicy, TheSignInResultSettlesTheChoice) {
    const wxString machine = "m-1";
    struct Case {
        const char* what;
        KeyPolicy policy;
        void (*set)(pipe::LoginResultPipeMessage&);
        RandomKeyMaker random;
        std::uint32_t result;
        // The sources still open to the user, which can be more than the one chosen. With DEFAULT
        // and ESCROWSELF both left, the mask holds the two bits while the choice is DEFAULT with
        // an empty key.
        unsigned mask;
        // Whether the key page is shown. A lone RANDOM source normally needs no page, but when it
        // is also listed for prompt-save the page appears so that the key can be saved.
        bool page;
        std::uint32_t type;
        // The source of the preselected key, or 0 when the user has yet to decide. For an account
        // with an earlier personal key it is both custom sources together, text and file, even
        // though the mask offers only the text box.
        unsigned source;
        std::string key;
    } cases[] = {
        {"default only", ParseKeyPolicy("DEFAULT", "", "", ""),
         [](pipe::LoginResultPipeMessage&) {}, Random, 0, kKeySourceDefault, false,
         kEncryptionDefault, kKeySourceDefault, ""},
        {"a URL key missing", ParseKeyPolicy("URL", "", "", ""),
         [](pipe::LoginResultPipeMessage&) {}, Random, kNoAccountKey, 0, false,
         kEncryptionNotChosen, 0, ""},
        {"a URL key delivered", ParseKeyPolicy("URL", "", "", ""),
         [](pipe::LoginResultPipeMessage& l) { l.urlKey = "admin"; }, Random, 0, kKeySourceUrl,
         false, kEncryptionPersonal, kKeySourceUrl, "admin"},
        {"random, offered for saving", ParseKeyPolicy("RANDOM", "RANDOM", "", ""),
         [](pipe::LoginResultPipeMessage&) {}, Random, 0, kKeySourceRandom, true,
         kEncryptionPersonal, kKeySourceRandom, std::string(32, 'r')},
        {"random fails, nothing else", ParseKeyPolicy("RANDOM", "", "", ""),
         [](pipe::LoginResultPipeMessage&) {}, NoRandom, kNoRandomKey, 0, false,
         kEncryptionNotChosen, 0, ""},
        {"random fails, default left", ParseKeyPolicy("RANDOM,DEFAULT", "", "", ""),
         [](pipe::LoginResultPipeMessage&) {}, NoRandom, 0, kKeySourceDefault, false,
         kEncryptionDefault, kKeySourceDefault, ""},
        {"escrow for others only with another machine",
         ParseKeyPolicy("ESCROWSELF,ESCROWOTHERS,DEFAULT", "", "", ""),
         [](pipe::LoginResultPipeMessage& l) {
             // "M-1" and the machine name "m-1" differ only in case and count as the same machine.
             // So the key is this machine's own: ESCROWSELF stays, and ESCROWOTHERS drops out
             // because no other machine has a key.
             l.escrowedKeys["M-1"] = {"this", "k"};
         },
         Random, 0, kKeySourceDefault | kKeySourceEscrowSelf, false, kEncryptionDefault,
         kKeySourceDefault, ""},
        {"a new machine takes another machine's kept key",
         ParseKeyPolicy("ESCROWSELF,ESCROWOTHERS", "", "", ""),
         [](pipe::LoginResultPipeMessage& l) {
             // "b-2" is added first, yet the expected key is "ka" from "a-1", so the order of
             // insertion does not decide which machine's key is taken. ESCROWSELF drops out, since
             // "m-1" itself has no kept key.
             l.escrowedKeys["b-2"] = {"second", "kb"};
             l.escrowedKeys["a-1"] = {"first", "ka"};
         },
         Random, 0, kKeySourceEscrowOthers, false, kEncryptionPersonal, kKeySourceEscrowOthers,
         "ka"},
        {"escrow for self needs this machine",
         ParseKeyPolicy("ESCROWSELF,CUSTOMFROMTEXTBOX", "", "", ""),
         [](pipe::LoginResultPipeMessage& l) {
             // Only another machine has a kept key, so ESCROWSELF cannot be met. The text box
             // remains, which succeeds with the page shown and nothing chosen yet.
             l.escrowedKeys["other"] = {"that", "k"};
         },
         Random, 0, kKeySourceCustomFromTextbox, true, kEncryptionNotChosen, 0, ""},
        {"a rule removes random",
         ParseKeyPolicy("ESCROWSELF,RANDOM", "", "", "ESCROWSELF,ESCROWOTHERS;RANDOM"),
         [](pipe::LoginResultPipeMessage& l) {
             // The rule names sources before the semicolon and the one to remove after it. With
             // this machine's kept key at hand RANDOM is removed, so the kept key "esc" is taken
             // and no new one is made.
             l.escrowedKeys["m-1"] = {"this", "esc"};
         },
         Random, 0, kKeySourceEscrowSelf, false, kEncryptionPersonal, kKeySourceEscrowSelf, "esc"},
        {"nothing allowed", ParseKeyPolicy("", "", "", ""), [](pipe::LoginResultPipeMessage&) {},
         Random, kNoKeySource, 0, false, kEncryptionNotChosen, 0, ""},
        {"an existing personal key", ParseKeyPolicy("DEFAULT,CUSTOMFROMTEXTBOX", "", "", ""),
         [](pipe::LoginResultPipeMessage& l) { l.prevKeyHash = "00ff"; }, Random, 0,
         kKeySourceDefault | kKeySourceCustomFromTextbox, true, kEncryptionPersonal,
         kKeySourceCustomFromTextbox | kKeySourceCustomFromFile, ""},
        {"seeding shows the key page", ParseKeyPolicy("DEFAULT", "", "", ""),
         [](pipe::LoginResultPipeMessage& l) { l.seedingMode = 1; }, Random, 0, kKeySourceDefault,
         false, kEncryptionDefault, kKeySourceDefault, ""},
        {"a failed sign-in keeps its code", ParseKeyPolicy("DEFAULT", "", "", ""),
         [](pipe::LoginResultPipeMessage& l) { l.result = 3; }, Random, 3, kKeySourceDefault, false,
         kEncryptionNotChosen, 0, ""},
    };
    for (const Case& c : cases) {
        // Each row gets its own message, successful unless `set` overwrites the result, as the
        // last row does with 3.
        pipe::LoginResultPipeMessage login = Login();
        c.set(login);
        const KeyPolicyOutcome out = ApplyKeyPolicy(c.policy, login, machine, c.random);
        EXPECT_EQ(c.result, out.result) << c.what;
        // After a failure the mask and the page flag are not compared, so those columns say
        // nothing in rows with a nonzero result. The choice is compared regardless: a failure must
        // leave it not chosen, with source 0 and no key.
        if (c.result == 0) {
            EXPECT_EQ(c.mask, out.mask) << c.what;
            EXPECT_EQ(c.page, out.showEncryptionPage) << c.what;
        }
        EXPECT_EQ(c.type, out.choice.type) << c.what;
        EXPECT_EQ(c.source, out.choice.source) << c.what;
        EXPECT_EQ(c.key, out.choice.key) << c.what;
    }
    // Seeding alone: the mask is DEFAULT, which hides the page again; the flag stays.
    pipe::LoginResultPipeMessage seeding = Login();
    // Checked apart from the table because the rows have no column for the `seeding` flag, and the
    // page flag alone would not show that seeding was noticed.
    seeding.seedingMode = 1;
    EXPECT_TRUE(
        ApplyKeyPolicy(ParseKeyPolicy("DEFAULT", "", "", ""), seeding, machine, Random).seeding);
    // Prompt-save and escrow never hold DEFAULT.
    const KeyPolicy policy = ParseKeyPolicy("", "DEFAULT,RANDOM", "DEFAULT,URL", "");
    // The second argument fills the prompt-save set and the third the escrow set. DEFAULT is
    // filtered from both, so "DEFAULT,RANDOM" leaves RANDOM alone and "DEFAULT,URL" leaves URL
    // alone.
    EXPECT_EQ(unsigned{kKeySourceRandom}, policy.promptSave);
    EXPECT_EQ(unsigned{kKeySourceUrl}, policy.escrow);
}

// KeyFromText turns typed text into key bytes through its last argument, and only when text and
// confirmation agree. A refusal must also clear that argument, so a caller cannot go on with an
// earlier key.
TEST(KeyPolicy, TypedKeysAreRefusedEmptyOrUnconfirmed) {
    // Starts non-empty so that the check after the first refusal proves the key was cleared rather
    // than never written.
    std::string key = "stale";
    EXPECT_EQ(TypedKeyError::Empty, KeyFromText("", "", key));
    EXPECT_TRUE(key.empty());
    // Line feeds are dropped before the test for emptiness, so text made only of them counts as
    // empty even though both entries match.
    EXPECT_EQ(TypedKeyError::Empty, KeyFromText("\n\n", "\n\n", key)) << "line feeds only";
    EXPECT_EQ(TypedKeyError::Mismatch, KeyFromText("horse", "house", key));
    EXPECT_TRUE(key.empty());
    ASSERT_EQ(TypedKeyError::None, KeyFromText("horse", "horse", key));
    // Five typed characters give 56 bytes: the result is a key derived from the text, not the text
    // itself.
    EXPECT_EQ(56u, key.size());
    std::string again;
    ASSERT_EQ(TypedKeyError::None, KeyFromText("horse", "horse", again));
    // The derivation must be repeatable, because a user who types the same text later has to
    // arrive at the key the account already uses.
    EXPECT_EQ(key, again) << "the same text, the same key";
}

// The candidate key is hashed with SHA-1 and compared with the account's hex digest, in either
// letter case. A digest that is empty or not hex is a mismatch, so a missing hash never lets a key
// through, and an empty key is reported as unreadable before it is compared.
TEST(ExistingKey, OnlyTheAccountsKeyIsAccepted) {
    // SHA-1 of "abc", the standard's own example.
    const wxString hash = "a9993e364706816aba3e25717850c26c9cd0d89d";
    struct Case {
        std::string key;
        wxString hash;
        ExistingKeyError error;
    } cases[] = {
        {"abc", hash, ExistingKeyError::None},
        {"abc", hash.Upper(), ExistingKeyError::None},
        {"abd", hash, ExistingKeyError::Mismatch},
        {"abc", "", ExistingKeyError::Mismatch},
        {"abc", "not hex", ExistingKeyError::Mismatch},
        {"", hash, ExistingKeyError::Unreadable},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error, CheckExistingKey(c.key, c.hash)) << c.key << " " << c.hash;
    }
    // Includes EmptyText and EmptyPath, which none of the rows above produce, so that each refusal
    // has something to show the user.
    for (auto error : {ExistingKeyError::EmptyText, ExistingKeyError::EmptyPath,
                       ExistingKeyError::Unreadable, ExistingKeyError::Mismatch}) {
        EXPECT_FALSE(ExistingKeyErrorText(error).empty());
    }
    // A typed key with a trailing line feed is the same key.
    std::string typed;
    std::string withLineFeed;
    ASSERT_EQ(TypedKeyError::None, KeyFromText("horse", "horse", typed));
    // The line feed is in both the text and the confirmation here; what is compared afterwards is
    // the derived key, which must not depend on it.
    ASSERT_EQ(TypedKeyError::None, KeyFromText("horse\n", "horse\n", withLineFeed));
    EXPECT_EQ(typed, withLineFeed);
}

// KeyChoice remembers whether the current key was confirmed and whether its file was offered.
// Those marks belong to one particular choice: they survive setting the same choice again, as
// happens when the user goes back and forth, and are lost as soon as the key differs.
TEST(KeyPolicy, ConfirmationAndTheKeyFileOffer) {
    KeyChoice choice;
    choice.Set(kKeySourceCustomFromTextbox, "k1", kEncryptionPersonal, "", "");
    EXPECT_TRUE(choice.NeedsConfirmation());
    EXPECT_TRUE(choice.NeedsKeyFileOffer(kKeySourceCustomFromTextbox));
    // The argument names the sources whose keys should be offered as a file. The current key came
    // from the text box, so a request that covers only random keys does not concern it.
    EXPECT_FALSE(choice.NeedsKeyFileOffer(kKeySourceRandom));
    // The two marks are set separately; confirming a key does not count as having offered its
    // file.
    choice.Confirmed();
    choice.KeyFileOffered();
    EXPECT_FALSE(choice.NeedsConfirmation());
    EXPECT_FALSE(choice.NeedsKeyFileOffer(kKeySourceCustomFromTextbox));
    // The same choice again changes nothing; another key asks again and offers the file again.
    choice.Set(kKeySourceCustomFromTextbox, "k1", kEncryptionPersonal, "", "");
    EXPECT_FALSE(choice.NeedsConfirmation());
    EXPECT_FALSE(choice.NeedsKeyFileOffer(kKeySourceCustomFromTextbox));
    // Only the key changes, from "k1" to "k2", with source and type the same, which is enough to
    // void both marks.
    choice.Set(kKeySourceCustomFromTextbox, "k2", kEncryptionPersonal, "", "");
    EXPECT_TRUE(choice.NeedsConfirmation());
    EXPECT_TRUE(choice.NeedsKeyFileOffer(kKeySourceCustomFromTextbox));
    // URL and RANDOM take the delivered keys; the default needs no confirmation.
    choice.Set(kKeySourceRandom, "", kEncryptionPersonal, "url", "rnd");
    EXPECT_EQ("rnd", choice.Current().key);
    EXPECT_FALSE(choice.NeedsConfirmation());
    choice.Set(kKeySourceUrl, "", kEncryptionPersonal, "url", "rnd");
    EXPECT_EQ("url", choice.Current().key);
    // A key file is an eight-byte prefix followed by the raw key: 8 + 2 = 10 bytes for "k2", with
    // no line end or terminator after it.
    EXPECT_EQ("PELKKEY3k2", KeyFileBytes("k2"));
    EXPECT_EQ(10u, KeyFileBytes("k2").size());
}

// The requests a flow sent, and whether the pipe takes the next one.
struct Pipe {
    // Holds clones, because a message is passed by reference and may be gone once the send call
    // returns, while the tests look at it much later.
    std::vector<std::unique_ptr<pipe::PipeMessageBase>> sent;
    bool connected = true;
    // The returned function keeps a pointer to this object and reads `connected` at each call, so
    // a script can cut the connection between two requests. The object must stay in place for as
    // long as the function is used.
    SignInFlow::Send send() {
        return [this](const pipe::PipeMessageBase& m) {
            if (!connected) {
                // A refused message is not recorded, so the size of `sent` counts only requests
                // that got through.
                return false;
            }
            sent.push_back(m.Clone());
            return true;
        };
    }
};

// The answer to whether the account's machines call for the replace page. False makes OnMachines
// go straight on to the login request.
const auto kNoReplace = [](const SignInFlow::Machines&) { return false; };

// Walks one sign-in from Start through the machine list to the login, with a stray or repeated
// call at each stage. Two requests in total is the rule being kept: nothing extra may be sent by
// impatient clicks or repeated answers.
TEST(SignIn, MachinesThenLoginEachSentOnce) {
    Pipe pipe;
    SignInFlow flow;
    using S = SignInFlow::Step;
    // Spaces and a tab alone count as an empty user name, since the name is trimmed before it is
    // checked.
    EXPECT_EQ(SignInFlow::kEmptyUser, flow.Start("  \t", "pw", pipe.send()).code);
    EXPECT_EQ(SignInFlow::kEmptyPassword, flow.Start("a", "", pipe.send()).code);
    EXPECT_TRUE(pipe.sent.empty()) << "input errors send nothing";

    // The name is trimmed and lower-cased before it is sent, while the password must go out
    // exactly as typed, including its space and its non-ASCII letter.
    EXPECT_EQ(
        S::Waiting,
        flow.Start(" Demo@Example.COM ", wxString::FromUTF8("p w\xC3\xA9"), pipe.send()).step);
    EXPECT_EQ(S::Ignored, flow.Start("demo@example.com", "x", pipe.send()).step)
        << "a second press while waiting";
    // The flow is still waiting for machines here, so even a successful login answer must not sign
    // the user in.
    EXPECT_EQ(S::Ignored, flow.OnLogin(0).step) << "no login was asked yet";
    ASSERT_EQ(1u, pipe.sent.size());
    auto* machines = dynamic_cast<pipe::GetMachinesPipeMessage*>(pipe.sent[0].get());
    ASSERT_NE(nullptr, machines);
    EXPECT_EQ("demo@example.com", machines->username);

    // OnMachines sends the login itself and stays in Waiting. The second call gets Ignored because
    // the flow now expects a login answer, and sending again would start a second login.
    EXPECT_EQ(S::Waiting,
              flow.OnMachines(pipe::GetMachinesResultPipeMessage(0), kNoReplace, pipe.send()).step);
    EXPECT_EQ(S::Ignored,
              flow.OnMachines(pipe::GetMachinesResultPipeMessage(0), kNoReplace, pipe.send()).step)
        << "a repeated answer";
    ASSERT_EQ(2u, pipe.sent.size());
    // The cast checks the type of the second message as well as giving access to its fields; a
    // different message would yield null and stop the test.
    auto* login = dynamic_cast<pipe::LoginPipeMessage*>(pipe.sent[1].get());
    ASSERT_NE(nullptr, login);
    EXPECT_EQ("demo@example.com", login->username);
    EXPECT_EQ("p w\xC3\xA9", login->password) << "the password as typed, UTF-8";
    EXPECT_TRUE(login->firstTime);
    // No machine was chosen for replacement, so the login names no previous one.
    EXPECT_TRUE(login->previousMachineId.empty());

    // The two pending codes are nonzero but are not failures: the flow keeps waiting until a final
    // code arrives, and only then leaves the state.
    EXPECT_EQ(S::Waiting, flow.OnLogin(kSignInPending).step);
    EXPECT_EQ(S::Waiting, flow.OnLogin(kSignInPendingToo).step);
    EXPECT_EQ(S::SignedIn, flow.OnLogin(0).step);
    // Once signed in, Start reports SignedIn again without looking at the new name and without a
    // request, which the unchanged count of 2 confirms.
    EXPECT_EQ(S::SignedIn, flow.Start("x", "y", pipe.send()).step) << "back and next again";
    EXPECT_EQ(2u, pipe.sent.size());
    EXPECT_EQ(S::Ignored, flow.OnConnection(false).step) << "a disconnect outside a request";
}

// Breaks the sign-in at different points. Whatever the point, the flow has to end in Failed with
// the right code, stop waiting, and accept a new Start.
TEST(SignIn, FailuresReturnToEditing) {
    using S = SignInFlow::Step;
    struct Case {
        const char* what;
        // Runs one script and returns the outcome of its last call, the one that is expected to
        // fail.
        std::function<SignInFlow::Outcome(SignInFlow&, Pipe&)> drive;
        std::uint32_t code;
        // The requests accepted before the failure, which shows how far the flow got: 0 before the
        // machine list, 1 before the login, 2 once the login was out.
        std::size_t sent;
    } cases[] = {
        {"not connected: the machine list fails at once",
         [](SignInFlow& f, Pipe& p) {
             p.connected = false;
             return f.Start("u", "p", p.send());
         },
         kServiceUnreachable, 0},
        {"the machine list refused",
         [](SignInFlow& f, Pipe& p) {
             f.Start("u", "p", p.send());
             return f.OnMachines(pipe::GetMachinesResultPipeMessage(3), kNoReplace, p.send());
         },
         3, 1},
        {"the connection lost while waiting for machines",
         [](SignInFlow& f, Pipe& p) {
             f.Start("u", "p", p.send());
             return f.OnConnection(false);
         },
         kServiceUnreachable, 1},
        {"the connection lost before the login could go",
         [](SignInFlow& f, Pipe& p) {
             f.Start("u", "p", p.send());
             // The first request went through and the connection drops before the second.
             // OnMachines then fails to send the login, and the refused send has to surface as an
             // unreachable service instead of leaving the flow waiting for an answer that cannot
             // come.
             p.connected = false;
             return f.OnMachines(pipe::GetMachinesResultPipeMessage(kMachinesSkipped), kNoReplace,
                                 p.send());
         },
         kServiceUnreachable, 1},
        {"the connection lost while signing in",
         [](SignInFlow& f, Pipe& p) {
             f.Start("u", "p", p.send());
             // A skipped machine list is a nonzero code but no failure: the login goes out just as
             // it does after 0.
             f.OnMachines(pipe::GetMachinesResultPipeMessage(kMachinesSkipped), kNoReplace,
                          p.send());
             return f.OnConnection(false);
         },
         kServiceUnreachable, 2},
        {"a wrong password",
         [](SignInFlow& f, Pipe& p) {
             f.Start("u", "p", p.send());
             f.OnMachines(pipe::GetMachinesResultPipeMessage(0), kNoReplace, p.send());
             // The service's code is handed on unchanged, so the page can explain the particular
             // refusal.
             return f.OnLogin(4);
         },
         4, 2},
    };
    for (const Case& c : cases) {
        Pipe pipe;
        SignInFlow flow;
        const SignInFlow::Outcome out = c.drive(flow, pipe);
        EXPECT_EQ(S::Failed, out.step) << c.what;
        EXPECT_EQ(c.code, out.code) << c.what;
        EXPECT_EQ(c.sent, pipe.sent.size()) << c.what;
        EXPECT_FALSE(flow.Waiting()) << c.what;
        // The connection is restored before the retry, since the first row and the one that loses
        // the login cut it themselves.
        pipe.connected = true;
        EXPECT_EQ(S::Waiting, flow.Start("u", "p", pipe.send()).step) << c.what << ": again";
    }
}

// When the predicate finds machines to replace, the flow stops at ToReplace and holds the login
// back until Replace supplies the old machine's id. The second half checks that Cancel makes later
// answers harmless.
TEST(SignIn, ReplacementAndCancel) {
    using S = SignInFlow::Step;
    Pipe pipe;
    SignInFlow flow;
    flow.Start("u", "p", pipe.send());
    pipe::GetMachinesResultPipeMessage::Machines machines;
    machines.insert({"old-id", "Old laptop", "", false});
    const SignInFlow::Outcome out = flow.OnMachines(
        pipe::GetMachinesResultPipeMessage(0, machines),
        [](const SignInFlow::Machines& m) { return !m.empty(); }, pipe.send());
    EXPECT_EQ(S::ToReplace, out.step);
    EXPECT_EQ(1u, pipe.sent.size()) << "the replace page signs in";
    EXPECT_EQ(1u, flow.AccountMachines().size());
    EXPECT_EQ(S::Waiting, flow.Replace("old-id", pipe.send()).step);
    // The login is already out, so a second press must not send another one for the same machine.
    EXPECT_EQ(S::Ignored, flow.Replace("old-id", pipe.send()).step) << "never twice";
    ASSERT_EQ(2u, pipe.sent.size());
    // A cast to a reference throws if the message is of another type, so a wrong request fails the
    // test here rather than being read as a login.
    EXPECT_EQ("old-id", dynamic_cast<pipe::LoginPipeMessage&>(*pipe.sent[1]).previousMachineId);
    flow.Cancel();
    // The login was still outstanding when the user cancelled. Its success arrives too late and
    // must not turn the flow into a signed-in one.
    EXPECT_EQ(S::Ignored, flow.OnLogin(0).step) << "an answer after Cancel";
    EXPECT_EQ(S::Ignored, flow.OnConnection(false).step);
    EXPECT_FALSE(flow.SignedIn());
}

// Runs the same numbers through the quota check, the verdict on leaving the page and the total's
// text, so the three cannot disagree about when the quota is exceeded.
TEST(SetsPage, TheQuotaDecidesThePageAndTheVerdict) {
    // All bits set means no quota at all, not merely a very large one.
    constexpr std::uint64_t unlimited = ~std::uint64_t{0};
    constexpr std::uint64_t MB = 1000 * 1000;
    struct Case {
        std::uint64_t quota, used;
        std::int64_t files, bytes;
        // `passes` means going past the quota, not being accepted: 40 + 60 MB of 100 is false, and
        // one byte more is true. `nothing` depends on the file count alone, so three files with a
        // negative byte total still count as a selection.
        bool passes, overForward, nothing;
    } cases[] = {
        {100 * MB, 40 * MB, 10, 60 * MB, false, false, false},  // exactly full fits
        {100 * MB, 40 * MB, 10, 60 * MB + 1, true, true, false},
        {100 * MB, 0, 0, 0, false, false, true},
        {100 * MB, 120 * MB, 0, 0, true, true, true},  // over before anything is chosen
        {100 * MB, 0, 3, -5, false, false, false},     // a negative total counts as nothing
        {0, 0, 1, 1, true, true, false},
        {unlimited, 1000 * MB, 5, 1 << 30, false, false, false},
        {unlimited - 1, unlimited - 1, 1, std::numeric_limits<std::int64_t>::max(), true, true,
         false},  // no overflow
    };
    for (const Case& c : cases) {
        // With no files the byte total is passed as 0. In the last row a plain sum of used and
        // selected bytes would wrap around in 64 bits to a value below the quota and seem to fit,
        // so the check must not add them directly.
        EXPECT_EQ(c.passes, SelectionPassesQuota(c.quota, c.used, c.files > 0 ? c.bytes : 0))
            << c.quota << " " << c.used << " " << c.bytes;
        // Leaving forwards can report both findings at once: 120 MB used of 100 with nothing
        // selected is over quota and also empty.
        const SetsVerdict forward = LeaveSetsPage(c.quota, c.used, c.files, c.bytes, true);
        EXPECT_EQ(c.overForward, forward.overQuota) << c.quota << " " << c.bytes;
        EXPECT_EQ(c.nothing, forward.nothingSelected);
        // Going back commits to nothing, so only the empty selection is still reported.
        const SetsVerdict back = LeaveSetsPage(c.quota, c.used, c.files, c.bytes, false);
        EXPECT_FALSE(back.overQuota) << "leaving backwards never warns of the quota";
        EXPECT_EQ(c.nothing, back.nothingSelected);
        bool over = false;
        // The function sets `over` as well as returning the text, and the phrase "more than" must
        // appear exactly when that flag is set.
        const wxString total = SetsTotalText(c.quota, c.used, c.files > 0 ? c.bytes : 0, over);
        EXPECT_EQ(c.overForward, over);
        EXPECT_EQ(over, total.Contains("more than")) << total;
    }
}

// With a quota, sets that are selected and not locked by the third flag are unchecked, in their
// given order. {b} is not selected to begin with and {c} is locked, which leaves {a} and {d}.
TEST(SetsPage, TheFirstEntryUnchecksWhatTheUserMayChange) {
    const std::vector<SetState> sets = {
        {"{a}", true, false}, {"{b}", false, false}, {"{c}", true, true}, {"{d}", true, false}};
    EXPECT_EQ((std::vector<wxString>{"{a}", "{d}"}), SetsToUncheckFirst(sets, 1 << 30));
    EXPECT_TRUE(SetsToUncheckFirst(sets, ~std::uint64_t{0}).empty()) << "no quota, no change";
}

TEST(Summary, FourSetsByFileCountAndTheRestAsOther) {
    // Six selected sets, one excluded among the first four and one among the rest, and one not
    // selected at all.
    const std::vector<SummarySet> sets = {
        {"{a}", "A", 10, 100, true, false},    {"{b}", "B", 60, 600, true, false},
        {"{c}", "C", 30, 300, true, true},     {"{d}", "D", 50, 500, true, false},
        {"{e}", "E", 20, 200, true, false},    {"{f}", "F", 5, 50, true, true},
        {"{g}", "G", 900, 9000, false, false}, {"{h}", "H", 1, 10, true, false},
    };
    // By file count the selected sets rank B 60, D 50, C 30, E 20, then A 10, F 5, H 1. The first
    // four get a line each, and C keeps its place although it is excluded. G has the most files
    // but is not selected, so it takes no part.
    const SetSummary summary = SummarizeSets(sets);
    std::vector<wxString> shown;
    for (const SummarySet& set : summary.lines) {
        shown.push_back(set.name);
    }
    EXPECT_EQ((std::vector<wxString>{"B", "D", "C", "E"}), shown);
    // A and H are what remains after the four lines, 10 + 1 files and 100 + 10 bytes; F is left
    // out of both sums.
    EXPECT_EQ(10 + 1, summary.otherFiles) << "the excluded F adds nothing";
    EXPECT_EQ(100 + 10, summary.otherBytes);

    // A list with nothing selected gives no lines and zero sums rather than a summary of
    // unselected sets.
    const SetSummary none = SummarizeSets({{"{g}", "G", 9, 90, false, false}});
    EXPECT_TRUE(none.lines.empty());
    EXPECT_EQ(0, none.otherFiles);
    EXPECT_EQ(0, none.otherBytes);
}

// The lookup takes a guid with or without braces and in either letter case, as the first two
// checks show. A guid it does not know gets a fallback image, so a set always has an icon.
TEST(Summary, SetIconsByGuid) {
    EXPECT_EQ(3068u, SetIconImage("{52569115-D8DA-447C-987E-516B5DA1B078}"));
    EXPECT_EQ(3029u, SetIconImage("e51e5f69-0c4d-46ce-ba01-9eb13e9b5610"));
    EXPECT_EQ(3034u, SetIconImage("{00000000-0000-0000-0000-000000000000}")) << "unknown";
}

// The estimate is bytes times 8 divided by the usable rate, in whole seconds. The usable rate is
// three quarters of the measured one, or of the speed cap if that is lower: 800000 gives 600000,
// and 24000000 bits take 40 seconds.
TEST(FinalPage, TheEstimateAndWhichBlockShows) {
    constexpr std::int64_t kGiB = std::int64_t{1} << 30;
    // Builds an input from the defaults with 3000000 bytes. The change runs last, so a case can
    // replace the byte count as well.
    const auto with = [](auto change) {
        EstimateInputs in;
        in.bytes = 3000000;
        change(in);
        return in;
    };
    struct Case {
        const char* what;
        EstimateInputs in;
        EstimateBlock block;
        // Just below and at the slow limit the seconds are both 250, since 127999 is cut to 95999
        // and 128000 to 96000; only the block tells those two rows apart. With no rate, 256000 is
        // used whole, without the three quarters, which gives 93.
        std::int64_t seconds;
    } cases[] = {
        {"the measured rate, three quarters of it used",
         with([](EstimateInputs& in) { in.bandwidth = 800000; }), EstimateBlock::Estimate,
         3000000 * 8 / 600000},
        {"a cap below the rate replaces it",
         with([](EstimateInputs& in) { in.bandwidth = 8000000, in.speedCap = 400000; }),
         EstimateBlock::Estimate, 3000000 * 8 / 300000},
        {"a cap of -1 is none",
         with([](EstimateInputs& in) { in.bandwidth = 800000, in.speedCap = -1; }),
         EstimateBlock::Estimate, 3000000 * 8 / 600000},
        {"no rate: slow, estimated at 256000", with([](EstimateInputs& in) { in.bandwidth = 0; }),
         EstimateBlock::SlowConnection, 3000000 * 8 / 256000},
        {"one below 128000 is slow", with([](EstimateInputs& in) { in.bandwidth = 127999; }),
         EstimateBlock::SlowConnection, 3000000 * 8 / 95999},
        {"128000 is not", with([](EstimateInputs& in) { in.bandwidth = 128000; }),
         EstimateBlock::Estimate, 3000000 * 8 / 96000},
        {"seeding for ten GiB and a long estimate", with([](EstimateInputs& in) {
             // Seeding needs both conditions: at least ten GiB, and an estimate beyond `seedDays`.
             // At 750000 bits per second the ten GiB take 114532 seconds, more than the 86400 of
             // one day.
             in.bytes = 10 * kGiB, in.bandwidth = 1000000, in.seedGigabytes = 10, in.seedDays = 1;
         }),
         EstimateBlock::Seeding, 10 * kGiB * 8 / 750000},
        {"not one byte less", with([](EstimateInputs& in) {
             // The size limit is inclusive, so a single byte under ten GiB falls back to the
             // ordinary estimate.
             in.bytes = 10 * kGiB - 1, in.bandwidth = 1000000, in.seedGigabytes = 10;
         }),
         EstimateBlock::Estimate, (10 * kGiB - 1) * 8 / 750000},
        {"never in data-seed mode", with([](EstimateInputs& in) {
             // A rate of 0 would otherwise show the slow-connection block and the size the seeding
             // offer. Data-seed mode turns off both and shows a plain estimate, still calculated
             // at 256000.
             in.bytes = 10 * kGiB, in.bandwidth = 0, in.seedGigabytes = 10, in.dataSeedMode = true;
         }),
         EstimateBlock::Estimate, 10 * kGiB * 8 / 256000},
    };
    for (const Case& c : cases) {
        const FirstBackupEstimate out = EstimateFirstBackup(c.in);
        EXPECT_EQ(c.block, out.block) << c.what;
        EXPECT_EQ(c.seconds, out.seconds) << c.what;
    }
    // The long-backup link: only beyond the brand's days (ten without them).
    const auto longFor = [&](std::int64_t seconds, std::int32_t days) {
        // Works back from the wanted duration to a byte count. A rate of 1000000 leaves 750000
        // usable bits, or 93750 bytes per second with no remainder, so the estimate comes out at
        // exactly `seconds` and the limit can be tested to the second.
        return EstimateFirstBackup(with([&](EstimateInputs& in) {
                   in.bytes = seconds * 750000 / 8, in.bandwidth = 1000000, in.longDays = days;
               }))
            .longBackup;
    };
    // The limit itself does not count as long; three days must be exceeded by at least one second.
    EXPECT_FALSE(longFor(3 * 86400, 3));
    EXPECT_TRUE(longFor(3 * 86400 + 1, 3));
    // A day count of -1 means the brand sets none, and ten days apply instead.
    EXPECT_FALSE(longFor(10 * 86400, -1));
    EXPECT_TRUE(longFor(10 * 86400 + 1, -1));
}

TEST(Finish, StopsAtTheFirstFailedStep) {
    // A failed step leaves every later one undone: no seeding disk is recorded before the key
    // and the store are settled, and nothing marks the machine configured before the disks are.
    struct Case {
        bool encryption, store, seeds, settings;
        ApplyFailure failure;
        // One letter for each step that ran: e for encryption, s for store, d for seeds, c for
        // settings. The failed step's own letter is included, because it ran before it reported
        // failure.
        std::string steps;
    } cases[] = {
        {true, true, true, true, ApplyFailure::None, "esdc"},
        {false, true, true, true, ApplyFailure::Encryption, "e"},
        {true, false, true, true, ApplyFailure::Store, "es"},
        {true, true, false, true, ApplyFailure::Seeds, "esd"},
        {true, true, true, false, ApplyFailure::Settings, "esdc"},
    };
    for (const Case& c : cases) {
        std::string steps;
        // Makes a step that logs its letter and answers at once through `next`. The letter and the
        // result are copied into the returned function, because it runs after this helper has
        // returned, while `steps` is shared by reference.
        const auto step = [&steps](char name, bool ok) {
            return [&steps, name, ok](std::function<void(bool)> next) {
                steps += name;
                next(ok);
            };
        };
        int answers = 0;
        ApplyFailure failure = ApplyFailure::None;
        ApplySetup({step('e', c.encryption), step('s', c.store), step('d', c.seeds),
                    step('c', c.settings)},
                   [&](ApplyFailure f) { ++answers, failure = f; });
        // The end must be reported exactly once: a second report after a failure could finish or
        // fail the wizard twice.
        EXPECT_EQ(1, answers) << c.steps;
        EXPECT_EQ(c.failure, failure) << c.steps;
        EXPECT_EQ(c.steps, steps);
    }
}

// Here the first step does not answer straight away, unlike the steps in the previous test, so the
// chain has to pause and be resumed from outside.
TEST(Finish, WaitsForTheServiceToTakeTheKeyType) {
    // The encryption message handed to the pipe is not yet the service's answer: nothing after
    // it runs until the answer came, and a refusal ends the apply there.
    for (const bool taken : {false, true}) {
        std::string steps;
        std::function<void(bool)> answer;
        const auto step = [&steps](char name) {
            return [&steps, name](std::function<void(bool)> next) {
                steps += name;
                next(true);
            };
        };
        std::vector<ApplyFailure> ends;
        // Keeps the continuation instead of calling it, as a step waiting for the service would.
        // ApplySetup returns with the chain unfinished and its temporary step list gone, so what
        // the continuation needs must live on until the answer comes.
        ApplySetup({[&](std::function<void(bool)> next) { answer = std::move(next); }, step('s'),
                    step('d'), step('c')},
                   [&](ApplyFailure f) { ends.push_back(f); });
        EXPECT_TRUE(steps.empty()) << "nothing before the answer";
        EXPECT_TRUE(ends.empty());
        // Fatal if no continuation was handed over, since calling an empty std::function would
        // throw.
        ASSERT_TRUE(answer);
        answer(taken);
        // Resuming with true runs the three remaining steps in order, and with false runs none of
        // them. Either way there is exactly one end report.
        EXPECT_EQ(taken ? "sdc" : "", steps);
        EXPECT_EQ(
            (std::vector<ApplyFailure>{taken ? ApplyFailure::None : ApplyFailure::Encryption}),
            ends);
    }
}

// ---- keyless sign-in ----

using Device = pipe::UserResourcesResultPipeMessage::Device;
// Marks a device of another kind in the account's list. Such a device is not a candidate for
// replacement, and its id does not identify this computer even if it is the same.
constexpr std::uint32_t kKesto = pipe::UserResourcesResultPipeMessage::kKestoDevice;

pipe::UserResourcesResultPipeMessage Devices(std::vector<Device> devices, std::uint32_t code = 0) {
    return pipe::UserResourcesResultPipeMessage(code, 1000, std::move(devices));
}

// The message ids a flow sent, in order, with the previous machine of each login, the kind of
// each activation and the sign-on name of each network sign-in.
std::vector<std::string> Sent(const Pipe& pipe) {
    std::vector<std::string> out;
    for (const auto& m : pipe.sent) {
        if (const auto* login = dynamic_cast<const pipe::LoginPipeMessage*>(m.get())) {
            out.push_back("login(" + login->previousMachineId.utf8_string() + ")");
        } else if (const auto* token =
                       dynamic_cast<const pipe::RefreshAccessTokenPipeMessage*>(m.get())) {
            out.push_back("token(" + token->username.utf8_string() + "," +
                          token->partner_id.utf8_string() + ")");
        } else if (const auto* activate =
                       dynamic_cast<const pipe::ActivateDevicePipeMessage*>(m.get())) {
            out.push_back("activate(" + activate->kind.utf8_string() + ")");
        } else if (m->MessageId() == toU32(pipe::PipeMessageId::QM_USER_RESOURCES)) {
            out.push_back("resources");
        } else if (const auto* v =
                       dynamic_cast<const pipe::ValidateNetworkCredPipeMessage*>(m.get())) {
            // The scripts that start a network sign-in pass session 7, and each validation must
            // carry it on, including the repeat after the browser. EXPECT is used because ASSERT
            // cannot be used in a function that returns a value.
            EXPECT_EQ(7u, v->sessionId);
            out.push_back("validate(" + v->subdomain.utf8_string() + (v->webAuth ? ",web" : "") +
                          (v->refreshToken ? ",refresh" : "") + (v->autoActivate ? ",auto" : "") +
                          ")");
        } else if (m->MessageId() == toU32(pipe::PipeMessageId::QM_BEGIN_WEB_SIGN_IN)) {
            out.push_back("address");
        } else {
            // Keeps an unexpected message visible as an extra entry, so it fails the comparison
            // instead of being overlooked.
            out.push_back("other");
        }
    }
    return out;
}

// Runs a table of flow scripts: each on a fresh flow and pipe, checking the last outcome and
// what was sent.
template <class Flow, class Case, std::size_t N>
void RunFlowCases(const Case (&cases)[N]) {
    for (const Case& c : cases) {
        // Adds the row's name to each failure below, including those from checks inside the script
        // itself.
        SCOPED_TRACE(c.name);
        Pipe pipe;
        // Requires a flow that can be built without arguments; flows that need a purpose are run
        // by their own loop further down.
        Flow flow;
        const auto out = c.script(flow, pipe);
        EXPECT_EQ(c.step, out.step);
        EXPECT_EQ(c.code, out.code);
        EXPECT_EQ(c.sent, Sent(pipe));
    }
}

// The keyless sign-in asks for a token, then for the account's devices. The device list decides
// what follows: a login if this machine is on it, a choice between old devices, a question about
// the kind, or on a server a registration with no question.
TEST(KeylessSignIn, EachAnswerLeadsToItsRequestOrPage) {
    using S = KeylessFlow::Step;
    // Upper case here and lower case in the list, so a match shows that machine ids are compared
    // without regard to case.
    const wxString self = "MACHINE-1";
    // Signs in up to the account's devices; `serverEdition` registers without asking.
    const auto upToDevices = [&](KeylessFlow& flow, Pipe& pipe, std::vector<Device> devices,
                                 bool serverEdition) {
        flow.Start(" User@Example.COM ", "pw", pipe.send());
        // A granted token is enough to ask for the devices, so this step sends the "resources"
        // request without any further call.
        flow.OnToken(0, {}, pipe.send());
        return flow.OnResources(Devices(std::move(devices)), self, serverEdition, true,
                                pipe.send());
    };
    const Device mine{0, 4, "machine-1", "This one"};
    const Device other{0, 5, "machine-2", "Old laptop"};
    const Device mineAsKesto{kKesto, 6, "MACHINE-1", "Phone"};
    struct Case {
        const char* name;
        std::function<KeylessFlow::Outcome(KeylessFlow&, Pipe&)> script;
        S step;
        std::uint32_t code;
        std::vector<std::string> sent;
    } cases[] = {
        {"listed already: the login follows at once",
         [&](KeylessFlow& f, Pipe& p) {
             // This machine is second in the list, after one that could be replaced. Finding it
             // anywhere takes priority over offering a replacement, and the login names no
             // previous machine.
             upToDevices(f, p, {other, mine}, false);
             return f.OnLogin(0);
         },
         S::SignedIn,
         0,
         {"token(user@example.com,)", "resources", "login()"}},
        {"the same id on another kind of device does not count",
         [&](KeylessFlow& f, Pipe& p) { return upToDevices(f, p, {mineAsKesto}, false); },
         S::ChooseKind,
         0,
         {"token(user@example.com,)", "resources"}},
        {"a server without devices registers, then signs in",
         [&](KeylessFlow& f, Pipe& p) {
             // No devices and a server edition: the registration goes out as "Server" at once, and
             // the login follows only after OnActivated reports success.
             upToDevices(f, p, {}, true);
             return f.OnActivated(0, p.send());
         },
         S::Waiting,
         0,
         {"token(user@example.com,)", "resources", "activate(Server)", "login()"}},
        {"devices to replace: the chosen one is the previous machine",
         [&](KeylessFlow& f, Pipe& p) {
             EXPECT_EQ(S::ChooseDevice, upToDevices(f, p, {mineAsKesto, other}, false).step);
             // The list also held the Kesto device in first place. It is filtered out, so index 0
             // in the next line means "Old laptop"; callers must index this list and not the one
             // the service sent.
             EXPECT_EQ(1u, f.BackupDevices().size());
             f.Replace(0, p.send());
             const auto out = f.OnLogin(0);
             // The replaced device is still available after the login.
             EXPECT_EQ("Old laptop", f.Replaced()->alias);
             return out;
         },
         S::SignedIn,
         0,
         {"token(user@example.com,)", "resources", "login(machine-2)"}},
        {"a new device on a workstation asks the kind, sending nothing",
         [&](KeylessFlow& f, Pipe& p) {
             upToDevices(f, p, {other}, false);
             // Nothing is sent yet because the user must first say which kind of device this is;
             // the registration then waits for that answer.
             return f.AddNew(p.send());
         },
         S::ChooseKind,
         0,
         {"token(user@example.com,)", "resources"}},
        {"a new device on a server registers from the replace page",
         [&](KeylessFlow& f, Pipe& p) {
             upToDevices(f, p, {other}, true);
             return f.AddNew(p.send());
         },
         S::Waiting,
         0,
         {"token(user@example.com,)", "resources", "activate(Server)"}},
        {"a failed device list stops there",
         [&](KeylessFlow& f, Pipe& p) {
             f.Start("u", "pw", p.send());
             f.OnToken(0, {}, p.send());
             // The list is empty and the edition is server, which would normally register at once.
             // The error code must be looked at first, or a failed query would register a new
             // device.
             return f.OnResources(Devices({}, 7), self, true, true, p.send());
         },
         S::Failed,
         7,
         {"token(u,)", "resources"}},
        {"a refused token",
         [&](KeylessFlow& f, Pipe& p) {
             f.Start("u", "pw", p.send());
             return f.OnToken(3, {}, p.send());
         },
         S::Failed,
         3,
         {"token(u,)"}},
        {"several partners: the token asked again for the chosen one",
         [&](KeylessFlow& f, Pipe& p) {
             f.Start("u", "pw", p.send());
             // The partners are keyed by number, while the choice below passes the same id as
             // text.
             pipe::PartnerMap partners{{7, {7, "Seven", "seven"}}};
             EXPECT_EQ(S::ChoosePartner,
                       f.OnToken(pipe::kChoosePartnerResult, partners, p.send()).step);
             EXPECT_EQ(1u, f.Partners().size());
             return f.ChoosePartner("7", p.send());
         },
         S::Waiting,
         0,
         {"token(u,)", "token(u,7)"}},
        {"the partner choice cancelled",
         [&](KeylessFlow& f, Pipe& p) {
             f.Start("u", "pw", p.send());
             f.OnToken(pipe::kChoosePartnerResult, {{7, {7, "Seven", "seven"}}}, p.send());
             // An empty choice is the user backing out. It gives Failed with code 0, so a caller
             // has to go by the step, as the code alone would look like success.
             return f.ChoosePartner("", p.send());
         },
         S::Failed,
         0,
         {"token(u,)"}},
        {"a second press while waiting sends nothing",
         [&](KeylessFlow& f, Pipe& p) {
             f.Start("u", "pw", p.send());
             return f.Start("u", "pw", p.send());
         },
         S::Ignored,
         0,
         {"token(u,)"}},
        {"empty password",
         [&](KeylessFlow& f, Pipe& p) { return f.Start("u", "", p.send()); },
         S::Failed,
         KeylessFlow::kEmptyPassword,
         {}},
        {"a failed registration leaves the kind to choose again",
         [&](KeylessFlow& f, Pipe& p) {
             upToDevices(f, p, {}, false);
             f.Register(false, p.send());
             // After a refused registration the flow goes back to the choice of kind, so the
             // second Register sends only a new activation and repeats neither the token nor the
             // device request.
             EXPECT_EQ(S::Failed, f.OnActivated(9, p.send()).step);
             return f.Register(true, p.send());
         },
         S::Waiting,
         0,
         {"token(user@example.com,)", "resources", "activate(Desktop)", "activate(Server)"}},
        {"a lost connection reaches the waiting page",
         [&](KeylessFlow& f, Pipe& p) {
             f.Start("u", "pw", p.send());
             // A lost connection ends the wait with an error, because the answer to the
             // outstanding request can no longer arrive.
             return f.OnConnection(false);
         },
         S::Failed,
         kServiceUnreachable,
         {"token(u,)"}},
        {"a send that fails",
         [&](KeylessFlow& f, Pipe& p) {
             p.connected = false;
             return f.Start("u", "pw", p.send());
         },
         S::Failed,
         kServiceUnreachable,
         {}},
        {"answers after cancel are dropped",
         [&](KeylessFlow& f, Pipe& p) {
             f.Start("u", "pw", p.send());
             f.Cancel();
             // Even a granted token leads nowhere after Cancel: no request for the devices
             // follows.
             return f.OnToken(0, {}, p.send());
         },
         S::Ignored,
         0,
         {"token(u,)"}},
    };
    RunFlowCases<KeylessFlow>(cases);
}

// ---- network-credential sign-in ----

TEST(NetworkCredSignIn, EachAnswerLeadsToItsRequestOrPage) {
    using S = NetworkCredFlow::Step;
    constexpr std::uint32_t kWeb = NetworkCredFlow::kSignOnThroughWebPage;
    // Up to the browser sign-in: the organisation signs in through its web page.
    const auto upToBrowser = [](NetworkCredFlow& f, Pipe& p) {
        // The blanks around the name are trimmed before sending, so the request reads
        // "validate(acme)". From there the answer kWeb makes the flow ask for an address, and the
        // address makes it return OpenWebPage.
        f.Start(" acme ", 7, p.send());
        f.OnLogin(kWeb, p.send());
        return f.OnWebSignInAddress("https://sso.example/authorize?state=s");
    };
    struct Case {
        const char* name;
        std::function<NetworkCredFlow::Outcome(NetworkCredFlow&, Pipe&)> script;
        S step;
        std::uint32_t code;
        std::vector<std::string> sent;
    } cases[] = {
        {"signed in at once, the interim answers change nothing",
         [](NetworkCredFlow& f, Pipe& p) {
             f.Start("acme", 7, p.send());
             // An interim answer gives Ignored here, whereas SignInFlow returns Waiting for the
             // same codes. The flow still waits, as the check below confirms, so a caller must not
             // take Ignored as the end.
             EXPECT_EQ(S::Ignored, f.OnLogin(kSignInPending, p.send()).step);
             EXPECT_EQ(S::Ignored, f.OnLogin(kSignInPendingToo, p.send()).step);
             EXPECT_TRUE(f.Waiting());
             return f.OnLogin(0, p.send());
         },
         S::SignedIn,
         0,
         {"validate(acme)"}},
        {"blanks only: refused, nothing sent",
         [](NetworkCredFlow& f, Pipe& p) { return f.Start(" \t ", 7, p.send()); },
         S::Failed,
         NetworkCredFlow::kEmptySubdomain,
         {}},
        {"the web page: its address asked of the service, then opened",
         [&](NetworkCredFlow& f, Pipe& p) {
             const auto out = upToBrowser(f, p);
             EXPECT_EQ("https://sso.example/authorize?state=s", f.Address());
             // Opening the browser does not end the request; the flow goes on waiting for the code
             // to come back.
             EXPECT_TRUE(f.Waiting());
             return out;
         },
         S::OpenWebPage,
         0,
         {"validate(acme)", "address"}},
        {"the code back: asked again with it, once",
         [&](NetworkCredFlow& f, Pipe& p) {
             upToBrowser(f, p);
             // The returned code leads to a second validation marked "web". Only the first code is
             // used, so a repeated one cannot start another validation.
             EXPECT_EQ(S::Waiting, f.OnAuthCode(p.send()).step);
             EXPECT_EQ(S::Ignored, f.OnAuthCode(p.send()).step) << "a second code";
             return f.OnLogin(0, p.send());
         },
         S::SignedIn,
         0,
         {"validate(acme)", "address", "validate(acme,web)"}},
        {"a code nobody waits for",
         [](NetworkCredFlow& f, Pipe& p) { return f.OnAuthCode(p.send()); },
         S::Ignored,
         0,
         {}},
        {"no address to offer",
         [](NetworkCredFlow& f, Pipe& p) {
             f.Start("acme", 7, p.send());
             f.OnLogin(kWeb, p.send());
             // Without an address there is no page to open, so the flow fails and reports the code
             // that asked for the web page.
             return f.OnWebSignInAddress("");
         },
         S::Failed,
         kWeb,
         {"validate(acme)", "address"}},
        {"a refusal, then a second try",
         [](NetworkCredFlow& f, Pipe& p) {
             f.Start("acme", 7, p.send());
             // After a refusal the flow is ready again at once, and the second Start sends a full
             // new request.
             EXPECT_EQ(S::Failed, f.OnLogin(0xFFFFFFB2, p.send()).step);
             return f.Start("acme", 7, p.send());
         },
         S::Waiting,
         0,
         {"validate(acme)", "validate(acme)"}},
        {"a second press while waiting sends nothing",
         [](NetworkCredFlow& f, Pipe& p) {
             f.Start("acme", 7, p.send());
             return f.Start("acme", 7, p.send());
         },
         S::Ignored,
         0,
         {"validate(acme)"}},
        {"cancelled in the browser: the code is dropped, a late success still counts",
         [&](NetworkCredFlow& f, Pipe& p) {
             upToBrowser(f, p);
             EXPECT_EQ(S::Waiting, f.OnAuthCode(p.send()).step);
             // Cancel stops the waiting but cannot recall the validation already sent. If the
             // service then reports success the sign-in has really happened, so the default
             // purpose still returns SignedIn.
             f.Cancel();
             EXPECT_FALSE(f.Waiting());
             return f.OnLogin(0, p.send());
         },
         S::SignedIn,
         0,
         {"validate(acme)", "address", "validate(acme,web)"}},
        {"cancelled: a late refusal is not shown",
         [](NetworkCredFlow& f, Pipe& p) {
             f.Start("acme", 7, p.send());
             f.Cancel();
             // The counterpart of the late success: a refusal after Cancel is of no interest to
             // the user and is dropped.
             return f.OnLogin(9, p.send());
         },
         S::Ignored,
         0,
         {"validate(acme)"}},
        {"a lost connection reaches the waiting page",
         [&](NetworkCredFlow& f, Pipe& p) {
             upToBrowser(f, p);
             return f.OnConnection(false);
         },
         S::Failed,
         kServiceUnreachable,
         {"validate(acme)", "address"}},
        {"a send that fails",
         [](NetworkCredFlow& f, Pipe& p) {
             p.connected = false;
             return f.Start("acme", 7, p.send());
         },
         S::Failed,
         kServiceUnreachable,
         {}},
    };
    RunFlowCases<NetworkCredFlow>(cases);
}

// Help opens the brand's help site at the page's topic, and nothing without a site.
TEST(WizardHelp, TheTopicPicksItsPageOnTheBrandsSite) {
    testing_support::TempDir folder;
    const auto bundle = folder.path() / "oem.dat";
    testing_support::writeWhole(bundle,
                                "string - 21140 https://help.example/\n"
                                "string - 21141 replace\nstring - 21142 keys\n"
                                "string - 21203 personal-key\n");
    ASSERT_TRUE(Branding::LoadFrom(bundle));
    const std::pair<int, const char*> cases[] = {
        {kHelpReplacing, "https://help.example/replace"},
        {kHelpEncryption, "https://help.example/keys"},
        {kHelpPersonalKey, "https://help.example/personal-key"},
        {7, "https://help.example/"},
    };
    for (const auto& [topic, address] : cases) {
        EXPECT_EQ(address, WizardHelpAddress(topic)) << topic;
    }
    // The file is written again with a topic but no site, and then loaded again. The empty result
    // also shows that the second load does not keep the site from the first.
    testing_support::writeWhole(bundle, "string - 21141 replace\n");
    ASSERT_TRUE(Branding::LoadFrom(bundle));
    EXPECT_EQ("", WizardHelpAddress(kHelpReplacing)) << "no site, no help";
    Branding::Unload();
}

// The start-up's renewal and the activation dialog ask for other work with the same sign-in,
// and give up for good when the user does.
TEST(NetworkCredSignIn, TheDialogsAskForTheirWorkAndDropAnswersAfterCancel) {
    using S = NetworkCredFlow::Step;
    using P = NetworkCredFlow::Purpose;
    constexpr std::uint32_t kWeb = NetworkCredFlow::kSignOnThroughWebPage;
    struct Case {
        const char* name;
        // Here `P` is the flow's purpose and hides the file-wide alias for wizard pages. A renewal
        // adds "refresh" to its validation requests, an activation adds "auto".
        P purpose;
        // Whether the caller can offer the browser. If not, the flow must not ask for an address
        // that nobody would open.
        bool webPage;
        std::function<NetworkCredFlow::Outcome(NetworkCredFlow&, Pipe&)> script;
        S step;
        std::uint32_t code;
        std::vector<std::string> sent;
    } cases[] = {
        {"renewal: a token, through the web page",
         P::Renewal,
         true,
         [&](NetworkCredFlow& f, Pipe& p) {
             f.Start("acme", 7, p.send());
             f.OnLogin(kWeb, p.send());
             EXPECT_EQ(S::OpenWebPage, f.OnWebSignInAddress("x").step);
             // The purpose outlives the trip to the browser: the second validation carries both
             // "web" and "refresh".
             f.OnAuthCode(p.send());
             return f.OnLogin(0, p.send());
         },
         S::SignedIn,
         0,
         {"validate(acme,refresh)", "address", "validate(acme,web,refresh)"}},
        {"renewal: a success after Cancel is dropped too",
         P::Renewal,
         true,
         [](NetworkCredFlow& f, Pipe& p) {
             f.Start("acme", 7, p.send());
             f.Cancel();
             EXPECT_FALSE(f.Waiting());
             // Unlike the default purpose, which accepts a late success, a cancelled renewal
             // ignores it.
             return f.OnLogin(0, p.send());
         },
         S::Ignored,
         0,
         {"validate(acme,refresh)"}},
        {"renewal: cancelled in the browser, the code is nobody's",
         P::Renewal,
         true,
         [&](NetworkCredFlow& f, Pipe& p) {
             f.Start("acme", 7, p.send());
             f.OnLogin(kWeb, p.send());
             f.OnWebSignInAddress("x");
             f.Cancel();
             // The flow no longer waits for a code after Cancel, so one that still arrives from
             // the browser sends no second validation.
             return f.OnAuthCode(p.send());
         },
         S::Ignored,
         0,
         {"validate(acme,refresh)", "address"}},
        {"activation with the browser offered",
         P::Activation,
         true,
         [&](NetworkCredFlow& f, Pipe& p) {
             f.Start("acme", 7, p.send());
             f.OnLogin(kWeb, p.send());
             return f.OnWebSignInAddress("x");
         },
         S::OpenWebPage,
         0,
         {"validate(acme,auto)", "address"}},
        {"activation without the browser: the web page's answer is a refusal",
         P::Activation,
         false,
         [&](NetworkCredFlow& f, Pipe& p) {
             f.Start("acme", 7, p.send());
             // The web-page answer is turned into kSignOnRefused, and the absence of "address" in
             // the list shows that the service was not asked for one.
             return f.OnLogin(kWeb, p.send());
         },
         S::Failed,
         NetworkCredFlow::kSignOnRefused,
         {"validate(acme,auto)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        // The purpose and the browser flag are constructor arguments, so the rows cannot go
        // through RunFlowCases, which builds its flow without any.
        NetworkCredFlow flow(c.purpose, c.webPage);
        const auto out = c.script(flow, pipe);
        EXPECT_EQ(c.step, out.step);
        EXPECT_EQ(c.code, out.code);
        EXPECT_EQ(c.sent, Sent(pipe));
    }
}

}  // namespace
}  // namespace brelloc::conf
