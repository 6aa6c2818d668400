// The set-up wizard's decisions, apart from its windows: which page follows which, how the
// account's key-source policy and a sign-in's result settle the encryption choice, the sign-in
// as a sequence of requests to the service, and the order of the final apply.
//
// Nothing here touches a window, the pipe or the disk: requests go out through the `Send`
// callable a caller gives (the program's pipe client), and the results are values the pages
// turn into what they show. GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <wx/string.h>

#include "service/db/config_database.h"
#include "service/pipe/credential_messages.h"
#include "service/pipe/login_messages.h"
#include "service/pipe/machine_messages.h"
#include "service/selection/backup_set.h"

namespace brelloc::conf {

// ---- page order ----

enum class WizardPage {
    None,
    SignIn,          // personal sign-in
    KeylessSignIn,   // sign-in without a key of the user's own
    KeylessReplace,  // keyless: which earlier machine this one replaces
    DeviceKind,      // keyless: desktop or server
    NetworkCred,     // sign-in with network credentials
    ExistingKey,     // the account already has a personal key
    Encryption,      // the key choice
    Seeding,         // first backup to a shipped disk
    Replace,         // which earlier machine this one replaces
    Restore,         // the last page after a replacement
    Sets,            // the backup sets when the selection passes the quota
    Summary,
    Final,
};

struct PageConditions {
    std::set<WizardPage> built;  // pages that exist; any other is no page
    bool existingKey = false;    // the account's existing-key hash is known
    bool showEncryption = false;
    bool seedingOffered = false;
    bool replaced = false;  // a machine of the account was replaced
    bool useSets = false;
    bool newKey = false;  // the existing-key page's "new key" option is chosen
    bool machineList = false;
    bool chooseKind = false;  // the device kind is "let the user choose"
    int activationType = 0;   // 0 personal, 1 network credentials, 4 keyless
    bool directoryAuth = false;
};

// The brand's text that titles `page` in the wizard's header.
std::uint32_t PageTitleText(WizardPage page);

WizardPage NextPage(WizardPage page, const PageConditions& c);
WizardPage PrevPage(WizardPage page, const PageConditions& c);
// The page the wizard opens on; None: the wizard does not run. `networkCredReady`: the
// subdomain and the authentication host are both known.
WizardPage OpeningPage(const PageConditions& c, bool networkCredReady);

// ---- key sources and the encryption choice ----

// Key sources: the KeySource bits of config_database.h.

inline constexpr std::uint32_t kEncryptionDefault = 0;
inline constexpr std::uint32_t kEncryptionPersonal = 17;
inline constexpr std::uint32_t kEncryptionNotChosen = 0x40000000;

// Result codes of the sign-in beside the service's own.
inline constexpr std::uint32_t kServiceUnreachable = 0xFF000003;
inline constexpr std::uint32_t kSignInPending = 0xFF000002;
inline constexpr std::uint32_t kSignInPendingToo = static_cast<std::uint32_t>(-47);
inline constexpr std::uint32_t kMachinesSkipped = 0xFFFFFF03;
inline constexpr std::uint32_t kNoKeySource = static_cast<std::uint32_t>(-5);
inline constexpr std::uint32_t kNoAccountKey = static_cast<std::uint32_t>(-19);
inline constexpr std::uint32_t kNoRandomKey = static_cast<std::uint32_t>(-23);

// The account's policy, from the configuration database's four parameters.
struct KeyPolicy {
    unsigned allowed = 0;
    unsigned promptSave = 0;  // sources whose key the user is offered to save to a file
    unsigned escrow = 0;      // sources whose key is escrowed with the account
    std::vector<std::pair<unsigned, unsigned>> rules;  // (present, forbidden)
};

// The policy's texts as stored (empty: the parameter is missing).
KeyPolicy ParseKeyPolicy(const wxString& allowed, const wxString& promptSave,
                         const wxString& escrow, const wxString& rules);

struct EncryptionChoice {
    std::uint32_t type = kEncryptionNotChosen;
    unsigned source = 0;
    std::string key;
};

// What the wizard settles from a sign-in's result.
struct KeyPolicyOutcome {
    std::uint32_t result = 0;  // the sign-in's code, or the policy's own failure
    unsigned mask = 0;         // the sources left to choose from
    bool showEncryptionPage = false;
    bool seeding = false;
    EncryptionChoice choice;
    wxString existingKeyHash;  // non-empty: the existing-key page is shown
    std::string urlKey;
    std::string randomKey;
};

// Makes 32 random bytes into `key`; 0 or the failure's code.
using RandomKeyMaker = std::function<std::uint32_t(std::string& key)>;

KeyPolicyOutcome ApplyKeyPolicy(const KeyPolicy& policy, const pipe::LoginResultPipeMessage& login,
                                const wxString& machineId, const RandomKeyMaker& makeRandom);

// The choice the key panel starts with for `mask` when it needs nothing typed; false when the
// user must choose (a personal key to type or load).
bool DefaultChoice(unsigned mask, const KeyPolicyOutcome& outcome, const wxString& machineId,
                   const pipe::LoginResultPipeMessage::EscrowedKeys& escrowed,
                   EncryptionChoice& choice);

// A personal key typed twice: the derived key, or the reason it is refused.
enum class TypedKeyError { None, Empty, Mismatch };
TypedKeyError KeyFromText(const wxString& text, const wxString& confirmation, std::string& key);

// The encryption choice across the pages: a new choice raises "key changed", which makes the
// next confirmation ask again and offer the key file again.
class KeyChoice {
public:
    // URL and RANDOM take the keys the sign-in delivered or made.
    void Set(unsigned source, std::string key, std::uint32_t type, const std::string& urlKey,
             const std::string& randomKey);
    const EncryptionChoice& Current() const { return m_choice; }
    // Replaces the choice without a confirmation (the policy's own decision).
    void Reset(const EncryptionChoice& choice);

