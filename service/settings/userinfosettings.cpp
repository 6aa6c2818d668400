#include "service/settings/userinfosettings.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "service/settings/settingsaccess.h"

namespace {

constexpr long kEncryptionTypeNotSet = 0x40000000;

SettingsAccess::SectionSlot sectionSlot;
SettingsAccess::SectionSlot stateSlot;
SettingsSection* section() {
    return sectionSlot.Get();
}

wxString secret(const char* name) {
    return section() ? section()->GetEncryptedString(name, wxString()) : wxString();
}

bool setSecret(const char* name, const wxString& value) {
    return section() && section()->SetEncryptedString(name, value);
}

}  // namespace

void UserInfoSettings::Init() {
    sectionSlot.Make("userinfo", false);
    stateSlot.Make("state", true);
}

void UserInfoSettings::Shutdown() {
    sectionSlot.Reset();
    stateSlot.Reset();
}

SettingsSection* UserInfoSettings::Section() {
    return section();
}

wxMemoryBuffer UserInfoSettings::GetPassword() {
    return section() ? section()->ReadEncryptedBinary("password", wxMemoryBuffer())
                     : wxMemoryBuffer();
}

bool UserInfoSettings::SetPassword(const wxString& value) {
    return setSecret("password", value);
}

bool UserInfoSettings::SetPasswordBinary(const wxMemoryBuffer& value) {
    return section() && section()->WriteEncryptedBinary(value, "password");
}

long UserInfoSettings::GetEncryptionType() {
    std::string text = secret("encryption_type").utf8_string();
    if (text.empty())
        return kEncryptionTypeNotSet;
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
    return SettingsAccess::GetSecretPair(section(), "backupTokenKey", "backupTokenSecret");
}

bool UserInfoSettings::SetBackupToken(const std::string& key, const std::string& value) {
    return SettingsAccess::SetSecretPair(section(), "backupTokenKey", "backupTokenSecret", key,
                                         value);
}

std::pair<std::string, std::string> UserInfoSettings::GetNetworkCredAccessToken() {
    return SettingsAccess::GetSecretPair(section(), "networkCredAccessTokenKey",
                                         "networkCredAccessTokenSecret");
}

bool UserInfoSettings::SetNetworkCredAccessToken(const std::string& key, const std::string& value) {
    return SettingsAccess::SetSecretPair(section(), "networkCredAccessTokenKey",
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
    return setSecret("access_token", wxString::FromUTF8(value));
}
