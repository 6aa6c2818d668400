#include "service/pipe/client_environment.h"

#include <wx/log.h>

#include "platform/errors.h"
#include "service/helpers/languagetag.h"
#include "service/pipe/pipe_server.h"
#include "service/settings/cachesettings.h"
#include "service/settings/logsilence.h"
#include "service/settings/optionssettings.h"
#include "service/settings/rootsettings.h"
#include "service/settings/statesettings.h"
#include "service/settings/wxregkey.h"

namespace brelloc::pipe {

namespace {

// The first of `names` the environment sets to a non-empty value.
const std::string* firstSet(const platform::EnvironmentList& environment,
                            std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const std::string* value = platform::findEnvironmentValue(environment, name);
        if (value != nullptr && !value->empty()) {
            return value;
        }
    }
    return nullptr;
}

// "http://user:secret@host:3128/" -> "host:3128": the scheme and path do not belong in the
// setting, and credentials never go into it.
std::string proxyAuthority(std::string url) {
    const std::size_t scheme = url.find("://");
    if (scheme != std::string::npos) {
        url.erase(0, scheme + 3);
    }
    url = url.substr(0, url.find('/'));
    const std::size_t at = url.rfind('@');
    if (at != std::string::npos) {
        url.erase(0, at + 1);
    }
    return url;
}

// "localhost, .example.com" -> "localhost;.example.com".
std::string bypassList(const std::string& noProxy) {
    std::string out;
    std::string item;
    auto flush = [&] {
        if (!item.empty()) {
            out += (out.empty() ? "" : ";") + item;
            item.clear();
        }
    };
    for (char c : noProxy) {
        if (c == ',' || c == ';' || c == ' ' || c == '\t') {
            flush();
        } else {
            item += c;
        }
    }
    flush();
    return out;
}

bool needsLanguages(const PipeMessageBase& message) {
    if (message.type == PipeMessageType::QM_DO_LOGIN ||
        message.type == PipeMessageType::QM_VALIDATE_NETWORK_CRED) {
        return true;
    }
    return message.type == PipeMessageType::PM_GENERIC &&
           message.MessageId() ==
               static_cast<std::uint32_t>(PipeMessageId::QM_START_BANDWIDTH_TEST);
}

// The user's own "mui" option from that user's hive; empty when it has none.
std::string userMui(uid_t uid) {
    ScopedLogSilence silence;
    wxRegKey key("HKEY_USERS\\" + std::to_string(uid) + "\\Software\\" + GetSettingsRootName() +
                 "\\options");
    wxString value;
    if (!key.Exists() || !key.HasValue("mui") || !key.QueryValue("mui", value)) {
        return std::string();
    }
    return std::string(value.utf8_str());
}

void takeOverProxy(const PipeRequestContext& context, const platform::EnvironmentList& env) {
    if (!StateSettings::GetGrabUserIeProxySettings()) {
        return;
    }
    if (!context.admin) {
        // Another user's session must not steer the service's connections; the next
        // administrator's connection is asked instead.
        wxLogMessage("The proxy settings of uid %u are not taken: not an administrator",
                     static_cast<unsigned>(context.uid));
        return;
    }
    const SessionProxy proxy = SessionProxyOf(env);
    OptionsSettings::SetProxyType(proxy.type);
    if (proxy.type == 1) {
        OptionsSettings::SetProxy(proxy.proxy);
    }
    StateSettings::ClearGrabUserIeProxySettings();
}

}  // namespace

SessionProxy SessionProxyOf(const platform::EnvironmentList& environment) {
    SessionProxy result;
    const std::string* url =
        firstSet(environment, {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"});
    if (url == nullptr || proxyAuthority(*url).empty()) {
        return result;
    }
    result.type = 1;
    std::string text = proxyAuthority(*url);
    if (const std::string* noProxy = firstSet(environment, {"no_proxy", "NO_PROXY"})) {
        const std::string bypass = bypassList(*noProxy);
        if (!bypass.empty()) {
            text += "!" + bypass;
        }
    }
    result.proxy = wxString::FromUTF8(text.c_str());
    return result;
}

std::vector<std::string> LearnClientEnvironment(const PipeMessageBase& first,
                                                const PipeRequestContext& context) {
    if (context.uid < kFirstUserUid) {
        return {};
    }
    platform::EnvironmentList env;
    const bool haveSession = platform::readProcessEnvironment(context.pid, context.uid, &env);
    if (!haveSession) {
        // The client is gone or its pid now belongs to someone else: nothing to learn.
        wxLogMessage("The session of uid %u could not be read (error %u)",
                     static_cast<unsigned>(context.uid),
                     static_cast<unsigned>(platform::GetLastError()));
        env.clear();
    }
    if (const std::string* locale = firstSet(env, {"LC_ALL", "LC_MESSAGES", "LANG"})) {
        CacheSettings::SetCountry(CountryCodeOfLocale(wxString::FromUTF8(locale->c_str())));
    }
    std::vector<std::string> languages;
    if (needsLanguages(first)) {
        languages = BuildPreferredUILanguages(std::string(), userMui(context.uid));
    }
    if (haveSession) {
        takeOverProxy(context, env);
    }
    return languages;
}

}  // namespace brelloc::pipe
