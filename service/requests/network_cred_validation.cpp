/*
 * Validates network credentials in a chain of steps over a NetworkSignOnCalls object made by the
 * caller's factory. Validation::Run signs on, reads the machine info, then sets up the
 * installation and its key unless only the token is being refreshed, and finally updates the MAU
 * record. The steps gather their results in m_reply and return false once they have sent an error
 * answer themselves, so Run just stops. One final LoginResultPipeMessage goes out per request,
 * with a QM_GET_MANIFEST message before it when the setup gets that far.
 */
#include "service/requests/network_cred_validation.h"

#include <wx/log.h>

#include "service/helpers/osinfo.h"
#include "service/requests/account_request.h"
#include "service/requests/mau_record.h"
#include "service/results/errorcodes.h"
#include "service/results/translate.h"
#include "service/secrets/userkeys.h"
#include "service/settings/optionssettings.h"
#include "service/settings/statesettings.h"
#include "service/settings/userinfosettings.h"

namespace brelloc::app {

namespace {

using pipe::LoginResultPipeMessage;

// Holds the request, the context and the calls by reference, so it must not outlive them. m_reply
// is only a collecting place: the final and the error answers are copies of it.
class Validation {
public:
    Validation(const NetworkCredRequest& request, const pipe::PipeRequestContext& context,
               NetworkSignOnCalls& calls)
        : m_request(request), m_context(context), m_calls(calls) {
        // The type at the start of the run. The key steps overwrite it, and both kinds of answer
        // report its latest value.
        m_localType = static_cast<std::uint32_t>(UserInfoSettings::GetEncryptionType());
        m_reply.encryption = m_localType;
    }

    void Run(const std::function<void()>& startVssList, const std::function<bool()>& stopping);

private:
    // The error answer: what the steps so far filled, no escrowed keys.
    void Fail(std::int32_t code, std::optional<std::uint32_t> encryption = std::nullopt) {
        auto reply = std::make_unique<LoginResultPipeMessage>(m_reply);
        reply->result = static_cast<std::uint32_t>(code);
        // A step can name another type to report, as a failed key choice does with
        // kEncryptionTypeNotSet.
        reply->encryption = encryption.value_or(m_localType);
        reply->escrowedKeys.clear();
        m_context.Reply(std::move(reply));
    }
    bool SignOn();
    bool MachineInfo();
    bool SetUp();
    bool AutoActivationEncryption(const std::function<void()>& startVssList,
                                  const std::function<bool()>& stopping);
    bool KeyCheck();
    void CopyEscrowedKeys(const EscrowedKeyMap& keys) {
        // Emptied first, so the reply holds just the keys of the latest call.
        m_reply.escrowedKeys.clear();
        for (const auto& [name, entry] : keys) {
            m_reply.escrowedKeys[name] = entry;
        }
    }