    // What leaving the key page forwards asks of the user, in this order.
    bool NeedsConfirmation() const;
    bool NeedsKeyFileOffer(unsigned promptSave) const;
    // The user confirmed (or the source needs no confirmation).
    void Confirmed() { m_changed = false; }
    // The user was asked about the key file and said yes (a no asks again next time).
    void KeyFileOffered() { m_fileOffered = true; }

private:
    EncryptionChoice m_choice;
    bool m_changed = true;
    bool m_fileOffered = false;
};

// The raw bytes of the account's existing-key hash (hex text); empty when it is no hex.
std::string KeyHashBytes(const wxString& hex);

// The account's existing personal key, typed or loaded again on this machine: accepted only
// when its SHA-1 digest is the hash the account keeps (hex text, either case).
enum class ExistingKeyError { None, EmptyText, EmptyPath, Unreadable, Mismatch };
ExistingKeyError CheckExistingKey(const std::string& key, const wxString& hashHex);
wxString ExistingKeyErrorText(ExistingKeyError error);

// The bytes of a personal-key file: the magic "PELKKEY3" and the key.
std::string KeyFileBytes(const std::string& key);

// The description of a chosen source for the summary.
wxString KeySourceText(unsigned source);

// ---- the sign-in as requests ----

class SignInFlow {
public:
    using Send = std::function<bool(const pipe::PipeMessageBase&)>;
    using Machines = pipe::GetMachinesResultPipeMessage::Machines;

    enum class Step {
        Waiting,    // a request is out; the page waits
        SignedIn,   // the service accepted the sign-in
        ToReplace,  // the account's machines call for the replace page, which signs in
        Failed,     // code() says why; the page is editable again
        Ignored,    // nothing to do (an answer nobody waits for, a second press)
    };
    struct Outcome {
        Step step;
        std::uint32_t code = 0;
    };

    // The user pressed Next: asks for the account's machines. The user name is stored trimmed
    // and lower-cased; an empty name or password fails before anything is sent.
    Outcome Start(const wxString& user, const wxString& password, const Send& send);
    // Signs in in place of `machineId` (the replace page).
    Outcome Replace(const wxString& machineId, const Send& send);
    Outcome OnMachines(const pipe::GetMachinesResultPipeMessage& answer,
                       const std::function<bool(const Machines&)>& needsReplace, const Send& send);
    Outcome OnLogin(std::uint32_t code);
    Outcome OnConnection(bool connected);
    // Answers that come after it are dropped.
    void Cancel();

