/*
 * Carries a sign-in through a fixed chain of steps that share one reply object, m_reply. Work
 * creates the reply, and each step either fills part of it and returns true, or sends it through
 * Fail and returns false, upon which Work leaves at once. SignIn must come first because the later
 * server calls go through the same QVL. ReadMachineInfo supplies the server's encryption type that
 * Work settles near the end. Installation setup and the fetching of escrowed keys happen only on a
 * first sign-in.
 */
#include "service/requests/login_thread.h"

#include <wx/log.h>

#include "platform/filemove.h"
#include "service/connect/manifest_sync.h"
#include "service/connect/qvl.h"
#include "service/db/configuration_schema.h"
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
#include "service/setup/account_setup.h"
#include "veltan/streams/temp.h"

namespace brelloc::app {

namespace {

constexpr std::uint32_t kNoTokenNoPassword = 4;
// Negative codes travel as 32-bit two's complement: -19 becomes 0xffffffed and -253 becomes
// 0xffffff03, the form seen in the 0x%08x log lines.
constexpr std::uint32_t kUrlKeyUnavailable = static_cast<std::uint32_t>(-19);
constexpr std::uint32_t kServerEditionRefused = static_cast<std::uint32_t>(-33);
constexpr std::uint32_t kBadLoginAnswer = static_cast<std::uint32_t>(-253);

std::string utf8(const wxString& text) {
    return text.utf8_string();
}

wxMemoryBuffer bufferOf(const std::string& bytes) {
    // The argument is a starting capacity, not a length; the buffer ends up exactly as long as the
    // given bytes.
    wxMemoryBuffer buffer(1024);
    buffer.AppendData(bytes.data(), bytes.size());
    return buffer;
}

}  // namespace

LoginThread::LoginThread(const pipe::LoginPipeMessage& message,
                         const pipe::PipeRequestContext& context,
                         std::shared_ptr<const ClientToken> user)
    : RequestThread(context),
      m_username(message.username),
      m_previousMachineId(message.previousMachineId),
      m_password(message.password),
      m_firstTime(message.firstTime),
      m_webAuth(message.noSessionUser),
      m_user(user) {
    // A repeated sign-in of the stored user may leave the password out, and the name too (the
    // desktop programs cannot open the sealed state); a first one may not.
    if (m_password.empty() && !m_firstTime) {
        const wxString storedUser = StateSettings::GetUsername();
        if (m_username.empty()) {
            m_username = storedUser;
        }
        // The stored password is used only for the name it was stored with. Another name without a
        // password keeps the empty one, which SignIn then judges.
        if (!m_username.empty() && m_username == storedUser) {
            const wxMemoryBuffer stored = UserInfoSettings::GetPassword();
            // Copied by length, so a zero byte inside the password does not cut it short.
            m_password.assign(static_cast<const char*>(stored.GetData()), stored.GetDataLen());
        }
    }
}

// Gives m_reply away, so a caller must return right after it and touch the reply no more. The
// encryption type goes back to the one read at the start of Work, while other fields, such as a
// quota already read, are sent as they are.
void LoginThread::Fail(std::uint32_t code) {
    m_reply->result = code;
    m_reply->encryption = m_initialType;
    m_reply->escrowedKeys.clear();
    Reply(std::move(m_reply));
}

void LoginThread::Work(Veltan::IOManager& iom) {
    // Held in a local so that the lock lasts until Work returns, on the failing paths too.
    const auto signIn = LockSignInForUser();
    QVL qvl(&iom, false);
    const wxMemoryBuffer password = bufferOf(m_password);
    qvl.UseLegacyCredentials(m_username, StateSettings::GetPartnerId(), password);
    std::vector<wxString> languages;
    for (const std::string& language : m_context.languages) {
        languages.push_back(wxString::FromUTF8(language));
    }
    qvl.SetUILanguages(languages);
    m_directory = IsDirectoryAuthType();
    // Read before the first step, because Fail reports this value and SignIn can already fail. The
    // reply must exist by then for the same reason.
    m_initialType = static_cast<std::uint32_t>(UserInfoSettings::GetEncryptionType());
    m_reply = std::make_unique<pipe::LoginResultPipeMessage>();
    m_reply->encryption = m_initialType;

    if (!SignIn(qvl)) {
        return;
    }
    if (!m_directory && !m_previousMachineId.empty() && !ReplaceMachine(qvl)) {
        return;
    }
    if (!ReadMachineInfo(qvl)) {
        return;
    }
    // Comes after the token and machine calls, so credentials the server refused never replace the
    // stored ones here.
    if (!m_directory) {
        StoreCredentials();
    }
    if (m_firstTime && !SetUpInstallation(qvl, iom)) {
        return;
    }
    // Checked after the setup, so that a first sign-in reads the option with the server's
    // configuration already applied.
    if (!OptionsSettings::GetServerSupport() && IsNotNtWorkstation()) {
        Fail(kServerEditionRefused);
        return;
    }
    m_reply->encryption = SettleSignInEncryption(m_serverType);
    // Assigned after the call, so the answer carries m_serverType as SettleSignInEncryption leaves
    // it.
    m_reply->prevEncryptionType = m_serverType;
    if (m_firstTime) {
        const auto code =
            static_cast<std::uint32_t>(qvl.GetEncryptionKeys(m_reply->escrowedKeys, true, 0));
        // Missing escrowed keys cost only a warning; the sign-in still ends with result 0.
        if (code != 0) {
            wxLogWarning("Unable to retrieve encryption keys: 0x%08x", code);
        }
    }
    // Cleared only once no step can fail any more, so a failed sign-in leaves the flag set.
    if (StateSettings::GetPasswordChangeRequired()) {
        StateSettings::SetPasswordChangeRequired(false);
    }
    m_reply->result = 0;
    Reply(std::move(m_reply));
}

bool LoginThread::SignIn(QVL& qvl) {
    if (m_directory) {
        qvl.SetClientToken(m_user);
        if (!OptionsSettings::GetAutoLogin()) {
            qvl.IgnoreStoredTokens();
        }
        qvl.SetUseAuthorizationCode(m_webAuth);
    }
    if (m_firstTime) {
        ForgetPreviousAccount();
    }
    // With a password, a new pair replaces the stored one.
    const bool renew = !m_directory && OptionsSettings::GetOAuth() && !m_password.empty();
    const wxMemoryBuffer password = bufferOf(m_password);
    // Renewal needs all three conditions. A password given while OAuth is off, for example, goes
    // through GetAuthToken like a sign-in without a password.
    const auto code =
        static_cast<std::uint32_t>(renew ? RenewBackupToken(qvl, m_username, password, m_token)
                                         : qvl.GetAuthToken(m_username, password, m_token, false));
    if (code != 0) {
        Fail(code);
        return false;
    }
    // A zero code without a token is acceptable as long as there is a password to go on with. With
    // neither, later requests would have nothing to prove the account by.
    if (!m_directory && m_token.first.empty() && m_password.empty()) {
        Fail(kNoTokenNoPassword);
        return false;
    }
    return true;
}

// Failure shows only as an exception. One that translates to 0 counts as success, and the sign-in
// continues.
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
        // This code gets an extra log line; like any other nonzero code it then ends the sign-in.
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
    // Kept apart from the reply because Work passes it to SettleSignInEncryption later.
    m_serverType = info.encryption;
    StoreQuota(info);
    return true;
}

