/*
 * Activates this machine through the service over a pipe link, either with an e-mail address and
 * password or with the caller's network sign-in. ActivateCommand and KeylessActivateCommand turn
 * their arguments into one ActivationRequest and pass it to Activate, which logs in, settles which
 * key source may be used, sends the encryption settings and records the activation. The keyless
 * form first obtains a token and registers the device. UserAuthenticateCommand has its own loop,
 * which may hand over to a browser once before it tries again. In both paths the machine is marked
 * as configured last, so a failure before that leaves no mark.
 */
#include "service/clistore/activation_commands.h"

#include <wx/log.h>

#include <map>

#include "platform/console.h"
#include "platform/errors.h"
#include "platform/sessions.h"
#include "platform/userprocess.h"
#include "service/cli/service_link.h"
#include "service/clistore/restore_command.h"
#include "service/db/config_database.h"
#include "service/helpers/privileges.h"
#include "service/pipe/credential_messages.h"
#include "service/pipe/login_messages.h"
#include "service/pipe/machine_messages.h"
#include "service/results/errorcodes.h"
#include "service/secrets/userkeys.h"
#include "service/settings/rootsettings.h"
#include "service/settings/statesettings.h"
#include "veltan/string.h"

namespace brelloc::cli {

using pipe::PipeMessage;
using Id = pipe::PipeMessageId;

namespace {

// Returned by Activate when no permitted key source matches the request.
constexpr int kNoKeySource = -5;
constexpr std::uint32_t kChoosePartner = 0xFF000011;
constexpr int kNeedsBrowser = -76;
constexpr int kNotConfigured = -78;

// The number is stored as "activationtype", so existing values have to keep their meaning.
enum Mode { kModeCredentials = 0, kModeUser = 2, kModeAssistedUser = 3, kModeKeyless = 4 };

// At most one choice is expected; with several set, the order of tests in Activate decides, and
// with none set Activate picks a source itself.
struct KeyChoice {
    bool useDefault = false;
    std::string customText;  // an argument for ReadSecret
    std::string customFile;
    bool admin = false;
    bool random = false;
    bool escrowed = false;
};

struct ActivationRequest {
    std::string email;
    wxString password;
    Mode mode = kModeCredentials;
    wxString partnerId;
    KeyChoice key;
};

bool MarkConfigured(Mode mode) {
    return StateSettings::SetConfigured(true) &&
           StateSettings::Section()->SetInt("activationtype", static_cast<std::int32_t>(mode));
}

// Writes `request`, waits for the reply of class R; null after the no-response text.
template <class R>
std::unique_ptr<R> RoundTrip(CliServiceLink& link, const pipe::PipeMessageBase& request, CliIo& io,
                             std::chrono::milliseconds limit = kReplyLimit) {
    // Null covers both a request that could not be sent and a reply that did not come within the
    // limit; callers turn either into kTimeoutResult.
    std::unique_ptr<R> reply;
    if (link.SendAndDrain(request)) {
        reply = WaitForServiceReply<R>(link, limit);
    }
    if (!reply) {
        io.err << kNoResponse << "\n";
    }
    return reply;
}

// Gets a token, looks the machine up among the user's devices and activates it if it is not there.
// A result of 0 lets Activate go on to the login; another value becomes the command's result.
int Keyless(CliServiceLink& link, const ActivationRequest& request, const std::string& password,
            CliIo& io) {
    auto token = RoundTrip<pipe::RefreshAccessTokenResultPipeMessage>(
        link,
        pipe::RefreshAccessTokenPipeMessage(Text(request.email).Lower(), password,
                                            request.partnerId),
        io);
    if (!token) {
        return kTimeoutResult;
    }
    // The same user name exists under several partners, so the candidates are listed for a second
    // run with /partnerid.
    if (token->result == kChoosePartner) {
        io.err << "Username was found in more than one partner. Use the /partnerid parameter to "
                  "specify the partner ID.\n";
        for (const auto& [id, partner] : token->partners) {
            io.err << "\nPartner: " << partner.partner_name.utf8_string() << "\nID: " << id << "\n";
        }
        return static_cast<int>(token->result);
    }
    if (token->result != 0) {
        io.err << "Unable to refresh token. Error " << static_cast<int>(token->result) << "\n";
        return static_cast<int>(token->result);
    }
    auto resources = RoundTrip<pipe::UserResourcesResultPipeMessage>(
        link, PipeMessage(Id::QM_USER_RESOURCES), io);
    if (!resources) {
        return kTimeoutResult;
    }
    if (resources->returnCode != 0) {
        io.err << "Unable to get user resources. Error " << static_cast<int>(resources->returnCode)
               << "\n";
        return static_cast<int>(resources->returnCode);
    }
    const wxString machine = RootSettings::GetMachineId();
    for (const auto& device : resources->devices) {
        // The machine is already registered as a backup device, compared without regard to case,
        // so the activation request is skipped.
        if (device.kind == pipe::UserResourcesResultPipeMessage::kBackupDevice &&
            device.device_hash.IsSameAs(machine, false)) {
            StateSettings::SetPartnerId(GetBrandedSettingsDefaults().partnerId);
            return 0;
        }
    }
    auto activated = RoundTrip<pipe::ActivateDeviceResultPipeMessage>(
        link, pipe::ActivateDevicePipeMessage(), io);
    if (!activated) {
        return kTimeoutResult;
    }
    if (activated->result != 0) {
        io.err << "Unable to activate device. Error " << static_cast<int>(activated->result)
               << "\n";
        return static_cast<int>(activated->result);
    }
    return 0;
}

// `present` tells a missing parameter from an empty one. A missing one gives the mask 0, which for
// the allowed sources leaves nothing to choose from.
unsigned MaskOfParam(ConfigDatabase& config, const char* name, bool& present) {
    wxString value;
    bool forced = false;
    present = config.GetStringParam(name, value, forced);
    return present ? ParseEncryptionKeySources(value) : 0;
}

int Activate(const ActivationRequest& request, CliIo& io) {
    if (!platform::callerIsAdministrator()) {
        io.err << kAdministratorsOnly;
        return platform::ERROR_ACCESS_DENIED;
    }
    CliServiceLink link;
    const std::string password = request.password.utf8_string();
    // The keyless steps come before the login, not instead of it: both modes go through the same
    // login and key selection.
    if (request.mode == kModeKeyless) {
        if (int result = Keyless(link, request, password, io)) {
            return result;
        }
    }
    auto login = RoundTrip<pipe::LoginResultPipeMessage>(
        link, pipe::LoginPipeMessage(Text(request.email), password, true, wxString()), io,
        kLoginReplyLimit);
    if (!login) {
        return kTimeoutResult;
    }
    if (login->result != 0) {
        return static_cast<int>(login->result);
    }
    const wxString machine = RootSettings::GetMachineId();
    std::string escrowedKey;
    bool haveEscrowedKey = false;
    for (const auto& [id, entry] : login->escrowedKeys) {
        if (id.IsSameAs(machine, false)) {
            escrowedKey = entry.second;
            haveEscrowedKey = true;
        }
    }
    std::string previousHash;
    // A previous hash that is not valid hex counts as no previous hash and does not stop the
    // activation.
    try {
        previousHash = Veltan::dataFromHexstring(login->prevKeyHash.utf8_string());
    } catch (const std::invalid_argument&) {
        previousHash.clear();
    }

    ConfigDatabase config;
    bool present = false;
    const unsigned configured =
        MaskOfParam(config, "userinfo.allowed_encryption_key_sources", present);
    // A key that came from this machine's escrow is not marked for escrow again, whatever the
    // parameter says.
    const unsigned escrowable =
        MaskOfParam(config, "userinfo.escrow_encryption_key_sources", present) & ~kKeyEscrowSelf;
    std::vector<std::pair<unsigned, unsigned>> rules;
    wxString rulesText;
    bool forced = false;
    if (config.GetStringParam("userinfo.forbid_key_sources_if_others_present", rulesText, forced)) {
        rules = ParseKeySourceRules(rulesText);
    }
    const unsigned allowed =
        AllowedKeySources(configured, !login->urlKey.empty(), haveEscrowedKey, rules);

    // What the caller asked for, with the key it brings.
    const KeyChoice& choice = request.key;
    unsigned requested = 0;
    std::string customKey;
    wxString customText;
    if (choice.useDefault) {
        requested = kKeyDefault;
    } else if (!choice.customText.empty()) {
        if (!ReadSecret(choice.customText, "key text", io, customText) || customText.empty()) {
            return kBadArguments;
        }
        // These two outputs are required by the call but not used; the legacy keys are collected
        // further down, once the source is settled.
        std::string legacy, cut;
        DeriveKeyFromText(&customKey, customText, &legacy, &cut);
        requested = kKeyCustomText;
    } else if (!choice.customFile.empty()) {
        std::string legacy, cut;
        if (!LoadUserKeyFile(choice.customFile, &customKey, &legacy, &cut)) {
            return kBadArguments;
        }
        requested = kKeyCustomFile;
    } else if (choice.admin) {
        requested = kKeyUrl;
    } else if (choice.random) {
        requested = kKeyRandom;
    } else if (choice.escrowed) {
        requested = kKeyEscrowSelf;
    } else {
        // With no choice made, every allowed source is a candidate except the two that need a key
        // from the caller.
        requested = allowed & ~(kKeyCustomText | kKeyCustomFile);
    }
    // An explicit request for a source that is not allowed leaves 0 here and ends in kNoKeySource;
    // there is no fallback to another source.
    const unsigned candidates = allowed & requested;
    unsigned source = 0;
    std::string key;
    // The order of this list is the order of preference. It matters for the automatic choice,
    // where several bits can be set: with kKeyUrl, kKeyRandom and kKeyDefault allowed, kKeyUrl is
    // taken.
    for (unsigned bit :
         {kKeyEscrowSelf, kKeyUrl, kKeyRandom, kKeyCustomFile, kKeyCustomText, kKeyDefault}) {
        if (candidates & bit) {
            source = bit;
            break;
        }
    }
    switch (source) {
        case kKeyEscrowSelf:
            key = escrowedKey;
            break;
        case kKeyUrl:
            key = login->urlKey;
            break;
        case kKeyRandom: {
            wxMemoryBuffer bytes;
            const BrellocErrorCode made = GenerateRandomBytes(0, 32, bytes);
            if (made != EC_SUCCESS) {
                return static_cast<int>(made);
            }
            // Assigned with its length, since random bytes can include zeros that would cut short
            // a C string.
            key.assign(static_cast<const char*>(bytes.GetData()), bytes.GetDataLen());
            break;
        }
        case kKeyCustomFile:
        case kKeyCustomText:
            key = customKey;
            break;
        // The default source sends an empty key, together with the encryption type 0 below.
        case kKeyDefault:
            break;
        default:
            return kNoKeySource;
    }
    std::vector<std::string> legacyKeys;
    if (source == kKeyCustomText) {
        AddLegacyKeysFromText(legacyKeys, customText);
    } else if (source == kKeyCustomFile) {
        AddLegacyKeysFromFile(legacyKeys, choice.customFile);
    }
    const pipe::EncryptionPipeMessage encryption(source == kKeyDefault ? 0 : 17, key,
                                                 (escrowable & source) != 0, legacyKeys,
                                                 previousHash, login->prevEncryptionType);
    // No reply is awaited here: success means that the message was sent and drained.
    if (!link.SendAndDrain(encryption)) {
        io.err << kNoResponse << "\n";
        return kTimeoutResult;
    }
    if (!MarkConfigured(request.mode)) {
        io.err << "Failed to record the activation\n";
        return 1;
    }
    return 0;
}

void OpenInBrowser(const std::string& url, CliIo& io) {
    const uid_t uid = CommandUser();
    platform::UserIdentity user;
    if (!platform::lookupUser(uid, &user)) {
        io.err << "Open this address in your browser: " << url << "\n";
        return;
    }
    std::map<std::string, std::string> desktop;
    platform::DWORD session = 0;
    uid_t sessionUid = 0;
    // The session's desktop environment is used only if the session belongs to the same user;
    // otherwise it is cleared, so the browser is not started with another user's display settings.
    if (platform::processSessionId(0, &session) &&
        platform::sessionUser(session, &sessionUid, &desktop) && sessionUid != uid) {
        desktop.clear();
    }
    // Never as root: the browser runs as the desktop user, with that user's display.
    if (uid == 0 || !platform::startDetachedProcess({"xdg-open", url}, &user, desktop)) {
        io.err << "Open this address in your browser: " << url << "\n";
    }
}

}  // namespace

unsigned AllowedKeySources(unsigned allowed, bool haveUrlKey, bool haveEscrowedKey,
                           const std::vector<std::pair<unsigned, unsigned>>& rules) {
    if (!haveUrlKey) {
        allowed &= ~kKeyUrl;
    }
    if (!haveEscrowedKey) {
        allowed &= ~kKeyEscrowSelf;
    }
    // This source is removed whatever the configuration says, and Activate has no case for it.
    allowed &= ~kKeyEscrowOthers;
    // Rules are applied in order, each to the mask left by the one before. With allowed bits 7 and
    // the rules (1, 2) and (2, 4), the first leaves 5 and the second no longer applies; in the
    // reverse order the result would be 1.
    for (const auto& [present, forbidden] : rules) {
        if (allowed & present) {
            allowed &= ~forbidden;
        }
    }
    return allowed;
}

int ActivateCommand(const Args& args, CliIo& io) {
    if (args.size() < 4) {
        return kBadArguments;
    }
    ActivationRequest request;
    request.email = args[2];
    if (args.size() >= 5) {
        const std::string option = AsciiLower(args[4]);
        KeyChoice& key = request.key;
        if (option == "/defaultkey") {
            key.useDefault = true;
        } else if (option == "/customkeytext" || option == "/customkeyfile") {
            // An empty value is refused because Activate takes an empty text or file name to mean
            // that no such choice was made.
            if (args.size() < 6 || args[5].empty()) {
                return kBadArguments;
            }
            (option == "/customkeytext" ? key.customText : key.customFile) = args[5];
        } else if (option == "/adminkey") {
            key.admin = true;
        } else if (option == "/randomkey") {
            key.random = true;
        } else if (option == "/escrowedkey") {
            key.escrowed = true;
        }
    }
    if (!ReadSecret(args[3], "password", io, request.password)) {
        return 1;
    }
    return Activate(request, io);
}

int KeylessActivateCommand(const Args& args, CliIo& io) {
    struct Switch {
        const char* name;
        bool required;
        bool takesValue;
    };
    // The table drives both the lookup of words and the check for required switches; a new switch
    // also has to be copied into the request below.
    static const Switch kSwitches[] = {
        {"/email", true, true},          {"/pass", true, true},
        {"/defaultkey", false, false},   {"/customkeytext", false, true},
        {"/customkeyfile", false, true}, {"/adminkey", false, false},
        {"/randomkey", false, false},    {"/escrowedkey", false, false},
        {"/partnerid", false, true},
    };
    auto find = [](const std::string& word) -> const Switch* {
        for (const Switch& s : kSwitches) {
            if (word == s.name) {
                return &s;
            }
        }
        return nullptr;
    };
    std::map<std::string, std::string> given;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const Switch* s = find(args[i]);
        if (s == nullptr) {
            io.err << "Unexpected parameter " << args[i] << "\n";
            return kBadArguments;
        }
        std::string value;
        if (s->takesValue) {
            // A word that is itself a switch name does not count as a value: "/email /pass x"
            // reports a missing value for /email. A value spelled like a switch can therefore not
            // be passed.
            if (i + 1 >= args.size() || find(args[i + 1]) != nullptr) {
                io.err << "Missing value for parameter " << s->name << "\n";
                return kBadArguments;
            }
            value = args[++i];
        }
        // A repeated switch keeps its last value. Switches without a value are stored as an empty
        // string, so their presence is tested with count.
        given[s->name] = value;
    }
    // Checked after the loop, since the switches may come in any order.
    for (const Switch& s : kSwitches) {
        if (s.required && given.count(s.name) == 0) {
            io.err << "Missing required parameter " << s.name << "\n";
            return kBadArguments;
        }
    }
    ActivationRequest request;
    request.mode = kModeKeyless;
    request.email = given["/email"];
    request.partnerId = Text(given.count("/partnerid") ? given["/partnerid"] : std::string());
    request.key.useDefault = given.count("/defaultkey") != 0;
    request.key.customText = given.count("/customkeytext") ? given["/customkeytext"] : "";
    request.key.customFile = given.count("/customkeyfile") ? given["/customkeyfile"] : "";
    request.key.admin = given.count("/adminkey") != 0;
    request.key.random = given.count("/randomkey") != 0;
    request.key.escrowed = given.count("/escrowedkey") != 0;
    if (!ReadSecret(given["/pass"], "password", io, request.password)) {
        return 1;
    }
    return Activate(request, io);
}

