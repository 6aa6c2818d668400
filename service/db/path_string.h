// A file path as the key of hash sets and maps: the folder (with its trailing "/") and the name,
// compared and hashed by value. Plain value; any thread.
//
// A job holds every file it scans in several maps and lists at once (the scan, the details, the
// files to prepare, the pending file states), so a path is one pointer to an immutable,
// reference-counted block holding its name and hash; copies share that block, and the block
// shares its folder's text (made once for paths made one after another in the same folder, as
// walks and listings sorted by name make them). Threads may share both: they are only read
// (never converted to narrow characters in place).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string_view>

#include <wx/string.h>

class PathString {
public:
    PathString() = default;
    // Split at the last "/"; a path without one is a name alone.
    explicit PathString(const wxString& path) {
        const std::wstring_view text(path.wx_str(), path.length());
        const size_t slash = text.rfind(L'/');
        if (slash == std::wstring_view::npos) {
            *this = PathString(std::wstring_view(), text);
        } else {
            *this = PathString(text.substr(0, slash + 1), text.substr(slash + 1));
        }
    }
    // `folder` (empty, or ending with its "/") and `name` already apart, as listings in folder
    // order hold them: nothing whole is made.
    PathString(std::wstring_view folder, std::wstring_view name) {
        if (folder.empty() && name.empty()) {
            return;
        }
        m_rep = Rep::Make(folder.empty() ? nullptr : SharedFolder(folder), name);
    }
    PathString(const PathString& other) noexcept : m_rep(other.m_rep) {
        if (m_rep) {
            m_rep->refs.fetch_add(1, std::memory_order_relaxed);
        }
    }
    PathString(PathString&& other) noexcept : m_rep(other.m_rep) { other.m_rep = nullptr; }
    PathString& operator=(const PathString& other) noexcept {
        PathString copy(other);
        std::swap(m_rep, copy.m_rep);
        return *this;
    }
    PathString& operator=(PathString&& other) noexcept {
        std::swap(m_rep, other.m_rep);
        return *this;
    }
    ~PathString() { Rep::Drop(m_rep); }

    wxString GetFullPath() const {
        wxString full = folder();
        full.append(NameView().data(), NameView().size());
        return full;
    }
    const wxString& folder() const {
        return m_rep && m_rep->folder ? m_rep->folder->text : EmptyFolder().text;
    }
    wxString name() const { return wxString(NameView().data(), NameView().size()); }
    // The name's characters in place, for readers that would only copy name().
    std::wstring_view nameView() const { return NameView(); }
    bool empty() const { return !m_rep; }
    std::size_t Hash() const noexcept { return m_rep ? m_rep->hash : EmptyHash(); }
    bool operator==(const PathString& other) const noexcept {
        if (m_rep == other.m_rep) {
            return true;
        }
        if (!m_rep || !other.m_rep || m_rep->hash != other.m_rep->hash) {
            return false;
        }
        return NameView() == other.NameView() &&
               (m_rep->folder == other.m_rep->folder || folder() == other.folder());
    }

    // <0, 0 or >0 as the whole paths compare by their characters, which is the byte order of
    // their UTF-8 forms (the order of the stores' names); the paths are not joined.
    static int Compare(const PathString& a, const PathString& b) {
        const std::wstring_view aFolder = a.FolderView(), bFolder = b.FolderView();
        const std::wstring_view aName = a.NameView(), bName = b.NameView();
        if (aFolder.data() == bFolder.data() && aFolder.size() == bFolder.size()) {
            return aName.compare(bName);
        }
        // The shorter folder's text against as much of the other path, then the rest.
        const std::size_t shorter = std::min(aFolder.size(), bFolder.size());
        const int c = aFolder.substr(0, shorter).compare(bFolder.substr(0, shorter));
        if (c != 0) {
            return c;
        }
        if (aFolder.size() <= bFolder.size()) {
            return -Rest(bFolder.substr(shorter), bName, aName);
        }
        return Rest(aFolder.substr(shorter), aName, bName);
    }

private:
    // Compares `folderRest` + `name` with `other`.
    static int Rest(std::wstring_view folderRest, std::wstring_view name, std::wstring_view other) {
        const std::size_t n = std::min(folderRest.size(), other.size());
        const int c = folderRest.substr(0, n).compare(other.substr(0, n));
        if (c != 0) {
            return c;
        }
        if (n < folderRest.size()) {
            return 1;  // `other` ended inside the folder's text
        }
        return name.compare(other.substr(n));
    }
    std::wstring_view FolderView() const {
        const wxString& text = folder();
        return std::wstring_view(text.wx_str(), text.length());
    }

    struct Folder {
        wxString text;
        std::size_t hash = 0;
    };
    // The block a path and its copies share: its name's characters follow it.
    struct Rep {
        std::atomic<std::size_t> refs{1};
        std::shared_ptr<const Folder> folder;  // null for a name without a folder
        std::size_t hash = 0;
        std::size_t length = 0;

        const wchar_t* chars() const { return reinterpret_cast<const wchar_t*>(this + 1); }
        static Rep* Make(std::shared_ptr<const Folder> folder, std::wstring_view name) {
            void* block = ::operator new(sizeof(Rep) + name.size() * sizeof(wchar_t));
            Rep* rep = new (block) Rep;
            std::char_traits<wchar_t>::copy(reinterpret_cast<wchar_t*>(rep + 1), name.data(),
                                            name.size());
            rep->length = name.size();
            rep->hash = Combine(folder ? folder->hash : EmptyFolder().hash, name);
            rep->folder = std::move(folder);
            return rep;
        }
        static void Drop(Rep* rep) noexcept {
            if (rep && rep->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                rep->~Rep();
                ::operator delete(rep);
            }
        }
    };
    static_assert(sizeof(Rep) % alignof(wchar_t) == 0);

    static std::size_t Combine(std::size_t folderHash, std::wstring_view name) {
        return folderHash * 31 + std::hash<std::wstring_view>()(name);
    }
    static const Folder& EmptyFolder() {
        static const Folder empty{wxString(), std::hash<std::wstring_view>()(std::wstring_view())};
        return empty;
    }
    static std::size_t EmptyHash() {
        static const std::size_t hash = Combine(EmptyFolder().hash, std::wstring_view());
        return hash;
    }
    std::wstring_view NameView() const {
        return m_rep ? std::wstring_view(m_rep->chars(), m_rep->length) : std::wstring_view();
    }
    // The text of `folder`, shared with the last path this thread made when it has the same
    // folder.
    static std::shared_ptr<const Folder> SharedFolder(std::wstring_view folder) {
        thread_local std::shared_ptr<const Folder> last;
        if (!last || std::wstring_view(last->text.wx_str(), last->text.length()) != folder) {
            last = std::make_shared<const Folder>(Folder{wxString(folder.data(), folder.size()),
                                                         std::hash<std::wstring_view>()(folder)});
        }
        return last;
    }

    Rep* m_rep = nullptr;
};

template <>
struct std::hash<PathString> {
    // The hash is kept with the path: map nodes need not keep it too.
    size_t operator()(const PathString& p) const noexcept { return p.Hash(); }
};
