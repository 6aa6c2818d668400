/*
 * Small helpers the job uses on paths, names and sizes: joining, recognising its own files,
 * finding names the formats cannot carry, and converting to UTF-16. The questions asked for each
 * file look at a key's folder and name through views, without building the whole path.
 */
#include "service/job/scan_data.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "service/db/manifest_entry.h"
#include "service/log/logbridge.h"

wxString JoinPath(const wxString& folder, const wxString& name) {
    if (folder.empty()) {
        return name;
    }
    bool folderSlash = folder.EndsWith("/");
    bool nameSlash = name.StartsWith("/");
    // One of the two slashes is dropped: "/a/" and "/b" give "/a/b".
    if (folderSlash && nameSlash) {
        return folder + name.Mid(1);
    }
    if (folderSlash || nameSlash) {
        return folder + name;
    }
    return folder + "/" + name;
}

wxString VssComponentFile::LogicalPath() const {
    return JoinPath(logicalDirectory, fileName);
}

wxString VssComponentFile::ReadPath() const {
    return JoinPath(readDirectory, fileName);
}

namespace {

// The job's own files by name, and the folder of the system state's staged copies.
constexpr std::wstring_view kJobServiceNames[] = {L"simple.map", L"client.log", L"conf.dat"};
constexpr std::wstring_view kStagedFolder = L"VSS/";

// The view borrows the text's buffer, so it is valid only while `text` lives unchanged.
std::wstring_view WideView(const wxString& text) {
    return std::wstring_view(text.wx_str(), text.length());
}

// Whether `head` followed by `tail` begins with `prefix`.
bool JoinedStartsWith(std::wstring_view head, std::wstring_view tail, std::wstring_view prefix) {
    // The prefix is compared in two pieces, split where `head` ends. With "VS/" and "S/x", three
    // characters fall in the head and "VS/" differs from "VSS". A text shorter than the prefix
    // gives a shorter piece and so compares unequal.
    const std::size_t inHead = std::min(head.size(), prefix.size());
    return head.substr(0, inHead) == prefix.substr(0, inHead) &&
           tail.substr(0, prefix.size() - inHead) == prefix.substr(inHead);
}

bool NotStorableText(std::wstring_view text) {
    return text.find(WideView(ListingLineFeedMark())) != std::wstring_view::npos;
}

}  // namespace

const wxString& ListingLineFeedMark() {
    static const wxString mark =
        wxString::FromUTF8(kListingLineFeedMark.data(), kListingLineFeedMark.size());
    return mark;
}

bool IsJobServiceFileName(const wxString& path) {
    const std::wstring_view whole = WideView(path);
    return std::find(std::begin(kJobServiceNames), std::end(kJobServiceNames), whole) !=
               std::end(kJobServiceNames) ||
           whole.substr(0, kStagedFolder.size()) == kStagedFolder;
}

bool IsJobServiceFileName(const PathString& path) {
    const std::wstring_view folder = WideView(path.folder());
    // The fixed names count only without a folder, so a user's "/home/a/simple.map" stays an
    // ordinary file.
    const std::wstring_view name = path.nameView();
    if (folder.empty() && std::find(std::begin(kJobServiceNames), std::end(kJobServiceNames),
                                    name) != std::end(kJobServiceNames)) {
        return true;
    }
    return JoinedStartsWith(folder, name, kStagedFolder);
}

bool IsPathNotStorable(const PathString& path) {
    // A folder ends with "/", which the mark does not contain, so a mark cannot lie across the two
    // parts and testing each alone is enough.
    return NotStorableText(WideView(path.folder())) || NotStorableText(path.nameView());
}

std::uint64_t EncryptedSize(std::uint64_t size, unsigned blockSize) {
    // The division drops the remainder before one block is added: 17 in blocks of 16 gives (1 + 1)
    // * 16 = 32. `blockSize` must not be 0.
    return (size / blockSize + 1) * blockSize;
}

bool MatchesVerboseLogFile(const wxString& path) {
    if (!IsScanLogPathOfInterestSet()) {
        return false;
    }
    wxString name = ScanLogFileNameOfInterest();
    // Every path ends with an empty name, so that case is ruled out first.
    return !name.empty() && path.length() > name.length() && path.EndsWith(name);
}

std::u16string ToUtf16Units(const wxString& text) {
    std::u16string units;
    units.reserve(text.length());
    for (wxUniChar c : text) {
        const std::uint32_t code = c.GetValue();
        if (code < 0x10000) {
            units.push_back(static_cast<char16_t>(code));
        } else {
            // U+1F600 leaves v = 0xF600: the upper ten bits, 0x3D, give 0xD83D and the lower ten,
            // 0x200, give 0xDE00.
            const std::uint32_t v = code - 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        }
    }
    return units;
}

bool HasCharacterBeyondBmp(const wxString& text) {
    for (wxUniChar c : text) {
        if (c.GetValue() >= 0x10000) {
            return true;
        }
    }
    return false;
}
