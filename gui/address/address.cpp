#include "gui/address/address.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <wx/log.h>

#include "platform/file.h"
#include "platform/filesystem.h"
#include "platform/handle.h"
#include "platform/locations.h"
#include "platform/userprocess.h"
#include "platform/wide.h"

namespace brelloc::gui {

namespace {

// Every byte outside A-Z a-z 0-9 - . _ ~ (and `keep`) as %XX.
std::string PercentEncodeBytes(const std::string& bytes, char keep) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char byte : bytes) {
        const unsigned char c = static_cast<unsigned char>(byte);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                           (keep != 0 && byte == keep);
        if (plain) {
            out += byte;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace

wxString PercentEncode(const wxString& value) {
    return wxString::FromUTF8(PercentEncodeBytes(value.utf8_string(), 0));
}

std::string PercentEncodePath(const std::string& path) {
    return PercentEncodeBytes(path, '/');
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

// The user's own folder for pages that carry a sign-in, in the programs' cache folder; used
// only as a real folder of this user's that no one else may enter.
std::optional<fs::path> PrivatePageFolder() {
    const fs::path cache = platform::userCacheDir();
    std::error_code ignored;
    fs::create_directories(cache, ignored);
    const fs::path folder = cache / "pages";
    if (!platform::ensureOwnedFolder(cache.string(), 0700) ||
        !platform::ensureOwnedFolder(folder.string(), 0700)) {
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
    std::wstring made;
    const platform::HANDLE file =
        platform::createTemporaryFile(folder->wstring().c_str(), L"page-", 0, &made);  // 0600
    if (file == platform::INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    const std::string target = HtmlAttribute(url);
    const std::string page =
        "<!DOCTYPE html><meta charset=\"utf-8\"><meta name=\"referrer\" "
        "content=\"no-referrer\"><meta http-equiv=\"refresh\" "
        "content=\"0;url=" +
        target + "\"><a href=\"" + target + "\">Continue</a>\n";
    platform::DWORD written = 0;
    const bool whole =
        platform::WriteFile(file, page.data(), static_cast<platform::DWORD>(page.size()), &written,
                            nullptr) != 0 &&
        written == page.size();
    const bool closed = platform::CloseHandle(file) != 0;
    // The desktop picks the browser by the name's ending.
    const fs::path temporary(made);
    fs::path named = temporary;
    named.replace_extension(".html");
    std::error_code renamed;
    if (whole && closed) {
        fs::rename(temporary, named, renamed);
    }
    if (!whole || !closed || renamed) {
        fs::remove(temporary, renamed);
        return std::nullopt;
    }
    return named.string();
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
            std::error_code ignored;
            std::filesystem::remove(argument, ignored);
        }
        return false;
    }
    return true;
}

namespace {

// A path's bytes as the file system names them: a name byte that is not UTF-8 stands escaped in
// the text (platform/wide.h) and goes back as that byte.
std::string FolderBytes(const wxString& path) {
    std::string bytes;
    if (!platform::appendWideAsName(std::wstring_view(path.wc_str(), path.length()), bytes)) {
        bytes = path.utf8_string();
    }
    return bytes;
}

bool OpenFolderBytes(const std::string& folder) {
    // An argument vector and a file address: no name can pass for an option or a command.
    const std::vector<std::string> argv{"xdg-open", "file://" + PercentEncodePath(folder)};
    return platform::startDetachedProcess(argv, nullptr) != 0;
}

}  // namespace

bool OpenFolder(const wxString& folder) {
    const std::string path = FolderBytes(folder);
    return !path.empty() && path.front() == '/' && OpenFolderBytes(path);
}

bool ShowInFolder(const wxString& path) {
    const std::string file = FolderBytes(path);
    if (file.empty() || file.front() != '/') {
        return false;
    }
    const std::size_t slash = file.rfind('/');
    return OpenFolderBytes(slash == 0 ? std::string("/") : file.substr(0, slash));
}

}  // namespace brelloc::gui