namespace {
// Asks the service for the sign-in address. An empty result covers a failed send and a missing
// reply as well as an empty text in the reply.
std::string WebSignInAddress(CliServiceLink& link) {
    if (!link.SendAndDrain(pipe::PipeMessage(pipe::PipeMessageId::QM_BEGIN_WEB_SIGN_IN))) {
        return std::string();
    }
    auto reply = WaitForServiceMessage(
        link,
        [](const pipe::PipeMessageBase& m) {
            // The answer has the same id as the request and comes as a generic message, so both
            // type and id are tested. This is also what makes the static_cast below valid.
            auto* generic = dynamic_cast<const pipe::PipeMessage*>(&m);
            return generic && generic->id == pipe::PipeMessageId::QM_BEGIN_WEB_SIGN_IN;
        },
        kReplyLimit);
    return reply ? static_cast<const pipe::PipeMessage&>(*reply).text.utf8_string() : std::string();
}
}  // namespace

int UserAuthenticateCommand(const Args& args, CliIo& io) {
    const std::string word = AsciiLower(args[1].substr(1));
    wxString subdomain = StateSettings::GetSubdomain();
    bool usage = false;
    if (args.size() == 3) {
        subdomain = Text(args[2]);
    } else if (args.size() > 3 || subdomain.empty()) {
        usage = true;
    }
    if (usage || subdomain.empty()) {
        io.err << "Usage:\n\t /" << word << " [subdomain name]\n\n/" << word
               << " will do the authentication automatically if you are using network "
                  "credentials. You need to specify the subdomain name if you didn't define it "
                  "by \"/subdomain=\" during installation.\n";
        return 1;
    }
    const bool assisted = word == "userassistedauthenticate";
    platform::DWORD session = 0;
    platform::processSessionId(0, &session);
    CliServiceLink link;
    bool webAuth = false;
    // Runs at most twice. The first round tries without the browser; if an assisted sign-in needs
    // it, the second runs with webAuth true, and another kNeedsBrowser then ends in the error
    // below.
    for (;;) {
        if (!link.SendAndDrain(
                pipe::ValidateNetworkCredPipeMessage(subdomain, session, false, webAuth, true))) {
            return kTimeoutResult;
        }
        auto reply = WaitForServiceReply<pipe::LoginResultPipeMessage>(link, kLoginReplyLimit);
        if (!reply) {
            io.err << kNoResponse << "\n";
            return kTimeoutResult;
        }
        int result = static_cast<int>(reply->result);
        if (result == 0) {
            if (!MarkConfigured(assisted ? kModeAssistedUser : kModeUser)) {
                io.err << "Failed to record the activation\n";
                return 1;
            }
            io.out << "Activation succeeded!\n";
            return 0;
        }
        if (result == kNeedsBrowser && assisted && !webAuth) {
            io.out << "Authentication will continue in your browser. An open browser window may "
                      "require your credentials.\n";
            io.out.flush();
            // The service keeps what proves the answer belongs to this sign-in: it builds the
            // address.
            const std::string address = WebSignInAddress(link);
            if (address.empty()) {
                io.err << "The web sign-in page is not available.\n";
                return 1;
            }
            OpenInBrowser(address, io);
            // Only the arrival of this message counts; its content is not read here, and the next
            // round asks the service to validate again.
            if (!WaitForServiceReply<pipe::NetworkCredAuthCodePipeMessage>(link,
                                                                           kLoginReplyLimit)) {
                io.err << "Time out.\n";
                return kTimeoutResult;
            }
            webAuth = true;
            continue;
        }
        // Reached in the plain mode, or when the browser round did not settle the matter; the user
        // then sees the text for kNotConfigured.
        if (result == kNeedsBrowser) {
            result = kNotConfigured;
        }
        io.err << "Activation failed with error: "
               << GetErrorMessage(static_cast<BrellocErrorCode>(result)).utf8_string() << "\n";
        return 1;
    }
}

}  // namespace brelloc::cli
