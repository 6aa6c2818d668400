// The user names and passwords of network shares, and the connection to a share with them.
//
// Two stores of the same shape: the shares that backup sets name (users in the settings
// section "network_user"), and the one share that is the local backup's destination (users in
// "localb_network_user"); both keep their passwords as protected values of "network_auth",
// one per share under the share's path as first entered ("\\server\share" or "//server/share"):
// a share entered again with other separators or in another case names the key stored first.
// Passwords are never stored in the clear (without an installed secret codec they are not
// stored at all), never logged and never put on a command line.
//
// A share is connected only with its own stored logon: there is no guest logon in place of a
// missing one, and a path is matched only to the share that holds it, so one share's
// credentials are never lent to another share on the same server.
//
// Objects are short-lived, one per operation, on any thread; nothing throws but
// std::bad_alloc.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

class SettingsSection;

namespace shares {

class NetworkShareCredentials {
public:
    explicit NetworkShareCredentials(bool localBackupMode);
    ~NetworkShareCredentials();
    NetworkShareCredentials(const NetworkShareCredentials&) = delete;
    NetworkShareCredentials& operator=(const NetworkShareCredentials&) = delete;

    // The shares with a stored user, when the feature is on ("localnetworkbackup" for the
    // local backup's store, "networksharesupport" for backup sets). False when it is on and no
    // share is stored.
    bool GetShares(std::set<wxString>& shares);
    // The local backup keeps one destination share: storing one removes the others first.
    bool SetUser(const wxString& share, const wxString& user);
    // An empty password deletes the stored one.
    bool SetPassword(const wxString& share, const wxString& password);
    // Forgets the share's user (its password stays with the password section); for backup-set
    // shares the scan cache's rows below the share go too.
    bool RemoveShare(const wxString& share);
    // When `path` is a stored share or lies below one, `path` becomes that share: true.
    bool FindShareForPath(wxString& path);
    // The stored logon of the share holding `path`: that share, its user and its password.
    // False when none is stored (no other share's logon stands in).
    bool StoredLogon(const wxString& path, wxString* share, wxString* user, wxString* password);
    // Connects the share holding `path` with its stored logon: 0 or a Windows error code
    // (ERROR_LOGON_FAILURE when no logon is stored for it).
    std::uint32_t Connect(const wxString& path);

private:
    // The stored name of the share `share` names (separators and case aside); else `share`.
    wxString KeyOf(const wxString& share);

    bool m_localBackupMode;
    std::unique_ptr<SettingsSection> m_users;
    std::unique_ptr<SettingsSection> m_passwords;
};

// The backup's share step. Connects, each once with its own stored logon, the stored shares
// (network share support on) that hold a folder the job walks (`roots`: its selected roots
// and base folders), and the roots written as shares ("//server/share/...") that no stored
// share holds (they fail without a logon, so the job reports them). Each share tried, as
// "//server/share", with 0 or the Windows error of its connection.
struct ShareConnection {
    wxString share;
    std::uint32_t error = 0;
};
std::vector<ShareConnection> ConnectSharesOfRoots(const std::set<wxString>& roots);

// Signs on to `share` as `user` (which may be "DOMAIN\user") with `password`: 0 or a Windows
// error code, logged as "Failed to connect to network share <share>: <code>".
std::uint32_t ConnectNetworkShare(const wxString& user, const wxString& share,
                                  const wxString& password);

// Whether `path` is `share` or lies below it; either separator, exact case.
bool IsPathOnShare(const wxString& path, const wxString& share);

}  // namespace shares