    bool Waiting() const { return m_phase == Phase::Machines || m_phase == Phase::Login; }
    bool SignedIn() const { return m_phase == Phase::SignedIn; }
    const wxString& User() const { return m_user; }
    const wxString& Password() const { return m_password; }
    const Machines& AccountMachines() const { return m_machines; }

    // Codes Start gives for input it refuses.
    static constexpr std::uint32_t kEmptyUser = 0xFFFF0001;
    static constexpr std::uint32_t kEmptyPassword = 0xFFFF0002;

private:
    enum class Phase { Editing, Machines, Login, SignedIn, Cancelled };
    Outcome SendLogin(const wxString& previousMachine, const Send& send);
    Outcome Fail(std::uint32_t code);

    Phase m_phase = Phase::Editing;
    wxString m_user;
    wxString m_password;
    Machines m_machines;
};

// ---- keyless sign-in: an access token, the account's devices, this machine registered ----

// How this machine joins the account: registered as a server, the user chooses, or the account
// lists it already.
inline constexpr int kDeviceKindServer = 1;
inline constexpr int kDeviceKindChoose = 3;
inline constexpr int kDeviceKindRegistered = 6;

class KeylessFlow {
public:
    using Send = std::function<bool(const pipe::PipeMessageBase&)>;
    using Device = pipe::UserResourcesResultPipeMessage::Device;

    enum class Step {
        Waiting,        // a request is out; the page waits
        SignedIn,       // registered and signed in
        ChooseDevice,   // the account has backup devices: new one, or which this one replaces
        ChooseKind,     // the user says whether this machine is a desktop or a server
        ChoosePartner,  // the account belongs to several partners: Partners() to choose from
        Failed,         // code() says why; the page is editable again
        Ignored,        // nothing to do (an answer nobody waits for, a second press)
    };
    struct Outcome {
        Step step;
        std::uint32_t code = 0;
    };

    // Next on the sign-in page: asks for an access token. The name is sent trimmed and
    // lower-cased; an empty name or password fails before anything is sent.
    Outcome Start(const wxString& user, const wxString& password, const Send& send);
    Outcome OnToken(std::uint32_t result, const pipe::PartnerMap& partners, const Send& send);
    // The partner chosen; an empty id: the choice was cancelled and the page is editable again.
    Outcome ChoosePartner(const wxString& partnerId, const Send& send);
    // `serverEdition`: this machine registers as a server without asking; `replacePage`: the
    // wizard can ask which device this one replaces.
    Outcome OnResources(const pipe::UserResourcesResultPipeMessage& answer,
                        const wxString& machineId, bool serverEdition, bool replacePage,
                        const Send& send);
    // The replace page: this machine takes the place of BackupDevices()[device].
    Outcome Replace(std::size_t device, const Send& send);
    // This machine as a new device: registered at once, or first the kind asked (ChooseKind).
    Outcome AddNew(const Send& send);
    // The kind page: registers this machine as a new device of the kind chosen there.
    Outcome Register(bool server, const Send& send);
    Outcome OnActivated(std::uint32_t result, const Send& send);
    Outcome OnLogin(std::uint32_t code);
    Outcome OnConnection(bool connected);
    // Answers that come after it are dropped.
    void Cancel();

    bool Waiting() const;
    bool SignedIn() const { return m_phase == Phase::SignedIn; }
    const wxString& User() const { return m_user; }
    int DeviceKind() const { return m_kind; }
    const std::vector<Device>& BackupDevices() const { return m_devices; }
    const pipe::PartnerMap& Partners() const { return m_partners; }
    // The account has backup devices this machine may replace.
    bool HasMachineList() const;
    // The device this machine replaced; null for a new device.
    const Device* Replaced() const;

    static constexpr std::uint32_t kEmptyUser = 0xFFFF0001;
    static constexpr std::uint32_t kEmptyPassword = 0xFFFF0002;

private:
    enum class Phase {
        Editing,
        Token,
        Partner,
        Resources,
        Choosing,
        Activating,
        Login,
        SignedIn,
        Cancelled
    };
    Outcome Fail(std::uint32_t code);
    Outcome SendToken(const Send& send);
    Outcome SendLogin(const Send& send);
    Outcome SendActivate(bool server, const Send& send);

