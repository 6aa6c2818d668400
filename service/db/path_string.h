// A file path as the key of hash sets and maps: the folder (with its trailing "/") and the name,
// compared and hashed by value. Plain value; any thread.
#pragma once

#include <functional>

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
            m_folder = path.substr(0, slash + 1);
            m_name = path.substr(slash + 1);
        }
    }
    wxString GetFullPath() const { return m_folder + m_name; }
    const wxString& folder() const { return m_folder; }
    const wxString& name() const { return m_name; }
    bool empty() const { return m_folder.empty() && m_name.empty(); }
    bool operator==(const PathString& other) const {
        return m_name == other.m_name && m_folder == other.m_folder;
    }

private:
    wxString m_folder;
    wxString m_name;
};

template <>
struct std::hash<PathString> {
    size_t operator()(const PathString& p) const noexcept {
        std::hash<std::wstring> h;
        return h(p.folder().ToStdWstring()) * 31 + h(p.name().ToStdWstring());
    }
};
