/*
 * Takes an unconfigured machine through account setup, ending at the first step that has to
 * succeed. DispatchActivationRequest filters a client's request and starts an AutoConfigureThread;
 * its Work, like the overload without an I/O manager, ends in the CorpAutoConfigure that holds the
 * sign-in lock around ConfigureLocked and waits for the VSS list after releasing it.
 * ConfigureLocked writes settings as it goes and does not roll them back, so a failed run leaves
 * its earlier writes behind and the next run starts again from the top.
 */
#include "service/requests/auto_configure.h"

#include <wx/log.h>

#include <mutex>

#include "service/branding/branding.h"
#include "service/db/config_database.h"
#include "service/helpers/osinfo.h"
#include "service/requests/account_request.h"
#include "service/results/errorcodes.h"
#include "service/secrets/userkeys.h"
#include "service/settings/optionssettings.h"
#include "service/settings/refusallog.h"
#include "service/settings/rootsettings.h"
#include "service/settings/statesettings.h"
#include "service/settings/userinfosettings.h"

namespace brelloc::app {

namespace {

// As a signed value this is -2147483628; the answer casts it back to unsigned, so the client
// receives the bits 0x80000014.
constexpr std::int32_t kNoUserName = static_cast<std::int32_t>(0x80000014);
// Numbers of branding blobs: a request is enabled when its blob is not empty, whatever the
// content.
constexpr std::uint32_t kAutoRegistrationFlag = 5000;
constexpr std::uint32_t kAssistedRegistrationFlag = 5001;

// Auto-configuration replaces stored credentials: one lock with the sign-ins and token refreshes.
std::mutex& AutoConfigureLock() {
    return SignInLock();
}

// Guards g_environment alone and is separate from the sign-in lock, so start-up can set the
// environment while a run is in progress.
std::mutex g_environmentLock;
AutoConfigureEnvironment g_environment;

// Step 11: the server configuration; an empty one ends the run.
int ServerConfiguration(AccountSetupCalls& calls) {
    ServerConfigurationOutcome outcome;
    const int code = DownloadServerConfiguration(calls, false, outcome);
    if (code != 0) {
        return code;
    }
    // A download can return 0 and still bring nothing, so this case needs a code of its own.
    if (outcome.empty) {
        wxLogError("Unable to retrieve server configuration: have a file length, but no file.");
        return EC_UNEXPECTED_RESPONSE;
    }
    return 0;  // a failed application is logged and the run goes on
}

// The run under the lock; `waitForVss` tells whether the VSS list is to be built afterwards.
int ConfigureLocked(const wxString& user, const std::string& password, Veltan::IOManager& io,
                    const AutoConfigureEnvironment& environment) {
    // Tested under the lock, so a caller that waited for another run sees that run's result and
    // does not reset the account it has just set up.
    if (StateSettings::GetConfigured()) {
        return 0;
    }
    if (!StateSettings::GetSubdomain().empty()) {
        StateSettings::SetSubdomain(wxString());
        UserInfoSettings::SetNetworkCredAccessToken(std::string(), std::string());
    }
    if (StateSettings::GetAuthType() != "pelk") {
        StateSettings::SetAuthType("pelk");
    }
    const std::unique_ptr<AccountSetupCalls> calls = environment.calls(io, true);
    // The old token and the previous account's data go before the new token is requested, so they
    // are gone even when that request fails.
    UserInfoSettings::SetBackupToken(std::string(), std::string());
    ForgetPreviousAccount();
    int code = calls->GetAuthToken(user, password);
    if (code != 0) {
        wxLogError("Unable to get backup token: 0x%08x", static_cast<unsigned>(code));
        return code;
    }
    // Only what the caller gave replaces the stored credentials.
    if (!user.empty()) {
        StateSettings::SetUsername(user);
    }
    if (!password.empty()) {
        wxMemoryBuffer bytes;
        bytes.AppendData(password.data(), password.size());
        UserInfoSettings::SetPasswordBinary(bytes);
    }
    // Comes after the stores above, so that credentials given to this run are already in the
    // settings.
    calls->UseStoredLegacyCredentials();

    Cobrin::QVL::MachineInfo info;
    code = calls->MachineGetInfo(info);
    const bool haveInfo = code == 0;
    // Not fatal: the record is blanked, so its key hash is empty below, and code is overwritten by
    // the next step. With a machine-record error of 13 the run can still return 0.
    if (!haveInfo) {
        wxLogError("Unable to login to server: 0x%08x", static_cast<unsigned>(code));
        info = Cobrin::QVL::MachineInfo();
    }

    // Has to precede the key choice, which reads its policy from the configuration database.
    code = ServerConfiguration(*calls);
    if (code != 0) {
        return code;
    }
    if (!OptionsSettings::GetServerSupport() && IsNotNtWorkstation()) {
        return EC_CLIENT_33;
    }

    KeyChoice choice;
    // Kept outside the block because SettleServerEncryption needs both after the database object
    // is gone.
    unsigned allowed = 0;
    {
        ConfigDatabase config;
        wxString text;
        bool forced = false;
        // A missing list of allowed sources ends the run, while a missing escrow list just leaves
        // escrow at 0.
        if (!config.GetStringParam("userinfo.allowed_encryption_key_sources", text, forced)) {
            wxLogError("Unable to find server encryption preferences.");
            return EC_CLIENT_5;
        }
        allowed = ParseEncryptionKeySources(text);
        unsigned escrow = 0;
        if (config.GetStringParam("userinfo.escrow_encryption_key_sources", text, forced)) {
            escrow = ParseEncryptionKeySources(text);
        }
        code = ChooseUserKey(*calls, allowed, escrow, false, choice);
        if (code != 0) {
            return code;
        }
        // Reached once a key has been chosen; the error return above skips this write.
        UserInfoSettings::SetEncryptionType(choice.type);
    }

    EscrowedKeyMap escrowed;
    // Compares against the hash from the machine's record; when that already matches the chosen
    // key, the encryption is not sent again.
    SettleServerEncryption(*calls, allowed, info.encryptionKeyHash, choice.escrowKey, escrowed);
    DeleteKeyFile(choice.keyFile);

    // Without the machine's record there is nothing to compare or store.
    if (haveInfo) {
        CheckEncryptionKeyChange(info.encryptionKeyHash, static_cast<long>(info.encryption));
        StoreQuota(info);
    }
    calls->DownloadInitialManifest();
    // Follows the steps that can end the run, so a failed run stays unconfigured and can be
    // repeated. The activation type is 3 when a password was given and 2 when the stored one was
    // kept.
    MarkConfigured(password.empty() ? 2 : 3);
    wxLogMessage("Successfully auto-activated machine account with servers.");
    ImportQueuedBackupSets();
    return 0;
}

}  // namespace

// Replaces the environment as a whole; a run that has already taken its copy goes on with the old
// one.
void SetAutoConfigureEnvironment(AutoConfigureEnvironment environment) {
    std::lock_guard lock(g_environmentLock);
    g_environment = std::move(environment);
}

int CorpAutoConfigure(const wxString& user, const std::string& password,
                      Veltan::IOManager* ioManager, const AutoConfigureEnvironment& environment) {
    if (ioManager == nullptr) {
        wxLogError("CorpAutoConfigure: ioManager cannot be null.");
        return EC_SERVER_NEG_17;
    }
    int code = 0;
    bool configuredNow = false;
    {
        std::lock_guard lock(AutoConfigureLock());
        // ConfigureLocked returns 0 both for a fresh setup and for a machine that was already
        // configured. The earlier state, read under the same lock, tells them apart, so the VSS
        // list is built just by the run that did the setup.
        const bool wasConfigured = StateSettings::GetConfigured();
        code = ConfigureLocked(user, password, *ioManager, environment);
        configuredNow = code == 0 && !wasConfigured;
    }
    // The wait has no limit of its own, so it runs without the lock: other callers find the
    // machine configured meanwhile.
    if (configuredNow && environment.startVssList) {
        // With no stopping callback the lambda returns false, so the caller does not cut the wait
        // short.
        BuildVssListAndWait("AutoConfigureThread::InitVssFilesThread::Start",
                            environment.startVssList,
                            [&] { return environment.stopping && environment.stopping(); });
    }
    return code;
}

int CorpAutoConfigure(const wxString& user, const std::string& password) {
    AutoConfigureEnvironment environment;
    {
        // Copied and released at once, because the run below can block for long.
        std::lock_guard lock(g_environmentLock);
        environment = g_environment;
    }
    // Stays the result if the job never gets to run.
    int code = EC_SERVER_NEG_17;
    RunOnJobIOManager([&](Veltan::IOManager& ioManager) {
        code = CorpAutoConfigure(user, password, &ioManager, environment);
    });
    return code;
}

void DispatchActivationRequest(const wxString& user, const std::string& password, bool assisted,
                               const pipe::PipeRequestContext& context, RequestThreadGroup& threads,
                               const AutoConfigureEnvironment& environment) {
    const auto answer = [&context](std::int32_t code) {
        context.Reply(std::make_unique<pipe::PipeMessage>(pipe::PipeMessageId::QM_ACTIVATE_RESULT,
                                                          static_cast<std::uint32_t>(code)));
    };
    // The order of the checks decides the answer: a configured machine gets 0 even when its
    // branding lacks the flag, and a missing user name matters only once the assisted request is
    // enabled.
    if (!context.admin) {
        ServiceRefusals().Warn(
            context.uid, "activation",
            wxString::Format("Ignoring an activation request from non-admin (uid %u)",
                             static_cast<unsigned>(context.uid)));
        answer(static_cast<std::int32_t>(kAccessDenied));
        return;
    }
    // Read without the sign-in lock as a quick answer. Two requests may both pass it;
    // ConfigureLocked tests again, so the second returns 0 without a second setup.
    if (StateSettings::GetConfigured()) {
        answer(0);
        return;
    }
    if (Branding::GetBlob(assisted ? kAssistedRegistrationFlag : kAutoRegistrationFlag).empty()) {
        answer(EC_SERVER_NEG_17);
        return;
    }
    if (assisted && user.empty()) {
        // No directory here gives a local user an account principal name.
        wxLogError("Failed to retrieve user principal name");
        answer(kNoUserName);
        return;
    }
    // No answer is given here, since the thread replies when its run ends.
    threads.Start(new AutoConfigureThread(context, user, password, environment));
}

// The reply goes out after CorpAutoConfigure returns, so on a fresh setup the client also waits
// for the VSS list.
void AutoConfigureThread::Work(Veltan::IOManager& iom) {
    // Replaces any callback passed in. Capturing this is sound because the run finishes inside
    // Work, while the thread object exists.
    m_environment.stopping = [this] { return Stopping(); };
    const int code = CorpAutoConfigure(m_user, m_password, &iom, m_environment);
    Reply(std::make_unique<pipe::PipeMessage>(pipe::PipeMessageId::QM_ACTIVATE_RESULT,
                                              static_cast<std::uint32_t>(code)));
}

}  // namespace brelloc::app