    const NetworkCredRequest& m_request;
    const pipe::PipeRequestContext& m_context;
    NetworkSignOnCalls& m_calls;
    LoginResultPipeMessage m_reply;
    std::uint32_t m_localType = kEncryptionTypeNotSet;
    Cobrin::QVL::MachineInfo m_info;
};

bool Validation::SignOn() {
    std::pair<std::string, std::string> token;
    std::int32_t code = 0;
    try {
        token = m_calls.GetAuthTypeAndToken(m_request.subdomain);
    } catch (...) {
        code = TranslateCurrentException("QVL::GetAuthTypeAndToken");
    }
    if (code != 0) {
        Fail(code);
        return false;
    }
    // Reached only after a successful sign-on, so a failed one leaves the previous access token in
    // place.
    UserInfoSettings::SetNetworkCredAccessToken(token.first, token.second);
    m_calls.UseOAuth2Broker();
    return true;
}

bool Validation::MachineInfo() {
    wxLogMessage("Getting machine info");
    const int code = m_calls.MachineGetInfo(m_info);
    if (code != 0) {
        if (code == EC_UNEXPECTED_RESPONSE) {
            wxLogError("Server didn't properly respond to login request: 0x%08x",
                       static_cast<unsigned>(code));
        }
        Fail(code);
        return false;
    }
    wxLogMessage("Finished getting machine info");
    StoreQuota(m_info);
    m_reply.quota = m_info.quota;
    m_reply.quotaUsed = m_info.spaceUsed;
    // Besides filling the reply, m_info is kept for the key steps, which need the server's hash
    // and encryption type.
    m_reply.prevKeyHash = wxString::FromUTF8(m_info.encryptionKeyHash);
    m_reply.prevEncryptionType = m_info.encryption;
    return true;
}

// Server configuration, initial manifest, seeding mode and the server OS check.
bool Validation::SetUp() {
    int pending = 0;
    ServerConfigurationOutcome outcome;
    try {
        // A setup that breaks off leaves mode 0 behind, since the real mode is stored only at its
        // end.
        StateSettings::SetDataSeedMode(0);
        const int code = DownloadServerConfiguration(m_calls, true, outcome);
        if (code != 0) {
            Fail(code);
            return false;
        }
        // A failed download ended the setup above, but a failure to apply is only remembered. The
        // manifest and seeding steps still run, and the code is answered after them unless an
        // exception replaces it.
        pending = outcome.applyCode;
        m_context.Reply(std::make_unique<pipe::PipeMessage>(pipe::PipeMessageId::QM_GET_MANIFEST));
        m_calls.DownloadInitialManifest();
        std::uint8_t mode = 0;
        if (outcome.seeding) {
            std::size_t destinations = 0;
            m_calls.GetDataSeedDestinations(destinations);
            // Three destinations give 2 and none gives 1; without seeding the mode stays 0.
            mode = destinations > 0 ? 2 : 1;
        }
        m_reply.seedingMode = mode;
        StateSettings::SetDataSeedMode(mode);
    } catch (...) {
        pending = TranslateCurrentException("download initial config");
    }
    if (pending != 0) {
        m_reply.quota = 0;
        m_reply.quotaUsed = 0;
        Fail(pending);
        return false;
    }
    // Looked at only after the configuration step, so the option is read as that step left it.
    if (!OptionsSettings::GetServerSupport() && IsNotNtWorkstation()) {
        Fail(EC_CLIENT_33);
        return false;
    }
    return true;
}

bool Validation::AutoActivationEncryption(const std::function<void()>& startVssList,
                                          const std::function<bool()>& stopping) {
    const unsigned allowed = ConfiguredKeySources("userinfo.allowed_encryption_key_sources");
    const unsigned escrow = ConfiguredKeySources("userinfo.escrow_encryption_key_sources");
    KeyChoice choice;
    const int code = ChooseUserKey(m_calls, allowed, escrow, true, choice);
    // Copied before the code is checked, so that the error answer carries the URL key as well.
    m_reply.urlKey = choice.urlKey;
    if (code != 0) {
        Fail(code, kEncryptionTypeNotSet);
        return false;
    }
    // Stored only after a key was chosen; a failed choice leaves the stored type alone.
    UserInfoSettings::SetEncryptionType(choice.type);
    m_localType = static_cast<std::uint32_t>(choice.type);
    EscrowedKeyMap escrowed;
    SettleServerEncryption(m_calls, allowed, m_info.encryptionKeyHash, choice.escrowKey, escrowed);
    CopyEscrowedKeys(escrowed);
    // The key file is needed no longer once the choice has been settled with the server.
    DeleteKeyFile(choice.keyFile);
    // Uses the hash and type that MachineInfo read before the new key was settled.
    CheckEncryptionKeyChange(m_info.encryptionKeyHash, static_cast<long>(m_info.encryption));
    MarkConfigured(2);
    wxLogMessage("Successfully auto-activated.");
    ImportQueuedBackupSets();
    // An empty function means no list is built and nothing is waited for.
    if (startVssList) {
        BuildVssListAndWait("Network Credentials auto-activation: InitVssFilesThread::Start",
                            startVssList, stopping);
    }
    return true;
}

bool Validation::KeyCheck() {
    // Only the URL source is tried here.
    const auto fetch = [this](const wxString& location, std::string& key) {
        wxString keyFile;
        if (!m_calls.FetchUrlKey(location, key, keyFile)) {
            return false;
        }
        // The key has already been handed over in the string, so the file it came with can go.
        DeleteKeyFile(keyFile);
        return true;
    };
    if (!FetchSignInUrlKey(fetch, m_reply.urlKey)) {
        Fail(EC_CLIENT_19);
        return false;
    }
    std::uint32_t serverType = m_info.encryption;
    m_localType = SettleSignInEncryption(serverType);
    m_reply.prevEncryptionType = serverType;

    EscrowedKeyMap escrowed;
    const int code = m_calls.GetEncryptionKeys(escrowed);
    if (code != 0) {
        wxLogWarning("Unable to retrieve encryption keys: 0x%08x", static_cast<unsigned>(code));
        // A failed call may have left some entries behind; they are dropped so that no partial set
        // is answered. The validation itself still succeeds.
        escrowed.clear();
    }
    CopyEscrowedKeys(escrowed);
    return true;
}

void Validation::Run(const std::function<void()>& startVssList,
                     const std::function<bool()>& stopping) {
    m_calls.Prepare(m_request.languages, m_request.webAuth ? std::nullopt : m_request.user,
                    m_request.webAuth, m_request.codeVerifier);
    // The short circuit keeps MachineInfo from running after a failed sign-on, whose answer has
    // already been sent.
    if (!SignOn() || !MachineInfo()) {
        return;
    }
    // A token refresh skips the configuration, the manifest and the key work, and goes straight to
    // the MAU record.
    if (!m_request.refreshToken) {
        if (!SetUp()) {
            return;
        }
        // Exactly one of the two key steps runs: auto-activation chooses a key, the other checks
        // what is already set.
        if (m_request.autoActivate ? !AutoActivationEncryption(startVssList, stopping)
                                   : !KeyCheck()) {
            return;
        }
    }
    // Every failing step has returned by now, so a failed validation leaves the record of the last
    // successful one unchanged.
    MauSignOn signOn;
    signOn.signedInUser = m_calls.GetSignedInUser();
    signOn.saml = m_calls.GetSaml();
    signOn.webAuth = m_request.webAuth;
    signOn.user = m_request.webAuth ? std::nullopt : m_request.user;
    UpdateMauInfo(signOn, [this](const wxString& saml, wxString& account) {
        return m_calls.ReadSamlAccount(saml, account);
    });
    auto reply = std::make_unique<LoginResultPipeMessage>(m_reply);
    reply->result = 0;
    reply->encryption = m_localType;
    m_context.Reply(std::move(reply));
}

}  // namespace

void ValidateNetworkCred(const NetworkCredRequest& request, const pipe::PipeRequestContext& context,
                         Veltan::IOManager& ioManager, const NetworkSignOnFactory& calls,
                         const std::function<void()>& startVssList,
                         const std::function<bool()>& stopping) {
    std::unique_ptr<NetworkSignOnCalls> account;
    try {
        account = calls(ioManager);
    } catch (...) {
        // No Validation exists yet without the calls object, so this answer is built by hand with
        // the stored encryption type.
        const std::int32_t code = TranslateCurrentException("QVL::QVL");
        auto reply = std::make_unique<LoginResultPipeMessage>();
        reply->result = static_cast<std::uint32_t>(code);
        reply->encryption = static_cast<std::uint32_t>(UserInfoSettings::GetEncryptionType());
        context.Reply(std::move(reply));
        return;
    }
    // The temporary is gone at the end of this statement, before account is destroyed.
    Validation(request, context, *account).Run(startVssList, stopping);
}

void ValidateNetworkCredThread::Work(Veltan::IOManager& iom) {
    // Held for the whole validation, including a wait for the VSS list, which can be ended through
    // the Stopping callback.
    const auto signIn = LockSignInForUser();
    ValidateNetworkCred(m_request, m_context, iom, m_calls, m_startVssList,
                        [this] { return Stopping(); });
}

}  // namespace brelloc::app
