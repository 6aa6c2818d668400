/*
 * Holds the logic of the setup wizard apart from its windows: which page follows or precedes
 * another, which key sources a policy leaves after sign-in, whether the selection fits the quota,
 * and how the result is saved. Page order is worked out afresh from a PageConditions on each call.
 * Three sign-in state machines send pipe messages through a callback and move on when the caller
 * hands them the answers; an answer that arrives in the wrong phase is ignored. ApplySetup then
 * chains four asynchronous steps and stops at the first that fails.
 */
#include "conf/wizard/wizard_flow.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

#include "conf/selection/set_icons.h"
#include "gui/format/display_format.h"
#include "service/branding/branding.h"
#include "service/db/config_database.h"
#include "service/results/errorcodes.h"
#include "service/secrets/userkeys.h"
#include "veltan/string.h"

namespace brelloc::conf {

using Page = WizardPage;

namespace {

// A page the wizard was not built with turns into None. The search does not go on to the page
// behind it, so callers see the end of the road.
Page Built(Page page, const PageConditions& c) {
    return c.built.count(page) != 0 ? page : Page::None;
}

// replacedCounts is false when coming straight from a sign-in page, where c.replaced must not yet
// lead to Restore. Seeding wins over Restore, and Restore over the sets.
Page AfterKey(const PageConditions& c, bool replacedCounts) {
    if (c.seedingOffered) {
        return Page::Seeding;
    }
    if (replacedCounts && c.replaced) {
        return Page::Restore;
    }
    return c.useSets ? Page::Sets : Page::Summary;
}

// The part of the route shared by the sign-in, replace and device pages. The existing key is asked
// for before the encryption page, because the answer there decides whether a new key is needed at
// all.
Page Tail(const PageConditions& c, bool replacedCounts) {
    if (c.existingKey) {
        return Page::ExistingKey;
    }
    if (c.showEncryption) {
        return Page::Encryption;
    }
    return AfterKey(c, replacedCounts);
}

// Activation type 1 also gets SignIn here; callers that must tell it apart use StartOf.
Page FirstOf(const PageConditions& c) {
    return c.activationType == 4 ? Page::KeylessSignIn : Page::SignIn;
}

// Where "back" from the key pages ends. Type 1 has only the NetworkCred page to return to, and
// nothing when directoryAuth is off.
Page StartOf(const PageConditions& c) {
    if (c.activationType == 1) {
        return c.directoryAuth ? Page::NetworkCred : Page::None;
    }
    return FirstOf(c);
}

}  // namespace

// Gives the text id of the title, or 0 for None. The keyless variants share the title of their
// ordinary page.
std::uint32_t PageTitleText(Page page) {
    switch (page) {
        case Page::SignIn:
        case Page::KeylessSignIn:
            return 1227;
        case Page::Replace:
        case Page::KeylessReplace:
            return 20119;
        case Page::DeviceKind:
            return 22019;
        case Page::NetworkCred:
            return 21181;
        case Page::ExistingKey:
            return 1202;
        case Page::Encryption:
            return 1222;
        case Page::Seeding:
            return 20011;
        case Page::Restore:
            return 20128;
        case Page::Sets:
            return 1262;
        case Page::Summary:
            return 20272;
        case Page::Final:
            return 1276;
        case Page::None:
            break;
    }
    return 0;
}

// Picks one candidate from the conditions and lets Built have the last word. With machineList set
// but Replace not built, SignIn gives None and not the page after Replace. None tells the caller
// to finish.
Page NextPage(Page page, const PageConditions& c) {
    Page next = Page::None;
    switch (page) {
        case Page::SignIn:
            next = c.machineList ? Page::Replace : Tail(c, false);
            break;
        case Page::KeylessSignIn:
            // The machine list comes before the question of kind; KeylessReplace asks that
            // question later if the device is added as new.
            next = c.machineList  ? Page::KeylessReplace
                   : c.chooseKind ? Page::DeviceKind
                                  : Tail(c, false);
            break;
        case Page::NetworkCred:
            next = Tail(c, false);
            break;
        case Page::Replace:
        case Page::DeviceKind:
            next = Tail(c, true);
            break;
        case Page::KeylessReplace:
            // Taking over a listed device skips the question of kind, which is put only when
            // nothing is replaced and a choice is open.
            next = !c.replaced && c.chooseKind ? Page::DeviceKind : Tail(c, true);
            break;
        case Page::ExistingKey:
            // Asking for a new key leads to Encryption even when showEncryption is false, since
            // the key has to be set somewhere.
            next = c.newKey ? Page::Encryption : AfterKey(c, true);
            break;
        case Page::Encryption:
            next = AfterKey(c, true);
            break;
        case Page::Sets:
        case Page::Summary:
            next = Page::Final;
            break;
        default:
            break;  // the last pages: the wizard finishes
    }
    return Built(next, c);
}

// Derived from the conditions, not from a history of visited pages, so conditions changed on the
// way forward can lead back along another route. From the key pages it goes back to the starting
// page, past Replace and DeviceKind.
Page PrevPage(Page page, const PageConditions& c) {
    const Page first = FirstOf(c);
    const Page start = StartOf(c);
    Page prev = Page::None;
    if (page == first || page == Page::NetworkCred) {
        return Page::None;
    }
    switch (page) {
        case Page::Replace:
            prev = Page::SignIn;
            break;
        case Page::KeylessReplace:
            prev = Page::KeylessSignIn;
            break;
        case Page::DeviceKind:
            prev = c.machineList ? Page::KeylessReplace : Page::KeylessSignIn;
            break;
        case Page::ExistingKey:
            prev = start;
            break;
        case Page::Encryption:
            prev = c.existingKey ? Page::ExistingKey : start;
            break;
        case Page::Seeding:
            if (c.showEncryption) {
                // With the existing key accepted, Encryption was passed over on the way forward,
                // so going back must pass over it too.
                prev = c.existingKey && !c.newKey ? Page::ExistingKey : Page::Encryption;
            } else {
                prev = c.activationType == 1 ? start : first;
            }
            break;
        case Page::Summary:
            if (c.existingKey) {
                prev = c.newKey ? Page::Encryption : Page::ExistingKey;
            } else if (c.showEncryption) {
                prev = Page::Encryption;
            } else if (c.activationType == 1) {
                prev = start;
            } else if (c.activationType == 4) {
                prev = c.chooseKind    ? Page::DeviceKind
                       : c.machineList ? Page::KeylessReplace
                                       : Page::None;
            } else {
                prev = first;
            }
            break;
        case Page::Sets:
            if (c.showEncryption) {
                prev = Page::Encryption;
            } else if (c.existingKey) {
                prev = c.newKey ? Page::Encryption : Page::ExistingKey;
            } else {
                prev = start;
            }
            break;
        case Page::Final:
            prev = c.useSets ? Page::Sets : Page::Summary;
            break;
        default:
            break;
    }
    return Built(prev, c);
}

// Type 1 can open only when networkCredReady is true. Types without a case of their own open no
// page.
Page OpeningPage(const PageConditions& c, bool networkCredReady) {
    switch (c.activationType) {
        case 0:
            return Built(Page::SignIn, c);
        case 4:
            return Built(Page::KeylessSignIn, c);
        case 1:
            return networkCredReady ? Built(Page::NetworkCred, c) : Page::None;
        default:
            return Page::None;
    }
}

// The default bit is masked out of promptSave and escrow, so a test such as source & promptSave
// can never match a choice of the default key. In allowed the bit stays, because there it is a
// real option.
KeyPolicy ParseKeyPolicy(const wxString& allowed, const wxString& promptSave,
                         const wxString& escrow, const wxString& rules) {
    KeyPolicy policy;
    policy.allowed = ParseEncryptionKeySources(allowed);
    policy.promptSave = ParseEncryptionKeySources(promptSave) & ~kKeySourceDefault;
    policy.escrow = ParseEncryptionKeySources(escrow) & ~kKeySourceDefault;
    policy.rules = ParseKeySourceRules(rules);
    return policy;
}

// Narrows the allowed sources step by step, then chooses among what is left. Sources that turn out
// to be unavailable go first and the rules come after them, so a source that cannot be used does
// not forbid another. On a non-zero result the caller must not use choice, which is still unset.
KeyPolicyOutcome ApplyKeyPolicy(const KeyPolicy& policy, const pipe::LoginResultPipeMessage& login,
                                const wxString& machineId, const RandomKeyMaker& makeRandom) {
    KeyPolicyOutcome out;
    out.result = login.result;
    out.mask = policy.allowed;
    // A failed login keeps its own code: no random key is made and no source is judged.
    if (out.result == 0) {
        out.seeding = login.seedingMode != 0;
        // Seeding asks for the encryption page at first, but the switch below hides it again when
        // the default or the URL key is the only source.
        out.showEncryptionPage = out.seeding;
        if (out.mask & kKeySourceRandom) {
            out.result = makeRandom(out.randomKey);
            if (out.result != 0) {
                out.randomKey.clear();
                out.mask &= ~kKeySourceRandom;
                // A failed random key is an error only if it was the last source. With random and
                // URL allowed, the mask shrinks to URL and the result returns to 0.
                if (out.mask != 0) {
                    out.result = 0;
                }
            }
        }
    }
    if (out.result == 0 && (out.mask & kKeySourceUrl)) {
        out.urlKey = login.urlKey;
        // An empty account key removes the URL source in the same way, and kNoAccountKey is
        // reported only when no other source remains.
        if (out.urlKey.empty()) {
            out.mask &= ~kKeySourceUrl;
            if (out.mask == 0) {
                out.result = kNoAccountKey;
            }
        }
    }
    if (out.result != 0) {
        return out;
    }
    bool self = false;
    for (const auto& entry : login.escrowedKeys) {
        // Machine ids are compared without regard to case, here and in DefaultChoice; the two must
        // agree, or a key found here would be missed there.
        self = self || entry.first.IsSameAs(machineId, false);
    }
    if (!self) {
        out.mask &= ~kKeySourceEscrowSelf;
    }
    // The table may hold this machine's own key, which is no other machine's. One entry that is
    // our own gives 1 <= 1 and clears the bit; our own plus one more gives 2 <= 1, which is false,
    // and keeps it.
    if (login.escrowedKeys.size() <= (self ? 1u : 0u)) {
        out.mask &= ~kKeySourceEscrowOthers;
    }
    // Rules work on the mask as it shrinks, so their order matters: a source struck out by an
    // earlier rule no longer triggers a later one.
    for (const auto& [present, forbidden] : policy.rules) {
        if (out.mask & present) {
            out.mask &= ~forbidden;
        }
    }
    // The cases compare the whole mask, so each named case means that this source is the only one
    // left. With the default or the URL key alone there is nothing to ask, and the page is hidden.
    switch (out.mask) {
        case 0:
            out.result = kNoKeySource;
            return out;
        case kKeySourceDefault:
            out.choice = {kEncryptionDefault, kKeySourceDefault, {}};
            out.showEncryptionPage = false;
            break;
        case kKeySourceUrl:
            out.choice = {kEncryptionPersonal, kKeySourceUrl, out.urlKey};
            out.showEncryptionPage = false;
            break;
        case kKeySourceRandom:
            out.choice = {kEncryptionPersonal, kKeySourceRandom, out.randomKey};
            break;
        default:
            // Returns false when only a typed key or a key file is left. Neither can be chosen
            // without the user, so the page has to be shown.
            if (!DefaultChoice(out.mask, out, machineId, login.escrowedKeys, out.choice)) {
                out.showEncryptionPage = true;
            }
            break;
    }
    // Shows the page even for a random key picked without asking, because the policy wants that
    // source offered for saving.
    if (out.choice.source == kKeySourceRandom && (policy.promptSave & kKeySourceRandom)) {
        out.showEncryptionPage = true;
    }
    const unsigned personal = kKeySourceCustomFromTextbox | kKeySourceCustomFromFile;
    const unsigned delivered = kKeySourceUrl | kKeySourceEscrowSelf | kKeySourceEscrowOthers;
    // The account already has a personal key and no source delivers one, so the user has to supply
    // it. This replaces the choice made above with an empty personal key, and existingKeyHash is
    // what the supplied key is to be checked against.
    if (!login.prevKeyHash.empty() && (out.mask & personal) && !(out.mask & delivered)) {
        out.existingKeyHash = login.prevKeyHash;
        out.showEncryptionPage = true;
        out.choice = {kEncryptionPersonal, personal, {}};
    }
    return out;
}

// Takes the first usable source in a fixed order: default, this machine's escrowed key, another
// machine's, URL, random. When it returns false, choice is left as it was. ApplyKeyPolicy passes
// out as outcome and out.choice as choice, so only urlKey and randomKey are read from outcome,
// which writing to choice does not disturb.
bool DefaultChoice(unsigned mask, const KeyPolicyOutcome& outcome, const wxString& machineId,
                   const pipe::LoginResultPipeMessage::EscrowedKeys& escrowed,
                   EncryptionChoice& choice) {
    if (mask & kKeySourceDefault) {
        choice = {kEncryptionDefault, kKeySourceDefault, {}};
        return true;
    }
    if (mask & kKeySourceEscrowSelf) {
        // If no id matches, control drops to the next source. ApplyKeyPolicy has already cleared
        // the bit in that case.
        for (const auto& [id, entry] : escrowed) {
            if (id.IsSameAs(machineId, false)) {
                choice = {kEncryptionPersonal, kKeySourceEscrowSelf, entry.second};
                return true;
            }
        }
    }
    if (mask & kKeySourceEscrowOthers) {
        // The first other machine's, in the table's order, as the key page offers them.
        for (const auto& [id, entry] : escrowed) {
            if (!id.IsSameAs(machineId, false)) {
                choice = {kEncryptionPersonal, kKeySourceEscrowOthers,
                          std::string(entry.second.begin(), entry.second.end())};
                return true;
            }
        }
    }
    if (mask & kKeySourceUrl) {
        choice = {kEncryptionPersonal, kKeySourceUrl, outcome.urlKey};
        return true;
    }
    if (mask & kKeySourceRandom) {
        choice = {kEncryptionPersonal, kKeySourceRandom, outcome.randomKey};
        return true;
    }
    return false;
}

// An empty text is reported before a mismatch, so an empty key with a filled confirmation gives
// Empty. On every error key is left empty.
TypedKeyError KeyFromText(const wxString& text, const wxString& confirmation, std::string& key) {
    key.clear();
    if (text.empty()) {
        return TypedKeyError::Empty;
    }
    if (text != confirmation) {
        return TypedKeyError::Mismatch;
    }
    // DeriveKeyFromText fills these two as well; only the main key is passed on to the caller.
    std::string legacy;
    std::string cut;
    // Line feeds alone make no key either.
    if (!DeriveKeyFromText(&key, text, &legacy, &cut) || key.empty()) {
        key.clear();
        return TypedKeyError::Empty;
    }
    return TypedKeyError::None;
}

// Records a choice and whether it differs from the one before. For the URL and random sources the
// key argument is ignored in favour of the delivered key, so callers need not look it up.
void KeyChoice::Set(unsigned source, std::string key, std::uint32_t type, const std::string& urlKey,
                    const std::string& randomKey) {
    if (source == kKeySourceUrl) {
        key = urlKey;
    } else if (source == kKeySourceRandom) {
        key = randomKey;
    }
    // Has to be worked out before m_choice is overwritten and key is moved from.
    const bool changed = type != m_choice.type || source != m_choice.source || key != m_choice.key;
    if (changed) {
        m_changed = true;
    }
    // m_changed is sticky: Set never clears it. After the first change even a Set with the same
    // values makes the key file due to be offered again.
    if (m_changed) {
        m_fileOffered = false;
    }
    m_choice = {type, source, std::move(key)};
}

// Counts as a change even if choice equals the old one, so a custom key put in this way still
// needs confirmation.
void KeyChoice::Reset(const EncryptionChoice& choice) {
    m_choice = choice;
    m_changed = true;
    m_fileOffered = false;
}

// Only keys that came from the user, typed or from a file, can be wrong in a way the user should
// confirm. Delivered and random keys are taken as they are.
bool KeyChoice::NeedsConfirmation() const {
    return m_changed &&
           (m_choice.source & (kKeySourceCustomFromTextbox | kKeySourceCustomFromFile)) != 0;
}

// The empty-key test leaves out choices whose key is not known yet, such as the placeholder
// ApplyKeyPolicy makes for an existing key.
bool KeyChoice::NeedsKeyFileOffer(unsigned promptSave) const {
    return !m_fileOffered && (m_choice.source & promptSave) != 0 && !m_choice.key.empty();
}

// Text that is not valid hex gives an empty string and no exception, so callers have to treat
// empty as "no hash".
std::string KeyHashBytes(const wxString& hex) {
    const std::string text(hex.utf8_str());
    try {
        return Veltan::dataFromHexstring(text.data(), text.size());
    } catch (const std::invalid_argument&) {
        return {};
    }
}

// Compares the SHA-1 of the raw key bytes with the stored hex, ignoring case, so AB12 and ab12 are
// equal. The empty key is caught first, as it would otherwise be hashed and reported as a
// mismatch.
ExistingKeyError CheckExistingKey(const std::string& key, const wxString& hashHex) {
    if (key.empty()) {
        return ExistingKeyError::Unreadable;
    }
    const wxString digest = wxString::FromUTF8(Veltan::hexstringFromData(Veltan::sha1(key)));
    return digest.IsSameAs(hashHex, false) ? ExistingKeyError::None : ExistingKeyError::Mismatch;
}

// A branded text wins over the built-in English one. None yields an empty string, so the result
// can be shown without a check.
wxString ExistingKeyErrorText(ExistingKeyError error) {
    const auto text = [](std::uint32_t id, const char* fallback) {
        const wxString branded = Branding::GetText(id);
        return branded.empty() ? wxString(fallback) : branded;
    };
    switch (error) {
        case ExistingKeyError::None:
            break;
        case ExistingKeyError::EmptyText:
            return text(1212, "Type the personal key of your account.");
        case ExistingKeyError::EmptyPath:
            return text(1217, "Choose the file that holds the personal key of your account.");
        case ExistingKeyError::Unreadable:
            return text(1219, "The key file cannot be read.");
        case ExistingKeyError::Mismatch:
            return text(20551,
                        "This is not the personal key your account uses. Your backed-up files "
                        "can only be read with that key: type it, load it from its file, or "
                        "choose a new key.");
    }
    return {};
}

// The key follows an 8-byte marker directly, with no length or separator: a 32-byte key makes 40
// bytes. A reader has to skip exactly those 8 bytes.
std::string KeyFileBytes(const std::string& key) {
    return "PELKKEY3" + key;
}

// Expects exactly one source flag, since the cases compare whole values and not bits.
wxString KeySourceText(unsigned source) {
    switch (source) {
        case kKeySourceCustomFromTextbox:
        case kKeySourceCustomFromFile:
            return "Your data is encrypted with your own personal key.";
        case kKeySourceUrl:
            return "Your data is encrypted with the key your administrator set.";
        case kKeySourceRandom:
            return "Your data is encrypted with a random key made for this computer.";
        case kKeySourceEscrowSelf:
            return "Your data is encrypted with the key kept for this computer.";
        case kKeySourceEscrowOthers:
            return "Your data is encrypted with the key of another of your computers.";
        default:
            return "Your data is encrypted with the default key.";
    }
}

// Back to Editing, so that Start is accepted again. m_user and m_password are kept, which lets
// Replace send another login without retyping.
SignInFlow::Outcome SignInFlow::Fail(std::uint32_t code) {
    m_phase = Phase::Editing;
    return {Step::Failed, code};
}

// Checks the input, then asks for the machine list; the login itself goes out from OnMachines or
// Replace. Once signed in, it reports success again without sending anything, so leaving and
// re-entering the page does not repeat the sign-in. Input errors return directly and leave the
// phase alone.
SignInFlow::Outcome SignInFlow::Start(const wxString& user, const wxString& password,
                                      const Send& send) {
    if (m_phase == Phase::SignedIn) {
        return {Step::SignedIn};
    }
    if (Waiting() || m_phase == Phase::Cancelled) {
        return {Step::Ignored};
    }
    wxString name = user;
    name.Trim(true).Trim(false);
    if (name.empty()) {
        return {Step::Failed, kEmptyUser};
    }
    if (password.empty()) {
        return {Step::Failed, kEmptyPassword};
    }
    m_user = name.Lower();
    m_password = password;
    // The machine list is never worth starting the service for: a failed send is the answer.
    if (!send(pipe::GetMachinesPipeMessage(m_user, m_password))) {
        return Fail(kServiceUnreachable);
    }
    m_phase = Phase::Machines;
    return {Step::Waiting};
}

// Sends the login for both the plain and the replacing route. An empty previousMachine means that
// no machine is taken over. The phase moves to Login only after the send has worked.
SignInFlow::Outcome SignInFlow::SendLogin(const wxString& previousMachine, const Send& send) {
    const pipe::LoginPipeMessage login(m_user, std::string(m_password.utf8_str()), true,
                                       previousMachine);
    if (!send(login)) {
        return Fail(kServiceUnreachable);
    }
    m_phase = Phase::Login;
    return {Step::Waiting};
}

SignInFlow::Outcome SignInFlow::Replace(const wxString& machineId, const Send& send) {
    // An empty m_user means Start has not accepted any credentials yet, so there is nothing to log
    // in with.
    if (Waiting() || m_phase == Phase::Cancelled || m_user.empty()) {
        return {Step::Ignored};
    }
    return SendLogin(machineId, send);
}

SignInFlow::Outcome SignInFlow::OnMachines(const pipe::GetMachinesResultPipeMessage& answer,
                                           const std::function<bool(const Machines&)>& needsReplace,
                                           const Send& send) {
    if (m_phase != Phase::Machines) {
        return {Step::Ignored};
    }
    // Tested before the general failure check, so a skipped list goes on to the login and does not
    // end the sign-in.
    if (answer.result == kMachinesSkipped) {
        return SendLogin(wxString(), send);
    }
    if (answer.result != 0) {
        return Fail(answer.result);
    }
    m_machines = answer.machines;
    if (needsReplace(m_machines)) {
        // The next move is the user's and not the service's, so the flow stops waiting. Replace
        // carries on from here with the stored credentials.
        m_phase = Phase::Editing;
        return {Step::ToReplace};
    }
    return SendLogin(wxString(), send);
}

namespace {

// The answer to a login request: the sign-in goes on, failed, or is done. Both sign-in flows
// read it alike.
template <class Flow, class Phase>
typename Flow::Outcome AnswerLogin(Phase& phase, std::uint32_t code,
                                   const std::function<typename Flow::Outcome()>& fail) {
    using Step = typename Flow::Step;
    if (phase != Phase::Login) {
        return {Step::Ignored};
    }
    // A pending code is only an interim answer: the phase stays Login, so the final code is still
    // accepted.
    if (code == kSignInPending || code == kSignInPendingToo) {
        return {Step::Waiting};
    }
    // The caller's fail picks the phase to return to, which differs between the flows. On success
    // phase is written here directly, as it is a reference to the flow's own member.
    if (code != 0) {
        return fail();
    }
    phase = Phase::SignedIn;
    return {Step::SignedIn};
}

}  // namespace

SignInFlow::Outcome SignInFlow::OnLogin(std::uint32_t code) {
    return AnswerLogin<SignInFlow>(m_phase, code, [&] { return Fail(code); });
}

SignInFlow::Outcome SignInFlow::OnConnection(bool connected) {
    // Only losing the connection during a wait matters, because the awaited answer will then not
    // arrive. At other times there is nothing to fail.
    if (connected || !Waiting()) {
        return {Step::Ignored};
    }
    return Fail(kServiceUnreachable);
}

// Final for this object: Start and Replace refuse the phase, and late answers no longer match it.
void SignInFlow::Cancel() {
    m_phase = Phase::Cancelled;
}

// m_chose is set when OnResources offers a choice and cleared when a new token arrives. Returning
// to Choosing keeps the token and device list in use, so the user need not sign in again.
KeylessFlow::Outcome KeylessFlow::Fail(std::uint32_t code) {
    // A failure after a choice of device leaves that choice to make again.
    m_phase = m_chose ? Phase::Choosing : Phase::Editing;
    return {Step::Failed, code};
}

// Partner and Choosing are left out because they wait for the user, not the service. A lost
// connection therefore does not throw away an open choice.
bool KeylessFlow::Waiting() const {
    return m_phase == Phase::Token || m_phase == Phase::Resources || m_phase == Phase::Activating ||
           m_phase == Phase::Login;
}

bool KeylessFlow::HasMachineList() const {
    return !m_devices.empty() && m_replacePage && m_kind != kDeviceKindRegistered;
}

// Points into m_devices, so it holds only until that list changes. The range check turns an
// outdated index into "nothing replaced".
const KeylessFlow::Device* KeylessFlow::Replaced() const {
    return m_replaced && *m_replaced < m_devices.size() ? &m_devices[*m_replaced] : nullptr;
}

KeylessFlow::Outcome KeylessFlow::Start(const wxString& user, const wxString& password,
                                        const Send& send) {
    if (m_phase == Phase::SignedIn) {
        return {Step::SignedIn};
    }
    // Picks up the open choice again. The user and password passed in are not read here; the
    // earlier credentials stay in force.
    if (m_phase == Phase::Choosing) {
        return {HasMachineList() ? Step::ChooseDevice : Step::ChooseKind};
    }
    if (m_phase != Phase::Editing) {
        return {Step::Ignored};
    }
    wxString name = user;
    name.Trim(true).Trim(false);
    if (name.empty()) {
        return {Step::Failed, kEmptyUser};
    }
    if (password.empty()) {
        return {Step::Failed, kEmptyPassword};
    }
    m_user = name.Lower();
    m_password = password;
    // A partner chosen in an earlier attempt must not be sent along with a new sign-in.
    m_partnerId.clear();
    return SendToken(send);
}

// Used twice: by Start with an empty partner id, and by ChoosePartner with the chosen one. Both
// return to the Token phase, so OnToken handles either answer.
KeylessFlow::Outcome KeylessFlow::SendToken(const Send& send) {
    if (!send(pipe::RefreshAccessTokenPipeMessage(m_user, std::string(m_password.utf8_str()),
                                                  m_partnerId))) {
        return Fail(kServiceUnreachable);
    }
    m_phase = Phase::Token;
    return {Step::Waiting};
}

KeylessFlow::Outcome KeylessFlow::OnToken(std::uint32_t result, const pipe::PartnerMap& partners,
                                          const Send& send) {
    if (m_phase != Phase::Token) {
        return {Step::Ignored};
    }
    // With no partners to show there is nothing to ask, and the answer falls through to the plain
    // result check.
    if (result == pipe::kChoosePartnerResult && !partners.empty()) {
        m_partners = partners;
        m_phase = Phase::Partner;
        return {Step::ChoosePartner};
    }
    if (result != 0) {
        return Fail(result);
    }
    // The earlier answer's devices and kind no longer hold.
    m_devices.clear();
    m_kind = 0;
    m_replaced.reset();
    // Cleared before the send, so that a failure there returns to Editing and not to a choice with
    // an empty device list.
    m_chose = false;
    if (!send(pipe::PipeMessage(pipe::PipeMessageId::QM_USER_RESOURCES))) {
        return Fail(kServiceUnreachable);
    }
    m_phase = Phase::Resources;
    return {Step::Waiting};
}

KeylessFlow::Outcome KeylessFlow::ChoosePartner(const wxString& partnerId, const Send& send) {
    if (m_phase != Phase::Partner) {
        return {Step::Ignored};
    }
    if (partnerId.empty()) {
        // Code 0 with Failed means that no partner was picked, not that the service reported an
        // error.
        return Fail(0);
    }
    m_partnerId = partnerId;
    return SendToken(send);
}

// Sorts out what this machine is to the account. If it is listed already it logs in at once; if
// there is a device to replace or a kind to choose, the user is asked; otherwise it is activated
// as a server.
KeylessFlow::Outcome KeylessFlow::OnResources(const pipe::UserResourcesResultPipeMessage& answer,
                                              const wxString& machineId, bool serverEdition,
                                              bool replacePage, const Send& send) {
    if (m_phase != Phase::Resources) {
        return {Step::Ignored};
    }
    // A failed answer stops here: nothing is registered on a guess.
    if (answer.returnCode != 0) {
        return Fail(answer.returnCode);
    }
    m_replacePage = replacePage;
    m_kind = serverEdition ? kDeviceKindServer : kDeviceKindChoose;
    for (const Device& device : answer.devices) {
        // Devices of other kinds are neither offered for replacement nor compared with this
        // machine's id.
        if (device.kind != pipe::UserResourcesResultPipeMessage::kBackupDevice) {
            continue;
        }
        // Replace takes an index into this filtered list, so the caller must number devices by it
        // and not by the service's answer.
        m_devices.push_back(device);
        // Without the test for an empty id, a device with an empty hash would pass for this
        // machine.
        if (!machineId.empty() && device.device_hash.IsSameAs(machineId, false)) {
            // The account lists this machine already: it signs in as itself.
            m_kind = kDeviceKindRegistered;
        }
    }
    if (m_kind == kDeviceKindRegistered) {
        return SendLogin(send);
    }
    // A server edition with no devices skips this and is activated directly. With devices and the
    // replace page it gets ChooseDevice. Any other edition with no devices gets ChooseKind.
    if (HasMachineList() || m_kind == kDeviceKindChoose) {
        m_phase = Phase::Choosing;
        m_chose = true;
        return {HasMachineList() ? Step::ChooseDevice : Step::ChooseKind};
    }
    return SendActivate(m_kind == kDeviceKindServer, send);
}

// Needs no activation: the login carries the old device's hash and takes over its place.
KeylessFlow::Outcome KeylessFlow::Replace(std::size_t device, const Send& send) {
    if (m_phase != Phase::Choosing || device >= m_devices.size()) {
        return {Step::Ignored};
    }
    m_replaced = device;
    return SendLogin(send);
}

KeylessFlow::Outcome KeylessFlow::AddNew(const Send& send) {
    if (m_phase != Phase::Choosing) {
        return {Step::Ignored};
    }
    // Drops a device picked before a failed attempt; otherwise SendLogin would still replace it
    // after the activation.
    m_replaced.reset();
    if (m_kind == kDeviceKindChoose) {
        // The phase stays Choosing, which is what Register requires when the answer to this
        // question comes.
        return {Step::ChooseKind};
    }
    return SendActivate(m_kind == kDeviceKindServer, send);
}

KeylessFlow::Outcome KeylessFlow::Register(bool server, const Send& send) {
    if (m_phase != Phase::Choosing) {
        return {Step::Ignored};
    }
    m_replaced.reset();
    return SendActivate(server, send);
}

KeylessFlow::Outcome KeylessFlow::SendActivate(bool server, const Send& send) {
    // The account lists the device under this kind.
    if (!send(pipe::ActivateDevicePipeMessage(server ? pipe::kDeviceKindServer
                                                     : pipe::kDeviceKindDesktop))) {
        return Fail(kServiceUnreachable);
    }
    m_phase = Phase::Activating;
    return {Step::Waiting};
}

// The login waits for the activation to succeed, so a new device is known to the account before it
// signs in.
KeylessFlow::Outcome KeylessFlow::OnActivated(std::uint32_t result, const Send& send) {
    if (m_phase != Phase::Activating) {
        return {Step::Ignored};
    }
    if (result != 0) {
        return Fail(result);
    }
    return SendLogin(send);
}

// Reached from OnResources, Replace and OnActivated. Whether a machine is replaced depends on
// m_replaced alone, so each route must have set or reset it beforehand.
KeylessFlow::Outcome KeylessFlow::SendLogin(const Send& send) {
    const Device* replaced = Replaced();
    const pipe::LoginPipeMessage login(m_user, std::string(m_password.utf8_str()), true,
                                       replaced ? replaced->device_hash : wxString());
    if (!send(login)) {
        return Fail(kServiceUnreachable);
    }
    m_phase = Phase::Login;
    return {Step::Waiting};
}

KeylessFlow::Outcome KeylessFlow::OnLogin(std::uint32_t code) {
    return AnswerLogin<KeylessFlow>(m_phase, code, [&] { return Fail(code); });
}

KeylessFlow::Outcome KeylessFlow::OnConnection(bool connected) {
    if (connected || !Waiting()) {
        return {Step::Ignored};
    }
    return Fail(kServiceUnreachable);
}

void KeylessFlow::Cancel() {
    m_phase = Phase::Cancelled;
}

// ---- NetworkCredFlow ----

NetworkCredFlow::Outcome NetworkCredFlow::Start(const wxString& subdomain, std::uint32_t sessionId,
                                                const Send& send) {
    if (Waiting()) {
        return {Step::Ignored};
    }
    wxString trimmed = subdomain;
    trimmed.Trim(true).Trim(false);
    if (trimmed.empty()) {
        return {Step::Failed, kEmptySubdomain};
    }
    m_subdomain = trimmed;
    m_session = sessionId;
    // A cancel left over from the last attempt would make OnLogin swallow this one's failure.
    m_cancelled = false;
    return Validate(false, send);
}

// Runs once without the web page and, if the service asks for it, again after the browser sign-in.
// Both rounds use the subdomain and session stored by Start.
NetworkCredFlow::Outcome NetworkCredFlow::Validate(bool webAuth, const Send& send) {
    if (!send(pipe::ValidateNetworkCredPipeMessage(m_subdomain, m_session,
                                                   m_purpose == Purpose::Renewal, webAuth,
                                                   m_purpose == Purpose::Activation))) {
        return Fail(kServiceUnreachable);
    }
    m_phase = Phase::Validating;
    return {Step::Waiting};
}

NetworkCredFlow::Outcome NetworkCredFlow::Fail(std::uint32_t code) {
    m_phase = Phase::Editing;
    m_cancelled = false;
    return {Step::Failed, code};
}

// The order of the checks matters: success counts even after a cancel, then a cancelled attempt
// ends silently, and only then are the request for a web page and real failures looked at.
NetworkCredFlow::Outcome NetworkCredFlow::OnLogin(std::uint32_t code, const Send& send) {
    if (m_phase != Phase::Validating || code == kSignInPending || code == kSignInPendingToo) {
        return {Step::Ignored};
    }
    const bool cancelled = m_cancelled;
    if (code == 0) {
        m_phase = Phase::SignedIn;
        m_cancelled = false;
        return {Step::SignedIn};
    }
    if (cancelled) {
        m_phase = Phase::Editing;
        m_cancelled = false;
        return {Step::Ignored};  // the page stopped waiting: only a success still counts
    }
    if (code == kSignOnThroughWebPage) {
        // A flow that cannot show a web page reports its own code here, as asking again would
        // bring the same request.
        if (!m_webPage) {
            return Fail(kSignOnRefused);
        }
        if (!send(pipe::PipeMessage(pipe::PipeMessageId::QM_BEGIN_WEB_SIGN_IN))) {
            return Fail(kServiceUnreachable);
        }
        // From here the route is Address, then Browser, then Validating again: OnWebSignInAddress
        // supplies the page and OnAuthCode starts the second check.
        m_phase = Phase::Address;
        return {Step::Waiting};
    }
    return Fail(code);
}

NetworkCredFlow::Outcome NetworkCredFlow::OnWebSignInAddress(const wxString& address) {
    if (m_phase != Phase::Address || m_cancelled) {
        return {Step::Ignored};
    }
    if (address.empty()) {
        return Fail(kSignOnThroughWebPage);  // the service has no page to offer
    }
    m_address = address;
    m_phase = Phase::Browser;
    return {Step::OpenWebPage};
}

// The address has served its purpose once the code arrives. The second answer comes through
// OnLogin as well, so a renewed request for the web page simply starts another round.
NetworkCredFlow::Outcome NetworkCredFlow::OnAuthCode(const Send& send) {
    if (m_phase != Phase::Browser || m_cancelled) {
        return {Step::Ignored};
    }
    m_address.clear();
    return Validate(true, send);
}

NetworkCredFlow::Outcome NetworkCredFlow::OnConnection(bool connected) {
    if (connected || !Waiting()) {
        return {Step::Ignored};
    }
    return Fail(kServiceUnreachable);
}

void NetworkCredFlow::Cancel() {
    if (!Waiting()) {
        return;
    }
    m_address.clear();
    // For SetUp the phase is kept, so a check under way can still report a late success. For other
    // purposes the return to Editing makes OnLogin ignore every answer, success included.
    if (m_purpose == Purpose::SetUp) {
        m_cancelled = true;
    } else {
        m_phase = Phase::Editing;
    }
}

// Topic parts are appended to the site as they are, with no separator added. Without a site there
// is no help address at all, whatever the topic.
wxString WizardHelpAddress(int topic) {
    const wxString site = Branding::GetText(21140);
    if (site.empty()) {
        return {};
    }
    switch (topic) {
        case kHelpReplacing:
            return site + Branding::GetText(21141);
        case kHelpEncryption:
            return site + Branding::GetText(21142);
        case kHelpPersonalKey:
            return site + Branding::GetText(21203);
        default:
            return site;
    }
}

wxString SignInErrorText(std::uint32_t code) {
    switch (code) {
        case kServiceUnreachable:
            return "The backup service cannot be reached. Make sure it is running, then try "
                   "again.";
        case SignInFlow::kEmptyUser:
            return "Enter the e-mail address of your account.";
        case SignInFlow::kEmptyPassword:
            return "Enter the password of your account.";
        case NetworkCredFlow::kEmptySubdomain:
            return "Enter your organisation's sign-on name.";
        case 3:
        case 4: {
            const wxString text = Branding::GetText(1243);
            return text.empty() ? wxString("The e-mail address or the password is not right.")
                                : text;
        }
        // Falls back to the bare number when no message is known. The code is printed as signed,
        // so 0xFFFFFFFF appears as -1.
        default: {
            const wxString message = GetErrorMessage(static_cast<BrellocErrorCode>(code));
            return message.empty()
                       ? wxString::Format("The sign-in failed (error %d).", static_cast<int>(code))
                       : message;
        }
    }
}

namespace {

// All bits set means unlimited, so this value must be tested for before any sum is trusted.
constexpr std::uint64_t kNoQuotaLimit = ~std::uint64_t{0};

// quota - used - bytes, wide enough for any byte counts.
__int128 QuotaLeft(std::uint64_t quota, std::uint64_t used, std::int64_t bytes) {
    // The casts have to come before the subtraction: with quota 10 and used 15, unsigned
    // arithmetic would wrap to a huge positive number, not give -5. Negative byte counts are taken
    // as 0.
    return static_cast<__int128>(quota) - static_cast<__int128>(used) -
           std::max<std::int64_t>(bytes, 0);
}

}  // namespace

// Filling the quota exactly is allowed. With quota 100 and used 60, 40 selected bytes leave 0 and
// fit, while 41 leave -1 and do not.
bool SelectionPassesQuota(std::uint64_t quota, std::uint64_t used, std::int64_t selectedBytes) {
    return quota != kNoQuotaLimit && QuotaLeft(quota, used, selectedBytes) < 0;
}

SetsVerdict LeaveSetsPage(std::uint64_t quota, std::uint64_t used, std::int64_t files,
                          std::int64_t bytes, bool forward) {
    SetsVerdict verdict;
    verdict.nothingSelected = files <= 0;
    // Going back is never held up by the quota. With no files selected the bytes count as 0, yet
    // an account already past its quota is still over: quota 50 and used 60 leave -10.
    verdict.overQuota = forward && SelectionPassesQuota(quota, used, files <= 0 ? 0 : bytes);
    return verdict;
}

// Lists the selected sets that may be unchecked, in their given order. Locked ones are left out
// because the user cannot change them. It does not check whether the quota is passed; that is the
// caller's part.
std::vector<wxString> SetsToUncheckFirst(const std::vector<SetState>& sets, std::uint64_t quota) {
    std::vector<wxString> guids;
    if (quota == kNoQuotaLimit) {
        return guids;
    }
    for (const SetState& set : sets) {
        if (set.selected && !set.locked) {
            guids.push_back(set.guid);
        }
    }
    return guids;
}

wxString SetsTotalText(std::uint64_t quota, std::uint64_t used, std::int64_t bytes, bool& over) {
    const __int128 left = QuotaLeft(quota, used, bytes);
    over = quota != kNoQuotaLimit && left < 0;
    if (over) {
        // The excess can be larger than a signed 64-bit number holds, so it is capped before the
        // cast. In the plain case, quota 100, used 90 and 30 bytes leave -20, shown as 20 over.
        const auto beyond = static_cast<std::int64_t>(
            std::min<__int128>(-left, std::numeric_limits<std::int64_t>::max()));
        return wxString::Format("%s more than your storage", gui::FormatByteSize(beyond));
    }
    return gui::FormatByteSize(std::max<std::int64_t>(bytes, 0));
}

// Gives the four largest selected sets, by number of files, a line each and sums up the rest. For
// selected sets of 90, 50, 40, 30, 20 and 10 files there are four lines and otherFiles is 30. The
// list is taken by value because it is sorted and moved from; the stable sort keeps equal sets in
// their given order.
SetSummary SummarizeSets(std::vector<SummarySet> sets) {
    std::stable_sort(sets.begin(), sets.end(),
                     [](const SummarySet& a, const SummarySet& b) { return a.files > b.files; });
    SetSummary summary;
    for (SummarySet& set : sets) {
        if (!set.selected) {
            continue;
        }
        if (summary.lines.size() < 4) {
            summary.lines.push_back(std::move(set));
        } else if (!set.excluded) {
            summary.otherFiles += set.files;
            summary.otherBytes += set.bytes;
        }
    }
    return summary;
}

std::uint32_t SetIconImage(const wxString& guid) {
    return SetIconId(guid);
}

// Rates are in bits per second, sizes in bytes. A line of 8,000,000 gives 6,000,000 usable, so
// 4,500,000,000 bytes take 6000 seconds. The first matching block returns at once, and longBackup
// is then not worked out.
FirstBackupEstimate EstimateFirstBackup(const EstimateInputs& in) {
    std::int64_t rate = in.bandwidth;
    // -1 means no cap. A cap can only lower the rate, never raise it above the measured bandwidth.
    if (in.speedCap != -1 && in.speedCap < rate) {
        rate = in.speedCap;
    }
    // Three quarters of the line: the rest goes to the protocol and to others.
    std::int64_t effective = rate * 75 / 100;
    // Covers a missing or tiny bandwidth and keeps the division below from dividing by zero.
    if (effective <= 0) {
        effective = 256000;
    }
    FirstBackupEstimate out;
    out.seconds = std::max<std::int64_t>(in.bytes, 0) * 8 / effective;
    if (!in.dataSeedMode) {
        const std::int64_t seedBytes = std::int64_t{in.seedGigabytes} << 30;
        // Seeding is proposed only if the threshold is at least 10, the selection reaches it and
        // the upload would take seedDays or longer. A threshold of 100 means 107,374,182,400
        // bytes, as the shift counts in powers of two.
        if (in.seedGigabytes >= 10 && in.bytes >= seedBytes &&
            out.seconds >= std::int64_t{in.seedDays} * 86400) {
            out.block = EstimateBlock::Seeding;
            return out;
        }
        // A negative setting means the default of 128, so anything below 128,000 bits per second
        // is slow. The full rate is compared, not the three quarters used for the time.
        const std::int64_t slow = in.slowKilobits >= 0 ? in.slowKilobits : 128;
        if (rate < slow * 1000) {
            out.block = EstimateBlock::SlowConnection;
            return out;
        }
    }
    // Negative falls back to 10 days, or 864,000 seconds; a backup of exactly that length is not
    // yet long.
    const std::int64_t days = in.longDays >= 0 ? in.longDays : 10;
    out.longBackup = out.seconds > days * 86400;
    return out;
}

// Sets the user made no choice for keep their state, and a locked set ignores a choice even if one
// is present.
void ApplySetChoices(std::vector<BackupSet>& sets, const SetChoices& choices) {
    for (BackupSet& set : sets) {
        const auto chosen = choices.find(set.guid);
        if (chosen != choices.end() && !set.lockSelection) {
            set.selected = chosen->second;
        }
    }
}

// Each step starts only after the one before has reported success, and marking as configured comes
// last, so a failure on the way leaves the setup unmarked. Steps already done are not rolled back.
// done is called once, provided each step calls back exactly once.
void ApplySetup(ApplySteps steps, std::function<void(ApplyFailure)> done) {
    // The steps may answer after this function has returned, so the callbacks share ownership to
    // keep the later ones alive.
    auto shared = std::make_shared<ApplySteps>(std::move(steps));
    shared->sendEncryption([shared, done = std::move(done)](bool taken) {
        if (!taken) {
            done(ApplyFailure::Encryption);
            return;
        }
        shared->saveStore([shared, done](bool saved) {
            if (!saved) {
                done(ApplyFailure::Store);
                return;
            }
            shared->recordSeeds([shared, done](bool recorded) {
                if (!recorded) {
                    done(ApplyFailure::Seeds);
                    return;
                }
                shared->markConfigured([done](bool marked) {
                    done(marked ? ApplyFailure::None : ApplyFailure::Settings);
                });
            });
        });
    });
}

}  // namespace brelloc::conf