void LoginThread::StoreCredentials() {
    StateSettings::SetUsername(m_username);
    // Keeps one kind of credential: without a token the password is stored and an old backup token
    // is emptied, with one the password is emptied. The token itself is not written here.
    if (m_token.first.empty()) {
        UserInfoSettings::SetPasswordBinary(bufferOf(m_password));
        UserInfoSettings::SetBackupToken(std::string(), std::string());
    } else {
        // The token stands for the password from now on.
        UserInfoSettings::SetPassword(wxString());
    }
}

// Failures take two routes. A refused configuration or a missing URL key is answered on the spot,
// while an apply error or an exception is put in pending and answered at the end. An apply error
// therefore does not keep the manifest from being downloaded.
bool LoginThread::SetUpInstallation(QVL& qvl, Veltan::IOManager& iom) {
    std::uint32_t pending = 0;
    try {
        StateSettings::SetConfigMTime(wxInvalidDateTime);
        const wxString storedSite = StateSettings::GetSite();
        auto received = std::make_shared<Veltan::TempStream>(std::string(), false, &iom);
        // The downloaded configuration never outlives the sign-in.
        const std::wstring receivedPath = wxString::FromUTF8(received->path()).ToStdWstring();
        // A shared_ptr built with a deleter runs it even for a null pointer, so the file goes on
        // every way out of the block, exceptions included. It is declared after received and
        // receivedPath, hence destroyed before them, and both are still valid when the deleter
        // uses them.
        std::shared_ptr<void> removeReceived(nullptr, [&](void*) {
            received->close();
            platform::DeleteFileW(receivedPath.c_str());
        });
        // Reset first, so that a setup that fails on the way leaves 0 and not the mode of an
        // earlier one.
        StateSettings::SetDataSeedMode(0);
        const ConfigAnswer answer =
            qvl.GetConfig(m_username, RootSettings::GetMachineId(), RootSettings::GetRegion(),
                          CacheSettings::GetCountry(), received);
        const auto code = static_cast<std::uint32_t>(answer.result);
        const wxString& site = answer.site;
        const bool dataSeed = answer.dataSeed;
        if (code != 0) {
            wxLogError("Unable to retrieve server configuration: 0x%08x", code);
            Fail(code);
            return false;
        }
        qvl.ApplyResellerBranding(answer.resellerBranding);
        if (!site.empty() && site != storedSite) {
            wxLogInfo("Received redirect from site '%s' to site '%s'", storedSite, site);
            StateSettings::SetSite(site);
        }
        // An empty download is no error: the schema check, the applying and the URL key are
        // skipped and the setup goes on.
        if (received->size() > 0) {
            // Closed before ApplyServerConfiguration gets the file by its path.
            received->close();
            ConfigurationSchema::CheckDatabase(wxString(), true);
            const int applied =
                ApplyServerConfiguration(wxString::FromUTF8(received->path()), wxString(), true);
            if (applied != 0) {
                wxLogError("Unable to apply server configuration: 0x%08x", applied);
                pending = static_cast<std::uint32_t>(applied);
            }
            const auto fetch = [&qvl](const wxString& location, std::string& key) {
                return ReadKeyFromLocation(utf8(location), nullptr, key, qvl.GetRequestBroker());
            };
            if (!FetchSignInUrlKey(fetch, m_reply->urlKey)) {
                m_reply->seedingMode = 0;
                Fail(kUrlKeyUnavailable);
                return false;
            }
        }
        // An interim message with its own object; m_reply stays unsent for the final answer.
        Reply(std::make_unique<pipe::PipeMessage>(pipe::PipeMessageId::QM_GET_MANIFEST));
        ::DownloadInitialManifest(this, iom);
        std::uint8_t mode = 0;
        if (dataSeed) {
            // Without data seeding the mode stays 0; with it, an empty seed configuration gives 1
            // and a filled one gives 2.
            mode = qvl.GetDataSeedConfig().empty() ? 1 : 2;
        }
        StateSettings::SetDataSeedMode(mode);
        m_reply->seedingMode = mode;
    } catch (...) {
        pending = static_cast<std::uint32_t>(TranslateCurrentException("download initial config"));
    }
    if (pending != 0) {
        // ReadMachineInfo has already filled in the quota, so it is taken back before the error
        // goes out.
        m_reply->quota = 0;
        m_reply->quotaUsed = 0;
        Fail(pending);
        return false;
    }
    return true;
}

}  // namespace brelloc::app
