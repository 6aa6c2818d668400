/*
 * Files the logons of network shares in settings sections and signs on with them. Names passed to
 * the setters first go through KeyOf, so that different spellings of one share meet at one key. On
 * the way to a connection, StoredLogon turns a path into the stored share, its user and its
 * password, Connect passes these to ConnectNetworkShare, and that function alone talks to the SMB
 * client. ConnectSharesOfRoots runs this path for a whole backup job and collects the results.
 */
#include "service/shares/network_share_credentials.h"

#include <wx/log.h>

#include <algorithm>

#include "platform/smbclient.h"
#include "service/db/set_contents.h"
#include "service/settings/optionssettings.h"
#include "service/settings/settingssection.h"
#include "service/settings/storedshares.h"

namespace shares {

namespace {

// Both modes use this one section, so a share stored under the same name in both has one password
// between them.
constexpr const char* kPasswords = "network_auth";

// The server part of a share path ("\\server\share" or "//server/share").
wxString ServerOf(const wxString& share) {
    // Without its two leading separators, "//nas/docs" is "nas/docs", and the server is what
    // stands before the first slash.
    const wxString text = NormalizedSharePath(share).Mid(2);
    const int slash = text.Find('/');
    return slash == wxNOT_FOUND ? text : text.Left(static_cast<size_t>(slash));
}

}  // namespace

bool IsPathOnShare(const wxString& path, const wxString& share) {
    const wxString p = NormalizedSharePath(path);
    const wxString s = NormalizedSharePath(share);
    // A share text of fewer than three characters names no server; a bare "//" would otherwise be
    // the beginning of every share path.
    if (s.size() < 3 || !p.StartsWith(s)) {
        return false;
    }
    // The prefix has to end at a folder boundary: "//srv/docs-old" starts with "//srv/docs" but
    // goes on with "-", so it is not held. The length is compared first, so the index stays inside
    // `p`.
    return p.size() == s.size() || p[s.size()] == '/';
}

NetworkShareCredentials::NetworkShareCredentials(bool localBackupMode)
    : m_localBackupMode(localBackupMode),
      m_users(std::make_unique<SettingsSection>(
          localBackupMode ? kLocalBackupShareUsers : kBackupSetShareUsers, true)),
      m_passwords(std::make_unique<SettingsSection>(kPasswords, false)) {}

NetworkShareCredentials::~NetworkShareCredentials() = default;

// True does not promise a share: with the feature off the answer is true and the set empty. The
// switch is read only here; Connect and StoredLogon work without asking it.
bool NetworkShareCredentials::GetShares(std::set<wxString>& shares) {
    shares.clear();
    const bool on = m_localBackupMode ? OptionsSettings::GetLocalNetworkBackup()
                                      : OptionsSettings::GetNetworkShareSupport();
    if (!on) {
        return true;
    }
    shares = StoredShareNames(*m_users);
    return !shares.empty();
}

// With "\\Nas\Docs" stored, "//nas/docs" gives "\\Nas\Docs". Only shares that have a user are
// searched, so once the user is removed, a password left behind is reached only by the exact
// spelling of its key.
wxString NetworkShareCredentials::KeyOf(const wxString& share) {
    const wxString normal = NormalizedSharePath(share);
    for (const wxString& stored : StoredShareNames(*m_users)) {
        if (NormalizedSharePath(stored).IsSameAs(normal, false)) {
            return stored;
        }
    }
    return share;
}

bool NetworkShareCredentials::SetUser(const wxString& entered, const wxString& user) {
    // The key is looked up before the loop below removes the stored shares. Afterwards the first
    // spelling could no longer be found, and the user would be filed under another key than the
    // password.
    const wxString share = KeyOf(entered);
    if (m_localBackupMode) {
        for (const wxString& stored : StoredShareNames(*m_users)) {
            RemoveShare(stored);
        }
    }
    return m_users->SetString(share, user);
}

bool NetworkShareCredentials::SetPassword(const wxString& entered, const wxString& password) {
    const wxString share = KeyOf(entered);
    if (password.empty()) {
        return m_passwords->DeleteValue(m_passwords->MachineKey(), share);
    }
    return m_passwords->SetEncryptedString(share, password);
}

bool NetworkShareCredentials::RemoveShare(const wxString& entered) {
    const wxString share = KeyOf(entered);
    m_users->DeleteValue(m_users->MachineKey(), share);
    if (!m_localBackupMode) {
        // The cached files below the share, taken literally (no pattern made of the name).
        SetContents cache;
        cache.RemovePaths({NormalizedSharePath(share)}, true);
    }
    return true;
}

// The first stored share that holds the path wins, and `path` is left alone when none does. Unlike
// KeyOf, the comparison minds the case.
bool NetworkShareCredentials::FindShareForPath(wxString& path) {
    for (const wxString& share : StoredShareNames(*m_users)) {
        if (IsPathOnShare(path, share)) {
            path = share;
            return true;
        }
    }
    return false;
}

bool NetworkShareCredentials::StoredLogon(const wxString& path, wxString* share, wxString* user,
                                          wxString* password) {
    wxString key = path;
    // The path is tried as a key first. For "//nas/docs/a" that finds nothing, and
    // FindShareForPath then changes `key` to the stored name, perhaps "\\nas\docs", under which
    // the password is filed too. A user without a password still counts as a logon, with an empty
    // password.
    wxString name = m_users->GetString(key, wxString());
    if (name.empty() && FindShareForPath(key)) {
        name = m_users->GetString(key, wxString());
    }
    if (name.empty()) {
        return false;
    }
    *share = key;
    *user = name;
    *password = m_passwords->GetEncryptedString(key, wxString());
    return true;
}

std::uint32_t NetworkShareCredentials::Connect(const wxString& path) {
    wxString share, user, password;
    if (!StoredLogon(path, &share, &user, &password)) {
        // No guest logon in place of the missing one.
        wxLogError("No logon is stored for network share %s", path);
        return platform::ERROR_LOGON_FAILURE;
    }
    return ConnectNetworkShare(user, share, password);
}

std::vector<ShareConnection> ConnectSharesOfRoots(const std::set<wxString>& roots) {
    NetworkShareCredentials credentials(false);
    std::set<wxString> stored;
    // The answer is not needed: feature off and nothing stored both leave `stored` empty, and the
    // second loop then takes each root that starts with "//".
    credentials.GetShares(stored);
    auto holds = [&](const wxString& share) {
        return std::any_of(roots.begin(), roots.end(),
                           [&](const wxString& root) { return IsPathOnShare(root, share); });
    };
    std::vector<wxString> wanted;
    for (const wxString& share : stored) {
        if (share.empty()) {
            continue;
        }
        if (!holds(share)) {
            wxLogMessage("Neglect network share '%s' since no files on it are selected for backup.",
                         share);
            continue;
        }
        wanted.push_back(share);
    }
    // These entries are whole roots, not shares: two folders on one share that is not stored give
    // two entries.
    for (const wxString& root : roots) {
        if (root.StartsWith("//") &&
            std::none_of(stored.begin(), stored.end(),
                         [&](const wxString& share) { return IsPathOnShare(root, share); })) {
            wanted.push_back(root);
        }
    }
    std::vector<ShareConnection> tried;
    for (const wxString& share : wanted) {
        ShareConnection connection;
        connection.share = NormalizedSharePath(share);
        // The stored spelling is used for the logon, since it is the key; the result carries the
        // normalised one. A failure does not keep the remaining shares from being tried.
        connection.error = credentials.Connect(share);
        if (connection.error != 0) {
            wxLogWarning("Neglect network share '%s' since it is unreachable.", connection.share);
        }
        tried.push_back(std::move(connection));
    }
    return tried;
}

std::uint32_t ConnectNetworkShare(const wxString& user, const wxString& share,
                                  const wxString& password) {
    const std::string path = share.utf8_string();
    std::string logonUser = user.utf8_string();
    std::uint32_t result = 0;
    // A session of other credentials to the same server (Windows keeps one per server) is
    // given up and the logon tried again, three times at most.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Each attempt has a client of its own. Any result but the conflict, success included,
        // ends the loop; after a third conflict that code is the result.
        platform::SmbClient client({logonUser, password.utf8_string()});
        result = client.connect(path);
        if (result != platform::ERROR_SESSION_CREDENTIAL_CONFLICT) {
            break;
        }
    }
    if (result == platform::ERROR_NO_SUCH_LOGON_SESSION) {
        // A user that already names a domain cannot be qualified with the server's name, so the
        // first failure is final.
        if (logonUser.find('\\') != std::string::npos) {
            wxLogError("Failed to connect to network share %s: %d", share, result);
            return result;
        }
        // An account of the server itself.
        logonUser = ServerOf(share).utf8_string() + "\\" + logonUser;
        platform::SmbClient client({logonUser, password.utf8_string()});
        result = client.connect(path);
    }
    if (result != 0) {
        wxLogError("Failed to connect to network share %s: %d", share, result);
    }
    return result;
}

}  // namespace shares
