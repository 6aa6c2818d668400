#include "gui/address/address.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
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

namespace {

namespace fs = std::filesystem;

// Pages older than this were read by the browser long ago.
constexpr auto kPageLifetime = std::chrono::minutes(5);

// The user's own folder for pages that carry a sign-in: below the session's runtime folder,
// else the home's cache folder; used only when it is a real folder of this user's that no
// one else may enter.
std::optional<fs::path> PrivatePageFolder() {
    fs::path base;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        base = runtime;
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        base = fs::path(home) / ".cache";
        std::error_code ignored;
        fs::create_directories(base, ignored);
    } else {
        return std::nullopt;
    }
    const fs::path folder = base / "brelloc-pages";
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::nullopt;
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        return std::nullopt;
    }
    return folder;
}

std::string HtmlAttribute(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// A page, readable by this user alone, that sends the browser on to `url`: the opener's
// command line, which every local user can read, then names the page and not the sign-in.
// Earlier pages past their lifetime are removed first.
std::optional<std::string> RedirectPage(const std::string& url) {
    const std::optional<fs::path> folder = PrivatePageFolder();
    if (!folder) {
        return std::nullopt;
    }
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(*folder, error)) {
        std::error_code ignored;
        const auto written = fs::last_write_time(entry.path(), ignored);
        if (!ignored && fs::file_time_type::clock::now() - written > kPageLifetime) {
            fs::remove(entry.path(), ignored);
        }
    }
    std::string name = (*folder / "page-XXXXXX.html").string();
    const int fd = ::mkstemps(name.data(), 5);  // 0600, made anew
    if (fd < 0) {
        return std::nullopt;
    }
    const std::string target = HtmlAttribute(url);
    const std::string page =
        "<!DOCTYPE html><meta charset=\"utf-8\"><meta name=\"referrer\" "
        "content=\"no-referrer\"><meta http-equiv=\"refresh\" "
        "content=\"0;url=" +
        target + "\"><a href=\"" + target + "\">Continue</a>\n";
    bool written = true;
    for (std::size_t at = 0; written && at < page.size();) {
        const ssize_t n = ::write(fd, page.data() + at, page.size() - at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        written = n > 0;
        at += written ? static_cast<std::size_t>(n) : 0;
    }
    written = ::close(fd) == 0 && written;
    if (!written) {
        ::unlink(name.c_str());
        return std::nullopt;
    }
    return name;
}

}  // namespace

bool OpenAddress(const wxString& url, bool holdsSecret) {
    const wxString named = holdsSecret ? wxString("<hidden>") : url;
    if (!IsOpenableAddress(url)) {
        wxLogWarning("Not opening %s: only https addresses and plain mail addresses are opened",
                     named);
        return false;
    }
    std::string argument = url.utf8_string();
    if (holdsSecret) {
        const std::optional<std::string> page = RedirectPage(argument);
        if (!page) {
            wxLogError("Not opening %s: no private folder of this user's to pass it through",
                       named);
            return false;
        }
        argument = *page;
    }
    const std::vector<std::string> argv{"xdg-open", argument};
    if (!platform::startDetachedProcess(argv, nullptr)) {
        wxLogError("The desktop could not open %s", named);
        if (holdsSecret) {
            ::unlink(argument.c_str());
        }
        return false;
    }
    return true;
}

}  // namespace brelloc::gui