    Phase m_phase = Phase::Editing;
    wxString m_user;
    wxString m_password;
    wxString m_partnerId;
    pipe::PartnerMap m_partners;
    std::vector<Device> m_devices;  // the backup devices, in the account's order
    bool m_replacePage = false;
    bool m_chose = false;  // the account's devices called for a choice on a page of its own
    int m_kind = 0;
    std::optional<std::size_t> m_replaced;
};

// ---- sign-in with the organisation's network credentials ----

// The service signs this machine in for the organisation's sign-on name (the subdomain) with
// the credentials of the user's session; an organisation that signs in through its web page
// answers kSignOnThroughWebPage: the flow asks the service for the page's address (the service
// keeps what proves the answer belongs to this sign-in), the page opens it, and once the
// browser handed the code to the service the flow asks again, with the code.
//
// The same sign-in serves three windows, told apart by its purpose: the wizard's page sets the
// machine up (after Cancel a late success still moves the wizard on), the start-up's dialog
// renews an expired sign-in (a token only), and the activation dialog has the service set the
// machine up by itself. The dialogs drop every answer once the user gave up waiting.
class NetworkCredFlow {
public:
    using Send = std::function<bool(const pipe::PipeMessageBase&)>;

    enum class Purpose { SetUp, Renewal, Activation };

    enum class Step {
        Waiting,      // a request is out, or the browser sign-in runs
        OpenWebPage,  // the address came: the page opens it and goes on waiting
        SignedIn,
        Failed,   // code says why; the page is editable again
        Ignored,  // an interim answer, one nobody waits for, a second press
    };
    struct Outcome {
        Step step;
        std::uint32_t code = 0;
    };

    static constexpr std::uint32_t kSignOnThroughWebPage = 0xFFFFFFB4;  // -76
    // What a web sign-in the window does not offer counts as: the organisation refused.
    static constexpr std::uint32_t kSignOnRefused = 0xFFFFFFB2;  // -78
    static constexpr std::uint32_t kEmptySubdomain = 0xFFFF0003;

    // `webPage`: an organisation that signs in through its web page is offered it (else its
    // answer fails as kSignOnRefused).
    explicit NetworkCredFlow(Purpose purpose = Purpose::SetUp, bool webPage = true)
        : m_purpose(purpose), m_webPage(webPage) {}

    // Next: the subdomain trimmed; an empty one fails before anything is sent.
    Outcome Start(const wxString& subdomain, std::uint32_t sessionId, const Send& send);
    Outcome OnLogin(std::uint32_t code, const Send& send);
    // The service's answer to the request for the web sign-in's address.
    Outcome OnWebSignInAddress(const wxString& address);
    // The browser handed the code to the service: the sign-in is asked for again with it.
    Outcome OnAuthCode(const Send& send);
    Outcome OnConnection(bool connected);
    // The user gave up waiting: editable again; the service is not told. Setting up, a later
    // success still counts; otherwise every later answer is dropped.
    void Cancel();

    bool Waiting() const {
        return m_phase != Phase::Editing && m_phase != Phase::SignedIn && !m_cancelled;
    }
    // A sign-in was asked for and not answered (also after Cancel: a late success counts).
    bool Asked() const { return m_phase == Phase::Validating; }
    bool SignedIn() const { return m_phase == Phase::SignedIn; }
    const wxString& Subdomain() const { return m_subdomain; }
    const wxString& Address() const { return m_address; }

private:
    enum class Phase { Editing, Validating, Address, Browser, SignedIn };
    Outcome Validate(bool webAuth, const Send& send);
    Outcome Fail(std::uint32_t code);

