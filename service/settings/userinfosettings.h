// Accessors of the "userinfo" section: the account's secrets (password, encryption type, proxy
// password, OAuth token pairs, sign-on codes), each protected through the section's secret
// codec with the user's protection scope. Machine layer only. Init creates the section (and a
// "state" section object of its own) once at start-up; Shutdown deletes both. Getters never
// fail (an undecryptable value reads as empty); setters return whether the write succeeded.
#pragma once

#include <wx/buffer.h>
#include <wx/string.h>

#include <cstdint>
#include <string>
#include <utility>

#include "service/settings/settingssection.h"

class UserInfoSettings {
public:
    static void Init();
    static void Shutdown();
    static SettingsSection* Section();

    static wxMemoryBuffer GetPassword();
    static bool SetPassword(const wxString& value);  // stored as UTF-8
    static bool SetPasswordBinary(const wxMemoryBuffer& value);
    // 0 default key, 1 personal Blowfish, 17 personal AES-256; 0x40000000 when not set.
    static long GetEncryptionType();
    static bool SetEncryptionType(long value);
    static wxString GetProxyPass();
    static bool SetProxyPass(const wxString& value);
    // Token pairs (key, secret) as UTF-8 byte strings; the setters write the key first and
    // fail when either write fails.
    static std::pair<std::string, std::string> GetBackupToken();
    static bool SetBackupToken(const std::string& key, const std::string& secret);
    static std::pair<std::string, std::string> GetNetworkCredAccessToken();
    static bool SetNetworkCredAccessToken(const std::string& key, const std::string& secret);
    static wxString GetNetworkCredAuthCode();
    static bool SetNetworkCredAuthCode(const wxString& value);
    static std::string GetAccessToken();
    static bool SetAccessToken(const std::string& value);
};
