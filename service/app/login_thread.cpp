/*
 * Carries out one sign-in request and answers it over the pipe. Work runs the steps in a fixed
 * order: authenticate, take over a previous machine if one is named, read the machine's record,
 * store the credentials, set up a first installation, then settle encryption and the user key. The
 * steps share m_reply and fill it as they go; a step that fails sends it through Fail and returns
 * false, and Work then stops at once. SignIn supplies m_token and ReadMachineInfo supplies
 * m_serverType, so the later steps that read them depend on this order.
 */
#include "service/app/login_thread.h"

#include <wx/log.h>

#include "platform/filemove.h"
#include "service/app/pending_subsystems.h"
#include "service/connect/qvl.h"
#include "service/db/changed_files.h"
#include "service/db/config_database.h"
#include "service/db/configuration_store.h"
#include "service/db/file_states.h"
#include "service/db/resume_database.h"
#include "service/db/server_configuration.h"
#include "service/helpers/osinfo.h"
#include "service/results/translate.h"
#include "service/secrets/userkeys.h"
#include "service/settings/cachesettings.h"
#include "service/settings/machineidentity.h"
#include "service/settings/optionssettings.h"
#include "service/settings/rootsettings.h"
#include "service/settings/statesettings.h"
#include "service/settings/userinfosettings.h"
#include "veltan/streams/temp.h"

