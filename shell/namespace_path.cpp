#include "shell/namespace_path.h"

#include <cstring>
#include <vector>

namespace Shell {

namespace {

// The list under construction: items appended, each copied in whole, then a zero terminator.
class ItemList {
public:
    bool Append(void* item) {
        if (item == nullptr) {
            return false;
        }
        const auto* bytes = static_cast<const std::uint8_t*>(item);
        const std::size_t size = static_cast<std::size_t>(bytes[0] | bytes[1] << 8);
        m_bytes.insert(m_bytes.end(), bytes, bytes + size);
        platform::CoTaskMemFree(item);
        return true;
    }
    void* Finish() const {
        auto* list = static_cast<std::uint8_t*>(platform::CoTaskMemAlloc(m_bytes.size() + 2));
        if (list != nullptr) {
            if (!m_bytes.empty()) {
                std::memcpy(list, m_bytes.data(), m_bytes.size());
            }
            list[m_bytes.size()] = 0;
            list[m_bytes.size() + 1] = 0;
        }
        return list;
    }

private:
    std::vector<std::uint8_t> m_bytes;
};

// The leading decimal number of `text` (an optional '-' first); 0 without digits.
std::int64_t leadingNumber(std::u16string_view text) {
    std::size_t at = 0;
    const bool negative = !text.empty() && text[0] == u'-';
    at += negative ? 1 : 0;
    std::int64_t value = 0;
    for (; at < text.size() && text[at] >= u'0' && text[at] <= u'9'; ++at) {
        if (value > (INT64_MAX - 9) / 10) {
            break;  // more digits than the type holds: the value so far
        }
        value = value * 10 + (text[at] - u'0');
    }
    return negative ? -value : value;
}

// `path` and one more component, one '/' between them.
std::u16string joinPath(const std::u16string& path, std::u16string_view component) {
    if (path.empty()) {
        return std::u16string(component);
    }
    std::u16string joined = path;
    if (joined.back() != u'/') {
        joined += u'/';
    }
    return joined + std::u16string(component);
}

}  // namespace

ParsedPath ParseNamespacePath(std::u16string_view text, std::int64_t time,
                              const std::u16string& folderPath, const NamespacePathSource& source) {
    ParsedPath parsed;
    ItemList list;
    std::u16string machine;
    std::size_t at = 0;
    const auto fail = [&parsed](platform::HRESULT result) {
        parsed.result = result;
        return parsed;
    };

    std::u16string taken;  // the path taken since the last command, one '/' between components
    bool inPath = false;   // a path segment was taken since that command
    while (at < text.size()) {
        // The roots, where a path begins: "/" alone, or "//server" followed by its share.
        if (!inPath && text[at] == u'/') {
            inPath = true;
            const bool share = at + 1 < text.size() && text[at + 1] == u'/';
            const std::size_t end = share ? text.find(u'/', at + 2) : at + 1;
            const std::u16string_view root = text.substr(at, end - at);
            if (!list.Append(MakeFolderItem(root.data(), root.size(), 0))) {
                return fail(platform::E_OUTOFMEMORY);
            }
            taken = root;
            at = end == std::u16string_view::npos ? text.size() : share ? end + 1 : end;
            continue;
        }
        std::size_t end = text.find(u'/', at);
        if (end == std::u16string_view::npos) {
            end = text.size();
        }
        const std::u16string_view segment = text.substr(at, end - at);
        const std::size_t next = end == text.size() ? end : end + 1;
        if (segment.empty()) {
            at = next;
            continue;
        }
        if (segment.size() > 2 && segment.substr(0, 2) == u"::") {
            const std::u16string_view argument = segment.substr(3);
            if (segment[2] == u'M') {
                machine = std::u16string(argument);
            } else if (segment[2] == u'B') {
                time = leadingNumber(argument);
                if (!list.Append(MakeTimeItem(time, 0))) {
                    return fail(platform::E_OUTOFMEMORY);
                }
            } else if (segment[2] == u'S') {
                const auto number = static_cast<std::int32_t>(leadingNumber(argument));
                const auto set = source.set ? source.set(number, time, machine) : std::nullopt;
                if (!set) {
                    return fail(platform::E_FAIL);
                }
                if (!list.Append(MakeBackupSetItem(set->first.data(), set->first.size(), number,
                                                   set->second, 0))) {
                    return fail(platform::E_OUTOFMEMORY);
                }
            } else {
                break;  // an unknown command ends the list
            }
            at = next;
            taken.clear();
            inPath = false;
            continue;
        }
        inPath = true;
        // The last segment: nothing but separators follows it.
        bool last = true;
        for (std::size_t i = next; i < text.size(); ++i) {
            if (text[i] != u'/') {
                last = false;
                break;
            }
        }
        std::optional<ParsedFile> file;
        if (last && end == text.size() && source.file) {
            // The full path from the folder's own, and the newest live version at the time:
            // a deletion marker sends the look-up before it, always to an earlier time.
            const std::u16string full = joinPath(folderPath, joinPath(taken, segment));
            std::int64_t when = time;
            for (file = source.file(full, when); file && file->fields.size == -1;
                 file = source.file(full, when)) {
                const std::int64_t before = file->fields.backupTime - 1;
                if (before <= 0 || (when > 0 && before >= when)) {
                    file.reset();
                    break;
                }
                when = before;
            }
        }
        const bool added =
            file ? list.Append(MakeFileItem(segment.data(), segment.size(), file->fields, false, 0))
                 : list.Append(MakeFolderItem(segment.data(), segment.size(), 0));
        if (!added) {
            return fail(platform::E_OUTOFMEMORY);
        }
        taken = joinPath(taken, segment);
        at = next;
    }
    parsed.items = list.Finish();
    if (parsed.items == nullptr) {
        return fail(platform::E_OUTOFMEMORY);
    }
    parsed.result = platform::S_OK;
    parsed.eaten = text.size();
    return parsed;
}

}  // namespace Shell
