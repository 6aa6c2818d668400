/*
 * Reads and writes the account's secrets as named values of one section object held in a static
 * slot. The plain texts go through secret and setSecret, the password can also go through the
 * section's binary calls, and the token pairs use the shared pair helpers of SettingsAccess. Init
 * must run before the accessors, which reach the section only through the slot, and a pointer
 * taken from Section must not be used after Shutdown.
 */
#include "service/settings/userinfosettings.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "service/settings/settingsaccess.h"

namespace {

constexpr long kEncryptionTypeNotSet = 0x40000000;

SettingsAccess::SectionSlot userInfoSectionSlot;
SettingsAccess::SectionSlot userInfoStateSlot;
SettingsSection* userInfoSection() {
    return userInfoSectionSlot.Get();
}

// A missing section, a missing value and a stored empty string all read as empty, so callers
// cannot tell them apart.
wxString secret(const char* name) {
    return userInfoSection() ? userInfoSection()->GetEncryptedString(name, wxString()) : wxString();
}

bool setSecret(const char* name, const wxString& value) {
    return userInfoSection() && userInfoSection()->SetEncryptedString(name, value);
}

}  // namespace

void UserInfoSettings::Init() {
    userInfoSectionSlot.Make("userinfo", false);
    userInfoStateSlot.Make("state", true);
}

void UserInfoSettings::Shutdown() {
    userInfoSectionSlot.Reset();
    userInfoStateSlot.Reset();
}

SettingsSection* UserInfoSettings::Section() {
    return userInfoSection();
}

// Gives bytes whichever setter wrote them: a password set as text comes back as its UTF-8 bytes.
wxMemoryBuffer UserInfoSettings::GetPassword() {
    return userInfoSection() ? userInfoSection()->ReadEncryptedBinary("password", wxMemoryBuffer())
                             : wxMemoryBuffer();
}

bool UserInfoSettings::SetPassword(const wxString& value) {
    return setSecret("password", value);
}

bool UserInfoSettings::SetPasswordBinary(const wxMemoryBuffer& value) {
    // The binary call takes the value before the name, the reverse of SetEncryptedString.
    return userInfoSection() && userInfoSection()->WriteEncryptedBinary(value, "password");
}

long UserInfoSettings::GetEncryptionType() {
    std::string text = secret("encryption_type").utf8_string();
    if (text.empty())
        return kEncryptionTypeNotSet;
    // The number is kept as decimal text: 17 is stored as "17". Text that does not start with a
    // number gives 0, not the not-set value.
    return std::strtol(text.c_str(), nullptr, 10);
}

bool UserInfoSettings::SetEncryptionType(long value) {
    return setSecret("encryption_type", wxString::Format("%ld", value));
}

wxString UserInfoSettings::GetProxyPass() {
    return secret("proxypass");
}

bool UserInfoSettings::SetProxyPass(const wxString& value) {
    return setSecret("proxypass", value);
}

std::pair<std::string, std::string> UserInfoSettings::GetBackupToken() {
    return SettingsAccess::GetSecretPair(userInfoSection(), "backupTokenKey", "backupTokenSecret");
}

bool UserInfoSettings::SetBackupToken(const std::string& key, const std::string& value) {
    return SettingsAccess::SetSecretPair(userInfoSection(), "backupTokenKey", "backupTokenSecret",
                                         key, value);
}

std::pair<std::string, std::string> UserInfoSettings::GetNetworkCredAccessToken() {
    return SettingsAccess::GetSecretPair(userInfoSection(), "networkCredAccessTokenKey",
                                         "networkCredAccessTokenSecret");
}

bool UserInfoSettings::SetNetworkCredAccessToken(const std::string& key, const std::string& value) {
    return SettingsAccess::SetSecretPair(userInfoSection(), "networkCredAccessTokenKey",
                                         "networkCredAccessTokenSecret", key, value);
}

wxString UserInfoSettings::GetNetworkCredAuthCode() {
    return secret("network_cred_auth_code");
}

bool UserInfoSettings::SetNetworkCredAuthCode(const wxString& value) {
    return setSecret("network_cred_auth_code", value);
}

std::string UserInfoSettings::GetAccessToken() {
    return secret("access_token").utf8_string();
}

bool UserInfoSettings::SetAccessToken(const std::string& value) {
    // The value must be valid UTF-8, since FromUTF8 turns malformed bytes into an empty string.
    return setSecret("access_token", wxString::FromUTF8(value));
}