namespace brelloc::app {

namespace {

constexpr std::uint32_t kNoTokenNoPassword = 4;
// Results travel as unsigned 32-bit codes, so a negative code keeps its two's complement bits: -19
// becomes 0xFFFFFFED.
constexpr std::uint32_t kUrlKeyUnavailable = static_cast<std::uint32_t>(-19);
constexpr std::uint32_t kServerEditionRefused = static_cast<std::uint32_t>(-33);
constexpr std::uint32_t kBadLoginAnswer = static_cast<std::uint32_t>(-253);
constexpr std::uint32_t kCustomKeyMissing = 0x80000000u;
constexpr unsigned kUrlKeySource = 8;
constexpr std::uint64_t kUnlimitedQuota = static_cast<std::uint64_t>(-1);

std::string utf8(const wxString& text) {
    return text.utf8_string();
}

// 1024 is only the starting capacity: AppendData grows the buffer for longer input. The length
// comes from the string, so embedded zero bytes survive.
wxMemoryBuffer bufferOf(const std::string& bytes) {
    wxMemoryBuffer buffer(1024);
    buffer.AppendData(bytes.data(), bytes.size());
    return buffer;
}

}  // namespace

LoginThread::LoginThread(const pipe::LoginPipeMessage& message,
                         const pipe::PipeRequestContext& context,
                         std::shared_ptr<const ClientToken> user)
    : AccountRequestThread(context),
      m_username(message.username),
      m_previousMachineId(message.previousMachineId),
      m_password(message.password),
      m_firstTime(message.firstTime),
      m_webAuth(message.noSessionUser),
      m_user(user) {
    // A repeated sign-in of the stored user may leave the password out; a first one may not.
    if (m_password.empty() && !m_firstTime && m_username == StateSettings::GetUsername()) {
        const wxMemoryBuffer stored = UserInfoSettings::GetPassword();
        m_password.assign(static_cast<const char*>(stored.GetData()), stored.GetDataLen());
    }
}

// Sends the reply as an error. It moves m_reply away, so the caller must return without touching
// it again. The encryption type goes back to the one read at the start, and keys already collected
// are dropped; other fields, such as the quota, go out as they stand.
void LoginThread::Fail(std::uint32_t code) {
    m_reply->result = code;
    m_reply->encryption = m_initialType;
    m_reply->escrowedKeys.clear();
    Reply(std::move(m_reply));
}

void LoginThread::Work(Veltan::IOManager& iom) {
    // Held until Work returns, because the steps rewrite settings that another sign-in would read
    // and write too.
    std::lock_guard signIn(SignInLock());
    QVL qvl(&iom, false);
    const wxMemoryBuffer password = bufferOf(m_password);
    qvl.UseLegacyCredentials(m_username, StateSettings::GetPartnerId(), password);
    std::vector<wxString> languages;
    for (const std::string& language : m_context.languages) {
        languages.push_back(wxString::FromUTF8(language));
    }
    qvl.SetLanguages(languages);
    m_directory = IsDirectoryAuthType();
    // Read before any step can change the setting, since Fail reports this value.
    m_initialType = static_cast<std::uint32_t>(UserInfoSettings::GetEncryptionType());
    m_reply = std::make_unique<pipe::LoginResultPipeMessage>();
    m_reply->encryption = m_initialType;

    if (!SignIn(qvl)) {
        return;
    }
    // Comes before the machine's record is read, so that the record describes the machine after
    // the replacement.
    if (!m_directory && !m_previousMachineId.empty() && !ReplaceMachine(qvl)) {
        return;
    }
    if (!ReadMachineInfo(qvl)) {
        return;
    }
    if (!m_directory) {
        // Waits until the server has accepted the sign-in and returned the record, so a refused
        // attempt leaves the stored user name and password alone.
        StoreCredentials();
    }
    if (m_firstTime && !SetUpInstallation(qvl, iom)) {
        return;
    }
    if (!OptionsSettings::GetServerSupport() && IsNotNtWorkstation()) {
        Fail(kServerEditionRefused);
        return;
    }
    // Sets m_reply->encryption, which CheckUserKey then reads and may mark, so these two calls
    // must stay in this order.
    SettleEncryptionType();
    CheckUserKey();
    if (m_firstTime) {
        // A failure here is only logged: the sign-in still reports success.
        const auto code =
            static_cast<std::uint32_t>(qvl.GetEncryptionKeys(m_reply->escrowedKeys, true, 0));
        if (code != 0) {
            wxLogWarning("Unable to retrieve encryption keys: 0x%08x", code);
        }
    }
    if (StateSettings::GetPasswordChangeRequired()) {
        StateSettings::SetPasswordChangeRequired(false);
    }
    m_reply->result = 0;
    Reply(std::move(m_reply));
}

// Gets m_token from the server. A directory sign-in uses the client's token; otherwise the user
// name and password are used, and a stored token pair is set aside first when OAuth is on and a
// password was given.
bool LoginThread::SignIn(QVL& qvl) {
    std::optional<std::pair<std::string, std::string>> emptied;
    if (m_directory) {
        qvl.SetUserToken(m_user);
        if (!OptionsSettings::GetAutoLogin()) {
            qvl.IgnoreStoredTokens();
        }
        qvl.SetUseAuthorizationCode(m_webAuth);
    } else if (OptionsSettings::GetOAuth() && !m_password.empty()) {
        // Emptied so that the sign-in obtains a new pair with this password.
        emptied = UserInfoSettings::GetBackupToken();
        UserInfoSettings::SetBackupToken(std::string(), std::string());
    }
    if (m_firstTime) {
        // The resume records go before the server is asked, so they are gone even if this sign-in
        // then fails.
        ResumeDatabase resume;
        resume.RemoveAllBackupInfo();
    }
    const auto code = static_cast<std::uint32_t>(
        qvl.GetAuthToken(m_username, bufferOf(m_password), m_token, false));
    if (code != 0) {
        if (emptied) {
            // Puts the old pair back, so that a mistyped password does not cost the user the
            // stored token.
            UserInfoSettings::SetBackupToken(emptied->first, emptied->second);
        }
        Fail(code);
        return false;
    }
    // With neither token nor password there is nothing to store for later requests. Nothing needs
    // restoring here, because a pair is set aside only when a password was given.
    if (!m_directory && m_token.first.empty() && m_password.empty()) {
        Fail(kNoTokenNoPassword);
        return false;
    }
    return true;
}

// Asks the server to put this machine in the place of the previous one. An exception that
// translates to code 0 counts as success.
bool LoginThread::ReplaceMachine(QVL& qvl) {
    try {
        std::map<std::string, std::string> platformParameters;
        GetPlatformParameters(platformParameters);
        Cobrin::QVL::replaceMachine(
            qvl.GetRequestBroker(), GetQVLBaseURI(), utf8(RootSettings::GetMachineId()),
            utf8(GetComputerNameCached()), utf8(GetMachineSidHash()), utf8(GetMacAddressHash()),
            utf8(m_previousMachineId), BRELLOC_VERSION, platformParameters);
    } catch (...) {
        const auto code =
            static_cast<std::uint32_t>(TranslateCurrentException("Cobrin::QVL::replaceMachine"));
        if (code != 0) {
            Fail(code);
            return false;
        }
    }
    return true;
}

bool LoginThread::ReadMachineInfo(QVL& qvl) {
    Cobrin::QVL::MachineInfo info;
    try {
        Cobrin::QVL::machineGetInfo(qvl.GetRequestBroker(), GetQVLBaseURI(),
                                    utf8(RootSettings::GetMachineId()),
                                    utf8(GetComputerNameCached()), utf8(GetMachineSidHash()),
                                    utf8(GetMacAddressHash()), utf8(RootSettings::GetRegion()),
                                    utf8(CacheSettings::GetCountry()), std::string(), info);
    } catch (...) {
        const auto code =
            static_cast<std::uint32_t>(TranslateCurrentException("Cobrin::QVL::machineGetInfo"));
        if (code == kBadLoginAnswer) {
            wxLogError("Server didn't properly respond to login request: 0x%08x", code);
        }
        if (code != 0) {
            Fail(code);
            return false;
        }
    }
    m_reply->quota = info.quota;
    m_reply->quotaUsed = info.spaceUsed;
    m_reply->prevKeyHash = wxString::FromUTF8(info.encryptionKeyHash);
    m_reply->prevEncryptionType = info.encryption;
    m_serverType = info.encryption;
    // An all-ones quota means no limit and is cached as -1 with nothing used, instead of going
    // through the multiplication below. Otherwise a quota of 5 is cached as 5120, while the reply
    // carries the 5 unscaled.
    if (info.quota == kUnlimitedQuota) {
        CacheSettings::SetQuota(-1);
        CacheSettings::SetQuotaUsed(0);
    } else {
        CacheSettings::SetQuota(static_cast<std::int64_t>(info.quota * 1024));
        CacheSettings::SetQuotaUsed(static_cast<std::int64_t>(info.spaceUsed));
    }
    return true;
}

// Keeps one kind of credential: without a token the password is stored and the token pair emptied;
// with a token the stored password is blanked.
void LoginThread::StoreCredentials() {
    StateSettings::SetUsername(m_username);
    if (m_token.first.empty()) {
        UserInfoSettings::SetPasswordBinary(bufferOf(m_password));
        UserInfoSettings::SetBackupToken(std::string(), std::string());
    } else {
        // The token stands for the password from now on.
        UserInfoSettings::SetPassword(wxString());
    }
}

// Downloads and applies the server's configuration, then the first manifest. On a false return the
// reply has already been sent, here or in FetchUrlKey. An error kept in pending does not stop the
// work at once; it is reported at the end.
bool LoginThread::SetUpInstallation(QVL& qvl, Veltan::IOManager& iom) {
    std::uint32_t pending = 0;
    try {
        StateSettings::SetConfigMTime(wxInvalidDateTime);
        const wxString storedSite = StateSettings::GetSite();
        auto received = std::make_shared<Veltan::TempStream>(std::string(), false, &iom);
        // The downloaded configuration never outlives the sign-in.
        const std::wstring receivedPath = wxString::FromUTF8(received->path()).ToStdWstring();
        // A shared_ptr runs its deleter even for a null pointer, which makes this a scope guard
        // for returns and exceptions alike. The lambda refers to received and receivedPath, so
        // both must be declared before it.
        std::shared_ptr<void> removeReceived(nullptr, [&](void*) {
            received->close();
            platform::DeleteFileW(receivedPath.c_str());
        });
        // Cleared first, so that a failure further down leaves no seeding mode from an earlier
        // run.
        StateSettings::SetDataSeedMode(0);
        wxString site;
        ResellerBrandingInfo branding;
        bool dataSeed = false;
        const auto code = static_cast<std::uint32_t>(qvl.GetConfig(
            m_username, RootSettings::GetMachineId(), RootSettings::GetRegion(),
            CacheSettings::GetCountry(), received, nullptr, nullptr, nullptr, nullptr, nullptr,
            nullptr, nullptr, nullptr, nullptr, nullptr, &site, nullptr, nullptr, nullptr, nullptr,
            nullptr, nullptr, nullptr, nullptr, &branding, nullptr, &dataSeed));
        if (code != 0) {
            wxLogError("Unable to retrieve server configuration: 0x%08x", code);
            Fail(code);
            return false;
        }
        qvl.ApplyResellerBranding(branding);
        if (!site.empty() && site != storedSite) {
            wxLogInfo("Received redirect from site '%s' to site '%s'", storedSite, site);
            StateSettings::SetSite(site);
        }
        if (received->size() > 0) {
            // Closed before the file is opened again by its path, and the configuration database
            // is checked before anything is applied to it.
            received->close();
            ConfigurationStore::CheckDatabase(wxString(), true);
            const int applied =
                ApplyServerConfiguration(wxString::FromUTF8(received->path()), wxString(), true);
            if (applied != 0) {
                wxLogError("Unable to apply server configuration: 0x%08x", applied);
                pending = static_cast<std::uint32_t>(applied);
            }
            // FetchUrlKey has already sent the failure and given up m_reply, so this returns
            // directly instead of going through pending.
            if (!FetchUrlKey(qvl)) {
                return false;
            }
        }
        // An interim message of its own: m_reply stays here for the final answer.
        Reply(std::make_unique<pipe::PipeMessage>(pipe::PipeMessageId::QM_GET_MANIFEST));
        DownloadInitialManifest(*this, iom);
        std::uint8_t mode = 0;
        if (dataSeed) {
            // Seeding gives mode 1 when there is no seed configuration and 2 when there is one;
            // without seeding the mode stays 0.
            mode = qvl.GetDataSeedConfig().empty() ? 1 : 2;
        }
        StateSettings::SetDataSeedMode(mode);
        m_reply->seedingMode = mode;
    } catch (...) {
        pending = static_cast<std::uint32_t>(TranslateCurrentException("download initial config"));
    }
    if (pending != 0) {
        // ReadMachineInfo has already filled in the quota, and Fail would send it along with the
        // error.
        m_reply->quota = 0;
        m_reply->quotaUsed = 0;
        Fail(pending);
        return false;
    }
    return true;
}

// Reads the user key from the configured URL if the configuration allows that source. Returns true
// when the key was read, when the source is not allowed, or when another source remains.
bool LoginThread::FetchUrlKey(QVL& qvl) {
    ConfigDatabase config;
    wxString text;
    bool forced = false;
    unsigned allowed = 0;
    if (config.GetStringParam("userinfo.allowed_encryption_key_sources", text, forced)) {
        allowed = ParseEncryptionKeySources(text);
    }
    if ((allowed & kUrlKeySource) == 0) {
        return true;
    }
    wxString url;
    config.GetStringParam("userinfo.encryption_key_url", url, forced);
    std::string key;
    if (ReadKeyFromLocation(utf8(url), nullptr, key, qvl.GetRequestBroker())) {
        m_reply->urlKey = key;
        return true;
    }
    // Takes the URL out of the allowed sources to see what is left: 12 becomes 4 and the sign-in
    // goes on, while 8 becomes 0 and it fails.
    allowed &= ~kUrlKeySource;
    if (allowed == 0) {
        m_reply->seedingMode = 0;
        Fail(kUrlKeyUnavailable);
        return false;
    }
    return true;
}

// Brings the local encryption type into line with the server's, unless the server has none set or
// SetEncrypt is on. Only the low bit of the local type is compared. A server type of Blowfish is
// replaced by AES, both locally and in the reply.
void LoginThread::SettleEncryptionType() {
    auto local = static_cast<std::uint32_t>(UserInfoSettings::GetEncryptionType());
    if ((local & 1) != m_serverType && m_serverType != kEncryptionTypeNotSet &&
        !StateSettings::GetSetEncrypt()) {
        std::uint32_t server =
            m_serverType == kEncryptionTypeBlowfish ? kEncryptionTypeAes : m_serverType;
        m_reply->prevEncryptionType = server;
        wxLogMessage("Server encryption %d does not match local encryption %d; setting to match.",
                     static_cast<int>(server), static_cast<int>(local));
        UserInfoSettings::SetEncryptionType(server);
        local = server;
    }
    m_reply->encryption = local;
}

// Compares the settled encryption type with the key actually stored. The low bit of the type means
// that a user key is expected.
void LoginThread::CheckUserKey() {
    const std::uint32_t local = m_reply->encryption;
    std::string key;
    const bool haveKey = LoadUserKey(false, nullptr, nullptr, &key);
    if ((local & 1) != 0 && !haveKey) {
        wxLogWarning("User encryption set, but key is missing.");
        // The top bit tells the client that the key is missing, and the type stays readable below
        // it: 1 becomes 0x80000001.
        m_reply->encryption = local | kCustomKeyMissing;
        // Without the key every file must go up anew.
        FileStates states;
        states.ResetStates();
        try {
            ChangedFilesDatabase changes;
            changes.ClearMirror();
        } catch (const wxSQLite3Exception& e) {
            wxLogError("%s", e.GetMessage());
        }
    } else if (local == kEncryptionTypeDefault && m_serverType == kEncryptionTypeDefault) {
        // Both sides use the default type, so a user key left on this machine has no use.
        DeleteUserKey();
    }
}

}  // namespace brelloc::app
