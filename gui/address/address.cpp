#include "gui/address/address.h"

#include <string>
#include <vector>

#include <wx/log.h>

#include "platform/userprocess.h"

namespace brelloc::gui {

wxString PercentEncode(const wxString& value) {
    static const char kHex[] = "0123456789ABCDEF";
    const wxScopedCharBuffer utf8 = value.utf8_str();
    std::string out;
    for (std::size_t i = 0; i < utf8.length(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8.data()[i]);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return wxString::FromUTF8(out);
}

wxString ExpandUrlPlaceholders(const wxString& url,
                               const std::function<wxString(const char* key)>& lookup) {
    static const std::pair<const char*, const char*> kPlaceholders[] = {
        {"$extpartnerid", "extid_partner"},
        {"$extusergroupid", "extid_usergroup"},
        {"$extuserid", "extid_user"},
        {"$extmachineid", "extid_machine"},
    };
    wxString out = url;
    for (const auto& [placeholder, key] : kPlaceholders) {
        if (out.Find(placeholder) != wxNOT_FOUND) {
            out.Replace(placeholder, PercentEncode(lookup(key)), true);
        }
    }
    return out;
}

namespace {

bool IsMailAddress(const wxString& address) {
    const int at = address.Find('@');
    if (at <= 0 || at != address.Find('@', true) ||
        static_cast<std::size_t>(at) + 1 >= address.length()) {
        return false;
    }
    for (wxUniChar c : address) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') || c == '@' || c == '.' || c == '-' ||
                             c == '_' || c == '+';
        if (!allowed) {
            return false;  // no query (?attach=), no second address, no spaces
        }
    }
    const wxString domain = address.Mid(static_cast<std::size_t>(at) + 1);
    return domain.Find('.') != wxNOT_FOUND && !domain.StartsWith(".") && !domain.EndsWith(".");
}

}  // namespace

bool IsOpenableAddress(const wxString& url) {
    for (wxUniChar c : url) {
        if (c < 0x21 || c == 0x7f) {
            return false;  // spaces and control characters
        }
    }
    if (url.Lower().StartsWith("https://")) {
        return url.length() > 8 && url[8] != '/';
    }
    if (url.Lower().StartsWith("mailto:")) {
        return IsMailAddress(url.Mid(7));
    }
    return false;
}

bool OpenAddress(const wxString& url, bool holdsSecret) {
    const wxString named = holdsSecret ? wxString("<hidden>") : url;
    if (!IsOpenableAddress(url)) {
        wxLogWarning("Not opening %s: only https addresses and plain mail addresses are opened",
                     named);
        return false;
    }
    const std::vector<std::string> argv{"xdg-open", url.utf8_string()};
    if (!platform::startDetachedProcess(argv, nullptr)) {
        wxLogError("The desktop could not open %s", named);
        return false;
    }
    return true;
}

}  // namespace brelloc::gui
