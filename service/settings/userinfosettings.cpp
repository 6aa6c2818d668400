#include "service/settings/userinfosettings.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace {

constexpr long kEncryptionTypeNotSet = 0x40000000;

std::unique_ptr<SettingsSection>& sectionSlot() {
    static std::unique_ptr<SettingsSection> section;
    return section;
}
std::unique_ptr<SettingsSection>& stateSlot() {
    static std::unique_ptr<SettingsSection> section;
    return section;
}
SettingsSection* section() {
    return sectionSlot().get();
}

wxString secret(const char* name) {
    return section() ? section()->GetEncryptedString(name, wxString()) : wxString();
}

bool setSecret(const char* name, const wxString& value) {
    return section() && section()->SetEncryptedString(name, value);
}

std::pair<std::string, std::string> pair(const char* keyName, const char* secretName) {
    return {secret(keyName).utf8_string(), secret(secretName).utf8_string()};
}

bool setPair(const char* keyName, const char* secretName, const std::string& key,
             const std::string& value) {
    bool keyWritten = setSecret(keyName, wxString::FromUTF8(key));
    bool secretWritten = setSecret(secretName, wxString::FromUTF8(value));
    return keyWritten && secretWritten;
}

}  // namespace

void UserInfoSettings::Init() {
    if (!sectionSlot())
        sectionSlot() = std::make_unique<SettingsSection>("userinfo", false);
    if (!stateSlot())
        stateSlot() = std::make_unique<SettingsSection>("state", true);
}

void UserInfoSettings::Shutdown() {
    sectionSlot().reset();
    stateSlot().reset();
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
    return pair("backupTokenKey", "backupTokenSecret");
}

bool UserInfoSettings::SetBackupToken(const std::string& key, const std::string& value) {
    return setPair("backupTokenKey", "backupTokenSecret", key, value);
}

std::pair<std::string, std::string> UserInfoSettings::GetNetworkCredAccessToken() {
    return pair("networkCredAccessTokenKey", "networkCredAccessTokenSecret");
}

bool UserInfoSettings::SetNetworkCredAccessToken(const std::string& key, const std::string& value) {
    return setPair("networkCredAccessTokenKey", "networkCredAccessTokenSecret", key, value);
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
