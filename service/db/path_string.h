// A file path as the key of hash sets and maps: the folder (with its trailing "/") and the name,
// compared and hashed by value. Plain value; any thread.
//
// A scan puts tens of thousands of files of a few thousand folders into several maps at once:
// paths share their folder's text (immutable, reference-counted) instead of each holding a
// copy, and paths made one after another in the same folder, as walks and listings sorted by
// name make them, share it without building it again. Threads may share a folder's text: it is
// only read (never converted to narrow characters in place).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <wx/string.h>

class PathString {
public:
    PathString() = default;
    // Split at the last "/"; a path without one is a name alone.
    explicit PathString(const wxString& path) {
        size_t slash = path.rfind('/');
        if (slash == wxString::npos) {
            m_name = path;
        } else {
            m_folder = SharedFolder(std::wstring_view(path.wx_str(), slash + 1));
            m_name = path.substr(slash + 1);
        }
    }
    wxString GetFullPath() const { return folder() + m_name; }
    const wxString& folder() const { return m_folder ? *m_folder : EmptyFolder(); }
    const wxString& name() const { return m_name; }
    bool empty() const { return folder().empty() && m_name.empty(); }
    bool operator==(const PathString& other) const {
        return m_name == other.m_name && (m_folder == other.m_folder || folder() == other.folder());
    }

private:
    static const wxString& EmptyFolder() {
        static const wxString empty;
        return empty;
    }
    // The text of `folder`, shared with the last path this thread made when it has the same
    // folder.
    static std::shared_ptr<const wxString> SharedFolder(std::wstring_view folder) {
        thread_local std::shared_ptr<const wxString> last;
        if (!last || std::wstring_view(last->wx_str(), last->length()) != folder) {
            last = std::make_shared<const wxString>(folder.data(), folder.size());
        }
        return last;
    }

    // Null for a name without a folder.
    std::shared_ptr<const wxString> m_folder;
    wxString m_name;
};

template <>
struct std::hash<PathString> {
    // Not noexcept on purpose: the standard library then keeps each entry's hash beside it, so
    // a growing map does not hash every path again and a lookup compares hashes first.
    size_t operator()(const PathString& p) const {
        // Straight over the characters: no copy of either part.
        std::hash<std::wstring_view> h;
        return h(std::wstring_view(p.folder().wx_str(), p.folder().length())) * 31 +
               h(std::wstring_view(p.name().wx_str(), p.name().length()));
    }
};