    Purpose m_purpose;
    bool m_webPage;
    Phase m_phase = Phase::Editing;
    bool m_cancelled = false;  // the page stopped waiting; a late success still counts
    wxString m_subdomain;
    std::uint32_t m_session = 0;
    wxString m_address;
};

// What a failed sign-in (a code of SignInFlow or the service) tells the user.
wxString SignInErrorText(std::uint32_t code);

// ---- the backup sets against the quota ----

// The login's quota (all bits set: unlimited) against what is used and what the selection
// adds: true when the selection does not fit, so that the sets page replaces the summary.
bool SelectionPassesQuota(std::uint64_t quota, std::uint64_t used, std::int64_t selectedBytes);

// What leaving the sets page tells the final page.
struct SetsVerdict {
    bool overQuota = false;  // forward only: the chosen sets still do not fit
    bool nothingSelected = false;
};
SetsVerdict LeaveSetsPage(std::uint64_t quota, std::uint64_t used, std::int64_t files,
                          std::int64_t bytes, bool forward);

// The sets the page unchecks when it is first shown with a quota: every selected set the
// user may change, so that the user chooses what fits. (guid, selected, locked) per set.
struct SetState {
    wxString guid;
    bool selected = false;
    bool locked = false;
};
std::vector<wxString> SetsToUncheckFirst(const std::vector<SetState>& sets, std::uint64_t quota);

// What the user chose on the sets page, by set guid (true: selected). Kept in the wizard and
// written into the configuration store only when the set-up is applied.
using SetChoices = std::map<wxString, bool>;
// Writes `choices` into `sets`; a set they do not name, and a set whose selection is locked,
// keeps its state.
void ApplySetChoices(std::vector<BackupSet>& sets, const SetChoices& choices);

// The total line of the sets page: the chosen size, or how far it passes the quota.
wxString SetsTotalText(std::uint64_t quota, std::uint64_t used, std::int64_t bytes, bool& over);

// ---- the summary ----

// A backup set as the summary counts it: the files and bytes its rules match.
struct SummarySet {
    wxString guid;
    wxString name;
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    bool selected = false;
    bool excluded = false;
};

struct SetSummary {
    // The first four selected sets by file count, most first (an excluded one among them too).
    std::vector<SummarySet> lines;
    // What the later selected sets add, excluded ones left out.
    std::int64_t otherFiles = 0;
    std::int64_t otherBytes = 0;
};
SetSummary SummarizeSets(std::vector<SummarySet> sets);

// The brand's image for a set on the summary (by its guid, lower case without braces).
std::uint32_t SetIconImage(const wxString& guid);

// ---- the final page's estimate ----

enum class EstimateBlock { Estimate, SlowConnection, Seeding };

struct EstimateInputs {
    std::int64_t bytes = 0;            // selected
    std::int64_t bandwidth = 1048576;  // measured, bits per second
    std::int64_t speedCap = 1048576;   // -1: none
    bool dataSeedMode = false;
    std::int32_t seedGigabytes = -1;  // brand: suggest seeding from this selection (-1 none)
    std::int32_t seedDays = -1;       // brand: ... and from this estimate
    std::int32_t slowKilobits = -1;   // brand: a slower connection is slow (-1: 128)
    std::int32_t longDays = -1;       // brand: a longer first backup is long (-1: 10)
};

struct FirstBackupEstimate {
    EstimateBlock block = EstimateBlock::Estimate;
    std::int64_t seconds = 0;
    bool longBackup = false;  // beyond the brand's days: the long-backup link shows
};
FirstBackupEstimate EstimateFirstBackup(const EstimateInputs& in);

// ---- help ----

// The help topics of the pages.
inline constexpr int kHelpReplacing = 110;
inline constexpr int kHelpEncryption = 130;
inline constexpr int kHelpPersonalKey = 131;

// The brand's help site followed by the topic's page; empty when the brand has no help site.
wxString WizardHelpAddress(int topic);

// ---- finishing ----

enum class ApplyFailure { None, Encryption, Store, Seeds, Settings };

// A step of the apply that answers later (on the worker, or once the service answered): it calls
// its argument once, with whether it succeeded.
using ApplyStep = std::function<void(std::function<void(bool)>)>;

struct ApplySteps {
    // Succeeds once the service answered that it took the key type (a message merely queued is
    // no success: the service may keep its old type).
    ApplyStep sendEncryption;
    ApplyStep saveStore;
    // The seeding disks chosen on the seeding page marked and stored as this machine's targets.
    ApplyStep recordSeeds;
    ApplyStep markConfigured;
};

// The final apply in its order, stopping at the first step that fails; `done` gets that step
// (None: all succeeded). The seeding disks are recorded only after the encryption choice reached
// the service and the configuration store was saved, and the machine is recorded as configured
// only after all of these.
void ApplySetup(ApplySteps steps, std::function<void(ApplyFailure)> done);

}  // namespace brelloc::conf
